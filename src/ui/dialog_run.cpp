// The dialog's run: the open source, the one slice buffer, the one output file, and the
// run that cuts the plan in order over them, as the GO command starts it.
#include "ui/dialog_run.h"

#include "engine/slice_cut.h"
#include "engine/slice_plan.h"
#include "platform/kernel.h"

#include <cstdio>

// RunSlicing turns the settings into a plan and cuts each planned slice from SourceStream into
// outputFile, one file per slice or one for the whole song. The stream, buffer and writer are
// shared by all runs, so two runs must not overlap; RunCommand disables GO meanwhile. Each
// successful OpenWavFile needs a CloseWavFile on every way out.
HSTREAM SourceStream = 0;
WavFormat WavFormatBlock;

static unsigned char sliceBuffer[kSliceBufferBytes];
static WavWriter outputFile;

int OpenWavFile(const char* path, ErrorSink& errors) {
  BASS_CHANNELINFO info = {};
  BASS_ChannelGetInfo(SourceStream, &info);
  GuardSource(outputFile, SourceStream);
  outputFile.keepPartial = true;
  if (!CreateWav(outputFile, path, WavFormatFor(info), errors)) return 1;
  WavFormatBlock = outputFile.format;
  return 0;
}

int CloseWavFile() {
  // A writer that is no longer open may still hold a failed or full flag, which has to be cleared
  // for the next file.
  if (!outputFile.IsOpen() && !outputFile.failed && !outputFile.full) return 1;
  // Kept before finishing, so an earlier write failure still returns 1 when FinishWav succeeds.
  const bool wasFailed = outputFile.failed;
  const bool done = FinishWav(outputFile);
  outputFile.failed = false;
  outputFile.full = false;
  return done && !wasFailed ? 0 : 1;
}

RunOutcome RunSlicing(const SliceSettings& settings, SliceProgress progress, ErrorSink& errors) {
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
    if (OpenWavFile(path, errors)) return RunOutcome::Stopped;
  }
  SourceShape shape;
  if (!ReadSourceShape(SourceStream, &shape)) {
    if (song) CloseWavFile();
    return RunOutcome::Stopped;
  }
  const SlicePlan plan = PlanSlices(request, shape);
  // One rewind serves the whole run, since an earlier run may have left the stream elsewhere.
  if (continuous) BASS_ChannelSetPosition(SourceStream, 0);

  for (const PlannedSlice& slice : plan.slices) {
    if (!song) {
      // Slice 7 gives "007"; slice 1000 keeps all four digits.
      snprintf(path, sizeof path, "%s%03d.wav", settings.baseName, slice.number);
      if (OpenWavFile(path, errors)) return RunOutcome::Stopped;
    }
    const bool written = CutSlice(SourceStream, slice, !continuous, outputFile, sliceBuffer, kSliceBufferBytes);
    // Closing comes before the check of written, so a slice file is finished even when its cut
    // failed.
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
