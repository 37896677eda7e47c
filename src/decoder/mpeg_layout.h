// An MPEG file's layout as the scan at open finds it: where its frames are, how a fresh
// decoder is placed before a frame, and what every decoder is handed in place of the
// file's own bytes. Built once at open; nothing in it changes while decoding.
#pragma once

#include "decoder/mpeg_frame_walk.h"
#include "decoder/source_file.h"

#include <mpg123.h>

#include <cstdint>
#include <utility>
#include <vector>

// Layer III side information as a decoder is to see it in place of the file's.
struct SideInfoCut {
  int64_t at;  // stream offset of the side information
  int size;
  uint8_t bytes[32];
};

struct MpegLayout {
  const SourceFile* file = nullptr;
  int64_t base = 0;           // the stream's offset in the file
  MpegWalk walk;              // the stream's frames, and what is handed over in place of damage
  std::vector<off_t> index;   // the scan's frame offsets: index[i] is frame i * indexStep
  off_t indexStep = 1;
  int64_t frameSamples = 0;   // samples an MPEG frame decodes to
  int64_t skipped = 0;        // decoded samples before output sample 0: the gapless start
  int64_t gaplessFrames = 0;  // whole frames before output sample 0
  int64_t phaseFrames = 1;    // the synthesis ring buffer's period, in frames
  int64_t warmUpFrames = 2;   // decoded before the frame a fresh decoder must get right, at most
  int64_t freshFrom = INT64_MAX;  // the first frame a fresh decoder may start on
  // Layer III; reservoirBytes 0 on layers I and II.
  int64_t reservoirBytes = 0;  // how far back a frame's data may begin
  bool mpeg1 = false, mono = false;
  int sideInfoSize = 0;
  int64_t sideBytes = 0;       // a frame's bytes before its data, a checksum counted
  std::vector<SideInfoCut> staleCuts;  // for every decoder, by offset
  int64_t blockSamples = 0;    // 0: one unbroken decode; else the fixed blocks' size
  bool indexTrusted = false;   // the index holds the walk's frames: a fresh decoder's first ones can be cut

  // Layer III frames known one by one and decoded unbroken: the frames' side
  // information may be handed over cut or mended.
  bool HandsOverCuts() const { return reservoirBytes != 0 && indexStep == 1 && blockSamples == 0; }
  int64_t Frames() const { return static_cast<int64_t>(index.size()); }

  // The cuts a decoder starting on frame `first` gets (see the .cpp); the first frame not cut.
  int64_t CutReservoirReach(int64_t first, std::vector<SideInfoCut>* cuts) const;
  // The frames a fresh decoder decodes before `mpegFrame` to get it right.
  int64_t WarmUpFor(int64_t mpegFrame) const;
  // The frame a fresh decoder whose first exact frame is `anchor` starts on; -1 where the
  // index can't place one.
  int64_t FreshStart(int64_t anchor) const;
  // Whether the fresh decoder for `anchor` would not decode `mpegFrame` as the file has it.
  bool FreshDecoderMisses(int64_t mpegFrame, int64_t anchor) const;
  // Writes over n bytes read at stream offset `from` what a decoder is to see there: its
  // own cuts, the stale cuts, refused side information mended. `protectionByte` keeps a
  // frame's offset and its header's second byte from one read to the next.
  void HandOver(uint8_t* bytes, int64_t from, int64_t n, const std::vector<SideInfoCut>& cuts,
                std::pair<int64_t, uint8_t>* protectionByte) const;
};

// The layout of the stream `handle` has opened, from its scan of the whole file as the
// walk hands it over. `handle` is left at an unknown position. A BASS_ERROR_* code.
int ScanMpegLayout(mpg123_handle* handle, const SourceFile& file, int64_t base, const MpegWalk& walk,
                   MpegLayout* layout);

// A copy decoded in fixed blocks: the decode found frames the scan didn't, or missed some.
MpegLayout WithFixedBlocks(MpegLayout layout);
