// WAV (PCM of 8 to 32 bits, float, ADPCM, extensible), AIFF and the other containers
// libsndfile reads, decoded by libsndfile. Its Ogg, MPEG and FLAC decoding is left alone:
// those go to libvorbisfile, libmpg123 and libFLAC, whose seeking is sample-exact.
#include "decoder/bass.h"
#include "decoder/decoded_source.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The file as libsndfile reads it, noting any read that asks for more than is left.
struct SndfileInput {
  FileCursor cursor;
  bool readPastEnd = false;
};

sf_count_t LengthCallback(void* handle) {
  return static_cast<SndfileInput*>(handle)->cursor.Length();
}

sf_count_t SeekCallback(sf_count_t offset, int whence, void* handle) {
  return static_cast<SndfileInput*>(handle)->cursor.Seek(offset, whence);
}

sf_count_t ReadCallback(void* buffer, sf_count_t count, void* handle) {
  SndfileInput* input = static_cast<SndfileInput*>(handle);
  if (input->cursor.position + count > input->cursor.Length()) input->readPastEnd = true;
  const int64_t n = input->cursor.Read(buffer, count);
  return n < 0 ? 0 : n;
}

sf_count_t TellCallback(void* handle) {
  return static_cast<SndfileInput*>(handle)->cursor.position;
}

// Encodings that libsndfile decodes a block at a time.
bool IsBlockCodec(int subtype) {
  switch (subtype) {
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32: return true;
  }
  return false;
}

// The width of the samples an encoding holds once decoded without loss, rounded up to
// 8, 16, 24 or 32 bits (float: 32 or 64); 0 for lossy codecs.
int SourceBits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_DPCM_8: return 8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_ALAC_16:
    // They expand to 13 and 14 bits.
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_DWVW_N:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
  }
  return 0;
}

// What the open of a file libsndfile reads found: its format, its whole length, and
// where its seeking went wrong while the length was measured. libsndfile can't be handed
// what another of its handles read, so each decoder opens the file afresh.
struct SndfileOpened : SourceIndex {
  const SourceFile* file = nullptr;
  int64_t base = 0;
  PcmFormat format;
  int64_t announced = -1;
  bool seekable = true;
  bool isFloat = false;
  int64_t seekFailsFrom = INT64_MAX;
  int64_t decodeEnd = -1;
  int sfFormat = 0;

  std::unique_ptr<DecodedSource> NewDecoder(int* error) const override;
};

class SndfileSource : public DecodedSource {
 public:
  SndfileSource(const SourceFile& file, int64_t start, PcmOutput output) : output_(output) {
    input_.cursor = FileCursor(&file, start);
  }
  ~SndfileSource() override {
    if (sndfile_) sf_close(sndfile_);
  }

  int Open();
  // A decoder at frame 0 from what another source's open found.
  int OpenTwin(const SndfileOpened& opened);
  int64_t AnnouncedFrames() override { return announced_; }
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;
  std::shared_ptr<const SourceIndex> Share() override;

 private:
  int OpenAtStart(SF_INFO* info);
  bool Restart();
  bool LibrarySeek(int64_t frame);
  bool DecodeForwardTo(int64_t frame);
  int64_t ReadFrames(uint8_t* out, int64_t frames);
  bool ReadsPastEnd(int64_t frame);
  int64_t WholeBlockFrames(int64_t frames);
  int64_t ReadFloatOutput(uint8_t* out, int64_t frames);

  const PcmOutput output_;
  SndfileInput input_;
  SNDFILE* sndfile_ = nullptr;
  int64_t announced_ = -1;
  int64_t position_ = 0;
  bool seekable_ = true;
  bool float_ = false;  // float or double samples, which we convert ourselves
  // libsndfile's seek went wrong here: it is not used for this frame or any after it.
  int64_t seekFailsFrom_ = INT64_MAX;
  int64_t lastSeek_ = 0;           // the frame libsndfile's seek last went to
  bool fromStart_ = true;          // position_ was reached by decoding from the start
  int64_t decodeEnd_ = -1;         // where a decode from the start ended, when one did
  bool probingEnd_ = false;        // in ReadsPastEnd
  int sfFormat_ = 0;               // libsndfile's own name of the format
  std::vector<short> scratch_;
  std::vector<double> floatScratch_;
  std::vector<int> intScratch_;
};

// Opens (or reopens) libsndfile on the file, at frame 0.
int SndfileSource::OpenAtStart(SF_INFO* info) {
  if (sndfile_) sf_close(sndfile_);
  SF_VIRTUAL_IO io = {LengthCallback, SeekCallback, ReadCallback, nullptr, TellCallback};
  *info = SF_INFO{};
  input_.cursor.position = 0;
  position_ = 0;
  fromStart_ = true;
  // Why an open failed is kept in one global of libsndfile's, which every open resets
  // first: opens on other threads must wait until it is read.
  static std::mutex opening;
  std::unique_lock<std::mutex> lock(opening);
  sndfile_ = sf_open_virtual(&io, SFM_READ, info, &input_);
  const int reason = sndfile_ ? SF_ERR_NO_ERROR : sf_error(nullptr);
  lock.unlock();
  if (!sndfile_) {
    if (reason == SF_ERR_UNRECOGNISED_FORMAT || reason == SF_ERR_UNSUPPORTED_ENCODING)
      return BASS_ERROR_FORMAT;
    if (reason == SF_ERR_SYSTEM) return BASS_ERROR_FILEOPEN;
    return BASS_ERROR_FILEFORM;
  }
  return BASS_OK;
}

int SndfileSource::Open() {
  SF_INFO info;
  const int error = OpenAtStart(&info);
  if (error != BASS_OK) return error;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int minor = info.format & SF_FORMAT_SUBMASK;
  if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG || major == SF_FORMAT_FLAC)
    return BASS_ERROR_FORMAT;
  float_ = minor == SF_FORMAT_FLOAT || minor == SF_FORMAT_DOUBLE;
  sfFormat_ = info.format;
  if (info.channels < 1 || info.samplerate <= 0 || info.frames < 0) return BASS_ERROR_FILEFORM;
  seekable_ = info.seekable != 0;
  format_.rate = info.samplerate;
  format_.channels = info.channels;
  format_.isFloat = output_ == PcmOutput::Float;
  format_.bytesPerSample =
      format_.isFloat ? 4 : (minor == SF_FORMAT_PCM_S8 || minor == SF_FORMAT_PCM_U8) ? 1 : 2;
  format_.ctype = BASS_CTYPE_STREAM_SNDFILE;
  format_.sourceBits = SourceBits(minor);
  format_.sourceFloat = float_;
  announced_ = info.frames;
  if (IsBlockCodec(minor)) announced_ = WholeBlockFrames(info.frames);
  return BASS_OK;
}

// The frame count is the first open's: a block cut short at the end is not looked for again.
int SndfileSource::OpenTwin(const SndfileOpened& opened) {
  SF_INFO info;
  const int error = OpenAtStart(&info);
  if (error != BASS_OK) return error;
  // The same bytes open the same way; anything else is a file changed under us.
  if (info.format != opened.sfFormat || info.channels != opened.format.channels ||
      info.samplerate != opened.format.rate)
    return BASS_ERROR_FILEFORM;
  format_ = opened.format;
  announced_ = opened.announced;
  seekable_ = opened.seekable;
  float_ = opened.isFloat;
  seekFailsFrom_ = opened.seekFailsFrom;
  decodeEnd_ = opened.decodeEnd;
  sfFormat_ = opened.sfFormat;
  // As every decode from the start begins.
  return Restart() ? BASS_OK : BASS_ERROR_FILEFORM;
}

std::unique_ptr<DecodedSource> SndfileOpened::NewDecoder(int* error) const {
  auto source = std::make_unique<SndfileSource>(*file, base, format.isFloat ? PcmOutput::Float : PcmOutput::Integer);
  *error = source->OpenTwin(*this);
  if (*error != BASS_OK) return nullptr;
  return source;
}

// What it knows once its length is measured, where seeking failed while measuring included.
std::shared_ptr<const SourceIndex> SndfileSource::Share() {
  auto opened = std::make_shared<SndfileOpened>();
  opened->file = input_.cursor.file;
  opened->base = input_.cursor.base;
  opened->format = format_;
  opened->announced = announced_;
  opened->seekable = seekable_;
  opened->isFloat = float_;
  opened->seekFailsFrom = seekFailsFrom_;
  opened->decodeEnd = decodeEnd_;
  opened->sfFormat = sfFormat_;
  return opened;
}

// Back to frame 0 by a fresh open and, where libsndfile seeks, its seek to 0: a decode from
// the start is the one after that seek, which in some damaged FLAC files goes on further
// than one straight after opening.
bool SndfileSource::Restart() {
  SF_INFO info;
  return OpenAtStart(&info) == BASS_OK && (!seekable_ || sf_seek(sndfile_, 0, SEEK_SET) == 0);
}

// libsndfile's own seek, with a fresh open when the first try fails: libFLAC stays in its
// error state after a seek into a file cut short, and then refuses every seek.
bool SndfileSource::LibrarySeek(int64_t frame) {
  SF_INFO info;
  if (sf_seek(sndfile_, frame, SEEK_SET) != frame &&
      (OpenAtStart(&info) != BASS_OK || sf_seek(sndfile_, frame, SEEK_SET) != frame))
    return false;
  position_ = lastSeek_ = frame;
  fromStart_ = false;
  return true;
}

// libFLAC seeks by the frame numbers in the frame headers. Where those are wrong its seek
// can fail from some frame on, or the decode after it end early. Where that shows, frames
// are reached by decoding from the start instead.
bool SndfileSource::Seek(int64_t frame) {
  if (frame == 0) return Restart();
  if (seekable_ && frame < seekFailsFrom_) {
    if (LibrarySeek(frame)) return true;
    seekFailsFrom_ = frame;
    if (!Restart()) return false;
  }
  // Some encodings (GSM 6.10) can't seek in libsndfile at all.
  if ((frame < position_ || !fromStart_) && !Restart()) return false;
  return DecodeForwardTo(frame);
}

// Decoding forward gives exactly what a decode from the start does.
bool SndfileSource::DecodeForwardTo(int64_t frame) {
  while (position_ < frame) {
    // Past the end of the file libsndfile makes up blocks of some encodings from nothing,
    // as many as the header promises: the answer is known, and the rest could take hours.
    if (probingEnd_ && input_.readPastEnd) return false;
    scratch_.resize(static_cast<size_t>(4096 * format_.channels));
    const sf_count_t n =
        sf_readf_short(sndfile_, scratch_.data(), std::min<int64_t>(4096, frame - position_));
    if (n <= 0) {
      if (fromStart_) decodeEnd_ = position_;
      return false;
    }
    position_ += n;
  }
  return true;
}

// Whether decoding the frame at `frame` makes libsndfile read beyond the end of the file.
bool SndfileSource::ReadsPastEnd(int64_t frame) {
  input_.readPastEnd = false;
  scratch_.resize(static_cast<size_t>(format_.channels));
  probingEnd_ = true;
  const bool reached = Seek(frame);
  probingEnd_ = false;
  if (!reached) return true;
  return sf_readf_short(sndfile_, scratch_.data(), 1) != 1 || input_.readPastEnd;
}

// libsndfile counts a block cut short by the end of the file as whole, and decodes its
// missing part from whatever its buffer held before, so what a read there gives depends
// on the reads before it. Such a block is left out: the frames before it, found by
// bisection over whether a frame's block reads past the end.
int64_t SndfileSource::WholeBlockFrames(int64_t frames) {
  if (frames <= 0 || !ReadsPastEnd(frames - 1)) return frames;
  if (ReadsPastEnd(0)) return 0;
  int64_t whole = 0, cut = frames - 1;  // decoding `whole` stays within the file, `cut` not
  while (cut - whole > 1) {
    const int64_t middle = whole + (cut - whole) / 2;
    (ReadsPastEnd(middle) ? cut : whole) = middle;
  }
  return cut;
}

int64_t SndfileSource::Read(uint8_t* out, int64_t frames) {
  frames = std::min(frames, announced_ - position_);
  if (frames <= 0) return 0;
  int64_t n = ReadFrames(out, frames);
  if (n <= 0 && !fromStart_ && position_ != decodeEnd_) {
    // The decode after libsndfile's seek ends here; whether a decode from the start does
    // is found by making one. Where that goes on, the seek is not used again.
    const int64_t at = position_;
    if (!Restart() || !DecodeForwardTo(at)) return -1;
    n = ReadFrames(out, frames);
    if (n > 0) seekFailsFrom_ = std::min(seekFailsFrom_, lastSeek_);
  }
  if (n <= 0 && fromStart_) decodeEnd_ = position_;
  return n;
}

int64_t SndfileSource::ReadFrames(uint8_t* out, int64_t frames) {
  const int channels = format_.channels;
  if (format_.isFloat) return ReadFloatOutput(out, frames);
  if (float_) {
    // Read as double, which holds float and double samples exactly.
    frames = std::min<int64_t>(frames, 16384 / channels + 1);
    floatScratch_.resize(static_cast<size_t>(frames * channels));
    const sf_count_t n = sf_readf_double(sndfile_, floatScratch_.data(), frames);
    if (n <= 0) return sf_error(sndfile_) == SF_ERR_NO_ERROR ? 0 : -1;
    position_ += n;
    const size_t samples = static_cast<size_t>(n * channels);
    // Full scale 1.0 is how libsndfile writes 16-bit data to float (s / 32768), so such
    // files come back bit for bit. libsndfile's own conversion either rounds the raw value
    // (music in ±1.0 becomes ±1 LSB) or scales by the file's own peak, so that the level
    // would depend on the loudest sample.
    for (size_t i = 0; i < samples; ++i) PutSample16(out + 2 * i, SampleFromFloat(floatScratch_[i]));
    return n;
  }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // 16-bit output is libsndfile's own shorts on a little-endian host: straight into the
  // caller's buffer when it is aligned for them, which saves a copy of every sample.
  if (format_.bytesPerSample == 2 && reinterpret_cast<uintptr_t>(out) % alignof(short) == 0) {
    const sf_count_t n = sf_readf_short(sndfile_, reinterpret_cast<short*>(out), frames);
    if (n <= 0) return sf_error(sndfile_) == SF_ERR_NO_ERROR ? 0 : -1;
    position_ += n;
    return n;
  }
#endif
  // Otherwise through our own buffer, converted.
  frames = std::min<int64_t>(frames, 16384 / channels + 1);
  scratch_.resize(static_cast<size_t>(frames * channels));
  const sf_count_t n = sf_readf_short(sndfile_, scratch_.data(), frames);
  if (n <= 0) return sf_error(sndfile_) == SF_ERR_NO_ERROR ? 0 : -1;
  position_ += n;
  const size_t samples = static_cast<size_t>(n * channels);
  if (format_.bytesPerSample == 1) {
    // libsndfile widens 8-bit samples by shifting left 8, so this is lossless.
    for (size_t i = 0; i < samples; ++i) out[i] = static_cast<uint8_t>((scratch_[i] >> 8) + 128);
  } else {
    for (size_t i = 0; i < samples; ++i) PutSample16(out + 2 * i, scratch_[i]);
  }
  return n;
}

// Float samples as the file holds them; integers as libsndfile widens them to 32 bits
// (shifted up, so every width has full scale at 2^31), which a double divides exactly.
int64_t SndfileSource::ReadFloatOutput(uint8_t* out, int64_t frames) {
  const int channels = format_.channels;
  frames = std::min<int64_t>(frames, 16384 / channels + 1);
  const size_t wanted = static_cast<size_t>(frames * channels);
  sf_count_t n;
  if (float_) {
    floatScratch_.resize(wanted);
    n = sf_readf_double(sndfile_, floatScratch_.data(), frames);
  } else {
    intScratch_.resize(wanted);
    n = sf_readf_int(sndfile_, intScratch_.data(), frames);
  }
  if (n <= 0) return sf_error(sndfile_) == SF_ERR_NO_ERROR ? 0 : -1;
  position_ += n;
  const size_t samples = static_cast<size_t>(n * channels);
  if (float_) {
    for (size_t i = 0; i < samples; ++i) PutFloatSample(out + 4 * i, static_cast<float>(floatScratch_[i]));
  } else {
    const double scale = FloatScale(32);
    for (size_t i = 0; i < samples; ++i) PutFloatSample(out + 4 * i, static_cast<float>(intScratch_[i] * scale));
  }
  return n;
}

}  // namespace

std::unique_ptr<DecodedSource> OpenSndfileSource(const SourceFile& file, int64_t start, PcmOutput output,
                                                 int* error) {
  auto source = std::make_unique<SndfileSource>(file, start, output);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
