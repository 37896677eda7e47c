// The run's pseudo-random draws: 15-bit integers from a generator seeded per run.
#pragma once

#define DRAW_RANGE 32768  // draws run from 0 to DRAW_RANGE - 1

void SeedDraws(unsigned seed);
int NextDraw();
