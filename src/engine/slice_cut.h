// Cutting a plan out of a stream: one slice after its own seek (the dialog's run), or a
// whole set of slices from one unbroken decode that hands each stretch to every slice
// holding it (the command-line program's workers).
#pragma once

#include "decoder/bass.h"
#include "engine/slice_plan.h"
#include "engine/wav_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// Reads one planned slice from the stream (after seeking to it when `seek` is set) into
// an open output file, through `buffer`. False when the file took no more (the writer
// has reported it to its sink).
bool CutSlice(HSTREAM stream, const PlannedSlice& slice, bool seek, WavWriter& output, unsigned char* buffer,
              DWORD bufferBytes);

// Where a sweep's slices go. Each call returns false when the slice's file failed (the
// sink has said why); the sweep then stops.
class SliceSink {
 public:
  virtual ~SliceSink() = default;
  virtual bool Begin(const PlannedSlice& slice) = 0;
  // `frames` frames of the slice from frame `at` of it.
  virtual bool Write(const PlannedSlice& slice, int64_t at, const uint8_t* bytes, int64_t frames) = 0;
  virtual bool End(const PlannedSlice& slice) = 0;
  // The slice will not be finished: remove what there is of it.
  virtual void Abandon(const PlannedSlice& slice) = 0;
  // In place of End: the slice is quieter than SweepOptions::silentBelowDbfs and is not
  // kept. What there is of it goes as on Abandon; this is no failure.
  virtual void Silent(const PlannedSlice& slice) = 0;
};

struct SweepOptions {
  int64_t seekGapFrames = 0;  // gaps up to this long are decoded through, longer ones sought
  int64_t fadeFrames = 0;     // linear fade-in and fade-out on every slice; 0: none
  size_t maxOpen = 64;        // slices written at once; more overlapping ones wait for a pass of their own
  const std::atomic<bool>* stop = nullptr;  // checked between stretches
  // A slice whose RMS level (every sample of every channel, before the fade, against
  // full scale: 32768 for 16-bit, 128 about the midpoint for 8-bit, 1.0 for float) is below this many
  // dB goes to the sink's Silent. -infinity: every slice is kept.
  double silentBelowDbfs = -std::numeric_limits<double>::infinity();
};

enum class SweepOutcome { Done, SinkFailed, DecodeFailed, Stopped };

// Cuts every slice into the sink, taking them in order of position. The bytes each slice
// gets are those a seek to its first frame and a read would give. On DecodeFailed,
// *decodeError holds the decoder's code.
SweepOutcome CutBySweep(HSTREAM stream, int frameBytes, int bytesPerSample, const std::vector<PlannedSlice>& slices,
                        SliceSink& sink, const SweepOptions& options, int* decodeError);

// The fade of frame `at` of a slice of `frames` frames: each sample is scaled by
// g / fadeFrames, g = min(fadeFrames, at, frames - 1 - at), rounded toward zero (8-bit
// samples about their midpoint 128; 4-byte samples are float, rounded to the nearest);
// fadeFrames is first cut to half the slice.
void ApplyFade(uint8_t* bytes, int64_t count, int64_t at, int64_t frames, int64_t fadeFrames, int channels,
               int bytesPerSample);
