// Formats recognised by their content only to say what a refused file is. Each test is
// a signature at the start of the file, or for MP4 the boxes that name its sound track,
// or for bare AAC a run of frames that agree, as MPEG audio is recognised.
#include "decoder/unsupported_formats.h"

#include <cstring>

namespace {

uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool StartsWith(const uint8_t* bytes, int64_t got, const char* signature, size_t length) {
  return got >= static_cast<int64_t>(length) && memcmp(bytes, signature, length) == 0;
}

// What the first packet of an Ogg stream says it is.
void NoteOggStream(const uint8_t* packet, int64_t got, OggStreamKinds* kinds) {
  UnsupportedFormat format = UnsupportedFormat::None;
  if (StartsWith(packet, got, "\x01vorbis", 7)) {
    kinds->vorbis = true;
    return;
  }
  if (StartsWith(packet, got, "OpusHead", 8)) {
    kinds->opus = true;
    return;
  }
  if (StartsWith(packet, got, "Speex   ", 8)) format = UnsupportedFormat::OggSpeex;
  else if (StartsWith(packet, got, "\x7F" "FLAC", 5) || StartsWith(packet, got, "fLaC", 4))
    format = UnsupportedFormat::OggFlac;
  else if (StartsWith(packet, got, "\x80theora", 7) || StartsWith(packet, got, "OVP80", 5) ||
           StartsWith(packet, got, "BBCD", 4))
    format = UnsupportedFormat::OggVideo;
  // Audio names the file before video does: a video's sound is what a user wants cut.
  if (format == UnsupportedFormat::None) return;
  if (kinds->other == UnsupportedFormat::None ||
      (kinds->other == UnsupportedFormat::OggVideo && format != UnsupportedFormat::OggVideo))
    kinds->other = format;
}

// An MP4 box: its type, and where its contents and it end (within `limit`).
struct Box {
  char type[4];
  int64_t contents;
  int64_t end;
};

bool ReadBox(const SourceFile& file, int64_t at, int64_t limit, Box* box) {
  uint8_t h[16];
  if (at + 8 > limit || file.ReadAt(at, h, 16) < 8) return false;
  uint64_t size = Be32(h);
  int64_t header = 8;
  if (size == 1) {  // a 64-bit size follows the type
    if (at + 16 > limit) return false;
    size = (uint64_t{Be32(h + 8)} << 32) | Be32(h + 12);
    header = 16;
  } else if (size == 0) {  // to the end
    size = static_cast<uint64_t>(limit - at);
  }
  if (size < static_cast<uint64_t>(header)) return false;
  memcpy(box->type, h + 4, 4);
  box->contents = at + header;
  // A file cut short keeps what it has of its last box.
  box->end = size > static_cast<uint64_t>(limit - at) ? limit : at + static_cast<int64_t>(size);
  return true;
}

// Real files have a few boxes at each level and a few tracks; a made-up one with thousands
// is not looked through to the end.
const int kMaxBoxes = 1024;
const int kMaxTracks = 64;

// The first box of this type between `from` and `limit`.
bool FindBox(const SourceFile& file, int64_t from, int64_t limit, const char* type, Box* found) {
  for (int boxes = 0; boxes < kMaxBoxes && ReadBox(file, from, limit, found); ++boxes) {
    if (memcmp(found->type, type, 4) == 0) return true;
    from = found->end;
  }
  return false;
}

// Descends through boxes of the types given in turn.
bool FindPath(const SourceFile& file, Box from, const char* const* path, int depth, Box* found) {
  for (int i = 0; i < depth; ++i) {
    if (!FindBox(file, from.contents, from.end, path[i], &from)) return false;
  }
  *found = from;
  return true;
}

// An MP4 file names each track's kind in its handler and its coding in its first sample
// description; the first sound track decides.
UnsupportedFormat RecogniseMp4(const SourceFile& file, int64_t at) {
  Box moov;
  if (!FindBox(file, at, file.size(), "moov", &moov)) return UnsupportedFormat::None;
  Box trak = {{}, moov.contents, moov.contents};
  int tracks = 0;
  while (tracks++ < kMaxTracks && FindBox(file, trak.end, moov.end, "trak", &trak)) {
    static const char* const kToHandler[] = {"mdia", "hdlr"};
    static const char* const kToSamples[] = {"mdia", "minf", "stbl", "stsd"};
    Box hdlr, stsd;
    uint8_t handler[4], entry[4];
    // hdlr: version and flags, a reserved word, the handler type. stsd: version and flags,
    // the entry count, then the first entry's size and coding.
    if (!FindPath(file, trak, kToHandler, 2, &hdlr) || file.ReadAt(hdlr.contents + 8, handler, 4) != 4 ||
        memcmp(handler, "soun", 4) != 0)
      continue;
    if (!FindPath(file, trak, kToSamples, 4, &stsd) || file.ReadAt(stsd.contents + 12, entry, 4) != 4)
      return UnsupportedFormat::Mp4Other;
    if (memcmp(entry, "mp4a", 4) == 0) return UnsupportedFormat::Mp4Aac;
    if (memcmp(entry, "alac", 4) == 0) return UnsupportedFormat::Mp4Alac;
    return UnsupportedFormat::Mp4Other;
  }
  return UnsupportedFormat::Mp4Other;
}

struct AdtsHeader {
  int stream;  // the version, rate index and channel layout, which every frame repeats
  int frameBytes;
};

bool ParseAdtsHeader(const uint8_t* h, AdtsHeader* out) {
  // 12 sync bits, then a layer of 0 (MPEG audio's layers are 1 to 3).
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
  const int rateIndex = (h[2] >> 2) & 0xF;
  if (rateIndex > 12) return false;
  const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
  const int bytes = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
  if (bytes < ((h[1] & 1) ? 7 : 9)) return false;
  *out = {(((h[1] >> 3) & 1) << 8) | (rateIndex << 4) | channels, bytes};
  return true;
}

// Four frames in a row, each where the last ends, all alike (or fewer that end the file),
// as MPEG frames are believed.
bool AdtsRunAt(const SourceFile& file, int64_t at) {
  uint8_t h[7];
  AdtsHeader first, next;
  if (file.ReadAt(at, h, 7) != 7 || !ParseAdtsHeader(h, &first)) return false;
  int64_t offset = at + first.frameBytes;
  for (int frames = 1; frames < 4; ++frames) {
    if (frames >= 2 && offset == file.size()) return true;
    if (file.ReadAt(offset, h, 7) != 7 || !ParseAdtsHeader(h, &next) || next.stream != first.stream)
      return false;
    offset += next.frameBytes;
  }
  return true;
}

}  // namespace

OggStreamKinds ReadOggStreamKinds(const SourceFile& file, int64_t at) {
  OggStreamKinds kinds;
  // Every stream begins on a page of its own before any page carries data, so the
  // first pages that begin a stream name them all; the file's first page always counts.
  for (int page = 0; page < 64; ++page) {
    uint8_t h[27 + 255];
    const int64_t got = file.ReadAt(at, h, sizeof h);
    if (got < 27 || memcmp(h, "OggS", 4) != 0) break;
    const bool begins = (h[5] & 0x02) != 0;
    if (page > 0 && !begins) break;
    const int segments = h[26];
    if (got < 27 + segments) break;
    int64_t body = 0;
    for (int i = 0; i < segments; ++i) body += h[27 + i];
    uint8_t packet[8];
    const int64_t read = file.ReadAt(at + 27 + segments, packet, sizeof packet);
    NoteOggStream(packet, read < 0 ? 0 : read, &kinds);
    at += 27 + segments + body;
  }
  return kinds;
}

UnsupportedFormat RecogniseUnsupported(const SourceFile& file, int64_t at) {
  uint8_t h[16];
  const int64_t got = file.ReadAt(at, h, sizeof h);
  if (got < 4) return UnsupportedFormat::None;
  static const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  if (got == 16 && memcmp(h, kAsfHeader, 16) == 0) return UnsupportedFormat::Asf;
  if (memcmp(h, "MThd", 4) == 0) return UnsupportedFormat::Midi;
  if (got >= 12 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "RMID", 4) == 0)
    return UnsupportedFormat::Midi;
  if (memcmp(h, "MAC ", 4) == 0) return UnsupportedFormat::Ape;
  if (memcmp(h, "wvpk", 4) == 0) return UnsupportedFormat::WavPack;
  if (memcmp(h, "\x1A\x45\xDF\xA3", 4) == 0) return UnsupportedFormat::Matroska;
  if (got >= 8 && (memcmp(h + 4, "ftyp", 4) == 0 || memcmp(h + 4, "moov", 4) == 0))
    return RecogniseMp4(file, at);
  if (AdtsRunAt(file, at)) return UnsupportedFormat::AdtsAac;
  return UnsupportedFormat::None;
}
