// The MPEG bitstream reader on crafted bytes: headers, layer III side information, layer
// I and II bit allocation, and the chunked reader of the frames' first bytes.
#include "decoder/mpeg_bitstream.h"
#include "decoder/source_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Writes fields most significant bit first, as the bitstream has them.
class BitWriter {
 public:
  explicit BitWriter(size_t bytes) : bytes_(bytes, 0) {}
  BitWriter& Put(int bits, uint32_t value) {
    for (int i = bits - 1; i >= 0; --i, ++bit_)
      if ((value >> i) & 1) bytes_[bit_ / 8] |= static_cast<uint8_t>(0x80 >> (bit_ % 8));
    return *this;
  }
  const uint8_t* data() const { return bytes_.data(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bit_ = 0;
};

struct HeaderCase {
  const char* name;
  uint8_t bytes[4];
  bool parses;
  int version, layer, frameBytes;
};

// Frame lengths worked out by hand from the bitrate and rate each header names.
const HeaderCase kHeaders[] = {
    {"Mpeg1L3At128k", {0xFF, 0xFB, 0x90, 0x64}, true, 3, 3, 417},
    {"Mpeg1L3At128kPadded", {0xFF, 0xFB, 0x92, 0x64}, true, 3, 3, 418},
    {"Mpeg1L1At384k48kHz", {0xFF, 0xFF, 0xC4, 0x00}, true, 3, 1, 384},
    {"Mpeg1L2At192kPadded", {0xFF, 0xFD, 0xA2, 0x00}, true, 3, 2, 627},
    {"Mpeg2L2At160k24kHz", {0xFF, 0xF5, 0xE4, 0x00}, true, 2, 2, 960},
    {"Mpeg2L3At8k16kHzMono", {0xFF, 0xF3, 0x18, 0xC0}, true, 2, 3, 36},
    {"Mpeg25L3At8k8kHzMono", {0xFF, 0xE3, 0x18, 0xC0}, true, 0, 3, 72},
    {"Mpeg2L1At256k22kHzChecksum", {0xFF, 0xF6, 0xE0, 0x00}, true, 2, 1, 556},
    {"NoSyncWord", {0xFF, 0x7B, 0x90, 0x64}, false, 0, 0, 0},
    {"ReservedVersion", {0xFF, 0xEB, 0x90, 0x64}, false, 0, 0, 0},
    {"ReservedLayer", {0xFF, 0xF9, 0x90, 0x64}, false, 0, 0, 0},
    {"ReservedRate", {0xFF, 0xFB, 0x9C, 0x64}, false, 0, 0, 0},
    {"ReservedBitrate", {0xFF, 0xFB, 0xF0, 0x64}, false, 0, 0, 0},
    {"ReservedEmphasis", {0xFF, 0xFB, 0x90, 0x66}, false, 0, 0, 0},
    {"FreeFormat", {0xFF, 0xFB, 0x00, 0x64}, false, 0, 0, 0},
};

TEST(MpegBitstreamTest, HeadersGiveTheirFrameLengthOrAreRefused) {
  for (const HeaderCase& c : kHeaders) {
    SCOPED_TRACE(c.name);
    MpegHeader header = {};
    ASSERT_EQ(ParseMpegHeader(c.bytes, &header), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(header.version, c.version);
    EXPECT_EQ(header.layer, c.layer);
    EXPECT_EQ(header.frameBytes, c.frameBytes);
  }
}

TEST(MpegBitstreamTest, SideInformationLiesAfterTheHeaderAndAnyChecksum) {
  struct {
    uint8_t bytes[4];
    bool mpeg1, mono;
    int head, size;
  } const cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, true, false, 4, 32},
      {{0xFF, 0xFA, 0x90, 0xC4}, true, true, 6, 17},
      {{0xFF, 0xF2, 0x90, 0x64}, false, false, 6, 17},
      {{0xFF, 0xE3, 0x18, 0xC0}, false, true, 4, 9},
  };
  for (const auto& c : cases) {
    const SideInfoPlace place = PlaceSideInfo(c.bytes);
    EXPECT_EQ(place.mpeg1, c.mpeg1);
    EXPECT_EQ(place.mono, c.mono);
    EXPECT_EQ(place.head, c.head);
    EXPECT_EQ(place.size, c.size);
  }
}

TEST(MpegBitstreamTest, EmptySideInformationKeepsMainDataBeginAndCodesNothing) {
  for (const bool mpeg1 : {true, false}) {
    for (const bool mono : {true, false}) {
      const int size = SideInfoBytes(mpeg1, mono);
      for (const int begins : {0, 1, 128, mpeg1 ? 511 : 255}) {
        SCOPED_TRACE(std::to_string(mpeg1) + std::to_string(mono) + " " + std::to_string(begins));
        std::vector<uint8_t> side(static_cast<size_t>(size), 0xFF);
        WriteEmptySideInfo(side.data(), size, mpeg1, begins);
        EXPECT_EQ(MainDataBegin(side.data(), mpeg1), begins);
        EXPECT_FALSE(SideInfoCodesData(side.data(), mpeg1, mono));
        EXPECT_FALSE(SideInfoRefused(side.data(), mpeg1, mono));
        // Only main_data_begin's bits are left set.
        const int bits = mpeg1 ? 9 : 8;
        for (int b = bits; b < size * 8; ++b) ASSERT_EQ((side[static_cast<size_t>(b / 8)] >> (7 - b % 8)) & 1, 0) << b;
      }
    }
  }
}

struct Granule {
  int part23Length;
  int bigValues;
  bool switchesWindows;
  int blockType;
};

// Layer III side information with every granule and channel as `g`.
std::vector<uint8_t> SideInfo(bool mpeg1, bool mono, const Granule& g) {
  BitWriter bits(static_cast<size_t>(SideInfoBytes(mpeg1, mono)));
  bits.Put(mpeg1 ? 9 : 8, 0).Put(mpeg1 ? (mono ? 5 : 3) : (mono ? 1 : 2), 0);
  if (mpeg1) bits.Put(mono ? 4 : 8, 0);
  for (int i = 0; i < (mpeg1 ? 2 : 1) * (mono ? 1 : 2); ++i) {
    bits.Put(12, static_cast<uint32_t>(g.part23Length)).Put(9, static_cast<uint32_t>(g.bigValues));
    bits.Put(8, 0).Put(mpeg1 ? 4 : 9, 0).Put(1, g.switchesWindows ? 1 : 0);
    if (g.switchesWindows) bits.Put(2, static_cast<uint32_t>(g.blockType)).Put(20, 0);
    else bits.Put(22, 0);
    bits.Put(mpeg1 ? 3 : 2, 0);
  }
  return bits.bytes();
}

TEST(MpegBitstreamTest, SideInformationTellsWhatItAsksFor) {
  struct {
    const char* name;
    Granule granule;
    int64_t dataBits;
    bool refused, overreaches, codesData;
  } const cases[] = {
      {"Silence", {0, 0, false, 0}, 0, false, false, false},
      {"FitsItsBits", {100, 20, false, 0}, 4000, false, false, true},
      {"ScaleFactorsAlone", {4, 0, false, 0}, 4000, false, false, true},
      {"AsksForMoreBitsThanItHas", {1500, 20, false, 0}, 1000, false, true, true},
      {"MoreValuesThanAGranuleHas", {10, 289, false, 0}, 4000, false, true, true},
      {"ShortBlocks", {100, 20, true, 2}, 4000, false, false, true},
      // mpg123 refuses it, and it asks for nothing.
      {"SwitchesWindowsToBlockTypeZero", {1500, 20, true, 0}, 10, true, false, true},
  };
  for (const bool mpeg1 : {true, false}) {
    for (const bool mono : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (mpeg1 ? " MPEG-1" : " MPEG-2") + (mono ? " mono" : " stereo"));
        // Every granule asks for part23Length; the frame's bits are per granule here.
        const int64_t granules = (mpeg1 ? 2 : 1) * (mono ? 1 : 2);
        const std::vector<uint8_t> side = SideInfo(mpeg1, mono, c.granule);
        EXPECT_EQ(SideInfoRefused(side.data(), mpeg1, mono), c.refused);
        EXPECT_EQ(SideInfoOverreaches(side.data(), mpeg1, mono, c.dataBits * granules), c.overreaches);
        EXPECT_EQ(SideInfoCodesData(side.data(), mpeg1, mono), c.codesData);
      }
    }
  }
}

// A layer I or II frame's first bytes: the header, then allocation fields of `fieldBits`
// each (as many as `fields`) all set to `value`, then selection information of 0.
std::vector<uint8_t> AllocationFrame(const uint8_t header[4], int fields, const std::vector<int>& fieldBits,
                                     int value) {
  BitWriter bits(256);
  for (int i = 0; i < 4; ++i) bits.Put(8, header[i]);
  if ((header[1] & 1) == 0) bits.Put(16, 0);
  for (int i = 0; i < fields; ++i) bits.Put(fieldBits[static_cast<size_t>(i)], static_cast<uint32_t>(value));
  return bits.bytes();
}

TEST(MpegBitstreamTest, BitAllocationAsksByTheTableItsBitrateAndRateChoose) {
  // Layer II: subbands' field widths per table (ISO 11172-3 B.2): A, B, C, D.
  auto widths = [](std::vector<std::pair<int, int>> runs) {
    std::vector<int> w;
    for (const auto& run : runs) w.insert(w.end(), static_cast<size_t>(run.first), run.second);
    return w;
  };
  const std::vector<int> kA = widths({{3, 4}, {8, 4}, {12, 3}, {4, 2}});
  const std::vector<int> kB = widths({{3, 4}, {8, 4}, {12, 3}, {7, 2}});
  const std::vector<int> kC = widths({{2, 4}, {6, 3}});
  const std::vector<int> kD = widths({{2, 4}, {10, 3}});
  auto sum = [](const std::vector<int>& w) {
    int total = 0;
    for (const int b : w) total += b;
    return total;
  };
  struct {
    const char* name;
    uint8_t header[4];
    const std::vector<int>* table;
  } const cases[] = {
      {"Stereo192kAt44kHzTakesB", {0xFF, 0xFD, 0xA0, 0x00}, &kB},
      {"Stereo192kAt48kHzTakesA", {0xFF, 0xFD, 0xA4, 0x00}, &kA},
      {"Stereo96kAt44kHzTakesC", {0xFF, 0xFD, 0x60, 0x00}, &kC},
      {"Stereo96kAt32kHzTakesD", {0xFF, 0xFD, 0x68, 0x00}, &kD},
      {"Stereo128kAt44kHzTakesA", {0xFF, 0xFD, 0x80, 0x00}, &kA},
      {"Mono64kAt44kHzTakesA", {0xFF, 0xFD, 0x40, 0xC0}, &kA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int channels = (c.header[3] >> 6) == 3 ? 1 : 2;
    // Nothing allocated: the header and the allocation fields of every channel.
    std::vector<int> fieldBits;
    for (const int w : *c.table) fieldBits.insert(fieldBits.end(), static_cast<size_t>(channels), w);
    const std::vector<uint8_t> frame = AllocationFrame(c.header, static_cast<int>(fieldBits.size()), fieldBits, 0);
    EXPECT_EQ(AllocationAsks(frame.data(), frame.size()), 32 + channels * sum(*c.table));
  }
}

TEST(MpegBitstreamTest, LayerOneAllocationCountsItsSamplesOrIsRefused) {
  const uint8_t kStereo[4] = {0xFF, 0xFF, 0xC4, 0x00};
  const uint8_t kMonoChecksum[4] = {0xFF, 0xFE, 0xC4, 0xC0};
  const std::vector<int> fours(64, 4);
  // Value 1 everywhere: each band and channel adds its field, a 6-bit scale factor and
  // 12 samples of 2 bits.
  EXPECT_EQ(AllocationAsks(AllocationFrame(kStereo, 64, fours, 1).data(), 256), 32 + 32 * 2 * (4 + 6 + 24));
  EXPECT_EQ(AllocationAsks(AllocationFrame(kMonoChecksum, 32, fours, 1).data(), 256), 48 + 32 * (4 + 6 + 24));
  EXPECT_EQ(AllocationAsks(AllocationFrame(kStereo, 64, fours, 0).data(), 256), 32 + 64 * 4);
  EXPECT_EQ(AllocationAsks(AllocationFrame(kStereo, 64, fours, 15).data(), 256), INT64_MAX);
}

// A file of `size` bytes, each its offset's own pattern.
std::vector<uint8_t> PatternBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Frames of `frameBytes` from `base` on: each read gives the head bytes whole, a frame
// across a chunk's end included, and at the file's end what is left.
TEST(MpegBitstreamTest, FrameBytesGivesEachFrameItsHeadAcrossChunkEnds) {
  TempDir dir;
  const std::string path = dir.file("frames.bin");
  const std::vector<uint8_t> file = PatternBytes(3 * FrameBytes::kChunkBytes + 500);
  ASSERT_TRUE(WriteFileBytes(path, file));
  int error = 0;
  const std::unique_ptr<SourceFile> source = SourceFile::Open(path.c_str(), &error);
  ASSERT_TRUE(source);
  // Each size puts a frame's start within a head's length before the first chunk's end.
  for (const int64_t frameBytes : {int64_t{36}, int64_t{104}, int64_t{1092}}) {
    for (const int64_t base : {0, 10}) {
      SCOPED_TRACE("base " + std::to_string(base) + ", frames of " + std::to_string(frameBytes));
      const FileCursor cursor(source.get(), base);
      FrameBytes frames(cursor, kMpegFrameHead);
      const int64_t length = static_cast<int64_t>(file.size()) - base;
      bool straddled = false;
      for (int64_t at = 0; at < length; at += frameBytes) {
        straddled = straddled || (at < FrameBytes::kChunkBytes && at + kMpegFrameHead > FrameBytes::kChunkBytes);
        int64_t have = 0;
        const uint8_t* bytes = frames.At(at, &have);
        const int64_t want = std::min<int64_t>(kMpegFrameHead, length - at);
        ASSERT_GE(have, want) << "at " << at;
        ASSERT_EQ(memcmp(bytes, &file[static_cast<size_t>(base + at)], static_cast<size_t>(want)), 0) << "at " << at;
      }
      EXPECT_TRUE(straddled);
    }
  }
  // A frame just across the first chunk's end, read after the file's first frame.
  const FileCursor cursor(source.get(), 0);
  FrameBytes frames(cursor, kMpegFrameHead);
  int64_t have = 0;
  frames.At(0, &have);
  const uint8_t* bytes = frames.At(FrameBytes::kChunkBytes - 5, &have);
  ASSERT_GE(have, kMpegFrameHead);
  EXPECT_EQ(memcmp(bytes, &file[FrameBytes::kChunkBytes - 5], kMpegFrameHead), 0);
  // Going back before the chunk reads again.
  bytes = frames.At(7, &have);
  ASSERT_GE(have, kMpegFrameHead);
  EXPECT_EQ(memcmp(bytes, &file[7], kMpegFrameHead), 0);
}

}  // namespace
