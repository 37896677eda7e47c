// The frames of an MPEG stream as a walk from its first frame finds them, and what a
// decoder is handed in their place: damaged headers mended, bytes that are no frame of
// the stream blanked, and the end where frames of another format begin.
//
// libmpg123 resyncs over damage on its own, but what it resyncs to can be a false header
// inside the frames' data, of another rate or layer, and then it changes the output
// format or stops. The walk decides once, at open, which bytes are the stream's frames.
#pragma once

#include "decoder/source_file.h"

#include <cstdint>
#include <vector>

struct MpegWalk {
  std::vector<int64_t> frames;  // stream offsets of the stream's frames, in order
  int64_t end = 0;              // where the stream ends for a decoder: the file's end, or a change of format
  bool formatChanges = false;   // frames of another version, layer or sample rate begin at `end`
  bool channelsChange = false;  // mono frames and frames of two channels both
  int freeFormatBytes = 0;      // free format: a frame's bytes without its padding; else 0

  struct Mend {
    int64_t at;
    uint8_t header[4];  // the header as a decoder is to see it
  };
  std::vector<Mend> mends;  // by offset
  struct Blank {
    int64_t from, to;
  };
  std::vector<Blank> blanks;  // bytes handed over as zeros, by offset

  // Frames one after another from the first to the end, to a tag there, or to a change
  // of format; nothing mended or blanked.
  bool Unbroken() const { return mends.empty() && blanks.empty(); }
  // Writes over n bytes read at stream offset `from` what a decoder is to see there.
  void HandOver(uint8_t* bytes, int64_t from, int64_t n) const;
};

// Walks the stream that starts at file offset `base` with a frame, to the file's end.
// `frames` is empty when no frame starts there.
MpegWalk WalkMpegFrames(const SourceFile& file, int64_t base);

// Whether a run of agreeing frames, each where the last ends, starts at file offset
// `at`: free format included, whose frames' length only the next header tells. A short
// file whose frames end exactly at its end (or at an ID3v1 tag there) counts from two
// frames on.
bool MpegRunStartsAt(const SourceFile& file, int64_t at);
