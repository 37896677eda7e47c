// A FLAC output file: the samples of the output format encoded by libFLAC, written and
// named as a WAV file is (see kWavPartSuffix), with the same guards.
#pragma once

#include "engine/wav_file.h"

#include <cstdint>
#include <vector>

struct FlacWriter {
  WavWriter file;  // names, descriptor and guard (no header of its own: headerBytes 0)
  void* encoder = nullptr;
  uint64_t at = 0;         // where the encoder writes next
  int writeError = 0;      // errno of a failed write
  std::vector<int32_t> samples;
};

// Creates `path` (unnamed, or under its part name) for `frames` frames of integer audio in `format`
// (8, 16 or 24 bits). False when it can't, reported to `errors`, as CreateWav does.
bool CreateFlac(FlacWriter& writer, const char* path, const WavFormat& format, uint64_t frames, ErrorSink& errors);

// Encodes frames given as the format's WAV samples. False on failure: reported, and the
// file removed.
bool AppendFlac(FlacWriter& writer, const uint8_t* bytes, int64_t frames);

// Finishes the stream (its header then holds the length and checksum) and names the
// file; false on failure, reported, the file removed.
bool FinishFlac(FlacWriter& writer);

// Removes an unfinished file.
void AbandonFlac(FlacWriter& writer);
