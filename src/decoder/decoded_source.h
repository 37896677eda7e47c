// What every codec backend offers the stream table: a fixed PCM output format, and
// frame-exact seeking and reading in it. One implementation per codec library.
//
// A backend is opened for one of two outputs (PcmOutput) and keeps it for its life:
// integers (16-bit, or 8-bit for sources of up to 8 bits, as the dialog writes them) or
// 32-bit float at full scale ±1.0. Both are the same frames: the same length, the same
// positions. A backend states in format() which one it gives (isFloat, bytesPerSample)
// and what its source holds (sourceBits, sourceFloat), and writes each float sample with
// PutFloatSample; integer samples of N bits become float through FloatScale(N).
#pragma once

#include "decoder/source_file.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

class SourceIndex;

enum class PcmOutput {
  Integer,  // signed 16-bit little-endian; unsigned 8-bit for sources of up to 8 bits
  Float,    // IEEE 754 single precision, little-endian, full scale ±1.0, never NaN
};

struct PcmFormat {
  int rate = 0;
  int channels = 0;
  // 2: signed 16-bit little-endian; 1: unsigned 8-bit; 4: float (isFloat)
  int bytesPerSample = 2;
  bool isFloat = false;
  int ctype = 0;  // BASS_CTYPE_*
  // The source's own samples: their width rounded up to 8, 16, 24 or 32 bits, or 32 or
  // 64 with sourceFloat; 0 for lossy codecs, whose decoder makes the samples up.
  int sourceBits = 0;
  bool sourceFloat = false;

  int FrameBytes() const { return channels * bytesPerSample; }
};

// One float sample of the float output at out: little-endian on any host, NaN as 0 (the
// integer output's choice for it too).
inline void PutFloatSample(uint8_t* out, float value) {
  if (std::isnan(value)) value = 0.0f;
  uint32_t bits;
  memcpy(&bits, &value, 4);
  out[0] = static_cast<uint8_t>(bits);
  out[1] = static_cast<uint8_t>(bits >> 8);
  out[2] = static_cast<uint8_t>(bits >> 16);
  out[3] = static_cast<uint8_t>(bits >> 24);
}

// A float sample of full scale 1.0 as a 16-bit one, as the float WAV path converts it:
// rounded to the nearest step, halfway up; beyond full scale clipped; NaN is silence.
inline int16_t SampleFromFloat(double value) {
  if (std::isnan(value)) return 0;
  const double scaled = value * 32768.0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<int16_t>(std::floor(scaled + 0.5));
}

// One sample of the 16-bit output at out: little-endian on any host.
inline void PutSample16(uint8_t* out, int16_t value) {
  const uint16_t bits = static_cast<uint16_t>(value);
  out[0] = static_cast<uint8_t>(bits);
  out[1] = static_cast<uint8_t>(bits >> 8);
}

// What an integer sample of `bits` bits is multiplied by for the float output: 2^(1 - bits),
// so that static_cast<float>(value * scale) is value / 2^(bits - 1), exact up to 24 bits
// and rounded to the nearest float (ties to even) above; a double holds the product exactly.
inline double FloatScale(int bits) { return std::ldexp(1.0, 1 - bits); }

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

  // Told once the length is measured: what the source finds out later can't change it.
  virtual void LengthMeasured() {}

  // Whether the decode ends before the file does, where the file goes on in a format that
  // can't be turned into format() (a change of sample rate).
  virtual bool EndsBeforeFile() const { return false; }

  // Whether the decode ends before the file does, at damage (pages lost or broken) past
  // which the file still holds audio that the decode can't place.
  virtual bool EndsAtDamage() const { return false; }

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

// The backends. Each decodes to `output` and sets format() to match; it returns nullptr
// with *error set to a BASS_ERROR_* code when the content at `start` is not what it
// decodes, or is broken. The source reads `file`, which must outlive it.
std::unique_ptr<DecodedSource> OpenMpegSource(const SourceFile& file, int64_t start, PcmOutput output, int* error);
std::unique_ptr<DecodedSource> OpenVorbisSource(const SourceFile& file, int64_t start, PcmOutput output, int* error);
std::unique_ptr<DecodedSource> OpenOpusSource(const SourceFile& file, int64_t start, PcmOutput output, int* error);
std::unique_ptr<DecodedSource> OpenFlacSource(const SourceFile& file, int64_t start, PcmOutput output, int* error);
// AAC in MP4 or ADTS and ALAC in MP4; BASS_ERROR_MP4 for an MP4 with no audio in either.
std::unique_ptr<DecodedSource> OpenLavcSource(const SourceFile& file, int64_t start, PcmOutput output, int* error);
std::unique_ptr<DecodedSource> OpenSndfileSource(const SourceFile& file, int64_t start, PcmOutput output,
                                                 int* error);
