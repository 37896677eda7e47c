// What a file holds, judged from its bytes and never from its name.
//
// MPEG audio has no file header, only a sync word at the start of every frame, and such
// words turn up by chance in any data. So a file counts as MPEG only when several frame
// headers agree with each other and each one ends exactly where the next begins.
#include "decoder/content_sniff.h"

#include "decoder/flac_source.h"
#include "decoder/mpeg_bitstream.h"
#include "decoder/mpeg_frame_walk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How far past the start we look for the first frame of a file with junk in front.
const int64_t kJunkWindow = 64 * 1024;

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
  for (int64_t i = 0; i + 4 <= got; ++i) {
    if (window[i] == 0xFF && MpegRunStartsAt(file, from + i)) return from + i;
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
                   : streams.opus ? ContentKind::OggOpus
                   : streams.other != UnsupportedFormat::None ? ContentKind::Unsupported
                                                              : ContentKind::OggOther;
    return content;
  }
  if ((got == 4 && memcmp(magic, "fLaC", 4) == 0) || FlacFrameHeaderAt(file, start)) {
    content.kind = ContentKind::Flac;
    return content;
  }
  if (MpegRunStartsAt(file, start)) {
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
