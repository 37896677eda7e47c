// What an Ogg file's pages say about it, read from the pages alone, without decoding.
#pragma once

#include "decoder/source_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct OggLayout {
  // A page from the start on is broken (bad checksum, bad framing) and a sound page
  // follows it, or a stream's pages skip sequence numbers (pages lost, or a header page
  // repeated): the decoder meets a gap there. A file that is only cut short, its last
  // page incomplete, has none.
  bool gap = false;
  // Where a stream's pages first skip a number: the end of the last page before the hole,
  // or -1 when they never do. The scan stops there: `streams` tells of the file up to it.
  int64_t holeAt = -1;
  // Up to the hole, the pages don't simply follow one another, each of a stream begun
  // before it and of the stream begun last: bytes that are no page lie between them, a
  // page belongs to no stream begun by a first page, streams' pages interleave, or a page
  // hides inside another's bytes. vorbisfile's seek, which looks for pages from a guessed
  // offset on, can then take a page it read before it last refilled its buffer, and hand
  // libogg bytes that are no longer that page.
  bool tangled = false;
  // Each logical stream (each link of a chained file), in the order they start, with the
  // sample position on its last sound page (-1 when none gives one).
  struct Stream {
    uint32_t serial;
    int64_t lastGranule;
  };
  std::vector<Stream> streams;

  int64_t LastGranuleOf(uint32_t serial) const;
};

// A long file's pages are scanned in segments, on threads side by side; the layout is
// the one a scan from `start` to the end in one go gives.
OggLayout ScanOggPages(const SourceFile& file, int64_t start);
// The same scan split into segments of `segmentSize` bytes whatever the file's size, so
// that tests can check short files split as a long one is.
OggLayout ScanOggPagesInSegments(const SourceFile& file, int64_t start, int64_t segmentSize);

// Vorbis orders 3 to 8 channels centre-second, LFE-last, and so does Opus's mapping
// family 1; a WAV file orders them front pair, centre, LFE, then the rest. For each WAV
// channel, the stream's channel it takes.
inline constexpr int kWavFromVorbis[9][8] = {{},
                                             {0},
                                             {0, 1},
                                             {0, 2, 1},
                                             {0, 1, 2, 3},
                                             {0, 2, 1, 3, 4},
                                             {0, 2, 1, 5, 3, 4},
                                             {0, 2, 1, 6, 5, 3, 4},
                                             {0, 2, 1, 7, 5, 6, 3, 4}};

// The file as a reader sees it with the sample positions on one logical stream's pages
// moved back by `shift`, so that a stream cut from a longer one starts at 0. Only
// page headers change (position and checksum), so every byte stays where it was.
class GranuleShift {
 public:
  // False (and nothing shifted) when a page would be moved before 0.
  bool Build(const SourceFile& file, int64_t start, uint32_t serial, int64_t shift);
  // Patches `count` bytes read from the file at `offset`.
  void Apply(int64_t offset, uint8_t* data, int64_t count) const;

 private:
  struct Patch {
    int64_t offset;     // of header byte 6 in the file
    uint8_t bytes[20];  // header bytes 6 to 25: position, serial, sequence, checksum
  };
  std::vector<Patch> patches_;
};
