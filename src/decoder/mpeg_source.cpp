// MPEG audio, layers I, II and III, decoded by libmpg123.
//
// The whole file is scanned at open: that fills mpg123's frame index and gives an exact,
// gapless length (the encoder's delay and padding are trimmed when the file's info frame
// states them).
//
// mpg123's own seeking can't be trusted to give the samples a decode from the start
// gives. Its preroll of two frames leaves the layer III bit reservoir empty at low
// bitrates (at 32 kbit/s most seeks come out audibly wrong). And its synthesis filter
// keeps a ring buffer whose phase a seek doesn't reset, while the rounding of its sums
// depends on that phase, so even a well-prerolled seek can differ by 1.
//
// So a seek that jumps starts a fresh decoder a few frames early: enough frames to refill
// the reservoir and the overlap of the frame before, and on a frame where the ring buffer
// has the phase a decode from the start has there. The phase moves on with every frame
// mpg123 synthesises since the handle was opened, and opening already synthesises the
// frames of a gapless start; the start frame is chosen counting those. Every frame a
// decoder gets must then be synthesised, in every decoder alike: see CutReservoirReach
// and ReadStream. From the start frame on the decode is the one from the start, sample
// for sample. Reading on from a seek is one unbroken decode.
//
// That holds where the frames are whole and follow each other. Where the scan had to
// resync (junk, a damaged header, a change of format), what mpg123 gives depends on how
// far back its decode began. Such a file is decoded in fixed blocks instead, each by a
// fresh decoder started the same way before the block, so that a block's samples depend
// only on the file, however decoding got there.
//
// One thing a fresh start can't know: where mpg123 gives up on a damaged frame's data
// partway, it synthesises only part of the frame, and the phase of every sample after it
// is shifted. A file whose frames show that before their audio (layer III side
// information or a layer I or II bit allocation asking for more than the frame holds) is
// decoded in blocks too. Where only layer III Huffman data shows it, no scan short of
// decoding can tell; but mpg123 fills the rest of such a frame with silence, so every
// decoder watches what it gives, and once a seek's fresh decoder would start past a
// frame that coded data and ended in silence, it goes on from that fresh decoder (see
// Watch). A read then gives the same samples however decoding got there. (The frames
// just after such a frame are made from older frames than the warm-up counts on; see
// Restart.)
#include "decoder/bass.h"
#include "decoder/content_sniff.h"
#include "decoder/decoded_source.h"
#include "decoder/mpeg_source.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

const int64_t kPieceSamples = 4096;   // what each mpg123_read is asked for
const int64_t kBlockSamples = 65536;  // for files with broken frames
const int64_t kMostCutFrames = 64;    // frames CutReservoirReach looks at, at most
const int64_t kFrameHead = 4 + 2 + 32;  // a layer III frame's header, checksum and side information, at most

const char* g_decoderName = nullptr;  // SetMpegDecoderForTesting

// Where a layer III frame's side information lies in its first kFrameHead bytes.
struct SideInfoPlace {
  bool mpeg1, mono;
  int head;  // bytes before it: the header, and the checksum where there is one
  int size;
};

SideInfoPlace PlaceSideInfo(const uint8_t* frame) {
  SideInfoPlace place;
  place.mpeg1 = (frame[1] & 0x18) == 0x18;
  place.mono = (frame[3] >> 6) == 3;
  place.head = (frame[1] & 1) ? 4 : 6;  // the protection bit is clear when a checksum follows
  place.size = place.mpeg1 ? (place.mono ? 17 : 32) : (place.mono ? 9 : 17);
  return place;
}

// Layer III side information as a decoder is to see it in place of the file's.
struct SideInfoCut {
  int64_t at;  // stream offset of the side information
  int size;
  uint8_t bytes[32];
};

// The first bytes of a file's frames, one after another, read in large pieces: a read
// per frame costs more than the scan.
class FrameBytes {
 public:
  FrameBytes(const FileCursor& cursor, int64_t head) : cursor_(cursor), head_(head) {}
  // The bytes from stream offset `at` on: at least `head` of them unless the file ends
  // first, their count in *have.
  const uint8_t* At(int64_t at, int64_t* have) {
    if (at < chunkAt_ || at + head_ > chunkAt_ + chunkBytes_) {
      chunk_.resize(1 << 16);
      chunkAt_ = at;
      chunkBytes_ = std::max<int64_t>(0, cursor_.file->ReadAt(cursor_.base + at, chunk_.data(), static_cast<int64_t>(chunk_.size())));
    }
    *have = chunkAt_ + chunkBytes_ - at;
    return chunk_.data() + (at - chunkAt_);
  }

 private:
  const FileCursor& cursor_;
  int64_t head_;
  std::vector<uint8_t> chunk_;
  int64_t chunkAt_ = 0, chunkBytes_ = 0;
};

class MpegSource : public DecodedSource {
 public:
  MpegSource(const SourceFile& file, int64_t start) { cursor_ = FileCursor(&file, start); }
  ~MpegSource() override { mpg123_delete(handle_); }  // also closes the stream

  int Open();
  int64_t AnnouncedFrames() override { return announced_; }
  void LengthDisagrees() override;
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;

  // What mpg123 reads: the file, with the side information of cuts_ in place.
  int64_t ReadStream(void* buffer, int64_t count);
  bool InBlocks() const { return blockSamples_ != 0; }
  off_t SeekStream(off_t offset, int whence) { return cursor_.Seek(offset, whence); }

 private:
  int NewDecoder();
  int64_t CutReservoirReach(int64_t first, std::vector<SideInfoCut>* cuts) const;
  bool FreshDecoderMisses(int64_t mpegFrame, int64_t anchor) const;
  bool CodesData(int64_t mpegFrame);
  bool FindStaleReaches();
  bool FindOverreachingAllocations() const;
  int64_t WarmUpFor(int64_t mpegFrame) const;
  int64_t FreshStart(int64_t anchor) const;
  bool Restart(int64_t frame);
  int64_t Decode(uint8_t* out, int64_t frames);
  int64_t Watch(const uint8_t* samples, int64_t n);
  bool Skip(int64_t frames);
  int64_t SkipWatching(int64_t frames, int64_t first, int64_t end);

  FileCursor cursor_;
  FrameBytes frameHeads_{cursor_, kFrameHead};  // for CodesData, which follows the decode
  mpg123_handle* handle_ = nullptr;
  int64_t announced_ = -1;
  std::vector<off_t> index_;  // the scan's frame offsets: index_[i] is frame i * indexStep_
  off_t indexStep_ = 1;
  int64_t frameSamples_ = 0;  // samples an MPEG frame decodes to
  int64_t skipped_ = 0;       // decoded samples before output sample 0: the gapless start
  int64_t warmUpFrames_ = 2;  // decoded before the frame a fresh decoder must get right, at most
  int64_t reservoirBytes_ = 0;  // layer III: how far back a frame's data may begin
  int64_t sideBytes_ = 0;       // layer III: a frame's bytes before its data
  int64_t phaseFrames_ = 1;   // the synthesis ring buffer's period, in frames
  int64_t gaplessFrames_ = 0;  // whole frames before output sample 0
  int64_t freshFrom_ = INT64_MAX;  // the first frame a fresh decoder may start on
  std::vector<SideInfoCut> cuts_;
  std::vector<SideInfoCut> staleCuts_;  // FindStaleReaches: for every decoder, by offset
  std::pair<int64_t, uint8_t> protectionByte_ = {-1, 0};  // a frame's offset, its header's second byte
  int64_t blockSamples_ = 0;  // 0: one unbroken decode; else the fixed blocks' size
  int64_t blockEnd_ = INT64_MAX;  // where the decoder's block ends
  bool healthy_ = false;      // position_ is where the decoder is
  int64_t position_ = 0;      // the sample the next Decode gives
  int64_t lastSilent_ = -1;   // the last MPEG frame this decoder gave that ended in silence
  // The first of those it got as the file has it (not cut: see CutReservoirReach) that
  // codes data (CodesData): one mpg123 may have given up on.
  int64_t firstGivenUp_ = -1;
  int64_t uncutFrom_ = 0;     // the first frame this decoder gets as the file has it
  bool silentSoFar_ = false;  // the tail of the frame being given is all 0 so far
  int64_t resyncAt_ = -1;     // where Decode starts a fresh decoder (see Watch)
  int64_t resyncedAt_ = -1;   // where it placed this decoder, if it did
  bool restarting_ = false;
  bool fresh_ = false;         // the last Restart placed a fresh decoder
  bool resyncGaveUp_ = false;  // a resync far from the start found no fresh decoder
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> pending_;  // decoded, not yet given out: from pendingAt_ on
  size_t pendingAt_ = 0;
};

// A decoder opened on the file, its output fixed to the file's own rate and channels in
// 16-bit little-endian on any host. NO_FRANKENSTEIN keeps the format for the whole file.
int MpegSource::NewDecoder() {
  mpg123_delete(handle_);
  healthy_ = false;
  pending_.clear();
  pendingAt_ = 0;
  position_ = 0;
  lastSilent_ = -1;
  firstGivenUp_ = -1;
  uncutFrom_ = 0;
  silentSoFar_ = false;
  resyncAt_ = -1;
  blockEnd_ = INT64_MAX;
  int result = MPG123_OK;
  cuts_.clear();
  handle_ = mpg123_new(g_decoderName, &result);
  if (!handle_) return BASS_ERROR_MEM;
  const long flags = MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_ENDIAN | MPG123_SKIP_ID3V2 |
                     MPG123_NO_FRANKENSTEIN;
  if (mpg123_param(handle_, MPG123_FLAGS, flags, 0) != MPG123_OK ||
      // A negative size lets the index grow to hold every frame.
      mpg123_param(handle_, MPG123_INDEX_SIZE, -1000, 0) != MPG123_OK ||
      // Opening decodes the frames of a gapless start before the first it gives; all of
      // them, as a decode from the start must.
      mpg123_param(handle_, MPG123_PREFRAMES, static_cast<long>(std::max<int64_t>(2, gaplessFrames_)), 0) != MPG123_OK ||
      mpg123_format_none(handle_) != MPG123_OK)
    return BASS_ERROR_UNKNOWN;
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    if (mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) !=
        MPG123_OK)
      return BASS_ERROR_UNKNOWN;
  }
  // mpg123 leaves its layer decoders' scratch memory as malloc gives it, and a damaged
  // frame can make it synthesise parts it never wrote there: each new handle would then
  // give other samples. Two frames of stereo silence, decoded first, write all of it.
  static const uint8_t kSilence[2][26] = {{0xFF, 0xF3, 0x10, 0x00}, {0xFF, 0xF3, 0x10, 0x00}};
  if (mpg123_open_feed(handle_) != MPG123_OK ||
      mpg123_feed(handle_, kSilence[0], sizeof kSilence) != MPG123_OK)
    return BASS_ERROR_UNKNOWN;
  for (;;) {
    uint8_t out[4608];
    size_t done = 0;
    const int primed = mpg123_read(handle_, out, sizeof out, &done);
    if (primed != MPG123_OK && primed != MPG123_NEW_FORMAT) break;
  }
  mpg123_close(handle_);
  auto read = [](void* source, void* buffer, size_t count) -> mpg123_ssize_t {
    return static_cast<MpegSource*>(source)->ReadStream(buffer, static_cast<int64_t>(count));
  };
  auto seek = [](void* source, off_t offset, int whence) {
    return static_cast<MpegSource*>(source)->SeekStream(offset, whence);
  };
  if (mpg123_replace_reader_handle(handle_, read, seek, nullptr) != MPG123_OK)
    return BASS_ERROR_UNKNOWN;
  cursor_.position = 0;
  // The frames opening decodes come from the start.
  if (!index_.empty()) uncutFrom_ = CutReservoirReach(0, &cuts_);
  if (mpg123_open_handle(handle_, this) != MPG123_OK) return BASS_ERROR_FILEFORM;
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK ||
      encoding != MPG123_ENC_SIGNED_16 || rate <= 0 || channels < 1 || channels > 2)
    return BASS_ERROR_FILEFORM;
  // A fresh decoder must give what the first one gave.
  if (format_.rate != 0 && (rate != format_.rate || channels != format_.channels))
    return BASS_ERROR_FILEFORM;
  format_.rate = static_cast<int>(rate);
  format_.channels = channels;
  healthy_ = true;
  return BASS_OK;
}

int MpegSource::Open() {
  const int error = NewDecoder();
  if (error != BASS_OK) return error;
  if (mpg123_scan(handle_) != MPG123_OK) return BASS_ERROR_FILEFORM;
  announced_ = mpg123_length(handle_);
  off_t* offsets = nullptr;
  size_t fill = 0;
  if (mpg123_index(handle_, &offsets, &indexStep_, &fill) != MPG123_OK) return BASS_ERROR_UNKNOWN;
  index_.assign(offsets, offsets + fill);
  if (indexStep_ != 1 || !MpegFramesUnbroken(*cursor_.file, cursor_.base, index_.data(), index_.size()))
    blockSamples_ = kBlockSamples;
  mpg123_frameinfo info = {};
  if (mpg123_info(handle_, &info) != MPG123_OK) return BASS_ERROR_FILEFORM;
  frameSamples_ = mpg123_spf(handle_);
  if (frameSamples_ <= 0) return BASS_ERROR_FILEFORM;
  // The filter steps once per 32 samples and comes round every 16 steps.
  phaseFrames_ = 16 / std::gcd<int64_t>(16, frameSamples_ / 32);
  if (info.layer == 3) {
    reservoirBytes_ = info.version == MPG123_1_0 ? 511 : 255;
    // Header, checksum and side information:
    sideBytes_ = 4 + 2 + (info.version == MPG123_1_0 ? (info.mode == MPG123_M_MONO ? 17 : 32)
                                                     : (info.mode == MPG123_M_MONO ? 9 : 17));
    // Where the index can't tell frame by frame: as far back as the smallest frames reach.
    int64_t smallest = 0;
    for (size_t i = 1; i < index_.size(); ++i) {
      const int64_t bytes = (index_[i] - index_[i - 1]) / indexStep_;
      if (bytes > 0 && (smallest == 0 || bytes < smallest)) smallest = bytes;
    }
    const int64_t payload = smallest - sideBytes_;
    warmUpFrames_ = payload > 0 ? 2 + (reservoirBytes_ + payload - 1) / payload : 2 + reservoirBytes_;
    // Where mpg123 will give up on a frame partway, the filter's phase after it is not
    // what a fresh decoder can count on (see the top of this file).
    if (FindStaleReaches()) {
      blockSamples_ = kBlockSamples;
      staleCuts_.clear();
    }
  } else if (indexStep_ == 1 && blockSamples_ == 0 && FindOverreachingAllocations()) {
    blockSamples_ = kBlockSamples;
  }
  // Where output sample 0 lies in the decode: a frame's own number against its first
  // sample as mpg123 counts output.
  if (index_.size() > 8) {
    const int64_t probe = 8;
    if (mpg123_seek_frame(handle_, probe, SEEK_SET) < 0) return BASS_ERROR_FILEFORM;
    skipped_ = probe * frameSamples_ - mpg123_tell(handle_);
    gaplessFrames_ = std::max<int64_t>(0, skipped_) / frameSamples_;
    // A fresh decoder seeks away from what it read at open (up to the gapless start, and
    // the frames cut there), so that mpg123 drops it all.
    freshFrom_ = std::max(gaplessFrames_ + 2, CutReservoirReach(0, nullptr));
    cuts_.clear();
  }
  format_.bytesPerSample = 2;
  format_.ctype = BASS_CTYPE_STREAM_MPEG;
  // Decoding starts from a decoder that has done nothing else.
  return Restart(0) ? BASS_OK : BASS_ERROR_FILEFORM;
}

// Layer III. A frame whose data begins before what the decoder has read has its side
// information blanked by mpg123 before decoding, but not all of it: on MPEG-2 and 2.5 one
// byte keeps length bits, the frame can then fail and return before synthesis, and the
// filter's phase slips; with a checksum the blanking runs two bytes into the frame's own
// data, which the frames after it read from the reservoir. So a decoder starting on
// frame `first` is handed each of its first frames that reaches back too far as side
// information of its own: main_data_begin cut to what the decoder has, the rest zero.
// Such a frame decodes to nothing more than the overlap of the one before, and is
// synthesised. Returns the first frame not cut; the cuts go to `cuts` unless it is null.
int64_t MpegSource::CutReservoirReach(int64_t first, std::vector<SideInfoCut>* cuts) const {
  if (reservoirBytes_ == 0 || indexStep_ != 1 || blockSamples_ != 0) return first;
  int64_t have = 0;  // as mpg123 counts its reservoir
  int64_t f = first;
  for (; f + 1 < static_cast<int64_t>(index_.size()) && f < first + kMostCutFrames; ++f) {
    const int64_t at = index_[static_cast<size_t>(f)];
    const int64_t frameBytes = index_[static_cast<size_t>(f + 1)] - at;
    uint8_t bytes[kFrameHead];
    if (cursor_.file->ReadAt(cursor_.base + at, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes))
      break;
    const SideInfoPlace place = PlaceSideInfo(bytes);
    const bool mpeg1 = place.mpeg1;
    const int head = place.head, size = place.size;
    if (frameBytes < head + size) break;
    const uint8_t* side = bytes + head;
    int64_t begins = mpeg1 ? (side[0] << 1 | side[1] >> 7) : side[0];
    auto stale = std::lower_bound(staleCuts_.begin(), staleCuts_.end(), at + head,
                                  [](const SideInfoCut& cut, int64_t offset) { return cut.at < offset; });
    if (stale != staleCuts_.end() && stale->at == at + head)
      begins = mpeg1 ? (stale->bytes[0] << 1 | stale->bytes[1] >> 7) : stale->bytes[0];
    if (begins <= have) break;
    SideInfoCut cut = {at + head, size, {}};
    if (mpeg1) {
      cut.bytes[0] = static_cast<uint8_t>(have >> 1);
      cut.bytes[1] = static_cast<uint8_t>((have & 1) << 7);
    } else {
      cut.bytes[0] = static_cast<uint8_t>(have);
    }
    if (cuts) cuts->push_back(cut);
    have = std::min(reservoirBytes_, have + frameBytes - head - size);
  }
  return f;
}

// Bits of a frame's first bytes, most significant first; zero past `size`.
class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  int Take(int bits) {  // 16 at most
    const size_t at = bit_ / 8;
    uint32_t window = 0;
    if (at + 3 <= size_) {
      window = static_cast<uint32_t>(bytes_[at]) << 16 | static_cast<uint32_t>(bytes_[at + 1]) << 8 | bytes_[at + 2];
    } else {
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
      : bits_(side, static_cast<size_t>(mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17))), mpeg1_(mpeg1), mono_(mono) {
    bits_.Skip(mpeg1 ? 9 + (mono ? 5 : 3) + (mono ? 4 : 8) : 8 + (mono ? 1 : 2));
  }
  int Granules() const { return mpeg1_ ? 2 : 1; }
  int Channels() const { return mono_ ? 1 : 2; }

  struct Granule {
    int part23Length;
    int bigValues;
    bool switchesWindows;
    int blockType;
  };
  Granule Next() {
    Granule g = {};
    g.part23Length = bits_.Take(12);
    g.bigValues = bits_.Take(9);
    bits_.Skip(mpeg1_ ? 8 + 4 : 8 + 9);
    g.switchesWindows = bits_.Take(1) != 0;
    g.blockType = g.switchesWindows ? bits_.Take(2) : 0;
    bits_.Skip((g.switchesWindows ? 20 : 22) + (mpeg1_ ? 3 : 2));
    return g;
  }

 private:
  BitReader bits_;
  bool mpeg1_, mono_;
};

// Whether mpg123 refuses layer III side information: a granule that switches windows to
// block type 0.
bool SideInfoRefused(const uint8_t* side, bool mpeg1, bool mono) {
  SideInfoReader reader(side, mpeg1, mono);
  for (int i = 0; i < reader.Granules() * reader.Channels(); ++i) {
    const SideInfoReader::Granule g = reader.Next();
    if (g.switchesWindows && g.blockType == 0) return true;
  }
  return false;
}

// Whether layer III side information asks for more than its frame can give: more values
// than a granule has, or more bits than `dataBits`, the frame's data and the reservoir it
// reaches back into. mpg123 then gives up on the frame partway, and on what follows
// depends on the bytes it read past the end. Side information mpg123 refuses asks for
// nothing: it is handed over mended (see ReadStream).
bool SideInfoOverreaches(const uint8_t* side, bool mpeg1, bool mono, int64_t dataBits) {
  SideInfoReader reader(side, mpeg1, mono);
  int64_t asked = 0;
  bool tooMany = false;
  for (int i = 0; i < reader.Granules() * reader.Channels(); ++i) {
    const SideInfoReader::Granule g = reader.Next();
    if (g.switchesWindows && g.blockType == 0) return false;
    tooMany = tooMany || g.bigValues > 288;
    asked += g.part23Length;
  }
  return tooMany || asked > dataBits;
}

// Bits of one sample triple coded at `levels` levels: 3, 5 and 9 levels are coded three
// samples to a word.
int TripleBits(int levels) {
  switch (levels) {
    case 3: return 5;
    case 5: return 7;
    case 9: return 10;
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
    tripleBits.push_back(0);
    for (const int l : levels) tripleBits.push_back(TripleBits(l));
  }
  int subbands;
  int fieldBits;
  std::vector<int> tripleBits;  // by allocation value
};
using AllocationTable = std::vector<AllocationRun>;

const AllocationTable& LayerTwoTable(bool lsf, int rateIndex, int bitrateIndex, int channels) {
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
  static const int kKbps[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  if (lsf) return kHalfRates;
  // By the bitrate each channel has (free format as the middle rates).
  const int perChannel = kKbps[bitrateIndex] / channels;
  if (bitrateIndex == 0 || (perChannel > 48 && perChannel <= 80)) return kA;
  if (perChannel <= 48) return rateIndex == 2 ? kD : kC;  // 32 kHz: D
  return rateIndex == 1 ? kA : kB;                        // 48 kHz: A
}

// Layers I and II: the bits a frame asks for, header included, from its first `size`
// bytes; more than any frame holds where its allocation is one mpg123 refuses (layer I's
// value 15).
int64_t AllocationAsks(const uint8_t* frame, size_t size) {
  BitReader bits(frame, size);
  bits.Skip(12);
  const bool lsf = bits.Take(1) == 0;
  const int layer = 4 - bits.Take(2);
  const bool checksum = bits.Take(1) == 0;
  const int bitrateIndex = bits.Take(4), rateIndex = bits.Take(2);
  bits.Skip(2);  // padding, private
  const int mode = bits.Take(2), modeExtension = bits.Take(2);
  bits.Skip(4);  // copyright, original, emphasis
  if (checksum) bits.Skip(16);
  if (bitrateIndex == 15) return 0;  // not a frame mpg123 decodes
  const int channels = mode == 3 ? 1 : 2;
  int64_t asked = 32 + (checksum ? 16 : 0);
  int allocation[32][2] = {};
  if (layer == 1) {
    const int bound = mode == 1 ? 4 * (modeExtension + 1) : 32;
    for (int band = 0; band < 32; ++band) {
      for (int c = 0; c < (band < bound ? channels : 1); ++c) {
        allocation[band][c] = bits.Take(4);
        asked += 4;
        if (allocation[band][c] == 15) return INT64_MAX;
      }
      if (band >= bound) allocation[band][1] = allocation[band][0];
      for (int c = 0; c < channels; ++c) asked += allocation[band][c] ? 6 : 0;
      for (int c = 0; c < (band < bound ? channels : 1); ++c)
        asked += allocation[band][c] ? 12 * (allocation[band][c] + 1) : 0;
    }
    return asked;
  }
  const AllocationTable& table = LayerTwoTable(lsf, rateIndex, bitrateIndex, channels);
  int limit = 0;
  for (const AllocationRun& run : table) limit += run.subbands;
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
  for (band = 0; band < limit; ++band) {
    for (int c = 0; c < channels; ++c)
      if (allocation[band][c] != 0) asked += 2 + kScaleBits[bits.Take(2)];
  }
  return asked + 12 * samples;
}

// Layers I and II. A frame whose bit allocation asks for more bits than the frame holds
// is given up on partway by mpg123, as is one with an allocation it refuses.
bool MpegSource::FindOverreachingAllocations() const {
  FrameBytes frames(cursor_, 4 + 2 + 64);  // header, checksum, allocation and selection information
  for (size_t f = 0; f + 1 < index_.size(); ++f) {
    const int64_t frameBytes = index_[f + 1] - index_[f];
    int64_t have = 0;
    const uint8_t* bytes = frames.At(index_[f], &have);
    if (have < 4) return false;
    if (AllocationAsks(bytes, static_cast<size_t>(std::min(frameBytes, have))) > frameBytes * 8) return true;
  }
  return false;
}

// Layer III. mpg123 keeps only the frame before as its reservoir: that frame's data and
// as much before it as that frame's main_data_begin reached. A damaged frame that begins
// its data later than it should leaves the next frame reaching before what mpg123 holds,
// into bytes of its other buffer that an older frame left there, and which frame that was
// depends on where the decoder began. Every such frame is handed to every decoder as a
// cut one (see CutReservoirReach), reaching back no further than what is held.
// Returns whether a frame asks for more than it can give (SideInfoOverreaches).
bool MpegSource::FindStaleReaches() {
  staleCuts_.clear();
  if (reservoirBytes_ == 0 || indexStep_ != 1 || blockSamples_ != 0) return false;
  bool overreaches = false;
  int64_t held = 0;  // reservoir bytes mpg123 holds for the next frame
  FrameBytes frames(cursor_, kFrameHead);
  for (size_t f = 0; f + 1 < index_.size(); ++f) {
    const int64_t at = index_[f];
    const int64_t frameBytes = index_[f + 1] - at;
    int64_t have = 0;
    const uint8_t* bytes = frames.At(at, &have);
    if (have < kFrameHead) return overreaches;
    const SideInfoPlace place = PlaceSideInfo(bytes);
    const bool mpeg1 = place.mpeg1;
    const int head = place.head, size = place.size;
    if (frameBytes < head + size) return overreaches;
    const uint8_t* side = bytes + head;
    int64_t begins = mpeg1 ? (side[0] << 1 | side[1] >> 7) : side[0];
    if (begins > held) {
      SideInfoCut cut = {at + head, size, {}};
      if (mpeg1) {
        cut.bytes[0] = static_cast<uint8_t>(held >> 1);
        cut.bytes[1] = static_cast<uint8_t>((held & 1) << 7);
      } else {
        cut.bytes[0] = static_cast<uint8_t>(held);
      }
      staleCuts_.push_back(cut);
      begins = held;
    }
    if (!overreaches)
      overreaches = SideInfoOverreaches(side, mpeg1, place.mono, (begins + frameBytes - head - size) * 8);
    held = begins + frameBytes - head - size;
  }
  return overreaches;
}

int64_t MpegSource::ReadStream(void* buffer, int64_t count) {
  const int64_t from = cursor_.position;
  const int64_t n = cursor_.Read(buffer, count);
  if (n <= 0) return n;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (const SideInfoCut& cut : cuts_) {
    const int64_t lo = std::max(from, cut.at), hi = std::min(from + n, cut.at + cut.size);
    if (lo < hi) memcpy(bytes + (lo - from), cut.bytes + (lo - cut.at), static_cast<size_t>(hi - lo));
  }
  if (reservoirBytes_ == 0 || indexStep_ != 1 || blockSamples_ != 0) return n;
  auto cutAt = [&](int64_t offset) {
    return std::any_of(cuts_.begin(), cuts_.end(), [&](const SideInfoCut& cut) { return cut.at == offset; });
  };
  for (auto stale = std::lower_bound(staleCuts_.begin(), staleCuts_.end(), from - 32,
                                     [](const SideInfoCut& cut, int64_t offset) { return cut.at < offset; });
       stale != staleCuts_.end() && stale->at < from + n; ++stale) {
    const int64_t lo = std::max(from, stale->at), hi = std::min(from + n, stale->at + stale->size);
    if (lo < hi && !cutAt(stale->at))
      memcpy(bytes + (lo - from), stale->bytes + (lo - stale->at), static_cast<size_t>(hi - lo));
  }
  // Side information mpg123 refuses makes it decode nothing of the frame: no output, and
  // none of its data kept for the frames after it, which then read whatever the
  // reservoir buffer held before, and that depends on where the decoder began. It is
  // handed over as a silent frame's that keeps main_data_begin, so that the frame is
  // synthesised and its data kept in every decoder alike.
  const int64_t kMostSide = 6 + 32;
  auto frame = std::upper_bound(index_.begin(), index_.end(), static_cast<off_t>(from - kMostSide));
  for (; frame != index_.end() && *frame < from + n; ++frame) {
    const int64_t at = *frame;
    if (at + 2 > from && at + 2 <= from + n) protectionByte_ = {at, bytes[at + 1 - from]};
    if (protectionByte_.first != at) {
      uint8_t header[2];
      if (cursor_.file->ReadAt(cursor_.base + at, header, 2) != 2) continue;
      protectionByte_ = {at, header[1]};
    }
    const int head = (protectionByte_.second & 1) ? 4 : 6;
    const int size = static_cast<int>(sideBytes_) - 6;
    // Only whole side information that this read hands over, and no cut's.
    if (at + head < from || at + head + size > from + n || cutAt(at + head))
      continue;
    uint8_t* side = bytes + (at + head - from);
    const bool mpeg1 = reservoirBytes_ == 511;
    if (!SideInfoRefused(side, mpeg1, size == (mpeg1 ? 17 : 9))) continue;
    side[mpeg1 ? 1 : 0] &= mpeg1 ? 0x80 : 0xFF;
    memset(side + (mpeg1 ? 2 : 1), 0, static_cast<size_t>(size - (mpeg1 ? 2 : 1)));
  }
  return n;
}

// The frames a fresh decoder decodes before MPEG frame `mpegFrame` to get it right. The
// two before it must come out exact: the one before fills the synthesis filter, and its
// overlap comes from the one before that. So the frames before those two are read as far
// back as the second one's data may begin: reservoirBytes_ of frame data before its own.
int64_t MpegSource::WarmUpFor(int64_t mpegFrame) const {
  if (reservoirBytes_ == 0) return 2;
  if (indexStep_ != 1) return warmUpFrames_;
  int64_t frames = 2, bytes = 0;
  for (int64_t i = mpegFrame - 3; bytes < reservoirBytes_; --i, ++frames) {
    if (i < 0 || i + 1 >= static_cast<int64_t>(index_.size())) return warmUpFrames_;
    bytes += std::max<int64_t>(0, index_[static_cast<size_t>(i + 1)] - index_[static_cast<size_t>(i)] - sideBytes_);
  }
  return frames;
}

// The frame a fresh decoder whose first exact frame is `anchor` starts on: the warm-up
// before it, then back to where the filter's phase is the one a decode from the start
// has. The phase at a frame counts the frames synthesised before it: in the decode from
// the start, every frame; in a fresh decoder, those of the gapless start at open, then
// every frame from its start on. -1 where the index can't place a fresh decoder.
int64_t MpegSource::FreshStart(int64_t anchor) const {
  int64_t start = anchor - WarmUpFor(anchor);
  start -= ((start - gaplessFrames_) % phaseFrames_ + phaseFrames_) % phaseFrames_;
  const int64_t entry = start / indexStep_ * indexStep_;
  if (start < freshFrom_ || entry <= 0 || static_cast<size_t>(entry / indexStep_) >= index_.size() ||
      skipped_ < 0)
    return -1;
  return start;
}

// Whether layer III frame `mpegFrame`, as the file has it, codes data in any granule:
// scale factors or Huffman data that could run past the granule's bits. A frame of
// digital silence codes none.
bool MpegSource::CodesData(int64_t mpegFrame) {
  if (reservoirBytes_ == 0 || indexStep_ != 1 || mpegFrame < 0 || mpegFrame >= static_cast<int64_t>(index_.size()))
    return false;
  int64_t have = 0;
  const uint8_t* bytes = frameHeads_.At(index_[static_cast<size_t>(mpegFrame)], &have);
  if (have < kFrameHead) return false;
  const SideInfoPlace place = PlaceSideInfo(bytes);
  const uint8_t* side = bytes + place.head;
  if (SideInfoRefused(side, place.mpeg1, place.mono)) return false;  // handed over mended: no values
  SideInfoReader reader(side, place.mpeg1, place.mono);
  for (int i = 0; i < reader.Granules() * reader.Channels(); ++i)
    if (reader.Next().part23Length > 0) return true;
  return false;
}

// Whether the fresh decoder for `anchor` would not decode `mpegFrame` as the file has it:
// it starts after it, or gets it cut.
bool MpegSource::FreshDecoderMisses(int64_t mpegFrame, int64_t anchor) const {
  const int64_t start = FreshStart(anchor);
  if (start < 0 || mpegFrame >= start + kMostCutFrames) return false;
  return mpegFrame < start || mpegFrame < CutReservoirReach(start, nullptr);
}

// A fresh decoder that gives `frame` next. In blocks, it starts at the block's start
// whatever the frame, and ends at the block's end.
bool MpegSource::Restart(int64_t frame) {
  // Its own decode up to `frame` needs no resync (see Watch).
  restarting_ = true;
  resyncedAt_ = -1;
  resyncGaveUp_ = false;
  struct Done {
    bool* flag;
    ~Done() { *flag = false; }
  } done{&restarting_};
  const int64_t from = blockSamples_ ? frame / blockSamples_ * blockSamples_ : frame;
  const int64_t blockEnd = blockSamples_ ? from + blockSamples_ : INT64_MAX;
  // The frames before `anchor` the warm-up counts on must have been decoded whole. Where
  // one of the two just before it ends in silence, mpg123 may have given up on it, and
  // then the frames after it are made from older ones: the warm-up is counted again from
  // there. Real silence only costs a longer warm-up.
  int64_t anchor = (from + skipped_) / frameSamples_;
  for (int tries = 0; tries < 4; ++tries) {
    const int64_t start = FreshStart(anchor);
    const int64_t entry = start / indexStep_ * indexStep_;
    // mpg123 decodes `start` unseen and gives every frame after it, so that the ones
    // before the anchor can be looked at.
    if (start < 0 || NewDecoder() != BASS_OK || mpg123_param(handle_, MPG123_PREFRAMES, 1, 0) != MPG123_OK)
      break;
    uncutFrom_ = CutReservoirReach(start, &cuts_);
    // The index a fresh decoder needs is the file's start and the frame it decodes from;
    // the scan's whole index would cost a copy of every frame's offset on each seek.
    off_t offsets[2] = {index_[0], index_[static_cast<size_t>(entry / indexStep_)]};
    if (mpg123_set_index(handle_, offsets, static_cast<off_t>(entry), 2) != MPG123_OK ||
        mpg123_seek_frame(handle_, start + 1, SEEK_SET) < 0)
      break;
    const int64_t at = mpg123_tell(handle_);
    if (at < 0 || at > from) break;
    position_ = at;
    blockEnd_ = blockEnd;
    const int64_t silent = SkipWatching(frame - at, anchor - 2, anchor);
    if (silent == -2) break;
    if (silent < 0 || tries == 3) {
      fresh_ = true;
      return true;
    }
    anchor = silent;
  }
  // Near the start, and where the index can't place the decoder or its decode ends
  // early, it decodes from the start.
  fresh_ = false;
  if (NewDecoder() != BASS_OK) return false;
  blockEnd_ = blockEnd;
  return Skip(frame);
}

// The decode found frames the scan didn't, or missed some it found: the index is not the
// decode's, so what a fresh decoder placed by it gives is not the decode's either.
void MpegSource::LengthDisagrees() {
  if (blockSamples_ == 0) {
    blockSamples_ = kBlockSamples;
    healthy_ = false;
  }
}

bool MpegSource::Seek(int64_t frame) {
  // Decoding on is cheaper than a restart when the frame is no further than a restart
  // decodes anyway. In blocks, decoding on within the block is what a restart would do.
  const int64_t restartCost = (warmUpFrames_ + phaseFrames_) * frameSamples_;
  if (healthy_ && frame >= position_ && frame < blockEnd_ &&
      (blockSamples_ || frame - position_ <= restartCost))
    return Skip(frame - position_);
  return Restart(frame);
}

// Decodes into out. mpg123 is always asked for the same pieces, whatever the caller asks
// for: what it gives near a bad frame or its own idea of the end depends on where its
// reads begin.
int64_t MpegSource::Decode(uint8_t* out, int64_t frames) {
  if (healthy_ && position_ == resyncAt_) {
    if (!Restart(position_)) return -1;
    // Near the start that is cheap, and ends a few frames on; elsewhere the index or the
    // decode failed, and would fail again.
    if (!fresh_ && (position_ + skipped_) / frameSamples_ > freshFrom_ + warmUpFrames_ + phaseFrames_ + 4)
      resyncGaveUp_ = true;
    resyncedAt_ = position_;
  }
  if (!healthy_) return -1;
  const int frameBytes = format_.FrameBytes();
  if (pendingAt_ == pending_.size()) {
    const int64_t piece = std::min(kPieceSamples, blockEnd_ - position_);
    pending_.resize(static_cast<size_t>(piece * frameBytes));
    pendingAt_ = 0;
    size_t done = 0;
    int result;
    // The first read after an open may announce the format, which getformat has fixed.
    do {
      result = mpg123_read(handle_, pending_.data(), pending_.size(), &done);
    } while (result == MPG123_NEW_FORMAT && done == 0);
    pending_.resize(done - done % frameBytes);
    if (result != MPG123_OK && result != MPG123_DONE && result != MPG123_NEW_FORMAT && done == 0) {
      healthy_ = false;
      return -1;
    }
  }
  int64_t got = std::min<int64_t>(frames, (pending_.size() - pendingAt_) / frameBytes);
  got = Watch(pending_.data() + pendingAt_, got);
  if (got == 0 && resyncAt_ == position_) {
    pending_.clear();
    pendingAt_ = 0;
    return Decode(out, frames);
  }
  memcpy(out, pending_.data() + pendingAt_, static_cast<size_t>(got * frameBytes));
  pendingAt_ += static_cast<size_t>(got * frameBytes);
  position_ += got;
  return got;
}

bool MpegSource::Skip(int64_t frames) {
  scratch_.resize(static_cast<size_t>(kPieceSamples * format_.FrameBytes()));
  while (frames > 0) {
    const int64_t n = Decode(scratch_.data(), std::min<int64_t>(frames, kPieceSamples));
    if (n <= 0) {
      healthy_ = false;
      return false;
    }
    frames -= n;
  }
  return true;
}

// Skip, looking at the MPEG frames from `first` to before `end` on the way: the last of
// them that ends in silence, -1 if none, -2 when decoding fails. Where mpg123 gives up on
// a frame it fills the rest of it with 0: on layer III at least the last granule, on
// layers I and II at least the last step of the filter.
int64_t MpegSource::SkipWatching(int64_t frames, int64_t first, int64_t end) {
  // Up to the start of `end` first: frames after it may end in silence too.
  const int64_t target = position_ + frames;
  const int64_t endStart = std::clamp(end * frameSamples_ - skipped_, position_, target);
  if (!Skip(endStart - position_)) return -2;
  const int64_t silent = lastSilent_ >= first ? lastSilent_ : -1;
  return Skip(target - position_) ? silent : -2;
}

// Follows the samples Decode is about to give: notes each MPEG frame that ends in
// silence, and returns how many of the n to give. A decoder that passed a frame mpg123
// gave up on partway synthesised less of it than a fresh decoder counts on, and the
// rounding of every later sum follows that phase: a fresh decoder started after such a
// frame gives other samples than this one goes on to give. So where this decoder gave a
// frame of the file's own that ended in silence, and the frame about to begin is one
// whose fresh decoder would not decode that frame so, Decode goes on from a fresh decoder
// there (Restart, as a seek there does): every read then gives what a seek there gives.
// Where a seek there finds no fresh decoder near the start, and decodes from the start
// instead, the next frame tries again.
int64_t MpegSource::Watch(const uint8_t* samples, int64_t n) {
  if (skipped_ < 0) return n;
  const int64_t tail = reservoirBytes_ ? std::min<int64_t>(576, frameSamples_) : 32;
  const int channels = format_.channels;
  const int16_t* values = reinterpret_cast<const int16_t*>(samples);
  int64_t decoded = position_ + skipped_;
  for (int64_t i = 0; i < n;) {
    const int64_t mpegFrame = decoded / frameSamples_, inFrame = decoded % frameSamples_;
    if (inFrame == 0 && firstGivenUp_ >= 0 && !restarting_ && !resyncGaveUp_ && blockSamples_ == 0 &&
        position_ + i != resyncedAt_ && FreshDecoderMisses(firstGivenUp_, mpegFrame)) {
      resyncAt_ = position_ + i;
      return i;
    }
    const int64_t count = std::min(n - i, frameSamples_ - inFrame);
    const int64_t from = std::max(inFrame, frameSamples_ - tail), to = inFrame + count;
    if (from < to) {
      if (from == frameSamples_ - tail) silentSoFar_ = true;
      const int16_t* sample = values + (i + from - inFrame) * channels;
      const int16_t* const end = values + (i + count) * channels;
      for (; sample < end && silentSoFar_; ++sample) silentSoFar_ = *sample == 0;
      if (silentSoFar_ && to == frameSamples_) {
        // A cut frame decodes to the overlap of the one before, often none.
        if (firstGivenUp_ < 0 && mpegFrame >= uncutFrom_ && CodesData(mpegFrame)) firstGivenUp_ = mpegFrame;
        lastSilent_ = mpegFrame;
      }
    }
    i += count;
    decoded += count;
  }
  return n;
}

int64_t MpegSource::Read(uint8_t* out, int64_t frames) {
  if (healthy_ && position_ == blockEnd_ && !Restart(position_)) return -1;
  return Decode(out, frames);
}

}  // namespace

void SetMpegDecoderForTesting(const char* name) { g_decoderName = name; }

bool MpegDecodesInBlocksForTesting(const SourceFile& file, int64_t start) {
  MpegSource source(file, start);
  return source.Open() == BASS_OK && source.InBlocks();
}

std::unique_ptr<DecodedSource> OpenMpegSource(const SourceFile& file, int64_t start, int* error) {
  auto source = std::make_unique<MpegSource>(file, start);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
