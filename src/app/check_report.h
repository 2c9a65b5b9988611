// The check-mode report: per matched record, how often its pattern occurs in
// the CAT image.
#ifndef VXMEND_APP_CHECK_REPORT_H_
#define VXMEND_APP_CHECK_REPORT_H_

#include <cstdint>
#include <vector>

#include "app/plan.h"
#include "modelinfo/model_info_table.h"
#include "io/text_output.h"

// Writes one line per entry of the plan's CAT jobs, with hits[k] the count
// of entry k. The vertex index is named, not the record.
void printCatReport(TextOutput& out, const ModelInfoTable& table, const ImagePlan& plan,
                    const std::vector<uint64_t>& hits);

#endif  // VXMEND_APP_CHECK_REPORT_H_
