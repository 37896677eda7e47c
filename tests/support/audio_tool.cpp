// A command-line helper for the end-to-end test: makes fixtures, and decodes a file
// linearly to raw PCM through the program's own decoder, for comparison.
//   audio_tool make mp3|ogg|wav SECONDS PATH
//   audio_tool decode PATH OUT.raw
//   audio_tool check-slice SLICE.wav DECODED.raw BYTES
//     the slice's data must stand in the decoded audio at a whole frame, and hold
//     BYTES, or all that is left from that place to the end
#include "decoder/bass.h"
#include "support/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

static int Make(const char* kind, double seconds, const char* path) {
  FixtureFormat format;
  if (!strcmp(kind, "mp3")) format = FixtureFormat::Mp3;
  else if (!strcmp(kind, "ogg")) format = FixtureFormat::OggVorbis;
  else if (!strcmp(kind, "wav")) format = FixtureFormat::Wav16;
  else {
    fprintf(stderr, "audio_tool: unknown kind %s\n", kind);
    return 2;
  }
  std::string error;
  if (!WriteFixture(path, format, 44100, 2, seconds, &error)) {
    fprintf(stderr, "audio_tool: can't write %s: %s\n", path, error.c_str());
    return 1;
  }
  return 0;
}

static int Decode(const char* path, const char* outPath) {
  BASS_Init(0, 44100, 0, 0, nullptr);
  const HSTREAM stream = BASS_StreamCreateFile(0, path, 0, 0, BASS_STREAM_DECODE);
  if (!stream) {
    fprintf(stderr, "audio_tool: can't open %s: %s\n", path, BASS_ErrorText(BASS_ErrorGetCode()));
    return 1;
  }
  FILE* out = fopen(outPath, "wb");
  if (!out) {
    perror(outPath);
    return 1;
  }
  static char block[1 << 16];
  for (;;) {
    const DWORD got = BASS_ChannelGetData(stream, block, sizeof block);
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    if (fwrite(block, 1, got, out) != got) {
      perror(outPath);
      return 1;
    }
  }
  BASS_Free();
  return fclose(out) == 0 ? 0 : 1;
}

static int CheckSlice(const char* slicePath, const char* rawPath, long wanted) {
  const std::vector<uint8_t> slice = ReadFileBytes(slicePath);
  const std::vector<uint8_t> raw = ReadFileBytes(rawPath);
  if (slice.size() < 44) {
    fprintf(stderr, "audio_tool: %s is shorter than a WAV header\n", slicePath);
    return 1;
  }
  const size_t frame = Le16(slice, 32);
  const size_t data = Le32(slice, 40);
  if (slice.size() != 44 + data + (data & 1)) {
    fprintf(stderr, "audio_tool: %s is %zu bytes, but its data size says %zu\n", slicePath, slice.size(), data);
    return 1;
  }
  if (frame == 0 || data == 0 || data % frame != 0) {
    fprintf(stderr, "audio_tool: %s holds %zu bytes, not whole frames of %zu\n", slicePath, data, frame);
    return 1;
  }
  for (size_t at = 0; at + data <= raw.size(); at += frame) {
    if (memcmp(raw.data() + at, slice.data() + 44, data) != 0) continue;
    const size_t expected = std::min<size_t>(static_cast<size_t>(wanted), raw.size() - at);
    if (data == expected) return 0;
    fprintf(stderr, "audio_tool: %s stands at byte %zu but holds %zu bytes, not %zu\n", slicePath, at, data,
            expected);
    return 1;
  }
  fprintf(stderr, "audio_tool: the data of %s is nowhere in %s\n", slicePath, rawPath);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && !strcmp(argv[1], "check-slice")) return CheckSlice(argv[2], argv[3], atol(argv[4]));
  if (argc == 5 && !strcmp(argv[1], "make")) return Make(argv[2], atof(argv[3]), argv[4]);
  if (argc == 4 && !strcmp(argv[1], "decode")) return Decode(argv[2], argv[3]);
  fprintf(stderr, "usage: audio_tool make mp3|ogg|wav SECONDS PATH | decode PATH OUT.raw |\n"
                  "       check-slice SLICE.wav DECODED.raw BYTES\n");
  return 2;
}
