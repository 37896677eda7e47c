// The frames of an MPEG stream as a walk from its first frame finds them: damaged headers
// mended, bytes that are no frame blanked, the end where another format begins.
#include "decoder/mpeg_frame_walk.h"

#include "decoder/mpeg_bitstream.h"

#include <algorithm>
#include <cstring>

namespace {

// Frames a run must hold before we believe it: random data has four agreeing headers in
// a row, each where the last one ends, at about one position in 2^60.
const int kRunFrames = 4;
// A free-format frame's length is the distance to the next header: at most this.
const int kMostFreeFormatBytes = 4096;
// Bits of a header that may differ from what its place in the stream calls for, for the
// header to count as damaged rather than as bytes that are no frame at all.
const int kMostDamagedBits = 4;

// The headers the walk reads: ParseMpegHeader's, and free format's, whose length only its
// stream tells.
using Fields = MpegHeader;

bool ReadFields(const uint8_t* h, Fields* out) {
  if (ParseMpegHeader(h, out)) return true;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const Fields f = ReadMpegHeader(h);
  if (f.bitrateIndex != 0 || f.version == 1 || f.layer == 4 || f.rateIndex == 3 || (h[3] & 3) == 2) return false;
  *out = f;
  return true;
}

// A frame's length in bytes; free format needs its frames' length without padding. The
// fields may have been changed since they were read.
int FrameLength(const Fields& f, int freeBytes) {
  if (f.bitrateIndex == 0) return freeBytes > 0 ? freeBytes + (f.padding ? (f.layer == 1 ? 4 : 1) : 0) : 0;
  const uint8_t h[4] = {0xFF, static_cast<uint8_t>(0xE0 | f.version << 3 | (4 - f.layer) << 1),
                        static_cast<uint8_t>(f.bitrateIndex << 4 | f.rateIndex << 2 | (f.padding ? 2 : 0)), 0};
  Fields parsed;
  return ParseMpegHeader(h, &parsed) ? parsed.frameBytes : 0;
}

// What frames of one stream share: a change of any of these is a change of format.
bool SameFormat(const Fields& a, const Fields& b) {
  return a.version == b.version && a.layer == b.layer && a.rateIndex == b.rateIndex &&
         (a.bitrateIndex == 0) == (b.bitrateIndex == 0);
}

// A file's bytes from `base` on, read in large pieces.
class Window {
 public:
  Window(const SourceFile& file, int64_t base) : file_(file), base_(base) {}
  int64_t Size() const { return file_.size() - base_; }
  // `need` bytes from stream offset `at`, or nullptr where the file ends before them.
  const uint8_t* At(int64_t at, int64_t need) {
    if (at < 0 || at + need > Size()) return nullptr;
    if (at < from_ || at + need > from_ + have_) {
      bytes_.resize(1 << 16);
      from_ = at;
      have_ = std::max<int64_t>(0, file_.ReadAt(base_ + at, bytes_.data(), static_cast<int64_t>(bytes_.size())));
      if (at + need > from_ + have_) return nullptr;
    }
    return bytes_.data() + (at - from_);
  }

 private:
  const SourceFile& file_;
  int64_t base_;
  std::vector<uint8_t> bytes_;
  int64_t from_ = 0, have_ = 0;
};

bool FieldsAt(Window& w, int64_t at, Fields* out) {
  const uint8_t* h = w.At(at, 4);
  return h && ReadFields(h, out);
}

bool Id3v1At(Window& w, int64_t at) {
  const uint8_t* t = w.At(at, 3);
  return w.Size() - at == 128 && t && memcmp(t, "TAG", 3) == 0;
}

// The free-format frame at `at`: its frames' length without padding, from where the next
// header of its format is and the frames after it chain on; 0 when none does.
int FreeFormatBytes(Window& w, int64_t at) {
  Fields first;
  if (!FieldsAt(w, at, &first) || first.bitrateIndex != 0) return 0;
  const int paddingBytes = first.padding ? (first.layer == 1 ? 4 : 1) : 0;
  for (int distance = 16; distance <= kMostFreeFormatBytes + 4; ++distance) {
    Fields next;
    if (!w.At(at + distance, 4)) return 0;
    if (!FieldsAt(w, at + distance, &next) || !SameFormat(first, next)) continue;
    const int bytes = distance - paddingBytes;
    int64_t offset = at + distance;
    int chained = 1;
    for (; chained < kRunFrames; ++chained) {
      const int64_t after = offset + FrameLength(next, bytes);
      if (after == w.Size() || Id3v1At(w, after)) {
        chained = kRunFrames;
        break;
      }
      if (!FieldsAt(w, after, &next) || !SameFormat(first, next)) break;
      offset = after;
    }
    if (chained == kRunFrames) return bytes;
  }
  return 0;
}

// Whether a run of agreeing frames starts at `at`; its first frame's fields in *out. A
// free-format run of the stream's own format has the stream's frame length.
bool RunAt(Window& w, int64_t at, const Fields* stream, int streamFreeBytes, Fields* out) {
  Fields first, next;
  if (!FieldsAt(w, at, &first)) return false;
  int freeBytes = 0;
  if (first.bitrateIndex == 0) {
    // Within a stream, free-format frames of another format count as no run: sizing them
    // at every false header would search kMostFreeFormatBytes each time.
    freeBytes = !stream ? FreeFormatBytes(w, at) : SameFormat(*stream, first) ? streamFreeBytes : 0;
    if (freeBytes == 0) return false;
  }
  int64_t offset = at + FrameLength(first, freeBytes);
  for (int frames = 1; frames < kRunFrames; ++frames) {
    const int64_t left = w.Size() - offset;
    if (frames >= 2 && (left == 0 || Id3v1At(w, offset))) break;
    if (!FieldsAt(w, offset, &next) || !SameFormat(first, next)) return false;
    offset += FrameLength(next, freeBytes);
  }
  *out = first;
  return true;
}

// Where the next run of frames begins at or after `from`, or -1.
int64_t FindRun(Window& w, int64_t from, const Fields& stream, int freeBytes, Fields* found) {
  for (int64_t at = from; at + 4 <= w.Size(); ++at) {
    const uint8_t* b = w.At(at, 1);
    if (b && *b == 0xFF && RunAt(w, at, &stream, freeBytes, found)) return at;
  }
  return -1;
}

// A header whose bitrate index lost or gained a bit can make its frame end exactly where a
// later frame begins, and the frames between would never be seen: where a run of the
// stream's frames begins at a length one bit of the index away and shorter, the shortest
// such length: frames follow each other, so no frame runs past the next one's start. 0
// where none does.
int64_t HiddenFrameStart(Window& w, int64_t at, const Fields& f, const Fields& stream, int freeBytes) {
  if (f.bitrateIndex == 0) return 0;
  int64_t length = FrameLength(f, freeBytes), found = 0;
  for (int bit = 0; bit < 4; ++bit) {
    // A bit gained: a higher bitrate and a longer frame than the true one.
    if (!(f.bitrateIndex & (1 << bit))) continue;
    Fields other = f;
    other.bitrateIndex = f.bitrateIndex ^ (1 << bit);
    if (other.bitrateIndex == 0) continue;
    for (const bool padding : {false, true}) {
      other.padding = padding;
      const int64_t shorter = FrameLength(other, freeBytes);
      Fields run;
      if (shorter > 4 && shorter < length && RunAt(w, at + shorter, &stream, freeBytes, &run) && SameFormat(run, stream))
        length = found = shorter;
    }
  }
  return found;
}

// The header a frame of the stream's format and `length` bytes would have in place of
// `actual`: the stream's version, layer and checksum flag from `model`, the bitrate and
// padding that make the length, the rest as `actual` has it (a reserved emphasis as
// `model` has it). How many bits differ from `actual`, or more than any header has when
// no bitrate makes the length.
int Mended(const uint8_t* actual, const uint8_t* model, const Fields& stream, int freeBytes, int64_t length,
           uint8_t* mended) {
  const bool actualPadding = ((actual[2] >> 1) & 1) != 0;
  for (const bool padding : {actualPadding, !actualPadding}) {
    for (int index = freeBytes ? 0 : 1; index <= (freeBytes ? 0 : 14); ++index) {
      Fields f = stream;
      f.bitrateIndex = index;
      f.padding = padding;
      if (FrameLength(f, freeBytes) != length) continue;
      mended[0] = 0xFF;
      mended[1] = model[1];
      mended[2] = static_cast<uint8_t>(index << 4 | stream.rateIndex << 2 | (padding ? 2 : 0) | (actual[2] & 1));
      mended[3] = (actual[3] & 3) == 2 ? static_cast<uint8_t>((actual[3] & ~3) | (model[3] & 3)) : actual[3];
      int differ = 0;
      for (int i = 0; i < 4; ++i)
        for (uint8_t x = static_cast<uint8_t>(actual[i] ^ mended[i]); x; x = static_cast<uint8_t>(x & (x - 1))) ++differ;
      return differ;
    }
  }
  return 33;
}

}  // namespace

void MpegWalk::HandOver(uint8_t* bytes, int64_t from, int64_t n) const {
  auto mend = std::lower_bound(mends.begin(), mends.end(), from - 3,
                               [](const Mend& m, int64_t offset) { return m.at < offset; });
  for (; mend != mends.end() && mend->at < from + n; ++mend) {
    const int64_t lo = std::max(from, mend->at), hi = std::min(from + n, mend->at + 4);
    if (lo < hi) memcpy(bytes + (lo - from), mend->header + (lo - mend->at), static_cast<size_t>(hi - lo));
  }
  auto blank = std::lower_bound(blanks.begin(), blanks.end(), from,
                                [](const Blank& b, int64_t offset) { return b.to <= offset; });
  for (; blank != blanks.end() && blank->from < from + n; ++blank) {
    const int64_t lo = std::max(from, blank->from), hi = std::min(from + n, blank->to);
    if (lo < hi) memset(bytes + (lo - from), 0, static_cast<size_t>(hi - lo));
  }
}

MpegWalk WalkMpegFrames(const SourceFile& file, int64_t base) {
  MpegWalk walk;
  Window w(file, base);
  const int64_t total = w.Size();
  walk.end = total;
  Fields stream;
  if (!FieldsAt(w, 0, &stream)) return walk;
  if (stream.bitrateIndex == 0 && (walk.freeFormatBytes = FreeFormatBytes(w, 0)) == 0) return walk;
  const int freeBytes = walk.freeFormatBytes;
  uint8_t model[4];
  memcpy(model, w.At(0, 4), 4);
  int64_t at = 0;
  int lastBitrate = stream.bitrateIndex;
  while (at < total) {
    Fields f;
    if (FieldsAt(w, at, &f) && SameFormat(f, stream)) {
      walk.frames.push_back(at);
      walk.channelsChange = walk.channelsChange || ((w.At(at, 4)[3] >> 6) == 3) != ((model[3] >> 6) == 3);
      int64_t length = FrameLength(f, freeBytes);
      // Only a bitrate unlike the last frame's can be a damaged one: a stream of one
      // bitrate pays for no search.
      const int64_t shorter = f.bitrateIndex != lastBitrate ? HiddenFrameStart(w, at, f, stream, freeBytes) : 0;
      lastBitrate = f.bitrateIndex;
      uint8_t mended[4];
      if (shorter > 0 && Mended(w.At(at, 4), model, stream, freeBytes, shorter, mended) <= kMostDamagedBits) {
        walk.mends.push_back({at, {mended[0], mended[1], mended[2], mended[3]}});
        length = shorter;
      }
      if (at + length >= total) break;  // the last frame, whole or cut short
      at += length;
      continue;
    }
    // No frame of the stream's format where the last one ends: a damaged header, bytes
    // that are no frame, a tag, or frames of another format. The next run is looked for
    // from just after the last frame's start, in case its own header gave it a wrong length.
    const int64_t last = walk.frames.empty() ? -1 : walk.frames.back();
    Fields run;
    const int64_t next = FindRun(w, last + 1, stream, freeBytes, &run);
    if (next < 0) {
      const uint8_t* tag = w.At(at, 3);
      const bool isTag = tag && (memcmp(tag, "TAG", 3) == 0 || memcmp(tag, "APE", 3) == 0 ||
                                 memcmp(tag, "LYR", 3) == 0 || memcmp(tag, "ID3", 3) == 0);
      if (!isTag) walk.blanks.push_back({at, total});
      break;
    }
    if (!SameFormat(run, stream)) {
      walk.formatChanges = true;
      walk.end = std::min(at, next);
      break;
    }
    // The header where the last frame ends is damaged (that frame runs to `next`), or the
    // last frame's own header is, and gave it a wrong length: whichever header needs the
    // fewer bits changed to fit is mended. Else the bytes up to `next` are no frame.
    uint8_t atMended[4], lastMended[4];
    const uint8_t* here = next > at ? w.At(at, 4) : nullptr;
    const int atBits = here ? Mended(here, model, stream, freeBytes, next - at, atMended) : 33;
    uint8_t lastHeader[4] = {};
    const uint8_t* lastBytes = last >= 0 ? w.At(last, 4) : nullptr;
    if (lastBytes) memcpy(lastHeader, lastBytes, 4);
    const int lastBits = lastBytes ? Mended(lastHeader, model, stream, freeBytes, next - last, lastMended) : 33;
    if (atBits <= kMostDamagedBits && atBits <= lastBits) {
      walk.mends.push_back({at, {atMended[0], atMended[1], atMended[2], atMended[3]}});
      walk.frames.push_back(at);
    } else if (lastBits <= kMostDamagedBits) {
      if (!walk.mends.empty() && walk.mends.back().at == last) walk.mends.pop_back();
      walk.mends.push_back({last, {lastMended[0], lastMended[1], lastMended[2], lastMended[3]}});
    } else if (next > at) {
      walk.blanks.push_back({at, next});
    } else {
      // A run starts inside the last frame, whose header no small change makes end there.
      walk.blanks.push_back({last, next});
      walk.frames.pop_back();
    }
    at = next;
  }
  return walk;
}

bool MpegRunStartsAt(const SourceFile& file, int64_t at) {
  Window w(file, 0);
  Fields first;
  return RunAt(w, at, nullptr, 0, &first);
}
