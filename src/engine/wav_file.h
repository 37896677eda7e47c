// The WAV output file: a 44-byte PCM header describing the source's decoded format,
// then the sample data, with the two size fields patched when the file is closed.
#pragma once

#include "platform/win_api.h"

#include <cstdint>

#pragma pack(push, 1)
struct WavFormat {
  uint16_t formatTag;  // 1: integer PCM
  uint16_t channels;
  uint32_t sampleRate;
  uint32_t byteRate;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
};
#pragma pack(pop)
static_assert(sizeof(WavFormat) == 16, "the format block is 16 bytes on disk");

#define WAV_HEADER_BYTES 44

// The format of the current output file, filled by OpenWavFile.
extern WavFormat WavFormatBlock;

// 0 when the file is open and its header written, 1 when it can't be created or
// would replace the source being sliced (the reason has been shown).
int OpenWavFile(const char* path);

enum class WavWrite {
  Written,  // every byte is in the file
  Full,     // the size fields can't count more: what fits in whole frames was written
  Failed    // the file system refused the data
};

// Appends sample data to the current output file. Full and Failed have been reported.
WavWrite WriteWavData(const void* bytes, DWORD count);

// Patches the size fields (odd-sized data gets its pad byte) and closes the file: 0 when
// done, 1 when finishing failed (reported). After a failed write the file is cut back to
// the whole frames that reached it, so that its header never claims data that isn't there.
int CloseWavFile();

// Lowers the most sample data one file may hold, so tests reach it without gigabytes;
// 0 restores the real limit.
void SetWavDataLimitForTesting(uint64_t bytes);
