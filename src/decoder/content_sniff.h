// What a file holds, judged from its bytes and never from its name.
#pragma once

#include "decoder/source_file.h"
#include "decoder/unsupported_formats.h"

#include <cstdint>
#include <sys/types.h>

enum class ContentKind {
  ReadError,  // the file could not be read
  Nothing,    // empty, or nothing but tags
  Mpeg,       // MPEG audio frames, layer I, II or III
  MpegLike,   // a frame header, but no run of frames after it: damaged MPEG, or noise
  OggVorbis,  // Ogg, one of whose streams begins with a Vorbis header
  OggOpus,    // Ogg, one of whose streams begins with an Opus header, none with Vorbis
  OggOther,   // Ogg, but neither
  Unsupported,  // audio (or video) in a format we know by name and don't decode
  Flac,       // "fLaC", or a FLAC frame header: a stream cut at a frame
  Other,      // none of these: for libsndfile to recognise or refuse
};

struct Content {
  ContentKind kind = ContentKind::Nothing;
  int64_t start = 0;  // where the content begins, past any ID3v2 tags
  UnsupportedFormat unsupported = UnsupportedFormat::None;  // which, for Unsupported
};

Content SniffContent(const SourceFile& file);

// Where a run of MPEG frames begins in the 64 KiB after `from`, or -1: for files with junk
// in front of their frames. Worth the search only once libsndfile has refused the file.
int64_t FindMpegAfterJunk(const SourceFile& file, int64_t from);
