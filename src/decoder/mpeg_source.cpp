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
// depends on that phase, so even a well-prerolled seek can differ by 1 (seen with mono
// files, and with stereo ones on the x86-64 and generic decoders).
//
// So the output is decoded in blocks of kBlockSamples, each by a fresh decoder started
// kWarmUpSamples early: a block's samples then depend only on the file, however decoding
// got there, and the warm-up, which covers the reservoir at any bitrate, makes a block
// start within 1 of what an unbroken decode gives there.
#include "decoder/bass.h"
#include "decoder/decoded_source.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const int64_t kBlockSamples = 65536;   // 1.5 s at 44.1 kHz: a seek decodes 1 s on average
const int64_t kWarmUpSamples = 16384;  // 14 frames of 1152 samples, 28 of 576
const int64_t kPieceSamples = 4096;    // what each mpg123_read is asked for

mpg123_ssize_t ReadCallback(void* handle, void* buffer, size_t count) {
  return static_cast<FileCursor*>(handle)->Read(buffer, static_cast<int64_t>(count));
}

off_t SeekCallback(void* handle, off_t offset, int whence) {
  return static_cast<FileCursor*>(handle)->Seek(offset, whence);
}

class MpegSource : public DecodedSource {
 public:
  MpegSource(const SourceFile& file, int64_t start) { cursor_ = FileCursor(&file, start); }
  ~MpegSource() override { mpg123_delete(handle_); }  // also closes the stream

  int Open();
  int64_t AnnouncedFrames() override { return announced_; }
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;

 private:
  int NewDecoder();
  bool StartBlock(int64_t block);
  int64_t Decode(uint8_t* out, int64_t frames);
  bool Skip(int64_t frames);

  FileCursor cursor_;
  mpg123_handle* handle_ = nullptr;
  int64_t announced_ = -1;
  std::vector<off_t> index_;  // the scan's frame offsets, for each fresh decoder
  off_t indexStep_ = 1;
  int64_t block_ = 0;     // the block the decoder is in
  int64_t position_ = 0;  // the sample the next Decode gives
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> pending_;  // decoded, not yet given out: from pendingAt_ on
  size_t pendingAt_ = 0;
};

// A decoder opened on the file, its output fixed to the file's own rate and channels in
// 16-bit little-endian on any host. NO_FRANKENSTEIN keeps the format for the whole file.
int MpegSource::NewDecoder() {
  mpg123_delete(handle_);
  int result = MPG123_OK;
  handle_ = mpg123_new(nullptr, &result);
  if (!handle_) return BASS_ERROR_MEM;
  const long flags = MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_ENDIAN | MPG123_SKIP_ID3V2 |
                     MPG123_NO_FRANKENSTEIN;
  if (mpg123_param(handle_, MPG123_FLAGS, flags, 0) != MPG123_OK ||
      // A negative size lets the index grow to hold every frame.
      mpg123_param(handle_, MPG123_INDEX_SIZE, -1000, 0) != MPG123_OK ||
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
  if (mpg123_replace_reader_handle(handle_, ReadCallback, SeekCallback, nullptr) != MPG123_OK)
    return BASS_ERROR_UNKNOWN;
  cursor_.position = 0;
  if (mpg123_open_handle(handle_, &cursor_) != MPG123_OK) return BASS_ERROR_FILEFORM;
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
  format_.bytesPerSample = 2;
  format_.ctype = BASS_CTYPE_STREAM_MPEG;
  // Block 0 too gets a decoder that has done nothing else.
  return StartBlock(0) ? BASS_OK : BASS_ERROR_FILEFORM;
}

// A fresh decoder, kWarmUpSamples before the block (block 0 starts at the very start).
bool MpegSource::StartBlock(int64_t block) {
  if (NewDecoder() != BASS_OK) return false;
  if (!index_.empty() &&
      mpg123_set_index(handle_, index_.data(), indexStep_, index_.size()) != MPG123_OK)
    return false;
  block_ = block;
  position_ = 0;
  pending_.clear();
  pendingAt_ = 0;
  const int64_t from = std::max<int64_t>(0, block * kBlockSamples - kWarmUpSamples);
  if (from > 0) {
    if (mpg123_seek(handle_, from, SEEK_SET) != from) return false;
    position_ = from;
  }
  return Skip(block * kBlockSamples - position_);
}

bool MpegSource::Seek(int64_t frame) {
  const int64_t block = frame / kBlockSamples;
  if (block != block_ || frame < position_) {
    if (!StartBlock(block)) return false;
  }
  return Skip(frame - position_);
}

// Decodes into out, never past the end of the current block. mpg123 is always asked for
// the same pieces, whatever the caller asks for: what it gives near a bad frame or its
// own idea of the end depends on where its reads begin, and a block must decode the
// same however it is read.
int64_t MpegSource::Decode(uint8_t* out, int64_t frames) {
  const int frameBytes = format_.FrameBytes();
  if (pendingAt_ == pending_.size()) {
    const int64_t piece = std::min<int64_t>(kPieceSamples, (block_ + 1) * kBlockSamples - position_);
    pending_.resize(static_cast<size_t>(piece * frameBytes));
    pendingAt_ = 0;
    size_t done = 0;
    int result;
    // The first read after an open may announce the format, which getformat has fixed.
    do {
      result = mpg123_read(handle_, pending_.data(), pending_.size(), &done);
    } while (result == MPG123_NEW_FORMAT && done == 0);
    pending_.resize(done - done % frameBytes);
    if (result != MPG123_OK && result != MPG123_DONE && result != MPG123_NEW_FORMAT && done == 0)
      return -1;
  }
  const int64_t got = std::min<int64_t>(frames, (pending_.size() - pendingAt_) / frameBytes);
  memcpy(out, pending_.data() + pendingAt_, static_cast<size_t>(got * frameBytes));
  pendingAt_ += static_cast<size_t>(got * frameBytes);
  position_ += got;
  return got;
}

bool MpegSource::Skip(int64_t frames) {
  scratch_.resize(static_cast<size_t>(4096 * format_.FrameBytes()));
  while (frames > 0) {
    const int64_t n = Decode(scratch_.data(), std::min<int64_t>(frames, 4096));
    if (n <= 0) return false;
    frames -= n;
  }
  return true;
}

int64_t MpegSource::Read(uint8_t* out, int64_t frames) {
  if (position_ == (block_ + 1) * kBlockSamples && !StartBlock(block_ + 1)) return -1;
  return Decode(out, frames);
}

}  // namespace

std::unique_ptr<DecodedSource> OpenMpegSource(const SourceFile& file, int64_t start, int* error) {
  auto source = std::make_unique<MpegSource>(file, start);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
