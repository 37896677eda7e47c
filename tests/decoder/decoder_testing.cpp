// What the decoder's tests share: a linear decode, WAV payloads, open descriptors.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <mpg123.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

// Decodes streams through the library's own calls, and finds samples, pages and frame borders by
// separate means, so that tests have something to compare with. The seek check builds on the
// linear decode: it reads a stream to its end, then expects reads after random seeks to give the
// same bytes. The Ogg helpers split a file into pages, drop, change or add some, set the checksums
// again and join the result. The MPEG helpers decode with mpg123 directly or walk the frame
// headers.
DWORD FrameBytes(HSTREAM stream) {
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info)) return 0;
  return info.chans * ((info.flags & BASS_SAMPLE_FLOAT) ? 4 : (info.flags & BASS_SAMPLE_8BITS) ? 1 : 2);
}

std::vector<uint8_t> DecodeToEnd(HSTREAM stream, DWORD chunk) {
  const DWORD frameBytes = FrameBytes(stream);
  std::vector<uint8_t> all;
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    const DWORD n = BASS_ChannelGetData(stream, buffer.data(), chunk);
    // The end of the stream arrives as -1 too, so the error code has to tell it from a failed
    // read. Either way the bytes gathered so far are returned.
    if (n == static_cast<DWORD>(-1)) {
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED) << "a read failed at byte " << all.size();
      return all;
    }
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    // Short reads are fine, but an empty one would loop forever and a split frame would break
    // callers that count in frames.
    if (n == 0 || n % frameBytes != 0 || n > chunk) {
      ADD_FAILURE() << "a read of " << chunk << " bytes returned " << n << " at byte " << all.size()
                    << " (frames are " << frameBytes << " bytes)";
      return all;
    }
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
}

std::vector<uint8_t> WavData(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  size_t at = 12;  // past "RIFF", the size and "WAVE"
  while (at + 8 <= bytes.size()) {
    const uint32_t size = Le32(bytes, at + 4);
    if (memcmp(&bytes[at], "data", 4) == 0) {
      // A size field that runs past the end of the file is clipped to the bytes there are.
      const size_t end = std::min<size_t>(bytes.size(), at + 8 + size);
      return std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + end);
    }
    // RIFF chunks are padded to an even length, which the size leaves out: a chunk of 5 bytes
    // takes 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<int16_t> Samples16(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

// A page cut off by the end of the file is dropped and the ones before it are kept, but bytes that
// don't start with "OggS" where a page should begin give an empty list.
OggPageList OggPages(const std::vector<uint8_t>& bytes) {
  OggPageList pages;
  for (size_t at = 0; at + 27 <= bytes.size();) {
    if (memcmp(&bytes[at], "OggS", 4) != 0) return {};
    // Byte 26 counts the entries of the segment table, whose values add up to the body's size. Two
    // entries of 255 and 10 make a page of 27 + 2 + 265 = 294 bytes.
    size_t size = 27 + bytes[at + 26];
    for (int i = 0; i < bytes[at + 26] && at + 27 + i < bytes.size(); ++i) size += bytes[at + 27 + i];
    if (at + size > bytes.size()) break;
    pages.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    at += size;
  }
  return pages;
}

std::vector<uint8_t> JoinOggPages(const OggPageList& pages) {
  std::vector<uint8_t> out;
  for (const auto& page : pages) out.insert(out.end(), page.begin(), page.end());
  return out;
}

// Must come after every other change to the page, as the checksum covers header and body. It is
// written into the page itself.
void SetOggChecksum(std::vector<uint8_t>& page) {
  ogg_page og = {page.data(), 27 + page[26], page.data() + 27 + page[26],
                 static_cast<long>(page.size()) - 27 - page[26]};
  ogg_page_checksum_set(&og);
}

// Puts an altered copy of the page at `index` right behind it. With a new serial number and no
// first-page flag, the copy belongs to a logical stream that nothing introduces.
OggPageList WithPageOfAStreamNeverBegun(OggPageList pages, size_t index) {
  std::vector<uint8_t> foreign = pages[index];
  foreign[15] ^= 0xA5;  // the serial number
  foreign[5] &= ~0x02;  // no first page
  SetOggChecksum(foreign);
  pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(index) + 1, foreign);
  return pages;
}

namespace {

// The granule position, 8 bytes from offset 6, is zero on header pages; it is tested as two
// halves.
bool IsHeaderPage(const std::vector<uint8_t>& page) { return Le32(page, 6) == 0 && Le32(page, 10) == 0; }

}  // namespace

// Keeps the header pages and roughly the second half of the audio. Granule positions stay as they
// were, so the audio doesn't start at zero. Once an audio page has been seen, later pages count as
// audio even if their position is zero.
bool WriteChoppedOgg(const std::string& source, const std::string& dest) {
  OggPageList headers, audio;
  for (auto& page : OggPages(ReadFileBytes(source)))
    (audio.empty() && IsHeaderPage(page) ? headers : audio).push_back(std::move(page));
  // Cut where a page starts a fresh packet (its continuation flag clear).
  size_t cut = audio.size() / 2;
  while (cut < audio.size() && (audio[cut][5] & 1)) ++cut;
  if (headers.empty() || cut >= audio.size()) return false;
  OggPageList pages = headers;
  pages.insert(pages.end(), audio.begin() + cut, audio.end());
  // Numbering the pages from 0 again hides the cut, which would otherwise look like lost pages.
  for (size_t sequence = 0; sequence < pages.size(); ++sequence) {
    std::vector<uint8_t>& page = pages[sequence];
    page[14] ^= 0x5A;  // the serial number
    for (int i = 0; i < 4; ++i) page[18 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    SetOggChecksum(page);
  }
  return WriteFileBytes(dest, JoinOggPages(pages));
}

bool WriteTangledOgg(const std::string& source, const std::string& dest) {
  const OggPageList pages = OggPages(ReadFileBytes(source));
  size_t second = 0;
  while (second < pages.size() && IsHeaderPage(pages[second])) ++second;
  // The loop stopped at the first audio page; this steps to the second, so the foreign page lands
  // after real audio has begun.
  if (++second >= pages.size()) return false;
  return WriteFileBytes(dest, JoinOggPages(WithPageOfAStreamNeverBegun(pages, second)));
}

// The count includes the descriptor that the directory listing itself holds open, so compare two
// counts rather than read one as exact.
int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::vector<int16_t> MpegStraightThrough(const std::string& path, const char* decoder, long* rate, int* channels) {
  return Samples16(MpegStraightThroughBytes(path, decoder, MPG123_ENC_SIGNED_16, rate, channels));
}

std::vector<float> SamplesFloat(const std::vector<uint8_t>& bytes) {
  std::vector<float> samples(bytes.size() / 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint32_t bits = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                          static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    memcpy(&samples[i], &bits, 4);
  }
  return samples;
}

std::vector<uint8_t> MpegStraightThroughBytes(const std::string& path, const char* decoder, int encoding, long* rate,
                                              int* channels) {
  std::vector<uint8_t> pcm;
  // First to learn the first frame's format, then fixed to its channel count.
  for (int pass = 0; pass < 2; ++pass) {
    mpg123_handle* handle = mpg123_new(decoder, nullptr);
    if (!handle) return pcm;
    mpg123_param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    mpg123_param(handle, MPG123_PREFRAMES, 1000, 0);
    // Clearing the defaults leaves `encoding` as the one sample format mpg123 may pick, at
    // whatever rate the file has.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
      mpg123_format(handle, rates[i], pass == 0 ? MPG123_MONO | MPG123_STEREO : *channels, encoding);
    // Hides the parameter of the same name, which the loop above has already used; it just
    // receives mpg123's answer.
    int encoding = 0;
    const bool opened = mpg123_open(handle, path.c_str()) == MPG123_OK &&
                        mpg123_getformat(handle, rate, channels, &encoding) == MPG123_OK;
    if (opened && pass == 1) {
      std::vector<uint8_t> buffer(16384);
      size_t done = 0;
      int result;
      do {
        result = mpg123_read(handle, buffer.data(), buffer.size(), &done);
        // Appended before the result is looked at, since the last read can return bytes along with
        // its end code. An error also ends the loop and keeps what was decoded.
        pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(done));
      } while (result == MPG123_OK || result == MPG123_NEW_FORMAT);
    }
    mpg123_delete(handle);
    if (!opened) break;
  }
  return pcm;
}

std::vector<size_t> MpegFrameOffsets(const std::vector<uint8_t>& bytes) {
  static const int kKbps[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  auto length = [](const uint8_t* h) {
    // FF FB 90 64 gives version 3 (MPEG-1), layer 3, index 9 and rate 0: 128 kbit/s at 44100 Hz,
    // so 144 * 128000 / 44100 = 417 bytes.
    const int version = (h[1] >> 3) & 3, layer = 4 - ((h[1] >> 1) & 3), index = h[2] >> 4, rate = (h[2] >> 2) & 3;
    // Reserved values make no valid header, and index 0 (free format) states no bit rate to work a
    // length out from.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || version == 1 || layer == 4 || index == 0 || index == 15 || rate == 3)
      return 0;
    const int kbps = kKbps[version == 3 ? 0 : 1][layer - 1][index], hz = kRates[version][rate], padding = (h[2] >> 1) & 1;
    if (layer == 1) return (12 * kbps * 1000 / hz + padding) * 4;
    return (layer == 3 && version != 3 ? 72 : 144) * kbps * 1000 / hz + padding;
  };
  std::vector<size_t> frames;
  size_t at = 0;
  while (at + 4 <= bytes.size() && length(&bytes[at]) == 0) ++at;
  // Stops at the first place without a valid header, such as a tag at the end. A last frame whose
  // body is cut short is still listed.
  for (int n; at + 4 <= bytes.size() && (n = length(&bytes[at])) > 0; at += static_cast<size_t>(n)) frames.push_back(at);
  return frames;
}

// `options` is unquoted so that it can hold several switches; the paths must contain no single
// quote. A missing lame also gives false.
bool LameEncode(const std::string& wav, const std::string& mp3, const std::string& options) {
  return std::system(("lame --quiet " + options + " '" + wav + "' '" + mp3 + "' >/dev/null 2>&1").c_str()) == 0;
}

// The same arguments give the same pairs. Targets mix jumps anywhere with short hops forward and
// back from where the previous read ended: at 44100 Hz, up to 4409 frames ahead or 22050 behind.
std::vector<SeekPair> SeekPairs(int64_t frames, int rate, unsigned seed, int count) {
  std::mt19937 random(seed);
  auto below = [&](int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(random() % n); };
  std::vector<SeekPair> pairs;
  int64_t at = frames;
  for (int i = 0; i < count; ++i) {
    int64_t target;
    switch (random() % 3) {
      case 0: target = below(frames); break;
      case 1: target = std::min(frames - 1, at + below(rate / 10)); break;
      default: target = std::max<int64_t>(0, at - 1 - below(rate / 2)); break;
    }
    // Between 1 and 3000 frames, less where the end is nearer, so a pair never asks for frames
    // past it.
    const int64_t want = std::min<int64_t>(1 + below(3000), frames - target);
    pairs.push_back({target, want});
    at = target + want;
  }
  return pairs;
}

// The stream must stand at its start, because the linear decode begins wherever it is. A failed
// assertion leaves just this function, so callers that go on should check HasFatalFailure().
void ExpectSeeksReadTheDecode(HSTREAM stream) {
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  ASSERT_EQ(linear.size(), BASS_StreamGetLength(stream));
  const DWORD frameBytes = FrameBytes(stream);
  const size_t frames = linear.size() / frameBytes;
  std::mt19937 random(1);
  std::vector<uint8_t> buffer(4096 * frameBytes);
  for (int i = 0; i < 60 && frames > 0; ++i) {
    const size_t target = random() % frames;
    const size_t offset = target * frameBytes;
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, offset)) << "error " << BASS_ErrorGetCode();
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A read must fill the buffer unless the end comes first: with 1000 frames left, exactly 1000
    // of the 4096 asked for.
    ASSERT_EQ(got, std::min<size_t>(buffer.size(), linear.size() - offset));
    ASSERT_EQ(memcmp(buffer.data(), &linear[offset], got), 0) << "at frame " << target;
  }
}
