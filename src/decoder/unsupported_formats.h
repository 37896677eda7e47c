// Formats recognised by their content only to say what a refused file is: audio (or video)
// this library doesn't decode, named so that the refusal can say so.
#pragma once

#include "decoder/source_file.h"

#include <cstdint>

enum class UnsupportedFormat {
  None,      // none of these
  OggSpeex,
  OggFlac,
  OggVideo,  // Theora, VP8 or Dirac, with no audio stream we know
  Mp4Aac,    // MP4, M4A or QuickTime whose first sound track is AAC
  Mp4Alac,
  Mp4Other,  // MP4 or QuickTime with other audio, or none
  AdtsAac,   // bare AAC frames
  Asf,       // Windows Media (WMA, WMV)
  Ape,       // Monkey's Audio
  WavPack,
  Matroska,  // Matroska or WebM
  Midi,
};

// The streams an Ogg file begins (its first pages, each starting a stream): whether one
// of them is Vorbis or Opus, and otherwise the first one we know by name.
struct OggStreamKinds {
  bool vorbis = false;
  bool opus = false;
  UnsupportedFormat other = UnsupportedFormat::None;
};
OggStreamKinds ReadOggStreamKinds(const SourceFile& file, int64_t at);

// Which of the formats above, other than Ogg's, the bytes at `at` begin.
UnsupportedFormat RecogniseUnsupported(const SourceFile& file, int64_t at);
