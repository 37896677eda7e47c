// What the decoder's tests share: the library initialised around each test, a linear
// decode to compare against, and the process's open descriptors.
#pragma once

#include "decoder/bass.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Initialises the library for each test and frees it (and every stream) afterwards.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr)); }
  void TearDown() override { BASS_Free(); }
};

// Bytes per frame of a stream's output.
DWORD FrameBytes(HSTREAM stream);

// Everything from the current position to the end, read `chunk` bytes at a time. Fails
// the test when a read returns a partial frame or the end isn't reported as such.
std::vector<uint8_t> DecodeToEnd(HSTREAM stream, DWORD chunk = 30011);

// The payload of a WAV file's data chunk (empty when there is none).
std::vector<uint8_t> WavData(const std::string& path);

// The second half of an Ogg Vorbis file as a stream of its own, as stream cutters make
// them: the header pages, then audio pages whose sample positions start mid-way. It gets
// a serial number of its own, so that it can follow its source in a chained file.
bool WriteChoppedOgg(const std::string& source, const std::string& dest);

// An Ogg file's pages, each whole with its header; empty when the bytes aren't pages
// back to back (a last page cut short is left out).
std::vector<std::vector<uint8_t>> OggPages(const std::vector<uint8_t>& bytes);
// Sets a page's checksum after its bytes changed.
void SetOggChecksum(std::vector<uint8_t>& page);

// The file with a copy of its second audio page after that page, under a serial number no
// first page begins: a page of a stream the file never started.
bool WriteTangledOgg(const std::string& source, const std::string& dest);

// How many descriptors the process has open.
int OpenDescriptorCount();

// 16-bit little-endian output as samples.
std::vector<int16_t> Samples16(const std::vector<uint8_t>& bytes);

// Names parameterised tests after their case's `name`.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}
