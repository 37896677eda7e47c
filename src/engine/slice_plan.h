// The plan of a run: every slice's place and length in frames, drawn before the first
// file is written, from the settings, a seed and the source's exact length and format.
#pragma once

#include "engine/slicing.h"

#include <cstdint>
#include <string>
#include <vector>

// How slices are placed and sized.
//  Dialog:  the dialog's own draws: 15-bit draws from its generator, a length of
//           (byte rate / 1000) x ms bytes, a start of (r x byte rate / channels) mod the
//           length in bytes, slices cut short by the end of the audio.
//  Uniform: draws from the 64-bit generator below; a slice of L ms is exactly
//           round(L x rate / 1000) frames, L uniform over min..max; a start is uniform over
//           every frame where the whole slice fits. In continuous order the run ends
//           where the audio ends, the last slice cut short by it.
//  NoOverlap: random order, no two slices share a frame. Every length is drawn first, in
//           slice order, as Uniform draws them; then for each slice, in order, an offset
//           u uniform over 0..F, F being the frames the slices leave free. The slices lie
//           in order of (u, number), and each starts at its u plus the lengths of the
//           slices before it. Refused when the lengths add up to more than the audio.
//  Spread:  random order, slice i of n in stratum i, frames floor((i-1) x frames / n) up
//           to floor(i x frames / n): its length drawn as Uniform draws it, then its
//           start uniform over every frame of the stratum where the whole slice fits.
//           Refused when the shortest stratum can't hold the longest slice.
// In random order (all but Dialog) a source shorter than the longest slice has its
// lengths drawn up to the longest whole millisecond that fits in it, and is refused only
// when the shortest slice doesn't fit.
enum class Placement { Dialog, Uniform, NoOverlap, Spread };

// The source as the plan needs it.
struct SourceShape {
  int64_t frames = 0;    // exact decoded length
  int frameBytes = 0;    // bytes of one decoded frame
  int sampleBytes = 0;   // bytes of one decoded sample: 1 (8-bit), 2 (16-bit) or 4 (float)
  uint32_t rate = 0;     // Hz
  uint32_t byteRate = 0; // as the output file's header has it
  uint16_t channels = 0; // as the output file's header has it
};

// False (with the decoder's code) when the stream's format or length can't be read.
bool ReadSourceShape(HSTREAM stream, SourceShape* shape);

struct PlannedSlice {
  int32_t number = 0;       // from 1, in the order the slices are drawn
  int64_t firstFrame = 0;   // in the source
  int64_t frames = 0;       // what the slice holds; fewer than drawn where the audio ends
  int64_t songFrame = 0;    // where it starts in the song (0 for a file of its own)
};

struct SlicePlan {
  std::vector<PlannedSlice> slices;
  int64_t songFrames = 0;    // the song's length: the sum of every slice
  bool endedEarly = false;   // continuous, uniform: the audio ended before `count` slices
  std::string refusal;       // not empty when the source can't be cut so: why, in words
};

struct PlanRequest {
  int32_t count = 0;
  int32_t minMs = 0;
  int32_t maxMs = 0;
  SliceOrder order = SliceOrder::Random;
  Placement placement = Placement::Uniform;
  uint64_t seed = 0;  // Uniform: the generator's first state; Dialog: its low 32 bits, the dialog's clock
};

// Draws the whole plan. Settings must have passed ValidateSettings, or the command
// line's own checks (lengths up to an hour, never Dialog beyond the dialog's limit).
SlicePlan PlanSlices(const PlanRequest& request, const SourceShape& source);

// Slices whose places came out silent get new ones, of the same length, each from a
// generator of its own: redraw j (from 1) of slice k draws from SplitMix64 seeded with
// the j-th output of SplitMix64 seeded with S x 2^32 + k, S the plan's seed's low 32 bits.
//  Uniform: a start uniform over every frame where the whole slice fits.
//  Spread:  a start uniform over every frame of its stratum where the whole slice fits.
//  NoOverlap: a start uniform over every frame where the whole slice shares no frame with
//           a slice that holds its place: those `present` marks, and those redrawn before
//           it (in the order of `indexes`, which is slice order). None there: no place.
// Continuous and Dialog placements have no other place to give. Returns, per index,
// whether the slice got a new place.
std::vector<bool> RedrawSlices(const PlanRequest& request, const SourceShape& source, int round,
                               const std::vector<size_t>& indexes, const std::vector<char>& present,
                               std::vector<PlannedSlice>* slices);


// A frame count as seconds in words, "1.500 s".
std::string SecondsText(int64_t frames, uint32_t rate);

// The exact frame count of a slice of `ms` milliseconds at `rate`, rounded to nearest.
int64_t FramesForMs(int64_t ms, uint32_t rate);

// The 64-bit generator of the uniform placement: SplitMix64, whose state starts at the
// seed and goes up by 0x9E3779B97F4A7C15 at every draw, each output being that state
// mixed: z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27; z *= 0x94D049BB133111EB;
// z ^= z >> 31. A number uniform over 0..n is the first output below the largest
// multiple of n + 1 that fits in 64 bits, taken modulo n + 1.
struct UniformDraws {
  uint64_t state;
  explicit UniformDraws(uint64_t seed) : state(seed) {}
  uint64_t Next();
  uint64_t UpTo(uint64_t n);  // uniform over 0..n inclusive
};

constexpr int kDrawRange = 32768;  // the dialog's draws run from 0 to kDrawRange - 1

// The dialog's generator: 15-bit draws from a linear congruence of its own. The C
// library's rand has a wider range here, and the length and position formulas rest on
// exactly kDrawRange possible draws.
struct DialogDraws {
  uint32_t state;
  explicit DialogDraws(uint32_t seed) : state(seed) {}
  int Next();
};

// The generator of redraw `round` of slice `number`, as RedrawSlices draws from it.
UniformDraws RedrawDraws(uint32_t seed, int32_t number, int round);
