// What a file holds, judged from its bytes and never from its name.
//
// MPEG audio has no file header, only a sync word at the start of every frame, and such
// words turn up by chance in any data. So a file counts as MPEG only when several frame
// headers agree with each other and each one ends exactly where the next begins.
#include "decoder/content_sniff.h"
#include "decoder/mpeg_bitstream.h"

#include "decoder/flac_source.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Frames a run must hold before we believe it: random data has four agreeing headers in
// a row, each where the last one ends, at about one position in 2^60.
const int kRunFrames = 4;
// How far past the start we look for the first frame of a file with junk in front.
const int64_t kJunkWindow = 64 * 1024;

bool SameStream(const MpegHeader& a, const MpegHeader& b) {
  return a.version == b.version && a.layer == b.layer && a.rateIndex == b.rateIndex &&
         a.mono == b.mono;
}

// True when a run of agreeing frames starts at `at`. A short file whose frames end
// exactly at its end (or at an ID3v1 tag there) counts from two frames on.
bool MpegRunAt(const SourceFile& file, int64_t at) {
  uint8_t h[4];
  MpegHeader first, next;
  if (file.ReadAt(at, h, 4) != 4 || !ParseMpegHeader(h, &first)) return false;
  int64_t offset = at + first.frameBytes;
  for (int frames = 1; frames < kRunFrames; ++frames) {
    const int64_t left = file.size() - offset;
    if (frames >= 2 && left == 0) return true;
    if (frames >= 2 && left == 128 && file.ReadAt(offset, h, 3) == 3 && memcmp(h, "TAG", 3) == 0)
      return true;
    if (file.ReadAt(offset, h, 4) != 4 || !ParseMpegHeader(h, &next) || !SameStream(first, next))
      return false;
    offset += next.frameBytes;
  }
  return true;
}

}  // namespace

bool MpegFramesUnbroken(const SourceFile& file, int64_t base, const off_t* offsets, size_t count) {
  if (count == 0) return false;
  // Through one block at a time: a header is 4 bytes every few hundred.
  std::vector<uint8_t> block;
  int64_t blockAt = 0;
  auto bytesAt = [&](int64_t at, int64_t n) -> const uint8_t* {
    if (block.empty() || at < blockAt || at + n > blockAt + static_cast<int64_t>(block.size())) {
      block.resize(65536);
      const int64_t got = file.ReadAt(at, block.data(), static_cast<int64_t>(block.size()));
      block.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
      blockAt = at;
      if (got < n) return nullptr;
    }
    return &block[static_cast<size_t>(at - blockAt)];
  };
  // The decode starts at the first indexed frame, or just after an info frame before it.
  MpegHeader first = {}, header = {};
  const uint8_t* h = bytesAt(base, 4);
  if (!h || !ParseMpegHeader(h, &first)) return false;
  if (offsets[0] != 0 && offsets[0] != first.frameBytes) return false;
  for (size_t i = 0; i < count; ++i) {
    h = bytesAt(base + offsets[i], 4);
    if (!h || !ParseMpegHeader(h, &header) || !SameStream(first, header)) return false;
    if (i + 1 < count && offsets[i + 1] != offsets[i] + header.frameBytes) return false;
  }
  // And the last one ends the file, or a tag follows it.
  const int64_t end = base + offsets[count - 1] + header.frameBytes;
  if (end == file.size()) return true;
  if (end > file.size()) return false;
  const int64_t tail = std::min<int64_t>(8, file.size() - end);
  h = bytesAt(end, tail);
  if (!h) return false;
  const std::string head(reinterpret_cast<const char*>(h), static_cast<size_t>(tail));
  if (head.compare(0, 3, "TAG") == 0) return file.size() - end == 128;
  for (const char* tag : {"APETAGEX", "LYRICS", "ID3"})
    if (head.compare(0, strlen(tag), tag) == 0) return true;
  return false;
}

namespace {

// Past any ID3v2 tags at `at` (some files carry more than one), or -1 on a read error.
int64_t SkipId3v2(const SourceFile& file, int64_t at) {
  for (;;) {
    uint8_t h[10];
    const int64_t got = file.ReadAt(at, h, 10);
    if (got < 0) return -1;
    if (got < 10 || memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF ||
        ((h[6] | h[7] | h[8] | h[9]) & 0x80))
      return at;
    const int64_t size = (int64_t{h[6]} << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
    at += 10 + size + ((h[5] & 0x10) ? 10 : 0);  // the footer flag adds a copy of the header
  }
}

}  // namespace

int64_t FindMpegAfterJunk(const SourceFile& file, int64_t from) {
  std::vector<uint8_t> window(static_cast<size_t>(kJunkWindow + 4));
  const int64_t got = file.ReadAt(from, window.data(), static_cast<int64_t>(window.size()));
  MpegHeader header;
  for (int64_t i = 0; i + 4 <= got; ++i) {
    if (window[i] == 0xFF && ParseMpegHeader(&window[i], &header) && MpegRunAt(file, from + i))
      return from + i;
  }
  return -1;
}

Content SniffContent(const SourceFile& file) {
  Content content;
  const int64_t start = SkipId3v2(file, 0);
  if (start < 0) return {ContentKind::ReadError, 0};
  content.start = start;
  uint8_t magic[4];
  const int64_t got = file.ReadAt(start, magic, 4);
  if (got < 0) return {ContentKind::ReadError, 0};
  if (got == 0) return {ContentKind::Nothing, start};
  if (got == 4 && memcmp(magic, "OggS", 4) == 0) {
    const OggStreamKinds streams = ReadOggStreamKinds(file, start);
    content.unsupported = streams.other;
    content.kind = streams.vorbis ? ContentKind::OggVorbis
                   : streams.other != UnsupportedFormat::None ? ContentKind::Unsupported
                                                              : ContentKind::OggOther;
    return content;
  }
  if ((got == 4 && memcmp(magic, "fLaC", 4) == 0) || FlacFrameHeaderAt(file, start)) {
    content.kind = ContentKind::Flac;
    return content;
  }
  if (MpegRunAt(file, start)) {
    content.kind = ContentKind::Mpeg;
    return content;
  }
  content.unsupported = RecogniseUnsupported(file, start);
  if (content.unsupported != UnsupportedFormat::None) {
    content.kind = ContentKind::Unsupported;
    return content;
  }
  MpegHeader header;
  content.kind =
      got == 4 && ParseMpegHeader(magic, &header) ? ContentKind::MpegLike : ContentKind::Other;
  return content;
}
