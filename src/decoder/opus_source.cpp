// Ogg Opus, decoded by libopusfile at 48 kHz, the pre-skip and the end trimming applied
// as the stream states them.
//
// libopus's decoder keeps state that outlives a packet, and a fresh decoder's output does
// not always come to equal an unbroken one's: CELT does after about 0.7 s, SILK now and
// then not for seconds. So a decode from the start is defined as fixed blocks, each
// decoded by a fresh decoder started a preroll before it, and a seek starts the block it
// lands in the same way: every read gives the same samples however it got there.
//
// The 16-bit output is op_read_float's floats converted here (op_read's own dithers, and
// its soft clip of peaks beyond full scale depends on where reads split the stream); the
// float output is those floats as they are.
//
// Decoding ends at the first gap in the data, as for Vorbis: past one, the pages' sample
// positions, which a seek goes by, and a decode from the start no longer agree.
#include "decoder/opus_source.h"

#include "decoder/bass.h"
#include "decoder/decoded_source.h"
#include "decoder/ogg_pages.h"

#include <opusfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const int kRate = 48000;  // every Opus stream decodes at 48 kHz
// A block's length and its fresh decoder's preroll. From 1 s on, CELT blocks equal the
// unbroken decode; a longer block costs a seek more, a longer preroll every block more.
const int64_t kBlockFrames = 10 * kRate;
const int64_t kPrerollFrames = kRate;

std::atomic<int64_t> g_seekPrerollForTesting{-1};

struct OpusInput {
  FileCursor cursor;
  int64_t length = 0;  // of the file as opusfile sees it, from the cursor's base
};

int ReadCallback(void* handle, unsigned char* buffer, int count) {
  OpusInput* input = static_cast<OpusInput*>(handle);
  const int64_t wanted = std::min<int64_t>(count, input->length - input->cursor.position);
  return static_cast<int>(input->cursor.Read(buffer, std::max<int64_t>(wanted, 0)));
}

int SeekCallback(void* handle, opus_int64 offset, int whence) {
  OpusInput* input = static_cast<OpusInput*>(handle);
  if (whence == SEEK_END) {
    offset += input->length;
    whence = SEEK_SET;
  }
  return input->cursor.Seek(offset, whence) < 0 ? -1 : 0;
}

opus_int64 TellCallback(void* handle) { return static_cast<OpusInput*>(handle)->cursor.position; }

// What the open of an Opus file found: how much of it opusfile is shown, the length, and
// where decoding ends. opusfile keeps what it reads at open in a state of its own, which
// can't be handed over, so each decoder opens it afresh.
struct OpusOpened : SourceIndex {
  const SourceFile* file = nullptr;
  int64_t base = 0;
  int64_t length = 0;
  int64_t announced = -1;
  int64_t pcmTotal = 0;
  int64_t endAt = -1;
  int64_t endWith = 0;
  bool endAtDamage = false;
  bool cutAtHole = false;
  bool wavOrder = false;
  PcmFormat format;

  std::unique_ptr<DecodedSource> NewDecoder(int* error) const override;
};

class OpusSource : public DecodedSource {
 public:
  OpusSource(const SourceFile& file, int64_t start, PcmOutput output) : output_(output) {
    input_.cursor = FileCursor(&file, start);
  }
  ~OpusSource() override {
    if (file_) op_free(file_);
  }

  int Open();
  // A decoder at frame 0 from what another source's open found.
  int OpenTwin(const OpusOpened& opened);
  int64_t AnnouncedFrames() override { return announced_; }
  bool EndsAtDamage() const override { return endAtDamage_; }
  std::shared_ptr<const SourceIndex> Share() override;
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;

 private:
  int OpenOpusFile();
  bool StartBlock(int64_t block, int64_t preroll);
  int DecodeFloats(int64_t frames);
  int64_t StopOn(int result);
  int64_t Stop(int64_t with, bool atDamage = false);
  void Convert(uint8_t* out, int64_t frames) const;

  const PcmOutput output_;
  OpusInput input_;
  OggOpusFile* file_ = nullptr;
  int64_t announced_ = -1;
  int64_t pcmTotal_ = 0;  // opusfile's own length, from the pages
  bool wavOrder_ = false;  // family 1, 3 to 8 channels: ordered as Vorbis, so reordered
  int64_t block_ = -1;     // the block the decoder is in; -1 before any
  int64_t position_ = 0;   // the frame the next Read gives
  bool started_ = false;   // the decoder is at position_ (a block was started, no failure since)
  // A decode that stopped gives the same again until a seek; every later decode stops at
  // the earliest frame one stopped at, with what it stopped with.
  bool stopped_ = false;
  int64_t stoppedWith_ = 0;
  int64_t endAt_ = -1;
  int64_t endWith_ = 0;
  bool endAtDamage_ = false;  // the decode ends at a hole with sound pages past it
  bool cutAtHole_ = false;    // opusfile is shown the file only up to a hole
  std::vector<float> floats_;
};

int OpusSource::Open() {
  // opusfile sees a file with a hole as one cut short there.
  const OggLayout layout = ScanOggPages(*input_.cursor.file, input_.cursor.base);
  input_.length = layout.holeAt >= 0 ? layout.holeAt - input_.cursor.base : input_.cursor.Length();
  cutAtHole_ = layout.holeAt >= 0;
  const int error = OpenOpusFile();
  if (error != BASS_OK) return error;
  const OpusHead* first = op_head(file_, 0);
  if (!first || first->channel_count < 1 || first->channel_count > 255) return BASS_ERROR_FILEFORM;
  // Chained streams decode as one only when every link has the first one's channels.
  for (int link = 1; link < op_link_count(file_); ++link) {
    const OpusHead* head = op_head(file_, link);
    if (!head || head->channel_count != first->channel_count || head->mapping_family != first->mapping_family)
      return BASS_ERROR_FORMAT;
  }
  format_.rate = kRate;
  format_.channels = first->channel_count;
  format_.isFloat = output_ == PcmOutput::Float;
  format_.bytesPerSample = format_.isFloat ? 4 : 2;
  format_.ctype = BASS_CTYPE_STREAM_OPUS;
  format_.sourceBits = 0;  // lossy: the decoder makes the samples up
  wavOrder_ = first->mapping_family == 1 && format_.channels >= 3 && format_.channels <= 8;
  // With a gap inside, the length can only be had by decoding up to it.
  announced_ = layout.gap ? -1 : pcmTotal_;
  if (!Seek(0)) return pcmTotal_ == 0 ? BASS_ERROR_NOAUDIO : BASS_ERROR_FILEFORM;
  return BASS_OK;
}

int OpusSource::OpenOpusFile() {
  const OpusFileCallbacks callbacks = {ReadCallback, SeekCallback, TellCallback, nullptr};
  input_.cursor.position = 0;
  int result = 0;
  file_ = op_open_callbacks(&input_, &callbacks, nullptr, 0, &result);
  if (!file_) {
    if (result == OP_EREAD) return BASS_ERROR_FILEOPEN;
    if (result == OP_ENOTFORMAT) return BASS_ERROR_FORMAT;
    return result == OP_EFAULT ? BASS_ERROR_MEM : BASS_ERROR_FILEFORM;
  }
  if (!op_seekable(file_)) return BASS_ERROR_FILEFORM;
  pcmTotal_ = op_pcm_total(file_, -1);
  return pcmTotal_ < 0 ? BASS_ERROR_FILEFORM : BASS_OK;
}

int OpusSource::OpenTwin(const OpusOpened& opened) {
  input_.length = opened.length;
  announced_ = opened.announced;
  endAt_ = opened.endAt;
  endWith_ = opened.endWith;
  endAtDamage_ = opened.endAtDamage;
  cutAtHole_ = opened.cutAtHole;
  wavOrder_ = opened.wavOrder;
  format_ = opened.format;
  const int error = OpenOpusFile();
  if (error != BASS_OK) return error;
  // The same bytes open the same way; anything else is a file changed under us.
  if (pcmTotal_ != opened.pcmTotal) return BASS_ERROR_FILEFORM;
  return Seek(0) ? BASS_OK : BASS_ERROR_FILEFORM;
}

std::unique_ptr<DecodedSource> OpusOpened::NewDecoder(int* error) const {
  auto source = std::make_unique<OpusSource>(*file, base, format.isFloat ? PcmOutput::Float : PcmOutput::Integer);
  *error = source->OpenTwin(*this);
  if (*error != BASS_OK) return nullptr;
  return source;
}

// What it knows once its length is measured, where decoding ends included.
std::shared_ptr<const SourceIndex> OpusSource::Share() {
  auto opened = std::make_shared<OpusOpened>();
  opened->file = input_.cursor.file;
  opened->base = input_.cursor.base;
  opened->length = input_.length;
  opened->announced = announced_;
  opened->pcmTotal = pcmTotal_;
  opened->endAt = endAt_;
  opened->endWith = endWith_;
  opened->endAtDamage = endAtDamage_;
  opened->cutAtHole = cutAtHole_;
  opened->wavOrder = wavOrder_;
  opened->format = format_;
  return opened;
}

// Puts a fresh decoder at the block's first frame, `preroll` frames of decoding before it.
// On failure the decode stops there.
bool OpusSource::StartBlock(int64_t block, int64_t preroll) {
  block_ = block;
  stopped_ = false;
  const int64_t first = block * kBlockFrames;
  position_ = first;
  started_ = false;
  const int64_t from = std::max<int64_t>(0, first - preroll);
  // From the start of the stream every time, so that opusfile's seek never decodes on
  // from where a decoder happened to be.
  if (op_raw_seek(file_, 0) != 0 || op_pcm_seek(file_, from) != 0) return false;
  // A hole inside the preroll is no end: a decode from the start stopped before it.
  for (int64_t at = from; at < first;) {
    const int n = DecodeFloats(first - at);
    if (n == OP_HOLE) continue;
    if (n <= 0) return false;
    at += n;
  }
  started_ = true;
  return true;
}

// Up to `frames` frames into floats_: opusfile's count, 0 at the end, or its error.
int OpusSource::DecodeFloats(int64_t frames) {
  const int64_t most = std::min<int64_t>(frames, 5760);  // 120 ms, an Opus packet at most
  floats_.resize(static_cast<size_t>(most * format_.channels));
  return op_read_float(file_, floats_.data(), static_cast<int>(floats_.size()), nullptr);
}

bool OpusSource::Seek(int64_t frame) {
  if (frame < 0 || (endAt_ >= 0 && frame > endAt_)) return false;
  const int64_t block = frame / kBlockFrames;
  if (!started_ || stopped_ || block != block_ || frame < position_) {
    const int64_t knob = g_seekPrerollForTesting.load();
    if (!StartBlock(block, knob >= 0 ? knob : kPrerollFrames)) {
      // The end of a decode that stopped at a block's start is a place to be too.
      if (frame != endAt_) return false;
      stopped_ = true;
      stoppedWith_ = endWith_;
    }
  }
  while (position_ < frame) {
    const int n = DecodeFloats(frame - position_);
    if (n <= 0) {
      StopOn(n);
      return false;
    }
    position_ += n;
  }
  return true;
}

// Stops where opusfile's read gave `result` (0, or an error): an end for a hole, and for
// the end of the file shown when that is cut at a hole; a failure for any other error.
int64_t OpusSource::StopOn(int result) {
  const bool hole = result == OP_HOLE || (result == 0 && cutAtHole_);
  return Stop(result == 0 || result == OP_HOLE ? 0 : -1, hole);
}

int64_t OpusSource::Stop(int64_t with, bool atDamage) {
  stopped_ = true;
  stoppedWith_ = with;
  if (endAt_ < 0 || position_ < endAt_) {
    endAt_ = position_;
    endWith_ = with;
    endAtDamage_ = atDamage;
  }
  return with;
}

int64_t OpusSource::Read(uint8_t* out, int64_t frames) {
  if (stopped_) return stoppedWith_;
  if (frames <= 0) return 0;
  if (endAt_ >= 0) {
    if (position_ >= endAt_) return Stop(endWith_);
    frames = std::min(frames, endAt_ - position_);
  }
  if (!started_) return Stop(-1);
  if (position_ == (block_ + 1) * kBlockFrames && !StartBlock(block_ + 1, kPrerollFrames)) return Stop(-1);
  const int64_t wanted = std::min(frames, (block_ + 1) * kBlockFrames - position_);
  const int n = DecodeFloats(wanted);
  if (n <= 0) return StopOn(n);
  Convert(out, n);
  position_ += n;
  return n;
}

void OpusSource::Convert(uint8_t* out, int64_t frames) const {
  const int channels = format_.channels;
  const float* in = floats_.data();
  for (int64_t f = 0; f < frames; ++f, in += channels) {
    for (int c = 0; c < channels; ++c) {
      const float value = in[wavOrder_ ? kWavFromVorbis[channels][c] : c];
      if (format_.isFloat) {
        PutFloatSample(out, value);
        out += 4;
        continue;
      }
      PutSample16(out, SampleFromFloat(value));
      out += 2;
    }
  }
}

}  // namespace

void SetOpusSeekPrerollForTesting(int64_t frames) { g_seekPrerollForTesting = frames; }

std::unique_ptr<DecodedSource> OpenOpusSource(const SourceFile& file, int64_t start, PcmOutput output, int* error) {
  auto source = std::make_unique<OpusSource>(file, start, output);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
