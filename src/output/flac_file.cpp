// A FLAC output file: the samples of the output format encoded by libFLAC, written and
// named as a WAV file is, with the same guards.
#include "output/flac_file.h"

#include <FLAC/stream_encoder.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Encodes WAV-layout sample bytes to FLAC and writes the stream through the descriptor that
// OpenOutputFile left in the writer. libFLAC calls OnWrite, OnSeek and OnTell, which share the
// position `at`. Create comes first, then appends, then finish or abandon. Once an encoder is to
// be created, a failure on the way goes through Fail, which reports it and discards both encoder
// and file.
FLAC__StreamEncoder* EncoderOf(FlacWriter& writer) { return static_cast<FLAC__StreamEncoder*>(writer.encoder); }

FLAC__StreamEncoderWriteStatus OnWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t,
                                       uint32_t, void* data) {
  FlacWriter& writer = *static_cast<FlacWriter*>(data);
  int error = 0;
  // libFLAC learns only that the write failed, so errno is kept in the writer for Fail to report.
  if (!WriteWavAt(writer.file, writer.at, buffer, bytes, &error)) {
    writer.writeError = error;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  writer.at += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus OnSeek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  // Nothing moves in the file itself: the next OnWrite passes this offset along.
  static_cast<FlacWriter*>(data)->at = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus OnTell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<FlacWriter*>(data)->at;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

void Drop(FlacWriter& writer) {
  if (writer.encoder) FLAC__stream_encoder_delete(EncoderOf(writer));
  writer.encoder = nullptr;
  AbandonWav(writer.file);
}

void Fail(FlacWriter& writer, const char* what) {
  // A file error explains more than the encoder state it caused, so it wins. The state must be
  // read before Drop deletes the encoder.
  const char* reason = writer.writeError ? strerror(writer.writeError) : "the FLAC encoder failed";
  if (writer.encoder && !writer.writeError)
    reason = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(EncoderOf(writer))];
  writer.file.failed = true;
  Drop(writer);
  writer.file.errors->Report({what, writer.file.path.c_str(), reason, 0});
}

}  // namespace

bool CreateFlac(FlacWriter& writer, const char* path, const WavFormat& format, uint64_t frames, ErrorSink& errors) {
  writer.file.format = format;
  writer.file.headerBytes = 0;
  writer.at = 0;
  writer.writeError = 0;
  if (!OpenOutputFile(writer.file, path, errors)) return false;
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  writer.encoder = encoder;
  if (!encoder) {
    Fail(writer, "Can't create file");
    return false;
  }
  FLAC__stream_encoder_set_channels(encoder, format.channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder, format.bitsPerSample);
  FLAC__stream_encoder_set_sample_rate(encoder, format.sampleRate);
  FLAC__stream_encoder_set_compression_level(encoder, 5);
  FLAC__stream_encoder_set_total_samples_estimate(encoder, frames);
  // Initialisation already writes the start of the stream through OnWrite, so the file must be
  // open and `at` zero by now.
  if (FLAC__stream_encoder_init_stream(encoder, OnWrite, OnSeek, OnTell, nullptr, &writer) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    Fail(writer, "Can't create file");
    return false;
  }
  return true;
}

bool AppendFlac(FlacWriter& writer, const uint8_t* bytes, int64_t frames) {
  // After Fail there is no encoder, so later calls stop here without a second report.
  if (!writer.encoder) return false;
  const int width = writer.file.format.bitsPerSample / 8;
  const size_t count = static_cast<size_t>(frames) * writer.file.format.channels;
  writer.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = bytes + i * static_cast<size_t>(width);
    // 8-bit samples are unsigned, so 128 becomes 0. 24-bit ones fill the top three bytes, and
    // shifting back carries the sign: bytes 00 00 80 give -8388608.
    int32_t v;
    if (width == 1)
      v = static_cast<int32_t>(s[0]) - 128;
    else if (width == 2)
      v = static_cast<int16_t>(static_cast<uint16_t>(s[0] | (s[1] << 8)));
    else
      v = static_cast<int32_t>(static_cast<uint32_t>(s[0] << 8 | s[1] << 16 | static_cast<uint32_t>(s[2]) << 24)) >> 8;
    writer.samples[i] = v;
  }
  if (FLAC__stream_encoder_process_interleaved(EncoderOf(writer), writer.samples.data(), static_cast<uint32_t>(frames)))
    return true;
  Fail(writer, "Can't write file");
  return false;
}

bool FinishFlac(FlacWriter& writer) {
  if (!writer.encoder) return false;
  // This encodes the samples still held and goes back to rewrite the stream's header, so it must
  // precede naming.
  if (!FLAC__stream_encoder_finish(EncoderOf(writer))) {
    Fail(writer, "Can't finish file");
    return false;
  }
  FLAC__stream_encoder_delete(EncoderOf(writer));
  writer.encoder = nullptr;
  if (!NameOutputFile(writer.file)) {
    // Saved at once, before later calls can change errno; the encoder is gone, so Fail reports
    // this.
    writer.writeError = errno;
    Fail(writer, "Can't finish file");
    return false;
  }
  close(writer.file.fd);
  writer.file.fd = -1;
  return true;
}

void AbandonFlac(FlacWriter& writer) { Drop(writer); }
