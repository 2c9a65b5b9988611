// The driver: the run, step by step, and its exit code.
#ifndef VXMEND_APP_RUN_H_
#define VXMEND_APP_RUN_H_

#include <cstdio>

#include "app/command_line.h"

// Runs the whole tool on argv, writing only to out and err. The command line
// sets its options over defaults. Returns the exit code.
int runVxmend(int argc, char** argv, FILE* out, FILE* err,
              const RunOptions& defaults = RunOptions());

#endif  // VXMEND_APP_RUN_H_
