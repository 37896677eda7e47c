// An MPEG file's layout as the scan at open finds it.
//
// A fresh decoder placed by it gives, from its anchor frame on, the samples of a decode
// from the start: it starts early enough to refill the layer III reservoir and the
// overlap of the frame before (WarmUpFor), and on a frame where mpg123's synthesis ring
// buffer has the phase the decode from the start has there (FreshStart). Where the frames
// are not whole and back to back, or some ask for more than they hold, what mpg123 gives
// depends on where its decode began: such a file is decoded in fixed blocks, each from a
// fresh decoder placed before it, so that a block's samples depend only on the file.
// In tests/decoder/mpeg_seek_test.cpp, MpegSeekTest's seek table holds the placement on
// every kind of encoding, and the MpegSeeksPast... tests the damaged files.
#include "decoder/mpeg_layout.h"

#include "decoder/bass.h"
#include "decoder/content_sniff.h"
#include "decoder/mpeg_bitstream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace {

const int64_t kBlockSamples = 65536;  // for files with broken frames
const int64_t kMostCutFrames = 64;    // frames CutReservoirReach looks at, at most

SideInfoCut EmptySideInfoAt(int64_t at, bool mpeg1, int size, int64_t mainDataBegin) {
  SideInfoCut cut = {at, size, {}};
  WriteEmptySideInfo(cut.bytes, size, mpeg1, static_cast<int>(mainDataBegin));
  return cut;
}

// Layer III. mpg123 keeps only the frame before as its reservoir: that frame's data and
// as much before it as that frame's main_data_begin reached. A damaged frame that begins
// its data later than it should leaves the next frame reaching before what mpg123 holds,
// into bytes an older frame left there, and which frame that was depends on where the
// decoder began. Every such frame is handed to every decoder cut, reaching back no
// further than what is held. Returns whether a frame asks for more than it can give.
bool FindStaleReaches(MpegLayout* layout) {
  layout->staleCuts.clear();
  if (!layout->HandsOverCuts()) return false;
  bool overreaches = false;
  int64_t held = 0;  // reservoir bytes mpg123 holds for the next frame
  const FileCursor cursor(layout->file, layout->base);
  FrameBytes frames(cursor, kMpegFrameHead);
  const std::vector<off_t>& index = layout->index;
  for (size_t f = 0; f + 1 < index.size(); ++f) {
    const int64_t at = index[f];
    const int64_t frameBytes = index[f + 1] - at;
    int64_t have = 0;
    const uint8_t* bytes = frames.At(at, &have);
    if (have < kMpegFrameHead) return overreaches;
    const SideInfoPlace place = PlaceSideInfo(bytes);
    if (frameBytes < place.head + place.size) return overreaches;
    const uint8_t* side = bytes + place.head;
    int64_t begins = MainDataBegin(side, place.mpeg1);
    if (begins > held) {
      layout->staleCuts.push_back(EmptySideInfoAt(at + place.head, place.mpeg1, place.size, held));
      begins = held;
    }
    const int64_t data = frameBytes - place.head - place.size;
    if (!overreaches) overreaches = SideInfoOverreaches(side, place.mpeg1, place.mono, (begins + data) * 8);
    held = begins + data;
  }
  return overreaches;
}

// Layers I and II. A frame whose bit allocation asks for more bits than the frame holds
// is given up on partway by mpg123, as is one with an allocation it refuses.
bool FindOverreachingAllocations(const MpegLayout& layout) {
  const FileCursor cursor(layout.file, layout.base);
  FrameBytes frames(cursor, 4 + 2 + 64);  // header, checksum, allocation and selection information
  for (size_t f = 0; f + 1 < layout.index.size(); ++f) {
    const int64_t frameBytes = layout.index[f + 1] - layout.index[f];
    int64_t have = 0;
    const uint8_t* bytes = frames.At(layout.index[f], &have);
    if (have < 4) return false;
    if (AllocationAsks(bytes, static_cast<size_t>(std::min(frameBytes, have))) > frameBytes * 8) return true;
  }
  return false;
}

// Whether mpg123's index holds the frames the walk found, one by one: only then can a
// fresh decoder be placed by it frame by frame, and its first frames be cut.
bool IndexIsTheWalk(const MpegLayout& layout) {
  const std::vector<off_t>& index = layout.index;
  const std::vector<int64_t>& frames = layout.walk.frames;
  if (layout.indexStep != 1 || index.empty() || frames.empty()) return false;
  // The decode starts at the first frame, or just after an info frame.
  const size_t first = frames[0] != index[0] ? 1 : 0;
  if (frames.size() != index.size() + first) return false;
  for (size_t i = 0; i < index.size(); ++i)
    if (index[i] != frames[i + first]) return false;
  return true;
}

// Layer III: how far back a fresh decoder reads, and where mpg123 will give up on a frame
// partway, after which the filter's phase is not what a fresh decoder can count on.
void LayOutReservoir(const mpg123_frameinfo& info, MpegLayout* layout) {
  layout->mpeg1 = info.version == MPG123_1_0;
  layout->mono = info.mode == MPG123_M_MONO;
  layout->reservoirBytes = layout->mpeg1 ? 511 : 255;
  layout->sideInfoSize = SideInfoBytes(layout->mpeg1, layout->mono);
  layout->sideBytes = 4 + 2 + layout->sideInfoSize;
  // Where the index can't tell frame by frame: as far back as the smallest frames reach.
  int64_t smallest = 0;
  for (size_t i = 1; i < layout->index.size(); ++i) {
    const int64_t bytes = (layout->index[i] - layout->index[i - 1]) / layout->indexStep;
    if (bytes > 0 && (smallest == 0 || bytes < smallest)) smallest = bytes;
  }
  const int64_t payload = smallest - layout->sideBytes;
  layout->warmUpFrames =
      payload > 0 ? 2 + (layout->reservoirBytes + payload - 1) / payload : 2 + layout->reservoirBytes;
  if (FindStaleReaches(layout)) {
    layout->blockSamples = kBlockSamples;
    layout->staleCuts.clear();
  }
}

}  // namespace

int ScanMpegLayout(mpg123_handle* handle, const SourceFile& file, int64_t base, const MpegWalk& walk,
                   MpegLayout* out) {
  MpegLayout layout;
  layout.file = &file;
  layout.base = base;
  layout.walk = walk;
  off_t* offsets = nullptr;
  size_t fill = 0;
  if (mpg123_index(handle, &offsets, &layout.indexStep, &fill) != MPG123_OK) return BASS_ERROR_UNKNOWN;
  layout.index.assign(offsets, offsets + fill);
  layout.indexTrusted = IndexIsTheWalk(layout);
  // A fresh decoder's samples after a change of channel count, or near a header the walk
  // mended or bytes it blanked, depend on where it began.
  if (!layout.indexTrusted || !walk.Unbroken() || walk.channelsChange) layout.blockSamples = kBlockSamples;
  mpg123_frameinfo info = {};
  if (mpg123_info(handle, &info) != MPG123_OK) return BASS_ERROR_FILEFORM;
  layout.frameSamples = mpg123_spf(handle);
  if (layout.frameSamples <= 0) return BASS_ERROR_FILEFORM;
  // The filter steps once per 32 samples and comes round every 16 steps.
  layout.phaseFrames = 16 / std::gcd<int64_t>(16, layout.frameSamples / 32);
  if (info.layer == 3) {
    LayOutReservoir(info, &layout);
  } else if (layout.indexStep == 1 && layout.blockSamples == 0 && FindOverreachingAllocations(layout)) {
    layout.blockSamples = kBlockSamples;
  }
  // Where output sample 0 lies in the decode: a frame's own number against its first
  // sample as mpg123 counts output.
  if (layout.index.size() > 8) {
    const int64_t probe = 8;
    if (mpg123_seek_frame(handle, probe, SEEK_SET) < 0) return BASS_ERROR_FILEFORM;
    layout.skipped = probe * layout.frameSamples - mpg123_tell(handle);
    layout.gaplessFrames = std::max<int64_t>(0, layout.skipped) / layout.frameSamples;
    // A fresh decoder seeks away from what it read at open (up to the gapless start, and
    // the frames cut there), so that mpg123 drops it all.
    layout.freshFrom = std::max(layout.gaplessFrames + 2, layout.CutReservoirReach(0, nullptr));
  }
  *out = std::move(layout);
  return BASS_OK;
}

MpegLayout WithFixedBlocks(MpegLayout layout) {
  layout.indexTrusted = false;
  if (layout.blockSamples == 0) layout.blockSamples = kBlockSamples;
  return layout;
}

// Layer III. A frame whose data begins before what the decoder has read has its side
// information blanked by mpg123 before decoding, but not all of it: on MPEG-2 and 2.5 one
// byte keeps length bits, the frame can then fail and return before synthesis, and the
// filter's phase slips; with a checksum the blanking runs two bytes into the frame's own
// data, which the frames after it read from the reservoir. So a decoder starting on
// frame `first` is handed each of its first frames that reaches back too far as side
// information of its own: main_data_begin cut to what the decoder has, the rest zero.
// Such a frame decodes to nothing more than the overlap of the one before, and is
// synthesised. In blocks too, where the index holds every frame: else a block's samples
// would depend on it alone, not on the decode from the start. Returns the first frame not
// cut; the cuts go to `cuts` unless it is null.
int64_t MpegLayout::CutReservoirReach(int64_t first, std::vector<SideInfoCut>* cuts) const {
  if (reservoirBytes == 0 || !indexTrusted) return first;
  int64_t have = 0;  // as mpg123 counts its reservoir
  int64_t f = first;
  for (; f + 1 < Frames() && f < first + kMostCutFrames; ++f) {
    const int64_t at = index[static_cast<size_t>(f)];
    const int64_t frameBytes = index[static_cast<size_t>(f + 1)] - at;
    uint8_t bytes[kMpegFrameHead];
    if (file->ReadAt(base + at, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) break;
    const SideInfoPlace place = PlaceSideInfo(bytes);
    if (frameBytes < place.head + place.size) break;
    int64_t begins = MainDataBegin(bytes + place.head, place.mpeg1);
    auto stale = std::lower_bound(staleCuts.begin(), staleCuts.end(), at + place.head,
                                  [](const SideInfoCut& cut, int64_t offset) { return cut.at < offset; });
    if (stale != staleCuts.end() && stale->at == at + place.head) begins = MainDataBegin(stale->bytes, place.mpeg1);
    if (begins <= have) break;
    if (cuts) cuts->push_back(EmptySideInfoAt(at + place.head, place.mpeg1, place.size, have));
    have = std::min(reservoirBytes, have + frameBytes - place.head - place.size);
  }
  return f;
}

// The two frames before `mpegFrame` must come out exact: the one before fills the
// synthesis filter, and its overlap comes from the one before that. So the frames before
// those two are read as far back as the second one's data may begin: reservoirBytes of
// frame data before its own.
int64_t MpegLayout::WarmUpFor(int64_t mpegFrame) const {
  if (reservoirBytes == 0) return 2;
  if (indexStep != 1) return warmUpFrames;
  int64_t frames = 2, bytes = 0;
  for (int64_t i = mpegFrame - 3; bytes < reservoirBytes; --i, ++frames) {
    if (i < 0 || i + 1 >= Frames()) return warmUpFrames;
    bytes += std::max<int64_t>(0, index[static_cast<size_t>(i + 1)] - index[static_cast<size_t>(i)] - sideBytes);
  }
  return frames;
}

// The warm-up before `anchor`, then back to where the filter's phase is the one a decode
// from the start has. The phase at a frame counts the frames synthesised before it: in
// the decode from the start, every frame; in a fresh decoder, those of the gapless start
// at open, then every frame from its start on.
int64_t MpegLayout::FreshStart(int64_t anchor) const {
  int64_t start = anchor - WarmUpFor(anchor);
  start -= ((start - gaplessFrames) % phaseFrames + phaseFrames) % phaseFrames;
  const int64_t entry = start / indexStep * indexStep;
  if (start < freshFrom || entry <= 0 || static_cast<size_t>(entry / indexStep) >= index.size() || skipped < 0)
    return -1;
  return start;
}

// It starts after the frame, or gets it cut.
bool MpegLayout::FreshDecoderMisses(int64_t mpegFrame, int64_t anchor) const {
  const int64_t start = FreshStart(anchor);
  if (start < 0 || mpegFrame >= start + kMostCutFrames) return false;
  return mpegFrame < start || mpegFrame < CutReservoirReach(start, nullptr);
}

void MpegLayout::HandOver(uint8_t* bytes, int64_t from, int64_t n, const std::vector<SideInfoCut>& cuts,
                          std::pair<int64_t, uint8_t>* protectionByte) const {
  walk.HandOver(bytes, from, n);
  for (const SideInfoCut& cut : cuts) {
    const int64_t lo = std::max(from, cut.at), hi = std::min(from + n, cut.at + cut.size);
    if (lo < hi) memcpy(bytes + (lo - from), cut.bytes + (lo - cut.at), static_cast<size_t>(hi - lo));
  }
  if (!HandsOverCuts()) return;
  auto cutAt = [&](int64_t offset) {
    return std::any_of(cuts.begin(), cuts.end(), [&](const SideInfoCut& cut) { return cut.at == offset; });
  };
  for (auto stale = std::lower_bound(staleCuts.begin(), staleCuts.end(), from - 32,
                                     [](const SideInfoCut& cut, int64_t offset) { return cut.at < offset; });
       stale != staleCuts.end() && stale->at < from + n; ++stale) {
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
  auto frame = std::upper_bound(index.begin(), index.end(), static_cast<off_t>(from - kMostSide));
  for (; frame != index.end() && *frame < from + n; ++frame) {
    const int64_t at = *frame;
    if (at + 2 > from && at + 2 <= from + n) *protectionByte = {at, bytes[at + 1 - from]};
    if (protectionByte->first != at) {
      uint8_t header[2];
      if (file->ReadAt(base + at, header, 2) != 2) continue;
      *protectionByte = {at, header[1]};
    }
    const int head = (protectionByte->second & 1) ? 4 : 6;
    // Only whole side information that this read hands over, and no cut's.
    if (at + head < from || at + head + sideInfoSize > from + n || cutAt(at + head)) continue;
    uint8_t* side = bytes + (at + head - from);
    if (SideInfoRefused(side, mpeg1, mono))
      WriteEmptySideInfo(side, sideInfoSize, mpeg1, MainDataBegin(side, mpeg1));
  }
}
