// What every codec backend offers the stream table: a fixed PCM output format, and
// frame-exact seeking and reading in it. One implementation per codec library.
#pragma once

#include "decoder/source_file.h"

#include <cstdint>
#include <memory>

class SourceIndex;

struct PcmFormat {
  int rate = 0;
  int channels = 0;
  int bytesPerSample = 2;  // 2: signed 16-bit little-endian; 1: unsigned 8-bit
  int ctype = 0;           // BASS_CTYPE_*

  int FrameBytes() const { return channels * bytesPerSample; }
};

class DecodedSource {
 public:
  virtual ~DecodedSource() = default;

  const PcmFormat& format() const { return format_; }

  // The frame count the codec library announces (from a header or its own scan), or -1
  // when it can't tell. Not trusted as it stands: see MeasureExactLength.
  virtual int64_t AnnouncedFrames() = 0;

  // Told when the announced count is not what a decode yields, before the frames are
  // counted by decoding everything: the file is damaged somewhere, and a backend that
  // seeks by the library's own picture of the file can change to a safer way.
  virtual void LengthDisagrees() {}

  // Whether the decode ends before the file does, where the file goes on in a format that
  // can't be turned into format() (a change of sample rate).
  virtual bool EndsBeforeFile() const { return false; }

  // Moves to a frame; the next Read starts exactly there. False when the library fails,
  // and the position is then unknown until the next successful Seek.
  virtual bool Seek(int64_t frame) = 0;

  // Decodes up to `frames` whole frames into out, in format(): the count decoded (fewer
  // than asked is no sign of the end), 0 at the end, -1 when the library fails.
  virtual int64_t Read(uint8_t* out, int64_t frames) = 0;

  // What this source has found out about its file, for further decoders of it: asked
  // once, when the length is measured and before the stream is handed out.
  virtual std::shared_ptr<const SourceIndex> Share() = 0;

 protected:
  PcmFormat format_;
};

// What an open found out about a file (its frames, its layout, what seeking in it may
// rely on), fixed from then on and read by several threads at once. A further decoder
// of the file starts from it without scanning the file again; a codec library that
// can't be handed what it read before reopens the file, but nothing else.
class SourceIndex {
 public:
  virtual ~SourceIndex() = default;
  // A decoder of the file at frame 0, as the first one was when its length had been
  // measured; nullptr with *error set to a BASS_ERROR_* code when the library fails.
  // The file must outlive the decoder.
  virtual std::unique_ptr<DecodedSource> NewDecoder(int* error) const = 0;
};

// The number of frames a decode from the start yields. The announced count is checked by
// decoding the last stretch before it; when that doesn't end exactly there (a truncated
// file whose header promises more, a count that is only a guess), the frames are counted
// by decoding everything. Leaves the source at frame 0; -1 when even that seek fails.
int64_t MeasureExactLength(DecodedSource& source);

// The backends. Each returns nullptr with *error set to a BASS_ERROR_* code when the
// content at `start` is not what it decodes, or is broken. The source reads `file`,
// which must outlive it.
std::unique_ptr<DecodedSource> OpenMpegSource(const SourceFile& file, int64_t start, int* error);
std::unique_ptr<DecodedSource> OpenVorbisSource(const SourceFile& file, int64_t start, int* error);
std::unique_ptr<DecodedSource> OpenFlacSource(const SourceFile& file, int64_t start, int* error);
std::unique_ptr<DecodedSource> OpenSndfileSource(const SourceFile& file, int64_t start, int* error);
