// The batch: every source named on the command line or found in its folders planned,
// checked and cut, by as many workers as asked for, each with its own stream, buffer and
// files.
#pragma once

#include "cli/options.h"

// Runs the whole batch and returns the process's exit code: 0 all done, 1 some source or
// file failed, 2 a folder named without -r, 130 stopped by Ctrl-C.
int RunBatch(const CliOptions& options);

