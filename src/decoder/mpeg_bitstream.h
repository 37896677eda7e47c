// MPEG audio frames read from their bytes: the header, layer III side information, layer
// I and II bit allocation. No decoder here: content detection and the MPEG backend share it.
#pragma once

#include "decoder/source_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A frame header's fields as its four bytes have them.
struct MpegHeader {
  int version;  // the header's two version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int layer;    // 1, 2 or 3 (4 where the layer bits are the reserved 0)
  int bitrateIndex;
  int rateIndex;
  bool padding;
  bool checksum;  // a 16-bit checksum follows the header
  int mode;       // 3: mono
  int modeExtension;
  bool mono;
  int frameBytes;  // 0 unless ParseMpegHeader accepted the header
};

// The bitrate in kbit/s a header's index gives: 0 for free format, -1 for the reserved 15.
int MpegBitrateKbps(int version, int layer, int bitrateIndex);

// The fields of the header at h, whatever they hold; frameBytes is left 0.
MpegHeader ReadMpegHeader(const uint8_t* h);

// A header with a sync word, no reserved value and a bitrate, and so a length: false for
// anything else, free format included.
bool ParseMpegHeader(const uint8_t* h, MpegHeader* out);

// A layer III frame's header, checksum and side information, at most.
const int kMpegFrameHead = 4 + 2 + 32;

// Bytes of layer III side information.
inline int SideInfoBytes(bool mpeg1, bool mono) { return mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17); }

// Where a layer III frame's side information lies in its first kMpegFrameHead bytes.
struct SideInfoPlace {
  bool mpeg1, mono;
  int head;  // bytes before it: the header, and the checksum where there is one
  int size;
};
SideInfoPlace PlaceSideInfo(const uint8_t* frame);

// How many bytes of earlier frames a frame's data begins before its own.
int MainDataBegin(const uint8_t* side, bool mpeg1);
// Side information of `size` bytes that codes nothing but `mainDataBegin`.
void WriteEmptySideInfo(uint8_t* side, int size, bool mpeg1, int mainDataBegin);

// Whether mpg123 refuses layer III side information: a granule that switches windows to
// block type 0.
bool SideInfoRefused(const uint8_t* side, bool mpeg1, bool mono);

// Whether layer III side information asks for more than its frame can give: more values
// than a granule has, or more bits than `dataBits`, the frame's data and the reservoir it
// reaches back into. mpg123 then gives up on the frame partway. Side information mpg123
// refuses asks for nothing.
bool SideInfoOverreaches(const uint8_t* side, bool mpeg1, bool mono, int64_t dataBits);

// Whether any granule codes data: scale factors or Huffman data. Digital silence codes none.
bool SideInfoCodesData(const uint8_t* side, bool mpeg1, bool mono);

// Layers I and II: the bits a frame asks for, header included, from its first `size`
// bytes; more than any frame holds where its allocation is one mpg123 refuses (layer I's
// value 15); 0 for the reserved bitrate.
int64_t AllocationAsks(const uint8_t* frame, size_t size);

// The first bytes of a file's frames, one after another, read in large pieces: a read
// per frame costs more than the scan.
class FrameBytes {
 public:
  static constexpr int64_t kChunkBytes = 1 << 16;
  FrameBytes(const FileCursor& cursor, int64_t head) : cursor_(cursor), head_(head) {}
  // The bytes from stream offset `at` on: at least `head` of them unless the file ends
  // first, their count in *have.
  const uint8_t* At(int64_t at, int64_t* have);

 private:
  const FileCursor& cursor_;
  int64_t head_;
  std::vector<uint8_t> chunk_;
  int64_t chunkAt_ = 0, chunkBytes_ = 0;
};
