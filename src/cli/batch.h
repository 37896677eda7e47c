// The batch: every source named on the command line planned, checked and cut, by as
// many workers as asked for, each with its own stream, buffer and files.
#pragma once

#include "cli/options.h"

// Runs the whole batch and returns the process's exit code: 0 all done, 1 some source or
// file failed, 130 stopped by Ctrl-C.
int RunBatch(const CliOptions& options);

// The seed source number `place` (from 1, in command-line order) is cut with: the run's
// seed plus place - 1, modulo 2^32, so that `--seed` with it recomputes that source alone.
inline uint32_t SourceSeed(uint32_t runSeed, int place) { return runSeed + static_cast<uint32_t>(place - 1); }
