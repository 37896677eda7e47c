// One codec backend on arbitrary bytes, chosen at build time (JO_FUZZ_BACKEND) rather than
// by the content sniffer, so that each library meets input the sniffer would not give it.
// libsndfile is the exception: it gets only what the sniffer hands it, since it would
// otherwise spend its time in its own Ogg, MPEG and FLAC code, which the program never
// calls.
// Whatever opens must keep the backend's promises: the measured length is what a decode
// yields, and a read after any seek matches that decode.
#include "decoder/bass.h"
#include "decoder/content_sniff.h"
#include "decoder/decoded_source.h"
#include "decoder/ogg_pages.h"
#include "fuzz_input.h"
#include "stream_checks.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

#if JO_FUZZ_BACKEND == 1
#define OPEN_SOURCE OpenMpegSource
#elif JO_FUZZ_BACKEND == 2
#define OPEN_SOURCE OpenVorbisSource
#elif JO_FUZZ_BACKEND == 4
#define OPEN_SOURCE OpenFlacSource
#elif JO_FUZZ_BACKEND == 5
#define OPEN_SOURCE OpenOpusSource
#elif JO_FUZZ_BACKEND == 6
#define OPEN_SOURCE OpenLavcSource
#else
#define OPEN_SOURCE OpenSndfileSource
#endif

const int64_t kCompareFrames = 8 << 20;

// Mutations almost always break an Ogg page's checksum, and vorbisfile drops such pages
// unread; mending them lets the mutations reach the Vorbis and Opus decoders themselves.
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

uint8_t FlacCrc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint16_t FlacCrc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// The length of the FLAC frame header at `at` without its checksum byte, or 0 when the
// bytes there can't be one.
size_t FlacHeaderLength(const std::vector<uint8_t>& b, size_t at) {
  if (at + 16 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xFE) != 0xF8) return 0;
  const int blockCode = b[at + 2] >> 4, rateCode = b[at + 2] & 15;
  size_t n = 4;
  const uint8_t lead = b[at + n];
  int more = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3
           : (lead & 0xFC) == 0xF8 ? 4 : (lead & 0xFE) == 0xFC ? 5 : lead == 0xFE ? 6 : -1;
  if (more < 0) return 0;
  n += 1 + static_cast<size_t>(more);
  n += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
  n += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
  return n;
}

// Mutations break a FLAC frame's checksums, and a frame that fails them is never taken
// for a whole one; mending them (each frame taken to end where the next sync begins)
// lets mutated frames reach the walk over the headers and libFLAC's decoding of them.
void MendFlacChecksums(std::vector<uint8_t>& bytes) {
  std::vector<size_t> starts;
  for (size_t at = 0; at + 16 <= bytes.size(); ++at) {
    const size_t n = FlacHeaderLength(bytes, at);
    if (n == 0) continue;
    bytes[at + n] = FlacCrc8(&bytes[at], n);
    starts.push_back(at);
    at += n;
  }
  starts.push_back(bytes.size());
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    const size_t from = starts[i], end = starts[i + 1];
    if (end < from + 20) continue;
    const uint16_t crc = FlacCrc16(&bytes[from], end - 2 - from);
    bytes[end - 2] = static_cast<uint8_t>(crc >> 8);
    bytes[end - 1] = static_cast<uint8_t>(crc & 0xFF);
  }
}

// Split into segments of 64 bytes to 4 KiB, as a long file is split into megabytes, the
// page scan must give every field of the layout one reading from the start gives.
void CheckSegmentedScan(const std::string& path, size_t seed) {
  int error = BASS_OK;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(path.c_str(), &error);
  if (!file) FuzzFail("the memory file did not open");
  const int64_t segmentSize = int64_t{64} << (seed % 7);
  const OggLayout one = ScanOggPages(*file, 0);
  const OggLayout split = ScanOggPagesInSegments(*file, 0, segmentSize);
  bool same = one.gap == split.gap && one.holeAt == split.holeAt && one.tangled == split.tangled &&
              one.streams.size() == split.streams.size();
  for (size_t i = 0; same && i < one.streams.size(); ++i)
    same = one.streams[i].serial == split.streams[i].serial &&
           one.streams[i].lastGranule == split.streams[i].lastGranule;
  if (!same) FuzzFail("the page scan in segments differs from the one in order", segmentSize, one.streams.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile memory;
  static std::vector<uint8_t> bytes, linear, buffer;
  const FuzzInput input = SplitInput(data, size);
  bytes.assign(input.file, input.file + input.fileSize);
  if (JO_FUZZ_BACKEND == 2 || JO_FUZZ_BACKEND == 5) {
    // The pages as they came, with their broken checksums, then mended.
    if (!memory.Fill(bytes.data(), bytes.size())) return 0;
    CheckSegmentedScan(memory.path(), size);
    MendOggChecksums(bytes);
    if (!std::equal(bytes.begin(), bytes.end(), input.file)) {
      if (!memory.Fill(bytes.data(), bytes.size())) return 0;
      CheckSegmentedScan(memory.path(), size);
    }
  }
  // Half the inputs as they are, for libFLAC's own resync over damaged frames.
  if (JO_FUZZ_BACKEND == 4 && !bytes.empty() && (bytes.back() & 1)) MendFlacChecksums(bytes);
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
  // Inputs with an odd number of plan steps decode to float, the rest to integers.
  const PcmOutput output = input.plan.size() % 2 ? PcmOutput::Float : PcmOutput::Integer;
  const std::unique_ptr<DecodedSource> source = OPEN_SOURCE(*file, start, output, &error);
  if (!source) {
    if (error == BASS_OK) FuzzFail("refused without a code");
    return 0;
  }
  const PcmFormat& format = source->format();
  const bool asked = format.isFloat == (output == PcmOutput::Float);
  const bool width = format.isFloat ? format.bytesPerSample == 4 : format.bytesPerSample == 1 || format.bytesPerSample == 2;
  if (format.rate <= 0 || format.channels < 1 || !asked || !width) FuzzFail("bad format", format.rate, format.channels);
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
