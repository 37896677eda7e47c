// FLAC, decoded by libFLAC one frame at a time from a table of the file's frames that
// the open builds from the frames themselves: STREAMINFO's counts and sizes, and the
// numbers in the frame headers, are never relied on.
//
// FLAC frames carry no length, and each decodes on its own. So the table holds, for each
// frame, the byte it is decoded from and the samples it gives, and a seek is libFLAC
// flushed and fed from that byte: the frame it decodes is the very one a decode from
// the start decodes there, whatever the headers say.
//
// The table comes from a walk over the frame headers: a header counts only where the
// bytes before it, since the last one, are a whole frame by its checksum, and it names
// the frame that comes next. Anything else (a damaged frame, bytes between frames,
// headers numbered out of turn, a change of format) sends the open to a walk that
// decodes every frame straight through, as libFLAC alone decodes the file: slower, but
// it finds what libFLAC finds. There libFLAC fills a gap where frames are missing with
// silence, by the frame numbers of the frame before and the one after it; how much it
// fills goes also by what it decoded before, which neither a flush nor the frame before
// sets back, and the frame after a fill comes out as silence too. So the walk starts
// libFLAC afresh and records each frame's fill, and whether the frame came out silent; a
// read gives exactly that, whatever libFLAC fills there this time.
//
// Files joined with `cat` hold a second stream ("fLaC" and its metadata, perhaps after an
// ID3v2 tag) where the first one's frames end. Both walks step over it: its frames follow
// the first's in the table, or, in another format, the audio ends there and says so.
#include "decoder/flac_source.h"

#include "decoder/bass.h"
#include "decoder/decoded_source.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FlacFrame {
  int64_t from;         // the byte libFLAC is fed from to decode it (relative to the base)
  int64_t end;          // where libFLAC's decode of it ends, or -1 when not known yet
  int64_t firstSample;  // counted from the frames before it
  uint32_t samples;     // the fill included
  uint32_t fill;        // the silence libFLAC put before the frame in the walk
  bool silent;          // the frame itself came out as silence in the walk
  bool hashed;          // the walk decoded it, and `hash` is what it got
  uint64_t hash;        // of the frame's own samples (the fill left out), in the output format
};

// FNV-1a: enough to tell one decode of a frame from another.
uint64_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The parts of a frame header that the walk compares from frame to frame.
struct FlacHeader {
  bool variable;     // numbered by sample, not by frame
  uint64_t number;
  uint32_t samples;
  int rateCode;
  int channels;
  int sizeCode;      // bits per sample, as coded
  int bytes;         // the header's own length, its checksum included
};

uint8_t Crc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// CRC-16 with polynomial 0x8005, eight bytes a step: over a whole frame, its checksum
// included, it comes to 0. The walk runs it over every byte of the file.
struct Crc16Tables {
  uint16_t t[8][256];
  Crc16Tables() {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
      t[0][i] = crc;
    }
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i)
        t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  }
};

uint16_t Crc16(uint16_t crc, const uint8_t* p, size_t n) {
  static const Crc16Tables tables;
  const auto& t = tables.t;
  while (n >= 8) {
    const uint8_t a = static_cast<uint8_t>(p[0] ^ (crc >> 8)), b = static_cast<uint8_t>(p[1] ^ (crc & 0xFF));
    crc = static_cast<uint16_t>(t[7][a] ^ t[6][b] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p++]);
  return crc;
}

// A frame header at h (with `left` bytes readable), its checksum right; false otherwise.
bool ParseFrameHeader(const uint8_t* h, int64_t left, FlacHeader* out) {
  if (left < 6 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return false;
  const int blockCode = h[2] >> 4, rateCode = h[2] & 15, channelCode = h[3] >> 4, sizeCode = (h[3] >> 1) & 7;
  if (blockCode == 0 || rateCode == 15 || channelCode > 10 || sizeCode == 3 || (h[3] & 1)) return false;
  int at = 4;
  // The number, coded as UTF-8 is, extended to 7 bytes.
  uint64_t number = h[at];
  int more = 0;
  if (h[at] < 0x80) more = 0;
  else if ((h[at] & 0xE0) == 0xC0) { number &= 0x1F; more = 1; }
  else if ((h[at] & 0xF0) == 0xE0) { number &= 0x0F; more = 2; }
  else if ((h[at] & 0xF8) == 0xF0) { number &= 0x07; more = 3; }
  else if ((h[at] & 0xFC) == 0xF8) { number &= 0x03; more = 4; }
  else if ((h[at] & 0xFE) == 0xFC) { number &= 0x01; more = 5; }
  else if (h[at] == 0xFE) { number = 0; more = 6; }
  else return false;
  const bool variable = h[1] & 1;
  if (!variable && more > 5) return false;
  ++at;
  if (left < at + more + 3) return false;
  for (int i = 0; i < more; ++i, ++at) {
    if ((h[at] & 0xC0) != 0x80) return false;
    number = (number << 6) | (h[at] & 0x3F);
  }
  uint32_t samples;
  if (blockCode == 1) samples = 192;
  else if (blockCode <= 5) samples = 576u << (blockCode - 2);
  else if (blockCode == 6) samples = h[at++] + 1u;
  else if (blockCode == 7) { samples = ((h[at] << 8) | h[at + 1]) + 1u; at += 2; }
  else samples = 256u << (blockCode - 8);
  if (rateCode == 12) at += 1;
  else if (rateCode == 13 || rateCode == 14) at += 2;
  if (left < at + 1 || Crc8(h, static_cast<size_t>(at)) != h[at]) return false;
  *out = {variable, number, samples, rateCode, channelCode < 8 ? channelCode + 1 : 2, sizeCode, at + 1};
  return true;
}

}  // namespace

bool FlacFrameHeaderAt(const SourceFile& file, int64_t at) {
  uint8_t h[16];
  const int64_t got = file.ReadAt(at, h, sizeof h);
  FlacHeader header;
  return got > 0 && ParseFrameHeader(h, got, &header);
}

namespace {

bool SameStream(const FlacHeader& a, const FlacHeader& b) {
  return a.variable == b.variable && a.rateCode == b.rateCode && a.channels == b.channels &&
         a.sizeCode == b.sizeCode;
}

// What the open of a FLAC file found: the table of its frames, and the format. libFLAC
// reads the metadata again for each decoder, and nothing more.
struct FlacOpened : SourceIndex {
  const SourceFile* file = nullptr;
  int64_t base = 0;
  std::shared_ptr<const std::vector<FlacFrame>> table;
  int64_t framesFrom = 0;
  bool walkedByLibrary = false;
  bool endsBeforeFile = false;
  int sourceBits = 0;
  int outputBits = 16;
  PcmFormat format;

  std::unique_ptr<DecodedSource> NewDecoder(int* error) const override;
};

class FlacSource : public DecodedSource {
 public:
  FlacSource(const SourceFile& file, int64_t start, PcmOutput output) : output_(output), cursor_(&file, start) {}
  ~FlacSource() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
  }

  int Open();
  // A decoder at frame 0 over the table another source's open walked.
  int OpenTwin(const FlacOpened& opened);
  int64_t AnnouncedFrames() override {
    return Table().empty() ? 0 : Table().back().firstSample + Table().back().samples;
  }
  void LengthDisagrees() override;
  bool EndsBeforeFile() const override { return endsBeforeFile_; }
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;
  std::shared_ptr<const SourceIndex> Share() override;

 private:
  static FLAC__StreamDecoderReadStatus ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                    size_t* bytes, void* self);
  static FLAC__StreamDecoderSeekStatus SeekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self);
  static FLAC__StreamDecoderTellStatus TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self);
  static FLAC__StreamDecoderLengthStatus LengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length, void* self);
  static FLAC__bool EofCallback(const FLAC__StreamDecoder*, void* self);
  static FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                      const FLAC__int32* const buffer[], void* self);
  static void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

  int64_t MetadataEnd();
  int64_t StreamAt(int64_t at, bool* sameFormat);
  bool WalkHeaders(int64_t from);
  bool WalkWithLibrary(int64_t from);
  bool FeedFrom(int64_t at);
  bool Restart();
  bool DecodeAsWalked(size_t index);
  bool DecodeFrame(size_t index);
  int64_t DecodePosition();

  const PcmOutput output_;
  FileCursor cursor_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  // The table the open's walk built: shared with the twins, and once it is, never changed.
  std::shared_ptr<const std::vector<FlacFrame>> table_ = std::make_shared<const std::vector<FlacFrame>>();
  const std::vector<FlacFrame>& Table() const { return *table_; }
  int64_t framesFrom_ = 0;      // where the first frame (or what libFLAC searches for it) begins
  bool walkedByLibrary_ = false;
  bool endsBeforeFile_ = false;  // a stream of another format follows the table's last frame
  int sourceBits_ = 0;
  int outputBits_ = 16;  // 8 or 16; 32 for the float output
  int64_t position_ = 0;        // the sample the next Read gives
  size_t fedFrame_ = SIZE_MAX;  // the frame libFLAC decodes next without being fed anew
  // The frame decoded last, in the output format.
  size_t heldFrame_ = SIZE_MAX;
  std::vector<uint8_t> held_;
  // What the write callback saw.
  bool wrote_ = false;
  uint32_t wroteSamples_ = 0;
  bool wroteOtherFormat_ = false;
  // The call's last write, the frame itself: where in held_ it begins, its samples.
  size_t lastWriteAt_ = 0;
  uint32_t lastWriteSamples_ = 0;
  bool lastWriteOtherFormat_ = false;
};

FLAC__StreamDecoderReadStatus FlacSource::ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                       size_t* bytes, void* self) {
  FileCursor& cursor = static_cast<FlacSource*>(self)->cursor_;
  const int64_t n = cursor.Read(buffer, static_cast<int64_t>(*bytes));
  if (n < 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = static_cast<size_t>(n);
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus FlacSource::SeekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self) {
  FileCursor& cursor = static_cast<FlacSource*>(self)->cursor_;
  if (offset > static_cast<FLAC__uint64>(cursor.Length())) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  cursor.position = static_cast<int64_t>(offset);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacSource::TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self) {
  *offset = static_cast<FLAC__uint64>(static_cast<FlacSource*>(self)->cursor_.position);
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacSource::LengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                           void* self) {
  *length = static_cast<FLAC__uint64>(static_cast<FlacSource*>(self)->cursor_.Length());
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacSource::EofCallback(const FLAC__StreamDecoder*, void* self) {
  const FileCursor& cursor = static_cast<FlacSource*>(self)->cursor_;
  return cursor.position >= cursor.Length();
}

// Each sample to the output's width: wider sources lose their low bits as libsndfile
// drops them (an arithmetic shift, no rounding), narrower ones are shifted up; the float
// output takes every bit.
FLAC__StreamDecoderWriteStatus FlacSource::WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* self) {
  FlacSource* s = static_cast<FlacSource*>(self);
  const bool first = !s->wrote_;
  s->wrote_ = true;
  s->wroteSamples_ += frame->header.blocksize;
  s->lastWriteSamples_ = frame->header.blocksize;
  s->lastWriteOtherFormat_ = false;
  const int channels = s->format_.channels;
  if (static_cast<int>(frame->header.channels) != channels ||
      static_cast<int>(frame->header.sample_rate) != s->format_.rate) {
    s->wroteOtherFormat_ = true;
    s->lastWriteOtherFormat_ = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  const int bits = static_cast<int>(frame->header.bits_per_sample);
  const uint32_t n = frame->header.blocksize;
  // A gap libFLAC fills comes in writes of its own before the frame after it.
  const size_t heldBytes = first ? 0 : s->held_.size();
  s->lastWriteAt_ = heldBytes;
  s->held_.resize(heldBytes + static_cast<size_t>(n) * static_cast<size_t>(s->format_.FrameBytes()));
  uint8_t* out = s->held_.data() + heldBytes;
  if (s->format_.isFloat) {
    const double scale = FloatScale(bits);
    for (uint32_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c, out += 4) PutFloatSample(out, static_cast<float>(buffer[c][i] * scale));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  const int shift = bits - s->outputBits_;
  for (uint32_t i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) {
      const int32_t v = buffer[c][i];
      const int32_t scaled = shift >= 0 ? v >> shift : static_cast<int32_t>(static_cast<uint32_t>(v) << -shift);
      if (s->outputBits_ == 8) {
        *out++ = static_cast<uint8_t>(scaled + 128);
      } else {
        *out++ = static_cast<uint8_t>(scaled & 0xFF);
        *out++ = static_cast<uint8_t>((scaled >> 8) & 0xFF);
      }
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Where the frames begin: after "fLaC" and the metadata blocks, or at the very start of
// a stream cut at a frame. -1 when the blocks run past the end of the file.
int64_t FlacSource::MetadataEnd() {
  uint8_t h[4];
  if (cursor_.file->ReadAt(cursor_.base, h, 4) != 4 || memcmp(h, "fLaC", 4) != 0) return 0;
  int64_t at = 4;
  for (bool last = false; !last;) {
    if (cursor_.file->ReadAt(cursor_.base + at, h, 4) != 4) return -1;
    last = h[0] & 0x80;
    at += 4 + ((h[1] << 16) | (h[2] << 8) | h[3]);
  }
  return at <= cursor_.Length() ? at : -1;
}

// Where the frames of a stream joined on at `at` begin (past an ID3v2 tag, "fLaC" and the
// metadata blocks), with whether STREAMINFO gives the first stream's rate, channels and
// bits; -1 when no stream starts there.
int64_t FlacSource::StreamAt(int64_t at, bool* sameFormat) {
  uint8_t h[10];
  if (cursor_.file->ReadAt(cursor_.base + at, h, 10) == 10 && memcmp(h, "ID3", 3) == 0 && h[3] < 0xFF &&
      !((h[6] | h[7] | h[8] | h[9]) & 0x80))
    at += 10 + (h[5] & 0x10 ? 10 : 0) + ((h[6] << 21) | (h[7] << 14) | (h[8] << 7) | h[9]);
  if (cursor_.file->ReadAt(cursor_.base + at, h, 4) != 4 || memcmp(h, "fLaC", 4) != 0) return -1;
  at += 4;
  uint8_t info[8];
  if (cursor_.file->ReadAt(cursor_.base + at, h, 4) != 4 || (h[0] & 0x7F) != 0 ||
      ((h[1] << 16) | (h[2] << 8) | h[3]) != 34 || cursor_.file->ReadAt(cursor_.base + at + 4 + 10, info, 8) != 8)
    return -1;
  const int rate = (info[0] << 12) | (info[1] << 4) | (info[2] >> 4);
  const int channels = ((info[2] >> 1) & 7) + 1;
  const int bits = (((info[2] & 1) << 4) | (info[3] >> 4)) + 1;
  *sameFormat = rate == format_.rate && channels == format_.channels && bits == sourceBits_;
  for (bool last = false; !last;) {
    if (cursor_.file->ReadAt(cursor_.base + at, h, 4) != 4) return -1;
    last = h[0] & 0x80;
    at += 4 + ((h[1] << 16) | (h[2] << 8) | h[3]);
  }
  return at < cursor_.Length() ? at : -1;
}

int FlacSource::Open() {
  decoder_ = FLAC__stream_decoder_new();
  if (!decoder_) return BASS_ERROR_MEM;
  FLAC__stream_decoder_set_md5_checking(decoder_, false);
  if (FLAC__stream_decoder_init_stream(decoder_, ReadCallback, SeekCallback, TellCallback, LengthCallback,
                                       EofCallback, WriteCallback, nullptr, ErrorCallback,
                                       this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return BASS_ERROR_MEM;
  framesFrom_ = MetadataEnd();
  if (framesFrom_ < 0) return BASS_ERROR_FILEFORM;
  if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_)) return BASS_ERROR_FILEFORM;
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_);
  if (state != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC && state != FLAC__STREAM_DECODER_READ_FRAME)
    return BASS_ERROR_FILEFORM;

  // The format is the first frame's, as libFLAC decodes it.
  if (!FeedFrom(framesFrom_)) return BASS_ERROR_FILEFORM;
  wrote_ = false;
  wroteSamples_ = 0;
  format_.channels = 0;  // the write callback keeps nothing until the format is known
  if (!FLAC__stream_decoder_process_single(decoder_) || !wrote_) return BASS_ERROR_FILEFORM;
  format_.rate = static_cast<int>(FLAC__stream_decoder_get_sample_rate(decoder_));
  format_.channels = static_cast<int>(FLAC__stream_decoder_get_channels(decoder_));
  const int bits = static_cast<int>(FLAC__stream_decoder_get_bits_per_sample(decoder_));
  if (format_.rate <= 0 || format_.channels < 1 || bits < 1) return BASS_ERROR_FILEFORM;
  sourceBits_ = bits;
  format_.isFloat = output_ == PcmOutput::Float;
  outputBits_ = format_.isFloat ? 32 : bits <= 8 ? 8 : 16;
  format_.bytesPerSample = outputBits_ / 8;
  format_.ctype = BASS_CTYPE_STREAM_FLAC;
  format_.sourceBits = bits <= 8 ? 8 : bits <= 16 ? 16 : bits <= 24 ? 24 : 32;

  if (!WalkHeaders(framesFrom_) && !WalkWithLibrary(framesFrom_)) return BASS_ERROR_FILEFORM;
  if (Table().empty()) return BASS_ERROR_FILEFORM;
  return BASS_OK;
}

// The walk over the headers, checked by every frame's checksum. False where the file is
// not frames back to back of one format, numbered in turn: then libFLAC walks it.
bool FlacSource::WalkHeaders(int64_t from) {
  // A new table, filled here: the frames decoded on the way read it.
  const auto table = std::make_shared<std::vector<FlacFrame>>();
  table_ = table;
  endsBeforeFile_ = false;
  const int64_t length = cursor_.Length();
  const int64_t block = 1 << 20;
  std::vector<uint8_t> bytes;
  int64_t bytesFrom = -1;
  // The bytes at `at` on (at least `need` of them, short only at the end), read in blocks.
  auto view = [&](int64_t at, int64_t need, int64_t* left) -> const uint8_t* {
    if (bytesFrom < 0 || at < bytesFrom || at + need > bytesFrom + static_cast<int64_t>(bytes.size())) {
      const int64_t n = std::min(std::max(block, need), length - at);
      bytes.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
      if (n > 0 && cursor_.file->ReadAt(cursor_.base + at, bytes.data(), n) != n) return nullptr;
      bytesFrom = at;
    }
    *left = bytesFrom + static_cast<int64_t>(bytes.size()) - at;
    return bytes.data() + (at - bytesFrom);
  };

  int64_t left = 0;
  const uint8_t* h = view(from, 32, &left);
  FlacHeader first, header;
  if (!h || !ParseFrameHeader(h, left, &first)) return false;
  header = first;
  int64_t frameAt = from, sample = 0;
  uint64_t expected = first.number;
  // Where a stream joined on after the frame at frameAt begins, between `from` and `to`:
  // a "fLaC" (or an ID3v2 tag before it) where the frame's checksum comes to 0. -1 if none.
  auto findJoin = [&](int64_t frameAt, int64_t from, int64_t to, bool* sameFormat) -> int64_t {
    int64_t got = 0;
    const uint8_t* h = view(frameAt, from - frameAt, &got);
    if (!h) return -1;
    uint16_t crc = Crc16(0, h, static_cast<size_t>(from - frameAt));
    for (int64_t at = from; at < to;) {
      h = view(at, 4, &got);
      if (!h) return -1;
      const int64_t scanned = std::min(to - at, at + got == length ? got : got - 3);
      int64_t marker = -1;
      for (const char* m : {"fLaC", "ID3"}) {
        const void* found = memmem(h, static_cast<size_t>(std::min(got, scanned + 3)), m, strlen(m));
        const int64_t p = found ? static_cast<const uint8_t*>(found) - h : -1;
        if (p >= 0 && p < scanned && (marker < 0 || p < marker)) marker = p;
      }
      if (marker < 0) {
        crc = Crc16(crc, h, static_cast<size_t>(scanned));
        at += scanned;
        continue;
      }
      crc = Crc16(crc, h, static_cast<size_t>(marker));
      at += marker;
      int64_t joinedAt;
      if (crc == 0 && (joinedAt = StreamAt(at, sameFormat)) >= 0) return at;
      h = view(at, 1, &got);
      crc = Crc16(crc, h, 1);
      ++at;
    }
    return -1;
  };
  for (;;) {
    // The frame at frameAt ends at the first header after it where the checksum comes
    // to 0; a header elsewhere (a sync pattern inside the data) is passed over.
    uint16_t crc = 0;
    int64_t at = frameAt;
    int64_t next = -1;
    FlacHeader found = {};
    const int64_t searchFrom = frameAt + header.bytes;
    bool unexpected = false;  // the header the walk expects, with a wrong checksum before it
    while (at < length) {
      h = view(at, 1, &left);
      if (!h) return false;
      const uint8_t* scanFrom = h + std::max<int64_t>(0, searchFrom - at);
      const uint8_t* end = h + left;
      const uint8_t* sync =
          scanFrom < end ? static_cast<const uint8_t*>(memchr(scanFrom, 0xFF, static_cast<size_t>(end - scanFrom)))
                         : nullptr;
      const int64_t upTo = sync ? at + (sync - h) : at + left;
      crc = Crc16(crc, h, static_cast<size_t>(upTo - at));
      at = upTo;
      if (!sync) continue;
      int64_t headerLeft = 0;
      const uint8_t* candidate = view(at, 32, &headerLeft);
      if (!candidate) return false;
      if (crc == 0 && ParseFrameHeader(candidate, headerLeft, &found)) {
        next = at;
        break;
      }
      // A header with a wrong checksum before it is data, unless it is the one expected.
      if (ParseFrameHeader(candidate, headerLeft, &found) && SameStream(first, found) &&
          found.number == expected + (first.variable ? header.samples : 1)) {
        unexpected = true;
        break;
      }
      h = view(at, 1, &left);
      crc = Crc16(crc, h, 1);
      ++at;
    }
    // A join is looked for only where the frame doesn't end at the header expected next,
    // which spares other files the search.
    const uint64_t step = first.variable ? header.samples : 1;
    int64_t joinedAt = -1;
    bool sameFormat = false;
    if (unexpected || next < 0 || !SameStream(first, found) || found.number != expected + step) {
      const int64_t join = findJoin(frameAt, searchFrom, at, &sameFormat);
      if (join >= 0) {
        next = join;
        joinedAt = StreamAt(join, &sameFormat);
      } else if (unexpected) {
        return false;
      }
    }
    table->push_back({frameAt, next, sample, header.samples, 0, false, false, 0});
    sample += header.samples;
    if (next < 0) break;
    if (joinedAt >= 0) {
      // The joined stream's frames are numbered from 0 again.
      if (!sameFormat) {
        endsBeforeFile_ = true;
        break;
      }
      h = view(joinedAt, 32, &left);
      if (!h || !ParseFrameHeader(h, left, &found) || !SameStream(first, found) || found.number != 0) return false;
      frameAt = joinedAt;
      expected = 0;
      header = found;
      continue;
    }
    if (!SameStream(first, found)) return false;
    expected += first.variable ? header.samples : 1;
    if (found.number != expected) return false;
    frameAt = next;
    header = found;
  }
  // The last frame runs to the end of the file, which may cut it: libFLAC decodes it, or
  // it is left out.
  walkedByLibrary_ = false;
  fedFrame_ = SIZE_MAX;
  heldFrame_ = SIZE_MAX;
  if (!DecodeFrame(table->size() - 1)) table->pop_back();
  heldFrame_ = SIZE_MAX;
  return true;
}

// The walk that decodes, straight through, from libFLAC as new, as the flac tool decodes
// the file: a table entry for what each call of libFLAC gives (a frame, with any gap it
// fills before it). A change of channel count or rate ends the stream there: the output
// keeps one format.
bool FlacSource::WalkWithLibrary(int64_t from) {
  const auto table = std::make_shared<std::vector<FlacFrame>>();
  table_ = table;
  walkedByLibrary_ = true;
  endsBeforeFile_ = false;
  fedFrame_ = SIZE_MAX;
  heldFrame_ = SIZE_MAX;
  int64_t sample = 0, at = from;
  if (!Restart() || !FeedFrom(at)) return false;
  for (;;) {
    wrote_ = false;
    wroteSamples_ = 0;
    wroteOtherFormat_ = false;
    if (!FLAC__stream_decoder_process_single(decoder_) || !wrote_ || wroteOtherFormat_) break;
    const int64_t end = DecodePosition();
    if (end <= at || wroteSamples_ == 0) break;
    const uint8_t silence = outputBits_ == 8 ? 0x80 : 0;
    const bool silent = std::all_of(held_.begin() + static_cast<std::ptrdiff_t>(lastWriteAt_), held_.end(),
                                    [silence](uint8_t b) { return b == silence; });
    const uint64_t hash = HashBytes(held_.data() + lastWriteAt_, held_.size() - lastWriteAt_);
    table->push_back({at, end, sample, wroteSamples_, wroteSamples_ - lastWriteSamples_, silent, true, hash});
    sample += wroteSamples_;
    at = end;
    // A joined stream is stepped over, not searched through for a frame.
    bool sameFormat = false;
    const int64_t joinedAt = StreamAt(end, &sameFormat);
    if (joinedAt >= 0) {
      if (!sameFormat) {
        endsBeforeFile_ = true;
        break;
      }
      if (!FeedFrom(joinedAt)) return false;
      at = joinedAt;
    }
  }
  heldFrame_ = SIZE_MAX;
  return true;
}

void FlacSource::LengthDisagrees() {
  if (!walkedByLibrary_) WalkWithLibrary(framesFrom_);
}

int FlacSource::OpenTwin(const FlacOpened& opened) {
  table_ = opened.table;
  framesFrom_ = opened.framesFrom;
  walkedByLibrary_ = opened.walkedByLibrary;
  endsBeforeFile_ = opened.endsBeforeFile;
  sourceBits_ = opened.sourceBits;
  outputBits_ = opened.outputBits;
  format_ = opened.format;
  decoder_ = FLAC__stream_decoder_new();
  if (!decoder_) return BASS_ERROR_MEM;
  FLAC__stream_decoder_set_md5_checking(decoder_, false);
  if (FLAC__stream_decoder_init_stream(decoder_, ReadCallback, SeekCallback, TellCallback, LengthCallback,
                                       EofCallback, WriteCallback, nullptr, ErrorCallback,
                                       this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return BASS_ERROR_MEM;
  if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_)) return BASS_ERROR_FILEFORM;
  return BASS_OK;
}

std::unique_ptr<DecodedSource> FlacOpened::NewDecoder(int* error) const {
  auto source = std::make_unique<FlacSource>(*file, base, format.isFloat ? PcmOutput::Float : PcmOutput::Integer);
  *error = source->OpenTwin(*this);
  if (*error != BASS_OK) return nullptr;
  return source;
}

std::shared_ptr<const SourceIndex> FlacSource::Share() {
  auto opened = std::make_shared<FlacOpened>();
  opened->file = cursor_.file;
  opened->base = cursor_.base;
  opened->table = table_;
  opened->framesFrom = framesFrom_;
  opened->walkedByLibrary = walkedByLibrary_;
  opened->endsBeforeFile = endsBeforeFile_;
  opened->sourceBits = sourceBits_;
  opened->outputBits = outputBits_;
  opened->format = format_;
  return opened;
}

int64_t FlacSource::DecodePosition() {
  FLAC__uint64 at = 0;
  if (!FLAC__stream_decoder_get_decode_position(decoder_, &at)) return -1;
  return static_cast<int64_t>(at);
}

// libFLAC forgets what it has buffered and reads on from `at`.
bool FlacSource::FeedFrom(int64_t at) {
  if (!FLAC__stream_decoder_flush(decoder_)) return false;
  cursor_.position = at;
  return true;
}

// libFLAC as it was after the open's reading of the metadata, its frame numbering
// learnt afresh.
bool FlacSource::Restart() {
  return FLAC__stream_decoder_reset(decoder_) && FLAC__stream_decoder_process_until_end_of_metadata(decoder_);
}

// Decodes the frame at the libFLAC's position into held_ as the walk got frame `index`:
// the fill it recorded and then the frame (or silence in its place). False where libFLAC
// gives something else: another length or end, or other samples than the walk's. After a
// fill of its own libFLAC may give the frame as silence, or may not (the walk met both),
// so a frame the walk decoded is checked by its samples, not by whether a fill came.
bool FlacSource::DecodeAsWalked(size_t index) {
  const FlacFrame& frame = Table()[index];
  wrote_ = false;
  wroteSamples_ = 0;
  lastWriteSamples_ = 0;
  lastWriteOtherFormat_ = false;
  if (!FLAC__stream_decoder_process_single(decoder_) || !wrote_ || lastWriteOtherFormat_ ||
      lastWriteSamples_ != frame.samples - frame.fill || (frame.end >= 0 && DecodePosition() != frame.end) ||
      (!frame.silent && !frame.hashed && wroteSamples_ != lastWriteSamples_))
    return false;
  if (!frame.silent && frame.hashed &&
      HashBytes(held_.data() + lastWriteAt_, held_.size() - lastWriteAt_) != frame.hash)
    return false;
  const size_t frameBytes = static_cast<size_t>(format_.FrameBytes());
  const uint8_t silence = outputBits_ == 8 ? 0x80 : 0;
  if (frame.silent) {
    held_.assign(frame.samples * frameBytes, silence);
  } else {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(lastWriteAt_));
    held_.insert(held_.begin(), frame.fill * frameBytes, silence);
  }
  return true;
}

// Decodes frame `index` of the table into held_: exactly what the walk got there, or
// false. What libFLAC makes of a damaged frame can go by what it decoded before, which a
// flush does not set back; so after the walk libFLAC starts afresh for every fresh feed,
// the decode from the start then being the walk itself, and where a frame still comes
// out otherwise, afresh again 1, 4, 16... frames before it, as far back as the first
// frame, where it decodes what the walk decoded.
bool FlacSource::DecodeFrame(size_t index) {
  const FlacFrame& frame = Table()[index];
  const bool continues = fedFrame_ == index && DecodePosition() == frame.from;
  fedFrame_ = SIZE_MAX;
  heldFrame_ = SIZE_MAX;
  bool decoded = continues && DecodeAsWalked(index);
  for (size_t back = 0; !decoded; back = std::min(index, back == 0 ? 1 : back * 4)) {
    const bool afresh = walkedByLibrary_ || back > 0 || continues;
    if ((afresh && !Restart()) || !FeedFrom(Table()[index - back].from)) return false;
    // Where a joined stream begins, libFLAC is fed past its metadata, as the walk was.
    auto decode = [&](size_t i) {
      return (i == index - back || Table()[i - 1].end == Table()[i].from || FeedFrom(Table()[i].from)) &&
             DecodeAsWalked(i);
    };
    bool before = true;
    for (size_t i = index - back; before && i < index; ++i) before = decode(i);
    decoded = before && decode(index);
    if (back == index) break;
  }
  if (!decoded) return false;
  heldFrame_ = index;
  fedFrame_ = index + 1;
  return true;
}

bool FlacSource::Seek(int64_t frame) {
  if (frame < 0 || frame > AnnouncedFrames()) return false;
  position_ = frame;
  return true;
}

int64_t FlacSource::Read(uint8_t* out, int64_t frames) {
  const int64_t total = AnnouncedFrames();
  if (position_ >= total || frames <= 0) return 0;
  size_t index = heldFrame_;
  if (index == SIZE_MAX || position_ < Table()[index].firstSample ||
      position_ >= Table()[index].firstSample + Table()[index].samples) {
    const auto after = std::upper_bound(Table().begin(), Table().end(), position_,
                                        [](int64_t s, const FlacFrame& f) { return s < f.firstSample; });
    index = static_cast<size_t>(after - Table().begin()) - 1;
    if (!DecodeFrame(index)) return -1;
  }
  const FlacFrame& held = Table()[index];
  const int64_t skip = position_ - held.firstSample;
  const int64_t n = std::min<int64_t>(frames, held.samples - skip);
  const int frameBytes = format_.FrameBytes();
  memcpy(out, held_.data() + skip * frameBytes, static_cast<size_t>(n * frameBytes));
  position_ += n;
  return n;
}

}  // namespace

std::unique_ptr<DecodedSource> OpenFlacSource(const SourceFile& file, int64_t start, PcmOutput output,
                                              int* error) {
  auto source = std::make_unique<FlacSource>(file, start, output);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
