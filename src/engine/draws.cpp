// The run's pseudo-random draws: 15-bit integers from a generator seeded per run.
// The C library's rand has a wider range here, and the length and position formulas
// rest on exactly 32768 possible draws, so the generator is our own linear congruence.
#include "engine/draws.h"

#include "engine/slice_plan.h"

int DialogDraws::Next() {
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7fff);
}

static DialogDraws globalDraws(1);

void SeedDraws(unsigned seed) { globalDraws.state = seed; }

int NextDraw() { return globalDraws.Next(); }
