// The slice run: validation of the settings, the draws that place and size each slice,
// and the loop that reads decoded audio into the one buffer and writes it out.
#include "engine/slicing.h"

#include "engine/draws.h"
#include "engine/wav_file.h"

#include <cstdio>

HSTREAM SourceStream = 0;

static unsigned char sliceBuffer[SLICE_BUFFER_BYTES];

const char* ValidateSettings(const SliceSettings& settings) {
  if (settings.minMs > settings.maxMs) return "minimum slice is bigger than maximum slice";
  if (settings.maxMs > MAX_SLICE_MS) return "maximum slice is bigger than 9999 ms";
  return nullptr;
}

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
  const uint32_t wrapped = static_cast<uint32_t>(r2) * byteRate;
  const uint32_t p = wrapped / channels;
  return static_cast<QWORD>(p) % sourceLength;
}

// Reads one slice of `count` bytes and appends it to the open file. Pieces are whole
// frames, so a slice longer than the buffer keeps its full length; a read that finds
// the end, or fails, ends the slice with what it has. False when the file took no more.
static bool CopySlice(DWORD count) {
  const DWORD frame = WavFormatBlock.blockAlign ? WavFormatBlock.blockAlign : 1;
  const DWORD piece = SLICE_BUFFER_BYTES - SLICE_BUFFER_BYTES % frame;
  DWORD remaining = count;
  while (remaining >= frame) {
    const DWORD wanted = remaining < piece ? remaining : piece;
    const DWORD got = BASS_ChannelGetData(SourceStream, sliceBuffer, wanted);
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    if (WriteWavData(sliceBuffer, got) != WavWrite::Written) return false;
    if (got < wanted - wanted % frame) break;
    remaining -= got;
  }
  return true;
}

RunOutcome RunSlicing(const SliceSettings& settings, SliceProgress progress) {
  if (!SourceStream) return RunOutcome::Stopped;
  SeedDraws(GetTickCount());

  char path[256];
  const bool song = settings.mode == OutputMode::Song;
  const bool continuous = settings.order == SliceOrder::Continuous;
  if (song) {
    snprintf(path, sizeof path, "%s.wav", settings.baseName);
    if (OpenWavFile(path)) return RunOutcome::Stopped;
  }
  QWORD sourceLength = BASS_StreamGetLength(SourceStream);
  if (sourceLength == static_cast<QWORD>(-1)) sourceLength = 0;
  if (continuous) BASS_ChannelSetPosition(SourceStream, 0);

  for (int32_t i = 1; i <= settings.count; ++i) {
    if (!song) {
      snprintf(path, sizeof path, "%s%03d.wav", settings.baseName, i);
      if (OpenWavFile(path)) return RunOutcome::Stopped;
    }
    int32_t lengthMs = settings.minMs;
    if (settings.minMs != settings.maxMs) lengthMs = SliceLengthMs(settings.minMs, settings.maxMs, NextDraw());
    const int r2 = NextDraw();
    if (!continuous) {
      BASS_ChannelSetPosition(SourceStream, SlicePosition(r2, WavFormatBlock.byteRate,
                                                          WavFormatBlock.channels, sourceLength));
    }
    // A negative length (a negative minimum passes validation) reads nothing.
    const DWORD count = lengthMs > 0 ? (WavFormatBlock.byteRate / 1000) * static_cast<DWORD>(lengthMs) : 0;
    const bool written = CopySlice(count);
    if (!song && CloseWavFile() != 0) return RunOutcome::Stopped;
    if (!written) {
      if (song) CloseWavFile();
      return RunOutcome::Stopped;
    }
    if (progress) progress(i);
  }
  if (song && CloseWavFile() != 0) return RunOutcome::Stopped;
  return RunOutcome::Completed;
}
