// The slice run: validation of the settings, the draws that place and size each slice,
// and the loop that reads decoded audio into the one buffer and writes it out.
#include "engine/slicing.h"

#include "engine/slice_cut.h"
#include "engine/slice_plan.h"
#include "engine/wav_file.h"

#include <cstdio>

// Cuts the loaded source into slices, as one song file or as a file for each slice. RunSlicing
// takes the stream from SourceStream, has every slice planned before the loop, then cuts them one
// by one through the shared sliceBuffer. SourceStream must be set before the call, or the run
// stops at once.
HSTREAM SourceStream = 0;

static unsigned char sliceBuffer[SLICE_BUFFER_BYTES];

const char* ValidateSettings(const SliceSettings& settings) {
  if (settings.minMs > settings.maxMs) return "minimum slice is bigger than maximum slice";
  if (settings.maxMs > MAX_SLICE_MS) return "maximum slice is bigger than 9999 ms";
  return nullptr;
}

// Scales r from 0..32767 onto the span: for 100..200 ms the step is 327.68, so r = 16384 gives 150
// and r = 32767 gives 199. Equal bounds return early, which also avoids dividing by zero.
int32_t SliceLengthMs(int32_t minMs, int32_t maxMs, int r) {
  if (minMs == maxMs) return minMs;
  const int32_t difference = maxMs - minMs;
  const long double step = 32768.0L / static_cast<long double>(difference);
  const long double offset = static_cast<long double>(r) / step;
  int32_t length = minMs + static_cast<int32_t>(offset);
  if (length > maxMs) length = maxMs;
  return length;
}

QWORD SlicePosition(int r2, DWORD byteRate, DWORD channels, QWORD sourceLength) {
  if (sourceLength == 0 || channels == 0) return 0;
  // With r2 = 30000 and 176400 bytes per second the product 5292000000 wraps to 997032704; two
  // channels make that 498516352, and a 10000000-byte source gives 8516352.
  const uint32_t wrapped = static_cast<uint32_t>(r2) * byteRate;
  const uint32_t p = wrapped / channels;
  return static_cast<QWORD>(p) % sourceLength;
}

RunOutcome RunSlicing(const SliceSettings& settings, SliceProgress progress) {
  if (!SourceStream) return RunOutcome::Stopped;
  PlanRequest request;
  request.count = settings.count;
  request.minMs = settings.minMs;
  request.maxMs = settings.maxMs;
  request.order = settings.order;
  request.placement = Placement::Dialog;
  request.seed = GetTickCount();

  char path[256];
  const bool song = settings.mode == OutputMode::Song;
  const bool continuous = settings.order == SliceOrder::Continuous;
  if (song) {
    snprintf(path, sizeof path, "%s.wav", settings.baseName);
    // The song is opened before the source is examined, so each later exit has to close it.
    if (OpenWavFile(path)) return RunOutcome::Stopped;
  }
  SourceShape shape;
  if (!ReadSourceShape(SourceStream, &shape)) {
    if (song) CloseWavFile();
    return RunOutcome::Stopped;
  }
  const SlicePlan plan = PlanSlices(request, shape);
  if (continuous) BASS_ChannelSetPosition(SourceStream, 0);

  for (const PlannedSlice& slice : plan.slices) {
    if (!song) {
      snprintf(path, sizeof path, "%s%03d.wav", settings.baseName, slice.number);
      if (OpenWavFile(path)) return RunOutcome::Stopped;
    }
    const bool written = CutSlice(SourceStream, slice, !continuous, DialogOutputFile(), sliceBuffer,
                                  SLICE_BUFFER_BYTES);
    // Closed before the cut's result is looked at, so a failed slice doesn't leave its file open.
    if (!song && CloseWavFile() != 0) return RunOutcome::Stopped;
    if (!written) {
      if (song) CloseWavFile();
      return RunOutcome::Stopped;
    }
    if (progress) progress(slice.number);
  }
  if (song && CloseWavFile() != 0) return RunOutcome::Stopped;
  return RunOutcome::Completed;
}
