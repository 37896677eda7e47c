// One codec backend on arbitrary bytes, chosen at build time (JO_FUZZ_BACKEND) rather than
// by the content sniffer, so that each library meets input the sniffer would not give it.
// libsndfile is the exception: it gets only what the sniffer hands it, since it would
// otherwise spend its time in its own Ogg and MPEG code, which the program never calls.
// Whatever opens must keep the backend's promises: the measured length is what a decode
// yields, and a read after any seek matches that decode.
#include "decoder/bass.h"
#include "decoder/content_sniff.h"
#include "decoder/decoded_source.h"
#include "fuzz_input.h"
#include "stream_checks.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

#if JO_FUZZ_BACKEND == 1
#define OPEN_SOURCE OpenMpegSource
#elif JO_FUZZ_BACKEND == 2
#define OPEN_SOURCE OpenVorbisSource
#else
#define OPEN_SOURCE OpenSndfileSource
#endif

const int64_t kCompareFrames = 8 << 20;

// Mutations almost always break an Ogg page's checksum, and vorbisfile drops such pages
// unread; mending them lets the mutations reach the Vorbis decoder itself.
void MendOggChecksums(std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at + 27 <= bytes.size()) {
    if (memcmp(&bytes[at], "OggS", 4) != 0) {
      ++at;
      continue;
    }
    const size_t segments = bytes[at + 26];
    size_t size = 27 + segments;
    if (at + size > bytes.size()) return;
    for (size_t i = 0; i < segments; ++i) size += bytes[at + 27 + i];
    if (at + size > bytes.size()) return;
    ogg_page page = {&bytes[at], 27 + static_cast<long>(segments), &bytes[at + 27 + segments],
                     static_cast<long>(size - 27 - segments)};
    ogg_page_checksum_set(&page);
    at += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile memory;
  static std::vector<uint8_t> bytes, linear, buffer;
  const FuzzInput input = SplitInput(data, size);
  bytes.assign(input.file, input.file + input.fileSize);
  if (JO_FUZZ_BACKEND == 2) MendOggChecksums(bytes);
  if (!memory.Fill(bytes.data(), bytes.size())) return 0;

  int error = BASS_OK;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(memory.path().c_str(), &error);
  if (!file) FuzzFail("the memory file did not open");
  int64_t start = 0;
  if (JO_FUZZ_BACKEND == 3) {
    const Content content = SniffContent(*file);
    if (content.kind != ContentKind::Other) return 0;
    start = content.start;
  }
  const std::unique_ptr<DecodedSource> source = OPEN_SOURCE(*file, start, &error);
  if (!source) {
    if (error == BASS_OK) FuzzFail("refused without a code");
    return 0;
  }
  const PcmFormat& format = source->format();
  if (format.rate <= 0 || format.channels < 1 || (format.bytesPerSample != 1 && format.bytesPerSample != 2))
    FuzzFail("bad format", format.rate, format.channels);
  const int64_t length = MeasureExactLength(*source);
  if (length < 0) return 0;  // the stream table refuses these

  const int frameBytes = format.FrameBytes();
  const bool compare = length <= kCompareFrames;
  linear.clear();
  buffer.resize(static_cast<size_t>(4099 * frameBytes));
  int64_t decoded = 0;
  for (;;) {
    const int64_t n = source->Read(buffer.data(), 4099);
    if (n <= 0) break;
    if (n > 4099) FuzzFail("read more than asked", n);
    decoded += n;
    if (compare) linear.insert(linear.end(), buffer.begin(), buffer.begin() + n * frameBytes);
  }
  if (decoded != length) FuzzFail("decode differs from the measured length", decoded, length);

  for (const PlanStep& step : input.plan) {
    if (length == 0) break;
    const int64_t frame = static_cast<int64_t>((static_cast<uint64_t>(length) * step.where) >> 24);
    if (!source->Seek(frame)) FuzzFail("seek within the stream failed", frame, length);
    const int64_t want = std::max<int64_t>(1, StepReadBytes(step) / frameBytes);
    buffer.resize(static_cast<size_t>(want * frameBytes));
    int64_t got = 0;
    while (got < want && frame + got < length) {
      const int64_t n = source->Read(buffer.data() + got * frameBytes, want - got);
      if (n <= 0) FuzzFail("read ended before the measured end", frame + got, length);
      got += n;
    }
    if (compare && memcmp(buffer.data(), &linear[static_cast<size_t>(frame * frameBytes)],
                          static_cast<size_t>(got * frameBytes)) != 0)
      FuzzFail("read after a seek differs from the decode from the start", frame, got);
  }
  return 0;
}
