// The slice run: its settings, their validation, and the run that cuts the open source
// into WAV files.
#pragma once

#include "decoder/bass.h"

#include <cstdint>

#define SLICE_BUFFER_BYTES 2000000
#define MAX_SLICE_MS 9999
#define BASE_NAME_CHARS 29

enum class OutputMode { Slices, Song };
enum class SliceOrder { Random, Continuous };

struct SliceSettings {
  int32_t count;
  int32_t minMs;
  int32_t maxMs;
  OutputMode mode;
  SliceOrder order;
  char baseName[BASE_NAME_CHARS + 1];
};

enum class RunOutcome { Completed, Stopped };

typedef void (*SliceProgress)(int slice);

// The current decoded source; 0 while there is none.
extern HSTREAM SourceStream;

// nullptr when the settings are accepted, otherwise the text that says why not.
const char* ValidateSettings(const SliceSettings& settings);

// Cuts settings.count slices out of SourceStream; progress(i) follows each finished slice.
// Stopped when an output file can't be created or written (the reason has been shown),
// or when there is no source.
RunOutcome RunSlicing(const SliceSettings& settings, SliceProgress progress);

// The length of a slice in ms for draw r, in 80-bit extended precision in exactly this
// shape, so that every run agrees with the reference figures to the millisecond.
int32_t SliceLengthMs(int32_t minMs, int32_t maxMs, int r);

// The byte position of a slice for draw r2: the product wraps at 32 bits before the
// division by the channel count; a source of length 0 gives 0.
QWORD SlicePosition(int r2, DWORD byteRate, DWORD channels, QWORD sourceLength);
