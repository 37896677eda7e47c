// MPEG audio, layers I, II and III, decoded by libmpg123.
//
// Exact: the length (the whole file is scanned at open; the gapless start and end are
// trimmed where the info frame states them), and every read after any seeks, which gives
// the samples a decode from the start gives there.
//
// mpg123's own seek can't give that: its preroll leaves the layer III reservoir empty at
// low bitrates, and its synthesis filter's ring buffer keeps a phase a seek doesn't
// reset, while the rounding of its sums depends on that phase. So a seek that jumps
// starts a fresh decoder some frames early, where the layout places it (mpeg_layout.cpp);
// from that frame on the decode is the one from the start. Every frame a decoder gets
// must then be synthesised, in every decoder alike: what mpg123 reads is the file with
// some side information cut or mended (MpegLayout::HandOver), damaged headers mended and
// bytes that are no frame zeroed, up to where the stream's rate or layer changes
// (MpegWalk); a stream opened where no frame starts begins at the frames after junk.
//
// Where mpg123 gives up on a frame's data partway, which only decoding shows (it fills
// the rest of the frame with silence), the phase of every later sample shifts. So every
// decoder watches what it gives (Watch), and once a seek's fresh decoder would start past
// such a frame, it goes on from that fresh decoder: a read then gives what a seek there
// gives, however decoding got there.
//
// tests/decoder/mpeg_seek_test.cpp holds all of it: MpegSeekTest's seek table (every kind
// of encoding, each read after a seek against libmpg123's unbroken decode), the
// MpegSeeksPast... damage tables (reads after seeks against the stream's own linear
// decode); fuzz/regressions holds what fuzzing found.
#include "decoder/bass.h"
#include "decoder/content_sniff.h"
#include "decoder/decoded_source.h"
#include "decoder/mpeg_bitstream.h"
#include "decoder/mpeg_layout.h"
#include "decoder/mpeg_source.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const int64_t kPieceSamples = 4096;  // what each mpg123_read is asked for

const char* g_decoderName = nullptr;  // SetMpegDecoderForTesting

struct HandleDeleter {
  void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }  // also closes the stream
};

// One decoder and what it has given so far: a new decoder replaces it whole.
struct DecoderState {
  std::unique_ptr<mpg123_handle, HandleDeleter> handle;
  bool healthy = false;          // position is where the decoder is
  int64_t position = 0;          // the sample the next Decode gives
  int64_t blockEnd = INT64_MAX;  // where its block ends
  std::vector<SideInfoCut> cuts;  // its first frames' side information (CutReservoirReach)
  int64_t uncutFrom = 0;          // the first frame it gets as the file has it
  std::pair<int64_t, uint8_t> protectionByte = {-1, 0};  // for HandOver
  std::vector<uint8_t> pending;   // decoded, not yet given out: from pendingAt on
  size_t pendingAt = 0;
  // What Watch has seen.
  bool placing = true;        // Restart is placing it: its decode up to the frame asked for needs no resync
  bool silentSoFar = false;   // the tail of the frame being given is all 0 so far
  int64_t lastSilent = -1;    // the last MPEG frame it gave that ended in silence
  // The first of those it got as the file has it (not cut) that codes data: one mpg123
  // may have given up on.
  int64_t firstGivenUp = -1;
  int64_t resyncAt = -1;      // where Decode starts a fresh decoder
  int64_t resyncedAt = -1;    // where Decode placed this decoder, if it did
  bool resyncGaveUp = false;  // a resync far from the start found no fresh decoder
};

enum class Placed { Failed, Fresh, FromStart };

class MpegSource : public DecodedSource {
 public:
  MpegSource(const SourceFile& file, int64_t start, PcmOutput output)
      : encoding_(output == PcmOutput::Float ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16) {
    cursor_ = FileCursor(&file, start);
    format_.isFloat = output == PcmOutput::Float;
    format_.bytesPerSample = format_.isFloat ? 4 : 2;
  }

  int Open();
  // A decoder at frame 0 over a layout another source's open found.
  int OpenTwin(std::shared_ptr<const MpegLayout> layout, int64_t announced, const PcmFormat& format);
  int64_t AnnouncedFrames() override { return announced_; }
  bool EndsBeforeFile() const override { return layout_->walk.formatChanges; }
  void LengthDisagrees() override;
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;
  std::shared_ptr<const SourceIndex> Share() override;

  // What mpg123 reads: the file as the layout hands it over.
  int64_t ReadStream(void* buffer, int64_t count);
  bool InBlocks() const { return layout_->blockSamples != 0; }
  // The stream ends where the walk does: mpg123 never sees frames of another format.
  off_t SeekStream(off_t offset, int whence) {
    return whence == SEEK_END ? cursor_.Seek(layout_->walk.end + offset, SEEK_SET) : cursor_.Seek(offset, whence);
  }

 private:
  int NewDecoder();
  bool CodesData(int64_t mpegFrame);
  Placed Restart(int64_t frame);
  int64_t Decode(uint8_t* out, int64_t frames);
  int64_t Watch(const uint8_t* samples, int64_t n);
  bool Skip(int64_t frames);
  int64_t SkipWatching(int64_t frames, int64_t first, int64_t end);
  bool SilentSample(const uint8_t* samples, int64_t index) const;

  const int encoding_;  // MPG123_ENC_SIGNED_16 or MPG123_ENC_FLOAT_32, in every decoder
  FileCursor cursor_;
  FrameBytes frameHeads_{cursor_, kMpegFrameHead};  // for CodesData, which follows the decode
  int64_t announced_ = -1;
  // From the scan at open, shared with the twins; replaced whole only by LengthDisagrees,
  // before there are any.
  std::shared_ptr<const MpegLayout> layout_ = std::make_shared<const MpegLayout>();
  DecoderState state_;
  std::vector<uint8_t> scratch_;
};

// A decoder opened on the file, its output fixed to the file's own rate and channels in
// 16-bit or float, little-endian on any host. Frames of the other channel count are turned into the
// first frames' (mpg123 does so where the output format is fixed and it is not told to stop
// at a change of format); where the rate or layer changes the stream has ended (MpegWalk).
int MpegSource::NewDecoder() {
  state_ = DecoderState();
  int result = MPG123_OK;
  state_.handle.reset(mpg123_new(g_decoderName, &result));
  mpg123_handle* const handle = state_.handle.get();
  if (!handle) return BASS_ERROR_MEM;
  const long flags = MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_ENDIAN | MPG123_SKIP_ID3V2;
  if (mpg123_param(handle, MPG123_FLAGS, flags, 0) != MPG123_OK ||
      // A negative size lets the index grow to hold every frame.
      mpg123_param(handle, MPG123_INDEX_SIZE, -1000, 0) != MPG123_OK ||
      // Bytes between frames are handed over as zeros, however many (see MpegWalk).
      mpg123_param(handle, MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK ||
      // Opening decodes the frames of a gapless start before the first it gives; all of
      // them, as a decode from the start must.
      mpg123_param(handle, MPG123_PREFRAMES, static_cast<long>(std::max<int64_t>(2, layout_->gaplessFrames)), 0) !=
          MPG123_OK ||
      mpg123_format_none(handle) != MPG123_OK)
    return BASS_ERROR_UNKNOWN;
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    if (mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, encoding_) != MPG123_OK)
      return BASS_ERROR_UNKNOWN;
  }
  // mpg123 leaves its layer decoders' scratch memory as malloc gives it, and a damaged
  // frame can make it synthesise parts it never wrote there: each new handle would then
  // give other samples. Two frames of stereo silence, decoded first, write all of it.
  static const uint8_t kSilence[2][26] = {{0xFF, 0xF3, 0x10, 0x00}, {0xFF, 0xF3, 0x10, 0x00}};
  if (mpg123_open_feed(handle) != MPG123_OK || mpg123_feed(handle, kSilence[0], sizeof kSilence) != MPG123_OK)
    return BASS_ERROR_UNKNOWN;
  for (;;) {
    uint8_t out[4608];
    size_t done = 0;
    const int primed = mpg123_read(handle, out, sizeof out, &done);
    if (primed != MPG123_OK && primed != MPG123_NEW_FORMAT) break;
  }
  mpg123_close(handle);
  // Once the format is known, every decoder gives it.
  if (format_.rate != 0 &&
      (mpg123_format_none(handle) != MPG123_OK ||
       mpg123_format(handle, format_.rate, format_.channels == 1 ? MPG123_MONO : MPG123_STEREO, encoding_) !=
           MPG123_OK))
    return BASS_ERROR_UNKNOWN;
  auto read = [](void* source, void* buffer, size_t count) -> mpg123_ssize_t {
    return static_cast<MpegSource*>(source)->ReadStream(buffer, static_cast<int64_t>(count));
  };
  auto seek = [](void* source, off_t offset, int whence) {
    return static_cast<MpegSource*>(source)->SeekStream(offset, whence);
  };
  if (mpg123_replace_reader_handle(handle, read, seek, nullptr) != MPG123_OK) return BASS_ERROR_UNKNOWN;
  cursor_.position = 0;
  // The frames opening decodes come from the start.
  if (!layout_->index.empty()) state_.uncutFrom = layout_->CutReservoirReach(0, &state_.cuts);
  if (mpg123_open_handle(handle, this) != MPG123_OK) return BASS_ERROR_FILEFORM;
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || encoding != encoding_ ||
      rate <= 0 || channels < 1 || channels > 2)
    return BASS_ERROR_FILEFORM;
  // A fresh decoder must give what the first one gave.
  if (format_.rate != 0 && (rate != format_.rate || channels != format_.channels)) return BASS_ERROR_FILEFORM;
  format_.rate = static_cast<int>(rate);
  format_.channels = channels;
  state_.healthy = true;
  return BASS_OK;
}

int MpegSource::Open() {
  auto walked = std::make_shared<MpegLayout>();
  walked->walk = WalkMpegFrames(*cursor_.file, cursor_.base);
  // Where no frame starts, mpg123 would resync over the bytes as they are, to any false
  // header of any rate or layer, and the decode would stop there: the stream begins at
  // the run of frames after them, as it does for a file with junk in front.
  if (walked->walk.frames.empty()) {
    const int64_t at = FindMpegAfterJunk(*cursor_.file, cursor_.base + 1);
    if (at < 0) return BASS_ERROR_FORMAT;
    cursor_ = FileCursor(cursor_.file, at);
    walked->walk = WalkMpegFrames(*cursor_.file, at);
  }
  layout_ = walked;  // what the scan's decoder reads
  int error = NewDecoder();
  if (error != BASS_OK) return error;
  if (mpg123_scan(state_.handle.get()) != MPG123_OK) return BASS_ERROR_FILEFORM;
  announced_ = mpg123_length(state_.handle.get());
  MpegLayout scanned;
  error = ScanMpegLayout(state_.handle.get(), *cursor_.file, cursor_.base, layout_->walk, &scanned);
  if (error != BASS_OK) return error;
  layout_ = std::make_shared<const MpegLayout>(std::move(scanned));
  format_.ctype = BASS_CTYPE_STREAM_MPEG;
  // Decoding starts from a decoder that has done nothing else.
  return Restart(0) != Placed::Failed ? BASS_OK : BASS_ERROR_FILEFORM;
}

int64_t MpegSource::ReadStream(void* buffer, int64_t count) {
  const int64_t from = cursor_.position;
  const int64_t n = cursor_.Read(buffer, std::min(count, std::max<int64_t>(0, layout_->walk.end - from)));
  if (n > 0) layout_->HandOver(static_cast<uint8_t*>(buffer), from, n, state_.cuts, &state_.protectionByte);
  return n;
}

// Whether layer III frame `mpegFrame`, as the file has it, codes data that mpg123 may
// have given up on. Refused side information is handed over mended, coding nothing.
bool MpegSource::CodesData(int64_t mpegFrame) {
  if (layout_->reservoirBytes == 0 || layout_->indexStep != 1 || mpegFrame < 0 || mpegFrame >= layout_->Frames())
    return false;
  int64_t have = 0;
  const uint8_t* bytes = frameHeads_.At(layout_->index[static_cast<size_t>(mpegFrame)], &have);
  if (have < kMpegFrameHead) return false;
  const SideInfoPlace place = PlaceSideInfo(bytes);
  const uint8_t* side = bytes + place.head;
  return !SideInfoRefused(side, place.mpeg1, place.mono) && SideInfoCodesData(side, place.mpeg1, place.mono);
}

// A fresh decoder that gives `frame` next. In blocks, it starts at the block's start
// whatever the frame, and ends at the block's end.
Placed MpegSource::Restart(int64_t frame) {
  struct Placing {
    DecoderState* state;
    ~Placing() { state->placing = false; }
  } placing{&state_};
  const int64_t blockSamples = layout_->blockSamples;
  const int64_t from = blockSamples ? frame / blockSamples * blockSamples : frame;
  const int64_t blockEnd = blockSamples ? from + blockSamples : INT64_MAX;
  // The frames before `anchor` the warm-up counts on must have been decoded whole. Where
  // one of the two just before it ends in silence, mpg123 may have given up on it, and
  // then the frames after it are made from older ones: the warm-up is counted again from
  // there. Real silence only costs a longer warm-up.
  int64_t anchor = (from + layout_->skipped) / layout_->frameSamples;
  for (int tries = 0; tries < 4; ++tries) {
    const int64_t start = layout_->FreshStart(anchor);
    const int64_t entry = start / layout_->indexStep * layout_->indexStep;
    // mpg123 decodes `start` unseen and gives every frame after it, so that the ones
    // before the anchor can be looked at.
    if (start < 0 || NewDecoder() != BASS_OK ||
        mpg123_param(state_.handle.get(), MPG123_PREFRAMES, 1, 0) != MPG123_OK)
      break;
    state_.uncutFrom = layout_->CutReservoirReach(start, &state_.cuts);
    // The index a fresh decoder needs is the file's start and the frame it decodes from;
    // the scan's whole index would cost a copy of every frame's offset on each seek.
    off_t offsets[2] = {layout_->index[0], layout_->index[static_cast<size_t>(entry / layout_->indexStep)]};
    if (mpg123_set_index(state_.handle.get(), offsets, static_cast<off_t>(entry), 2) != MPG123_OK ||
        mpg123_seek_frame(state_.handle.get(), start + 1, SEEK_SET) < 0)
      break;
    const int64_t at = mpg123_tell(state_.handle.get());
    if (at < 0 || at > from) break;
    state_.position = at;
    state_.blockEnd = blockEnd;
    const int64_t silent = SkipWatching(frame - at, anchor - 2, anchor);
    if (silent == -2) break;
    if (silent < 0 || tries == 3) return Placed::Fresh;
    anchor = silent;
  }
  // Near the start, and where the index can't place the decoder or its decode ends
  // early, it decodes from the start.
  if (NewDecoder() != BASS_OK) return Placed::Failed;
  state_.blockEnd = blockEnd;
  return Skip(frame) ? Placed::FromStart : Placed::Failed;
}

// The decode found frames the scan didn't, or missed some it found: the index is not the
// decode's, so what a fresh decoder placed by it gives is not the decode's either.
void MpegSource::LengthDisagrees() {
  if (layout_->blockSamples == 0) {
    layout_ = std::make_shared<const MpegLayout>(WithFixedBlocks(*layout_));
    state_.healthy = false;
  }
}

int MpegSource::OpenTwin(std::shared_ptr<const MpegLayout> layout, int64_t announced, const PcmFormat& format) {
  layout_ = std::move(layout);
  announced_ = announced;
  format_ = format;  // which NewDecoder holds every decoder to
  return Restart(0) != Placed::Failed ? BASS_OK : BASS_ERROR_FILEFORM;
}

// Everything a decoder needs is the layout and the format: a twin is a fresh decoder.
class MpegOpened : public SourceIndex {
 public:
  MpegOpened(const FileCursor& cursor, std::shared_ptr<const MpegLayout> layout, int64_t announced,
            const PcmFormat& format)
      : file_(cursor.file), base_(cursor.base), layout_(std::move(layout)), announced_(announced), format_(format) {}

  std::unique_ptr<DecodedSource> NewDecoder(int* error) const override {
    auto source = std::make_unique<MpegSource>(*file_, base_, format_.isFloat ? PcmOutput::Float : PcmOutput::Integer);
    *error = source->OpenTwin(layout_, announced_, format_);
    if (*error != BASS_OK) return nullptr;
    return source;
  }

 private:
  const SourceFile* file_;
  int64_t base_;
  std::shared_ptr<const MpegLayout> layout_;
  int64_t announced_;
  PcmFormat format_;
};

std::shared_ptr<const SourceIndex> MpegSource::Share() {
  return std::make_shared<const MpegOpened>(cursor_, layout_, announced_, format_);
}

bool MpegSource::Seek(int64_t frame) {
  // Decoding on is cheaper than a restart when the frame is no further than a restart
  // decodes anyway. In blocks, decoding on within the block is what a restart would do.
  const int64_t restartCost = (layout_->warmUpFrames + layout_->phaseFrames) * layout_->frameSamples;
  if (state_.healthy && frame >= state_.position && frame < state_.blockEnd &&
      (layout_->blockSamples || frame - state_.position <= restartCost))
    return Skip(frame - state_.position);
  return Restart(frame) != Placed::Failed;
}

// Decodes into out. mpg123 is always asked for the same pieces, whatever the caller asks
// for: what it gives near a bad frame or its own idea of the end depends on where its
// reads begin.
int64_t MpegSource::Decode(uint8_t* out, int64_t frames) {
  if (state_.healthy && state_.position == state_.resyncAt) {
    const int64_t at = state_.position;
    const Placed placed = Restart(at);
    if (placed == Placed::Failed) return -1;
    // Near the start that is cheap, and ends a few frames on; elsewhere the index or the
    // decode failed, and would fail again.
    if (placed == Placed::FromStart && (at + layout_->skipped) / layout_->frameSamples >
                                           layout_->freshFrom + layout_->warmUpFrames + layout_->phaseFrames + 4)
      state_.resyncGaveUp = true;
    state_.resyncedAt = at;
  }
  if (!state_.healthy) return -1;
  const int frameBytes = format_.FrameBytes();
  std::vector<uint8_t>& pending = state_.pending;
  if (state_.pendingAt == pending.size()) {
    const int64_t piece = std::min(kPieceSamples, state_.blockEnd - state_.position);
    pending.resize(static_cast<size_t>(piece * frameBytes));
    state_.pendingAt = 0;
    size_t done = 0;
    int result;
    // The first read after an open may announce the format, which getformat has fixed.
    do {
      result = mpg123_read(state_.handle.get(), pending.data(), pending.size(), &done);
    } while (result == MPG123_NEW_FORMAT && done == 0);
    pending.resize(done - done % frameBytes);
    if (result != MPG123_OK && result != MPG123_DONE && result != MPG123_NEW_FORMAT && done == 0) {
      state_.healthy = false;
      return -1;
    }
  }
  int64_t got = std::min<int64_t>(frames, (pending.size() - state_.pendingAt) / frameBytes);
  got = Watch(pending.data() + state_.pendingAt, got);
  if (got == 0 && state_.resyncAt == state_.position) {
    pending.clear();
    state_.pendingAt = 0;
    return Decode(out, frames);
  }
  memcpy(out, pending.data() + state_.pendingAt, static_cast<size_t>(got * frameBytes));
  state_.pendingAt += static_cast<size_t>(got * frameBytes);
  state_.position += got;
  return got;
}

bool MpegSource::Skip(int64_t frames) {
  scratch_.resize(static_cast<size_t>(kPieceSamples * format_.FrameBytes()));
  while (frames > 0) {
    const int64_t n = Decode(scratch_.data(), std::min<int64_t>(frames, kPieceSamples));
    if (n <= 0) {
      state_.healthy = false;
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
  const int64_t target = state_.position + frames;
  const int64_t endStart = std::clamp(end * layout_->frameSamples - layout_->skipped, state_.position, target);
  if (!Skip(endStart - state_.position)) return -2;
  const int64_t silent = state_.lastSilent >= first ? state_.lastSilent : -1;
  return Skip(target - state_.position) ? silent : -2;
}

// Follows the samples Decode is about to give: notes each MPEG frame that ends in
// silence, and returns how many of the n to give. A decoder that passed a frame mpg123
// gave up on partway synthesised less of it than a fresh decoder counts on, so a fresh
// decoder started after it gives other samples than this one goes on to give. Where this
// decoder gave a frame of the file's own that coded data and ended in silence, and the
// frame about to begin is one whose fresh decoder would not decode that frame so, Decode
// goes on from a fresh decoder there, as a seek there does. Where a seek there finds no
// fresh decoder near the start, and decodes from the start instead, the next frame tries
// again.
int64_t MpegSource::Watch(const uint8_t* samples, int64_t n) {
  if (layout_->skipped < 0) return n;
  const int64_t frameSamples = layout_->frameSamples;
  const int64_t tail = layout_->reservoirBytes ? std::min<int64_t>(576, frameSamples) : 32;
  const int channels = format_.channels;
  DecoderState& state = state_;
  int64_t decoded = state.position + layout_->skipped;
  for (int64_t i = 0; i < n;) {
    const int64_t mpegFrame = decoded / frameSamples, inFrame = decoded % frameSamples;
    if (inFrame == 0 && state.firstGivenUp >= 0 && !state.placing && !state.resyncGaveUp &&
        layout_->blockSamples == 0 && state.position + i != state.resyncedAt &&
        layout_->FreshDecoderMisses(state.firstGivenUp, mpegFrame)) {
      state.resyncAt = state.position + i;
      return i;
    }
    const int64_t count = std::min(n - i, frameSamples - inFrame);
    const int64_t from = std::max(inFrame, frameSamples - tail), to = inFrame + count;
    if (from < to) {
      if (from == frameSamples - tail) state.silentSoFar = true;
      const int64_t end = (i + count) * channels;
      for (int64_t sample = (i + from - inFrame) * channels; sample < end && state.silentSoFar; ++sample)
        state.silentSoFar = SilentSample(samples, sample);
      if (state.silentSoFar && to == frameSamples) {
        // A cut frame decodes to the overlap of the one before, often none.
        if (state.firstGivenUp < 0 && mpegFrame >= state.uncutFrom && CodesData(mpegFrame))
          state.firstGivenUp = mpegFrame;
        state.lastSilent = mpegFrame;
      }
    }
    i += count;
    decoded += count;
  }
  return n;
}

// Whether sample `index` of the output at `samples` is 0 (either sign, in float).
bool MpegSource::SilentSample(const uint8_t* samples, int64_t index) const {
  if (format_.isFloat) {
    float value;
    memcpy(&value, samples + 4 * index, 4);
    return value == 0.0f;
  }
  int16_t value;
  memcpy(&value, samples + 2 * index, 2);
  return value == 0;
}

int64_t MpegSource::Read(uint8_t* out, int64_t frames) {
  if (state_.healthy && state_.position == state_.blockEnd && Restart(state_.position) == Placed::Failed) return -1;
  return Decode(out, frames);
}

}  // namespace

void SetMpegDecoderForTesting(const char* name) { g_decoderName = name; }

bool MpegDecodesInBlocksForTesting(const SourceFile& file, int64_t start) {
  MpegSource source(file, start, PcmOutput::Integer);
  return source.Open() == BASS_OK && source.InBlocks();
}

std::unique_ptr<DecodedSource> OpenMpegSource(const SourceFile& file, int64_t start, PcmOutput output,
                                              int* error) {
  auto source = std::make_unique<MpegSource>(file, start, output);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
