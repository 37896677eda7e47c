// Run settings in one line, for tests.
#pragma once

#include "engine/slicing.h"

#include <cstdio>
#include <string>

// Builds the settings for a test run from its arguments, leaving any other field zero and cutting
// a baseName that outgrows its array.
inline SliceSettings RunSettings(int count, int minMs, int maxMs, OutputMode mode, SliceOrder order,
                                 const std::string& baseName) {
  SliceSettings s = {};
  s.count = count;
  s.minMs = minMs;
  s.maxMs = maxMs;
  s.mode = mode;
  s.order = order;
  snprintf(s.baseName, sizeof s.baseName, "%s", baseName.c_str());
  return s;
}
