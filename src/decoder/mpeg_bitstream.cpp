// MPEG audio frames read from their bytes: the header, layer III side information, layer
// I and II bit allocation.
#include "decoder/mpeg_bitstream.h"

#include <algorithm>
#include <cstring>

int MpegBitrateKbps(int version, int layer, int bitrateIndex) {
  static const int kBitrates[2][3][16] = {
      {// MPEG-1: layers I, II, III
       {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1}},
      {// MPEG-2 and 2.5
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1}}};
  // ReadMpegHeader can yield layer 4 for reserved bits; the range check keeps that from indexing
  // past the table.
  if (layer < 1 || layer > 3 || bitrateIndex < 0 || bitrateIndex > 15) return -1;
  return kBitrates[version == 3 ? 0 : 1][layer - 1][bitrateIndex];
}

MpegHeader ReadMpegHeader(const uint8_t* h) {
  MpegHeader header = {};
  header.version = (h[1] >> 3) & 3;
  // The layer bits count downwards: 3 is layer I, 1 is layer III, and the reserved 0 comes out as
  // 4.
  header.layer = 4 - ((h[1] >> 1) & 3);
  header.checksum = (h[1] & 1) == 0;  // the protection bit is clear when a checksum follows
  header.bitrateIndex = h[2] >> 4;
  header.rateIndex = (h[2] >> 2) & 3;
  header.padding = ((h[2] >> 1) & 1) != 0;
  header.mode = h[3] >> 6;
  header.modeExtension = (h[3] >> 4) & 3;
  header.mono = header.mode == 3;
  return header;
}

bool ParseMpegHeader(const uint8_t* h, MpegHeader* out) {
  // Indexed by the version bits, so row 1 is the reserved version. Its zeros would be divisors
  // below, which is why reserved values are rejected before the lookup.
  static const int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  MpegHeader header = ReadMpegHeader(h);
  // Reserved values
  if (header.version == 1 || header.layer == 4 || header.rateIndex == 3 || (h[3] & 3) == 2)
    return false;
  const int kbps = MpegBitrateKbps(header.version, header.layer, header.bitrateIndex);
  // Free-format frames (bitrate 0) have no length we could check.
  if (kbps <= 0) return false;
  const int rate = kRates[header.version][header.rateIndex];
  const int padding = header.padding ? 1 : 0;
  if (header.layer == 1)
    header.frameBytes = (12 * kbps * 1000 / rate + padding) * 4;
  else if (header.layer == 3 && header.version != 3)
    header.frameBytes = 72 * kbps * 1000 / rate + padding;
  else
    header.frameBytes = 144 * kbps * 1000 / rate + padding;
  *out = header;
  return true;
}

SideInfoPlace PlaceSideInfo(const uint8_t* frame) {
  const MpegHeader header = ReadMpegHeader(frame);
  SideInfoPlace place;
  place.mpeg1 = header.version == 3;
  place.mono = header.mono;
  // With a checksum and MPEG-1 stereo this is 6 + 32 = 38 bytes, exactly kMpegFrameHead.
  place.head = header.checksum ? 6 : 4;
  place.size = SideInfoBytes(place.mpeg1, place.mono);
  return place;
}

int MainDataBegin(const uint8_t* side, bool mpeg1) {
  return mpeg1 ? (side[0] << 1 | side[1] >> 7) : side[0];  // 9 bits or 8
}

// The inverse of MainDataBegin, with every length and flag after it zero. The value must fit its
// field, 511 at most for MPEG-1 and 255 otherwise, since the casts drop higher bits. For example
// 257 is stored as 0x80, 0x80.
void WriteEmptySideInfo(uint8_t* side, int size, bool mpeg1, int mainDataBegin) {
  memset(side, 0, static_cast<size_t>(size));
  if (mpeg1) {
    side[0] = static_cast<uint8_t>(mainDataBegin >> 1);
    side[1] = static_cast<uint8_t>((mainDataBegin & 1) << 7);
  } else {
    side[0] = static_cast<uint8_t>(mainDataBegin);
  }
}

namespace {

// Bits of a frame's first bytes, most significant first; zero past `size`.
class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  // A field may start up to 7 bits into the first byte, so 7 + 16 = 23 bits still fit the 24-bit
  // window; a wider field might not.
  int Take(int bits) {  // 16 at most
    const size_t at = bit_ / 8;
    uint32_t window = 0;
    if (at + 3 <= size_) {
      window = static_cast<uint32_t>(bytes_[at]) << 16 | static_cast<uint32_t>(bytes_[at + 1]) << 8 | bytes_[at + 2];
    } else {
      // Near the end, missing bytes are filled with zeros one at a time, so a truncated frame
      // causes no read past the buffer.
      for (size_t i = at; i < at + 3; ++i) window = window << 8 | (i < size_ ? bytes_[i] : 0);
    }
    const int value = static_cast<int>((window >> (24 - bit_ % 8 - static_cast<size_t>(bits))) & ((1u << bits) - 1));
    bit_ += static_cast<size_t>(bits);
    return value;
  }
  void Skip(int bits) { bit_ += static_cast<size_t>(bits); }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t bit_ = 0;
};

// Layer III side information, read a granule and channel at a time.
class SideInfoReader {
 public:
  SideInfoReader(const uint8_t* side, bool mpeg1, bool mono)
      : bits_(side, static_cast<size_t>(SideInfoBytes(mpeg1, mono))), mpeg1_(mpeg1), mono_(mono) {
    // main_data_begin, private bits, scale factor selection
    bits_.Skip(mpeg1 ? 9 + (mono ? 5 : 3) + (mono ? 4 : 8) : 8 + (mono ? 1 : 2));
  }
  int Count() const { return (mpeg1_ ? 2 : 1) * (mono_ ? 1 : 2); }  // granules × channels

  struct Granule {
    int part23Length;
    int bigValues;
    bool switchesWindows;
    int blockType;
  };
  // Each call consumes 59 bits for MPEG-1 and 63 otherwise. With the fields the constructor skips,
  // that fills the side information exactly: 20 + 4 × 59 = 256 bits, or 32 bytes, for MPEG-1
  // stereo.
  Granule Next() {
    Granule g = {};
    g.part23Length = bits_.Take(12);
    g.bigValues = bits_.Take(9);
    bits_.Skip(mpeg1_ ? 8 + 4 : 8 + 9);
    g.switchesWindows = bits_.Take(1) != 0;
    // Block type 0 is also what an unswitched granule reports, so callers must test
    // switchesWindows with it.
    g.blockType = g.switchesWindows ? bits_.Take(2) : 0;
    // The switched form has 2 + 20 bits here and the plain one 22, so both leave the reader at the
    // same place.
    bits_.Skip((g.switchesWindows ? 20 : 22) + (mpeg1_ ? 3 : 2));
    return g;
  }

 private:
  // Declared first and so initialised first: the constructor must size it from its parameters, not
  // from the two members below.
  BitReader bits_;
  bool mpeg1_, mono_;
};

}  // namespace

bool SideInfoRefused(const uint8_t* side, bool mpeg1, bool mono) {
  SideInfoReader reader(side, mpeg1, mono);
  for (int i = 0; i < reader.Count(); ++i) {
    const SideInfoReader::Granule g = reader.Next();
    if (g.switchesWindows && g.blockType == 0) return true;
  }
  return false;
}

bool SideInfoOverreaches(const uint8_t* side, bool mpeg1, bool mono, int64_t dataBits) {
  SideInfoReader reader(side, mpeg1, mono);
  int64_t asked = 0;
  bool tooMany = false;
  for (int i = 0; i < reader.Count(); ++i) {
    const SideInfoReader::Granule g = reader.Next();
    // Refusal outranks overreaching, even when an earlier granule already asked for too much. That
    // is why tooMany is remembered instead of returned at once.
    if (g.switchesWindows && g.blockType == 0) return false;
    // Big values are counted in pairs, and 288 pairs are the 576 values of a granule.
    tooMany = tooMany || g.bigValues > 288;
    asked += g.part23Length;
  }
  return tooMany || asked > dataBits;
}

bool SideInfoCodesData(const uint8_t* side, bool mpeg1, bool mono) {
  SideInfoReader reader(side, mpeg1, mono);
  for (int i = 0; i < reader.Count(); ++i)
    if (reader.Next().part23Length > 0) return true;
  return false;
}

namespace {

// Bits of one sample triple coded at `levels` levels: 3, 5 and 9 levels are coded three
// samples to a word.
int TripleBits(int levels) {
  switch (levels) {
    // Three samples of 3 levels have 27 combinations, which fit 5 bits; 5 levels give 125 in 7
    // bits, and 9 give 729 in 10.
    case 3: return 5;
    case 5: return 7;
    case 9: return 10;
    // Other level counts code each sample separately: 7 levels need 3 bits, so a triple takes 9.
    default: {
      int bits = 0;
      while ((1 << bits) < levels + 1) ++bits;
      return 3 * bits;
    }
  }
}

// Layer II bit allocation: subbands in runs that share an allocation field's width and
// the quantisation levels its values 1, 2, ... choose (ISO 11172-3 tables B.2, ISO 13818-3
// table B.1), kept as the bits of a sample triple at each.
struct AllocationRun {
  AllocationRun(int subbands, int fieldBits, const std::vector<int>& levels) : subbands(subbands), fieldBits(fieldBits) {
    // Allocation value 0 means an uncoded subband and costs nothing. This entry also makes each
    // list in LayerTwoTable exactly 2^fieldBits long, so whatever the field holds is a valid
    // index.
    tripleBits.push_back(0);
    for (const int l : levels) tripleBits.push_back(TripleBits(l));
  }
  int subbands;
  int fieldBits;
  std::vector<int> tripleBits;  // by allocation value
};
using AllocationTable = std::vector<AllocationRun>;

const AllocationTable& LayerTwoTable(const MpegHeader& header, int channels) {
  static const std::vector<int> kWide = {3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
  static const std::vector<int> kMiddle = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
  static const std::vector<int> kUpper = {3, 5, 7, 9, 15, 31, 65535};
  static const std::vector<int> kTop = {3, 5, 65535};
  static const std::vector<int> kLowWide = {3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
  static const std::vector<int> kLowUpper = {3, 5, 9, 15, 31, 63, 127};
  static const std::vector<int> kHalfWide = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
  static const std::vector<int> kHalfTop = {3, 5, 9};
  static const AllocationTable kA = {{3, 4, kWide}, {8, 4, kMiddle}, {12, 3, kUpper}, {4, 2, kTop}};
  static const AllocationTable kB = {{3, 4, kWide}, {8, 4, kMiddle}, {12, 3, kUpper}, {7, 2, kTop}};
  static const AllocationTable kC = {{2, 4, kLowWide}, {6, 3, kLowUpper}};
  static const AllocationTable kD = {{2, 4, kLowWide}, {10, 3, kLowUpper}};
  static const AllocationTable kHalfRates = {{4, 4, kHalfWide}, {7, 3, kLowUpper}, {19, 2, kHalfTop}};
  // The half rates: MPEG-2 and 2.5.
  if ((header.version & 1) == 0) return kHalfRates;
  // By the bitrate each channel has (free format as the middle rates).
  const int perChannel = MpegBitrateKbps(3, 2, header.bitrateIndex) / channels;
  // Free format must be caught here, because its bitrate of 0 would otherwise pass as a low rate
  // below. 192 kbit/s stereo is 96 per channel and goes on to the last line.
  if (header.bitrateIndex == 0 || (perChannel > 48 && perChannel <= 80)) return kA;
  if (perChannel <= 48) return header.rateIndex == 2 ? kD : kC;  // 32 kHz: D
  return header.rateIndex == 1 ? kA : kB;                        // 48 kHz: A
}

}  // namespace

int64_t AllocationAsks(const uint8_t* frame, size_t size) {
  const MpegHeader header = ReadMpegHeader(frame);
  BitReader bits(frame, size);
  bits.Skip(32);
  if (header.checksum) bits.Skip(16);
  // Must precede the table choice, which would take the reserved bitrate's -1 for a low rate.
  if (header.bitrateIndex == 15) return 0;  // not a frame mpg123 decodes
  const int channels = header.mono ? 1 : 2;
  const int mode = header.mode, modeExtension = header.modeExtension;
  int64_t asked = 32 + (header.checksum ? 16 : 0);
  int allocation[32][2] = {};
  if (header.layer == 1) {
    // In joint stereo, subbands from the bound on share one allocation and one set of samples
    // between channels. Extension 0 puts the bound at 4, extension 3 at 16.
    const int bound = mode == 1 ? 4 * (modeExtension + 1) : 32;
    for (int band = 0; band < 32; ++band) {
      for (int c = 0; c < (band < bound ? channels : 1); ++c) {
        allocation[band][c] = bits.Take(4);
        asked += 4;
        if (allocation[band][c] == 15) return INT64_MAX;
      }
      if (band >= bound) allocation[band][1] = allocation[band][0];
      // Scale factors of 6 bits are counted per channel even where the samples are shared, which
      // is why the allocation was copied to the second channel.
      for (int c = 0; c < channels; ++c) asked += allocation[band][c] ? 6 : 0;
      for (int c = 0; c < (band < bound ? channels : 1); ++c)
        asked += allocation[band][c] ? 12 * (allocation[band][c] + 1) : 0;
    }
    return asked;
  }
  const AllocationTable& table = LayerTwoTable(header, channels);
  int limit = 0;
  for (const AllocationRun& run : table) limit += run.subbands;
  // The smallest table has 8 subbands while the joint stereo bound can reach 16, so it is capped.
  const int bound = mode == 1 ? std::min(limit, 4 * (modeExtension + 1)) : limit;
  int64_t samples = 0;  // bits of a triple of every coded subband
  int band = 0;
  for (const AllocationRun& run : table) {
    for (int i = 0; i < run.subbands; ++i, ++band) {
      for (int c = 0; c < (band < bound ? channels : 1); ++c) {
        allocation[band][c] = bits.Take(run.fieldBits);
        asked += run.fieldBits;
        samples += run.tripleBits[static_cast<size_t>(allocation[band][c])];
      }
      if (band >= bound) allocation[band][1] = allocation[band][0];
    }
  }
  static const int kScaleBits[4] = {18, 12, 6, 12};  // by the selection information
  // A second pass is needed because the selection fields follow the allocations of all subbands in
  // the stream.
  for (band = 0; band < limit; ++band) {
    for (int c = 0; c < channels; ++c)
      if (allocation[band][c] != 0) asked += 2 + kScaleBits[bits.Take(2)];
  }
  // A layer II frame has 36 samples per subband and channel, so 12 triples: at 9 levels that is 12
  // × 10 = 120 bits.
  return asked + 12 * samples;
}

const uint8_t* FrameBytes::At(int64_t at, int64_t* have) {
  // Reloads when the offset lies before the chunk or fewer than head_ bytes remain in it. The new
  // chunk starts at the offset asked for, so walking forwards is cheap and jumping back costs a
  // read.
  if (at < chunkAt_ || at + head_ > chunkAt_ + chunkBytes_) {
    chunk_.resize(static_cast<size_t>(kChunkBytes));
    chunkAt_ = at;
    // A failed read counts as zero bytes, so the caller sees *have as 0 and must check it before
    // using the pointer.
    chunkBytes_ = std::max<int64_t>(0, cursor_.file->ReadAt(cursor_.base + at, chunk_.data(), kChunkBytes));
  }
  *have = chunkAt_ + chunkBytes_ - at;
  // Points into the shared chunk, so it holds only until a later call reloads it.
  return chunk_.data() + (at - chunkAt_);
}
