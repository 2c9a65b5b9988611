// The lines -d adds: after a failure, what is known of its cause
// (describe_failure.cc); after a run that ended 0, what the run changed
// (describe_changes.cc). The lines both write are in describe_lines, the
// drawings and the table read again other ways in describe_what_if.
#ifndef VXMEND_APP_DESCRIBE_H_
#define VXMEND_APP_DESCRIBE_H_

#include "app/command_line.h"
#include "app/exit.h"
#include "app/model.h"
#include "io/text_output.h"

// Writes to err, after the failure's message, what is known of its cause,
// then the numbers read only in part.
void describeFailure(TextOutput& err, const RunOptions& options, const RunNames& names,
                     const Model& m, const StageFacts& facts, const Failure& f);

// Writes to out, after everything else, what a run that ended 0 changed (in
// check mode, would change), then the numbers read only in part.
void describeChanges(TextOutput& out, const RunOptions& options, const RunNames& names,
                     const Model& m, const StageFacts& facts);

#endif  // VXMEND_APP_DESCRIBE_H_
