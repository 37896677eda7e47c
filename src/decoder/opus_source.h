// The Opus backend's test seam.
#pragma once

#include <cstdint>

// The preroll, in frames, of a block that a seek starts (a read that runs on into the
// next block keeps the full one); -1, the default, for the full one. Tests cut it short
// to show that their seeks would see a decoder started too late; the program never calls it.
void SetOpusSeekPrerollForTesting(int64_t frames);
