// What the decoder's tests share: the library initialised around each test, a linear
// decode to compare against, and the process's open descriptors.
#pragma once

#include "decoder/bass.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>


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

using OggPageList = std::vector<std::vector<uint8_t>>;
// An Ogg file's pages, each whole with its header; empty when the bytes aren't pages
// back to back (a last page cut short is left out).
OggPageList OggPages(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> JoinOggPages(const OggPageList& pages);
// Sets a page's checksum after its bytes changed.
void SetOggChecksum(std::vector<uint8_t>& page);
// The pages with a copy of page `index` after it, under a serial number no first page
// begins: a page of a stream the file never started.
OggPageList WithPageOfAStreamNeverBegun(OggPageList pages, size_t index);

// The file with such a page after its second audio page.
bool WriteTangledOgg(const std::string& source, const std::string& dest);

// How many descriptors the process has open.
int OpenDescriptorCount();

// 16-bit little-endian output as samples.
std::vector<int16_t> Samples16(const std::vector<uint8_t>& bytes);

// Float output (BASS_SAMPLE_FLOAT, little-endian) as samples.
std::vector<float> SamplesFloat(const std::vector<uint8_t>& bytes);

// An MPEG file decoded straight through by one libmpg123 handle with the given decoder
// (nullptr: the one it picks), gapless, 16-bit, no seeks, every frame decoded, frames of
// another format not refused: the output keeps the first frame's rate and channel count,
// into which libmpg123 converts frames of the other channel count. With that rate and
// count; empty when libmpg123 can't open the file.
std::vector<int16_t> MpegStraightThrough(const std::string& path, const char* decoder, long* rate, int* channels);
// The same in any output encoding (MPG123_ENC_*), as libmpg123's bytes.
std::vector<uint8_t> MpegStraightThroughBytes(const std::string& path, const char* decoder, int encoding, long* rate,
                                              int* channels);

// The offsets of the MPEG frames in `bytes`, each where the last ends, from the first
// frame header on (no free format); empty when there is none.
std::vector<size_t> MpegFrameOffsets(const std::vector<uint8_t>& bytes);

// The stream decoded to its end is as long as it says, and 60 reads after random seeks
// give that decode's bytes. Fatal failures end the check; the caller sees them with
// HasFatalFailure().
void ExpectSeeksReadTheDecode(HSTREAM stream);

// Seek-and-read pairs over a stream of `frames` frames at `rate` Hz, of three kinds mixed
// by a generator seeded with `seed`: far jumps, short hops forward past the last read, and
// steps back before it; each reads 1 to 3,000 frames, within the stream.
struct SeekPair {
  int64_t target;
  int64_t frames;
};
std::vector<SeekPair> SeekPairs(int64_t frames, int rate, unsigned seed, int count = 300);

// lame's output for a WAV file, with these options; false when lame fails.
bool LameEncode(const std::string& wav, const std::string& mp3, const std::string& options);

// Names parameterised tests after their case's `name`.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}
