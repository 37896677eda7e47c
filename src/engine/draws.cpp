// The run's pseudo-random draws: 15-bit integers from a generator seeded per run.
// The C library's rand has a wider range here, and the length and position formulas
// rest on exactly 32768 possible draws, so the generator is our own linear congruence.
#include "engine/draws.h"

#include <cstdint>

static uint32_t drawState = 1;

void SeedDraws(unsigned seed) { drawState = seed; }

int NextDraw() {
  drawState = drawState * 214013u + 2531011u;
  return static_cast<int>((drawState >> 16) & 0x7fff);
}
