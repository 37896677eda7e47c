// The benchmark cases over the slice run and the decoding layer. One case per run of the
// program, so that the peak memory measured around it is that case's alone; compare.sh
// runs them side by side and makes the table.
//
// Every case prints "key value" lines: seconds is the wall time of the measured part
// only (the source's open is timed apart, as open_seconds).
#include "decoder/bass.h"
#include "engine/slice_plan.h"
#include "engine/slicing.h"
#include "platform/test_seams.h"
#include "ui/dialog_run.h"
#include "ui/report_error.h"

#include "codec_floor.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The engine's own read size, so the baselines read as it does.
unsigned char buffer[kSliceBufferBytes];
std::vector<RecordedMessageBox> boxes;

[[noreturn]] void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("slice_bench: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') Fail("not a number: %s", text);
  return value;
}

struct Source {
  HSTREAM stream;
  DWORD frame;     // bytes per frame of the decoded output
  DWORD byteRate;  // as the WAV header has it
  DWORD channels;
  QWORD length;
  double openSeconds;
};

Source Open(const char* path) {
  if (!BASS_Init(0, 44100, 0, 0, nullptr)) Fail("BASS_Init failed: %d", BASS_ErrorGetCode());
  Source source = {};
  const double start = Now();
  source.stream = BASS_StreamCreateFile(0, path, 0, 0, BASS_STREAM_DECODE);
  source.openSeconds = Now() - start;
  if (!source.stream) Fail("can't open %s: %s", path, BASS_ErrorText(BASS_ErrorGetCode()));
  BASS_CHANNELINFO info = {};
  BASS_ChannelGetInfo(source.stream, &info);
  source.channels = info.chans;
  source.frame = info.chans * ((info.flags & BASS_SAMPLE_8BITS) ? 1 : 2);
  source.byteRate = info.freq * source.frame;
  source.length = BASS_StreamGetLength(source.stream);
  return source;
}

// One slice as the run reads it: where the decoder puts it, and what a read yields there.
struct Slice {
  QWORD start;
  QWORD bytes;
};

// The slices RunSlicing cuts with this seed, replayed with its own draws and formulas.
std::vector<Slice> ReplaySlices(const Source& source, long count, long minMs, long maxMs,
                                unsigned seed, bool continuous) {
  std::vector<Slice> slices;
  DialogDraws draws(seed);
  QWORD next = 0;
  for (long i = 0; i < count; ++i) {
    int32_t lengthMs = static_cast<int32_t>(minMs);
    if (minMs != maxMs) lengthMs = SliceLengthMs(minMs, maxMs, draws.Next());
    const int r2 = draws.Next();
    QWORD start = continuous ? next : SlicePosition(r2, source.byteRate, source.channels, source.length);
    start -= start % source.frame;
    QWORD bytes = lengthMs > 0 ? static_cast<QWORD>(source.byteRate / 1000) * lengthMs : 0;
    bytes -= bytes % source.frame;
    bytes = std::min(bytes, source.length - std::min(start, source.length));
    slices.push_back({start, bytes});
    next = start + bytes;
  }
  return slices;
}

void PrintCommon(const Source& source, double seconds, QWORD bytes) {
  printf("open_seconds %.6f\nseconds %.6f\nbytes %" PRIu64 "\nsource_bytes %" PRIu64 "\n",
         source.openSeconds, seconds, bytes, source.length);
}

// Reads `bytes` from the current position as CopySlice does; false at a failed read.
bool ReadInto(HSTREAM stream, QWORD bytes, DWORD frame) {
  const DWORD piece = kSliceBufferBytes - kSliceBufferBytes % frame;
  while (bytes >= frame) {
    const DWORD wanted = static_cast<DWORD>(std::min<QWORD>(bytes, piece));
    const DWORD got = BASS_ChannelGetData(stream, buffer, wanted);
    if (got == static_cast<DWORD>(-1) || got == 0) return false;
    bytes -= got;
  }
  return true;
}

// The run itself, in a folder of its own: the base name is short, as the dialog's must be.
// A count of 0 (the song) means as many slices as reach the source's end.
int RunCase(const char* path, const char* folder, long count, long minMs, long maxMs, unsigned seed,
            bool song) {
  const Source source = Open(path);
  SourceStream = source.stream;
  if (count == 0) {  // enough slices to reach the end; any past it read nothing
    const QWORD sliceBytes = static_cast<QWORD>(source.byteRate / 1000) * minMs;
    count = static_cast<long>((source.length + sliceBytes - 1) / sliceBytes);
  }
  SliceSettings settings = {};
  settings.count = static_cast<int32_t>(count);
  settings.minMs = static_cast<int32_t>(minMs);
  settings.maxMs = static_cast<int32_t>(maxMs);
  settings.mode = song ? OutputMode::Song : OutputMode::Slices;
  settings.order = song ? SliceOrder::Continuous : SliceOrder::Random;
  strcpy(settings.baseName, "s");
  if (chdir(folder) != 0) Fail("can't enter %s: %s", folder, strerror(errno));
  TestSeam_FixTickCount(seed);
  TestSeam_RecordMessageBoxes(&boxes);

  const double start = Now();
  const RunOutcome outcome = RunSlicing(settings, nullptr, ErrorBox());
  const double seconds = Now() - start;

  QWORD bytes = 0;
  for (const Slice& slice : ReplaySlices(source, count, minMs, maxMs, seed, song)) bytes += slice.bytes;
  for (const RecordedMessageBox& box : boxes) fprintf(stderr, "box: %s\n", box.text.c_str());
  if (outcome != RunOutcome::Completed || !boxes.empty()) Fail("the run did not complete");
  PrintCommon(source, seconds, bytes);
  return 0;
}

// The run's seeks and reads without its files: what the slices cost the decoder alone.
int SeekReadCase(const char* path, long count, long minMs, long maxMs, unsigned seed) {
  const Source source = Open(path);
  const std::vector<Slice> slices = ReplaySlices(source, count, minMs, maxMs, seed, false);
  QWORD bytes = 0;
  const double start = Now();
  for (const Slice& slice : slices) {
    if (!BASS_ChannelSetPosition(source.stream, slice.start)) Fail("seek failed");
    if (!ReadInto(source.stream, slice.bytes, source.frame)) Fail("read failed");
    bytes += slice.bytes;
  }
  const double seconds = Now() - start;
  PrintCommon(source, seconds, bytes);
  return 0;
}

// A linear decode into memory of `total` bytes (0: the whole source) in reads of `chunk`.
// A source shorter than that is decoded again from its start.
int DecodeCase(const char* path, QWORD total, QWORD chunk) {
  const Source source = Open(path);
  if (total == 0) total = source.length;
  chunk = std::max<QWORD>(source.frame, std::min<QWORD>(chunk, kSliceBufferBytes));
  QWORD bytes = 0;
  int passes = 1;
  const double start = Now();
  while (bytes < total) {
    const DWORD wanted = static_cast<DWORD>(std::min(chunk, total - bytes));
    const DWORD got = BASS_ChannelGetData(source.stream, buffer, wanted);
    if (got == static_cast<DWORD>(-1) && BASS_ErrorGetCode() == BASS_ERROR_ENDED) {
      if (!BASS_ChannelSetPosition(source.stream, 0)) Fail("rewind failed");
      ++passes;
      continue;
    }
    if (got == static_cast<DWORD>(-1) || got == 0) Fail("read failed");
    bytes += got;
  }
  const double seconds = Now() - start;
  PrintCommon(source, seconds, bytes);
  printf("passes %d\n", passes);
  return 0;
}

// The same decode through the codec library alone, for the layer's share of case 3.
int CodecCase(const char* path, QWORD total, QWORD chunk) {
  const Source source = Open(path);
  if (total == 0) total = source.length;
  QWORD bytes = 0;
  const double seconds = CodecLinearDecode(path, total, std::max<QWORD>(source.frame, chunk), &bytes);
  if (seconds < 0) Fail("the codec library could not decode %s", path);
  PrintCommon(source, seconds, bytes);
  return 0;
}

void PutLe32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutLe16(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void WavHeader(unsigned char* header, const Source& source, QWORD dataBytes) {
  memcpy(header, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20);
  PutLe16(header + 20, 1);
  PutLe16(header + 22, source.channels);
  PutLe32(header + 24, source.byteRate / source.frame);
  PutLe32(header + 28, source.byteRate);
  PutLe16(header + 32, source.frame);
  PutLe16(header + 34, 8 * source.frame / source.channels);
  memcpy(header + 36, "data", 4);
  PutLe32(header + 40, static_cast<uint32_t>(dataBytes));
  PutLe32(header + 4, static_cast<uint32_t>(dataBytes + 36));
}

// What the song costs at the least: the whole source decoded and written, plainly.
int DecodeWriteCase(const char* path, const char* out) {
  const Source source = Open(path);
  unsigned char header[44];
  QWORD bytes = 0;
  const double start = Now();
  FILE* file = fopen(out, "wb");
  if (!file) Fail("can't create %s: %s", out, strerror(errno));
  WavHeader(header, source, 0);
  if (fwrite(header, 1, sizeof header, file) != sizeof header) Fail("write failed");
  for (;;) {
    const DWORD got = BASS_ChannelGetData(source.stream, buffer, sizeof buffer);
    if (got == static_cast<DWORD>(-1) && BASS_ErrorGetCode() == BASS_ERROR_ENDED) break;
    if (got == static_cast<DWORD>(-1) || got == 0) Fail("read failed");
    if (fwrite(buffer, 1, got, file) != got) Fail("write failed: %s", strerror(errno));
    bytes += got;
  }
  WavHeader(header, source, bytes);
  if (fseek(file, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, file) != sizeof header ||
      fclose(file) != 0)
    Fail("finishing %s failed", out);
  const double seconds = Now() - start;
  PrintCommon(source, seconds, bytes);
  return 0;
}

// Opening alone, the exact-length scan included: the median and the least of `repeats`.
int OpenCase(const char* path, long repeats) {
  Source source = Open(path);
  std::vector<double> times{source.openSeconds};
  BASS_StreamFree(source.stream);
  for (long i = 1; i < repeats; ++i) {
    const double start = Now();
    const HSTREAM stream = BASS_StreamCreateFile(0, path, 0, 0, BASS_STREAM_DECODE);
    times.push_back(Now() - start);
    if (!stream) Fail("can't open %s", path);
    BASS_StreamFree(stream);
  }
  std::sort(times.begin(), times.end());
  printf("seconds %.6f\nleast_seconds %.6f\nsource_bytes %" PRIu64 "\n", times[times.size() / 2], times[0],
         source.length);
  return 0;
}

// A second stream of an open one (BASS_StreamCreateTwin), as a further worker on the
// source makes it: the median and the least of `repeats`.
int TwinCase(const char* path, long repeats) {
  const Source source = Open(path);
  std::vector<double> times;
  for (long i = 0; i < repeats; ++i) {
    const double start = Now();
    const HSTREAM twin = BASS_StreamCreateTwin(source.stream);
    times.push_back(Now() - start);
    if (!twin) Fail("can't make a twin of %s: %s", path, BASS_ErrorText(BASS_ErrorGetCode()));
    BASS_StreamFree(twin);
  }
  std::sort(times.begin(), times.end());
  printf("seconds %.6f\nleast_seconds %.6f\nsource_bytes %" PRIu64 "\n", times[times.size() / 2], times[0],
         source.length);
  return 0;
}

// The least that `count` files of `bytes` sample bytes cost: create, one write, close.
int FilesCase(const char* path, const char* folder, long count, QWORD bytes) {
  const Source source = Open(path);
  std::vector<unsigned char> content(44 + bytes);
  WavHeader(content.data(), source, bytes);
  char name[64];
  const double start = Now();
  for (long i = 1; i <= count; ++i) {
    snprintf(name, sizeof name, "%s/f%03ld.wav", folder, i);
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) Fail("can't create %s: %s", name, strerror(errno));
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) Fail("write failed");
    if (close(fd) != 0) Fail("close failed");
  }
  const double seconds = Now() - start;
  PrintCommon(source, seconds, bytes * count);
  return 0;
}

// The sample data of a WAV file, found by its chunks (other tools add chunks of their own).
bool ReadWavData(const char* name, std::vector<unsigned char>* data) {
  FILE* file = fopen(name, "rb");
  if (!file) return false;
  std::vector<unsigned char> all;
  unsigned char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0) all.insert(all.end(), block, block + n);
  fclose(file);
  if (all.size() < 12 || memcmp(all.data(), "RIFF", 4) != 0 || memcmp(all.data() + 8, "WAVE", 4) != 0)
    return false;
  size_t at = 12;
  while (at + 8 <= all.size()) {
    const uint32_t size = all[at + 4] | all[at + 5] << 8 | all[at + 6] << 16 | static_cast<uint32_t>(all[at + 7]) << 24;
    if (memcmp(all.data() + at, "data", 4) == 0) {
      const size_t end = std::min(all.size(), at + 8 + static_cast<size_t>(size));
      data->assign(all.begin() + at + 8, all.begin() + end);
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

int16_t SampleAt(const unsigned char* at) { return static_cast<int16_t>(at[0] | at[1] << 8); }

// Where a slice really starts against the linear decode, in frames from where it should:
// the offset within +-reach that best matches a stretch from its middle, and the largest
// sample difference there.
void BestOffset(const std::vector<unsigned char>& reference, const Slice& slice,
                const std::vector<unsigned char>& data, DWORD frame, long* offset, int* largest) {
  const long reach = 4096, probe = 1024;
  const long frames = static_cast<long>(data.size() / frame);
  const long from = std::max(0L, frames / 2 - probe / 2);
  const long used = std::min(probe, frames - from);
  const long referenceFrames = static_cast<long>(reference.size() / frame);
  const long base = static_cast<long>(slice.start / frame) + from;
  const long samples = used * static_cast<long>(frame / 2);
  int64_t best = INT64_MAX;
  *offset = 0;
  *largest = -1;
  if (used <= 0) return;
  for (long d = -reach; d <= reach; ++d) {
    if (base + d < 0 || base + d + used > referenceFrames) continue;
    const unsigned char* a = data.data() + from * frame;
    const unsigned char* b = reference.data() + (base + d) * frame;
    int64_t cost = 0;
    for (long s = 0; s < samples && cost < best; ++s) cost += std::abs(SampleAt(a + 2 * s) - SampleAt(b + 2 * s));
    if (cost < best) {
      best = cost;
      *offset = d;
    }
  }
  const unsigned char* a = data.data() + from * frame;
  const unsigned char* b = reference.data() + (base + *offset) * frame;
  *largest = 0;
  for (long s = 0; s < samples; ++s) *largest = std::max(*largest, std::abs(SampleAt(a + 2 * s) - SampleAt(b + 2 * s)));
}

// Checks slice files against a linear decode of their source: how many hold exactly the
// bytes at their place, and for the rest how far off they are.
struct Tally {
  long checked = 0, exact = 0, sameLength = 0, missing = 0, worst = 0;
  std::vector<long> offsets;
  std::map<std::string, std::pair<QWORD, QWORD>> files;  // data bytes, and where its last slice ends
};

// One slice in a file: `offsetFrames` from the start of the file's data (a song holds many).
// Whether each file is as long as its slices is told apart, by PrintTally.
void CheckSlice(Tally* tally, const std::vector<unsigned char>& reference, const Slice& slice,
                const std::string& file, QWORD offsetFrames, DWORD frame) {
  static std::string loadedName;
  static std::vector<unsigned char> loaded;
  ++tally->checked;
  if (file != loadedName) {
    loadedName.clear();
    if (!ReadWavData(file.c_str(), &loaded)) {
      ++tally->missing;
      return;
    }
    loadedName = file;
  }
  const QWORD from = std::min<QWORD>(offsetFrames * frame, loaded.size());
  const QWORD size = std::min<QWORD>(slice.bytes, loaded.size() - from);
  std::pair<QWORD, QWORD>& extent = tally->files[file];
  extent.first = loaded.size();
  extent.second = std::max(extent.second, offsetFrames * frame + slice.bytes);
  const std::vector<unsigned char> data(loaded.begin() + from, loaded.begin() + from + size);
  if (size == slice.bytes) ++tally->sameLength;
  if (size == slice.bytes && slice.start + size <= reference.size() &&
      memcmp(data.data(), reference.data() + slice.start, size) == 0) {
    ++tally->exact;
    tally->offsets.push_back(0);
    return;
  }
  long offset;
  int largest;
  BestOffset(reference, slice, data, frame, &offset, &largest);
  tally->offsets.push_back(offset);
  tally->worst = std::max<long>(tally->worst, largest);
}

void PrintTally(const std::string& name, Tally tally) {
  // The offset most slices share says how far a tool's positions are out.
  long common = 0, commonCount = 0;
  std::sort(tally.offsets.begin(), tally.offsets.end());
  for (size_t i = 0; i < tally.offsets.size();) {
    size_t j = i;
    while (j < tally.offsets.size() && tally.offsets[j] == tally.offsets[i]) ++j;
    if (static_cast<long>(j - i) > commonCount) {
      commonCount = static_cast<long>(j - i);
      common = tally.offsets[i];
    }
    i = j;
  }
  long wrongLength = 0;
  for (const auto& [file, extent] : tally.files) wrongLength += extent.first != extent.second;
  const char* n = name.c_str();
  printf("%s_files %zu\n%s_files_wrong_length %ld\n", n, tally.files.size(), n, wrongLength);
  printf("%s_checked %ld\n%s_exact %ld\n%s_same_length %ld\n%s_missing %ld\n%s_common_offset %ld\n"
         "%s_common_offset_count %ld\n%s_largest_difference %ld\n",
         n, tally.checked, n, tally.exact, n, tally.sameLength, n, tally.missing, n, common, n, commonCount, n,
         tally.worst);
}

// The whole source decoded into memory, as the reference the slices are held against.
std::vector<unsigned char> LinearDecode(const Source& source) {
  if (source.frame != 4) Fail("the check reads 16-bit stereo only");
  std::vector<unsigned char> reference(source.length);
  QWORD done = 0;
  while (done < source.length) {
    const DWORD want = static_cast<DWORD>(std::min<QWORD>(kSliceBufferBytes, source.length - done));
    const DWORD got = BASS_ChannelGetData(source.stream, reference.data() + done, want);
    if (got == static_cast<DWORD>(-1) || got == 0) Fail("linear decode failed");
    done += got;
  }
  return reference;
}

// Files sNNN.wav in a folder, for the first `count` slices.
struct CheckedFolder {
  std::string name;    // the prefix of its lines
  std::string folder;
  long count;
};

void CheckFolder(const CheckedFolder& checked, const std::vector<unsigned char>& reference,
                 const std::vector<Slice>& slices, DWORD frame) {
  Tally tally;
  char name[512];
  const long count = std::min<long>(checked.count, static_cast<long>(slices.size()));
  for (long i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "%s/s%03ld.wav", checked.folder.c_str(), i + 1);
    CheckSlice(&tally, reference, slices[i], name, 0, frame);
  }
  PrintTally(checked.name, tally);
}

int VerifyCase(const char* path, long count, long minMs, long maxMs, unsigned seed,
               const std::vector<CheckedFolder>& folders) {
  const Source source = Open(path);
  const std::vector<unsigned char> reference = LinearDecode(source);
  const std::vector<Slice> slices = ReplaySlices(source, count, minMs, maxMs, seed, false);
  for (const CheckedFolder& folder : folders) CheckFolder(folder, reference, slices, source.frame);
  return 0;
}

// One CSV line split into its fields; a quoted field may hold commas and doubled quotes.
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else if (c != '\r' || quoted) {
      fields.back() += c;
    }
  }
  return fields;
}

// A row of a slice manifest, with its file's path made usable from here.
struct ManifestRow {
  size_t manifest;
  std::string file;
  QWORD firstFrame, frames, offsetFrame;
};

// Reads a CSV manifest by its header's column names. A relative file name is taken from
// the current folder, else from the manifest's own folder.
void ReadManifest(const std::string& path, size_t index, std::map<std::string, std::vector<ManifestRow>>* bySource) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) Fail("can't read the manifest %s: %s", path.c_str(), strerror(errno));
  std::vector<std::string> lines;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, file)) > 0) {
    std::string text(line, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) lines.push_back(text);
  }
  free(line);
  fclose(file);
  if (lines.empty()) Fail("the manifest %s is empty", path.c_str());
  const std::vector<std::string> header = CsvFields(lines[0]);
  auto column = [&](const char* name, bool required) -> long {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return static_cast<long>(i);
    if (required) Fail("the manifest %s has no column %s", path.c_str(), name);
    return -1;
  };
  const long cFile = column("file", true), cSource = column("source", true);
  const long cFirst = column("first_frame", true), cFrames = column("frames", true);
  const long cOffset = column("offset_frame", false), cFade = column("fade_ms", false);
  const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = CsvFields(lines[i]);
    if (f.size() != header.size()) Fail("%s line %zu: %zu fields, the header has %zu", path.c_str(), i + 1, f.size(), header.size());
    if (cFade >= 0 && Number(f[cFade].c_str()) != 0) Fail("%s line %zu: a faded slice is not the decode's bytes", path.c_str(), i + 1);
    ManifestRow row = {index, f[cFile], static_cast<QWORD>(Number(f[cFirst].c_str())),
                       static_cast<QWORD>(Number(f[cFrames].c_str())),
                       cOffset >= 0 ? static_cast<QWORD>(Number(f[cOffset].c_str())) : 0};
    if (row.file[0] != '/' && access(row.file.c_str(), F_OK) != 0) row.file = folder + "/" + row.file;
    (*bySource)[f[cSource]].push_back(row);
  }
}

// Every slice the manifests list, against a linear decode of its source by our decoder;
// each source is decoded once for all the manifests.
int ManifestCase(const std::vector<std::pair<std::string, std::string>>& manifests) {
  std::map<std::string, std::vector<ManifestRow>> bySource;
  for (size_t i = 0; i < manifests.size(); ++i) ReadManifest(manifests[i].second, i, &bySource);
  std::vector<Tally> tallies(manifests.size());
  for (const auto& [path, rows] : bySource) {
    const Source source = Open(path.c_str());
    const std::vector<unsigned char> reference = LinearDecode(source);
    for (const ManifestRow& row : rows) {
      const Slice slice = {row.firstFrame * source.frame, row.frames * source.frame};
      CheckSlice(&tallies[row.manifest], reference, slice, row.file, row.offsetFrame, source.frame);
    }
    BASS_StreamFree(source.stream);
  }
  for (size_t i = 0; i < manifests.size(); ++i) PrintTally(manifests[i].first, tallies[i]);
  printf("sources %zu\n", bySource.size());
  return 0;
}

// The dialog's run over several sources in turn, as a user would make it: each source
// opened, cut with its own tick count as the seed into files named by its stem, closed.
// The time is the whole batch, every open included.
int BatchCase(const char* folder, long count, long minMs, long maxMs,
              const std::vector<std::pair<std::string, unsigned>>& sources) {
  if (!BASS_Init(0, 44100, 0, 0, nullptr)) Fail("BASS_Init failed: %d", BASS_ErrorGetCode());
  std::vector<std::string> paths;
  for (const auto& [path, seed] : sources) {
    char* absolute = realpath(path.c_str(), nullptr);
    if (!absolute) Fail("no source %s: %s", path.c_str(), strerror(errno));
    paths.push_back(absolute);
    free(absolute);
  }
  if (chdir(folder) != 0) Fail("can't enter %s: %s", folder, strerror(errno));
  TestSeam_RecordMessageBoxes(&boxes);
  QWORD bytes = 0;
  const double start = Now();
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    std::string stem = path.substr(path.rfind('/') + 1);
    stem = stem.substr(0, stem.rfind('.'));
    if (stem.size() > kBaseNameChars) Fail("the base name %s is longer than the dialog takes", stem.c_str());
    SourceStream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!SourceStream) Fail("can't open %s: %s", path.c_str(), BASS_ErrorText(BASS_ErrorGetCode()));
    SliceSettings settings = {};
    settings.count = static_cast<int32_t>(count);
    settings.minMs = static_cast<int32_t>(minMs);
    settings.maxMs = static_cast<int32_t>(maxMs);
    settings.mode = OutputMode::Slices;
    settings.order = SliceOrder::Random;
    strcpy(settings.baseName, stem.c_str());
    TestSeam_FixTickCount(sources[i].second);
    if (RunSlicing(settings, nullptr, ErrorBox()) != RunOutcome::Completed || !boxes.empty()) {
      for (const RecordedMessageBox& box : boxes) fprintf(stderr, "box: %s\n", box.text.c_str());
      Fail("the run over %s did not complete", path.c_str());
    }
    BASS_CHANNELINFO info = {};
    BASS_ChannelGetInfo(SourceStream, &info);
    const QWORD length = BASS_StreamGetLength(SourceStream);
    BASS_StreamFree(SourceStream);
    SourceStream = 0;
    Source replay = {};
    replay.channels = info.chans;
    replay.frame = info.chans * ((info.flags & BASS_SAMPLE_8BITS) ? 1 : 2);
    replay.byteRate = info.freq * replay.frame;
    replay.length = length;
    for (const Slice& slice : ReplaySlices(replay, count, minMs, maxMs, sources[i].second, false)) bytes += slice.bytes;
  }
  const double seconds = Now() - start;
  printf("seconds %.6f\nbytes %" PRIu64 "\nsources %zu\n", seconds, bytes, sources.size());
  return 0;
}

// The slices as "start_frame frames start_seconds length_seconds" lines, for the shell
// loops of other tools.
int PositionsCase(const char* path, long count, long minMs, long maxMs, unsigned seed) {
  const Source source = Open(path);
  const double rate = static_cast<double>(source.byteRate / source.frame);
  for (const Slice& slice : ReplaySlices(source, count, minMs, maxMs, seed, false)) {
    const QWORD at = slice.start / source.frame, frames = slice.bytes / source.frame;
    printf("%" PRIu64 " %" PRIu64 " %.6f %.6f\n", at, frames, static_cast<double>(at) / rate,
           static_cast<double>(frames) / rate);
  }
  return 0;
}

void Usage() {
  fputs(
      "usage: slice_bench CASE ARGS\n"
      "  positions SOURCE COUNT MIN_MS MAX_MS SEED        the run's slices, in frames\n"
      "  slices SOURCE FOLDER COUNT MIN_MS MAX_MS SEED    the run, random slices to files\n"
      "  song SOURCE FOLDER SLICE_MS                      the run, one continuous song\n"
      "  seekread SOURCE COUNT MIN_MS MAX_MS SEED         the run's seeks and reads, no files\n"
      "  decode SOURCE BYTES CHUNK                        linear decode to memory (BYTES 0: all)\n"
      "  codec SOURCE BYTES CHUNK                         the same through the codec library alone\n"
      "  decodewrite SOURCE OUTPUT                        linear decode, plainly written\n"
      "  open SOURCE REPEATS                              opening alone\n"
      "  twin SOURCE REPEATS                              a second stream of an open one\n"
      "  files SOURCE FOLDER COUNT BYTES                  plain creation of COUNT files\n"
      "  verify SOURCE COUNT MIN_MS MAX_MS SEED NAME=FOLDER:N ...\n"
      "                                                   the first N slice files of each folder\n"
      "                                                   against a linear decode\n"
      "  manifest NAME=MANIFEST ...                       every slice a CSV manifest lists against\n"
      "                                                   a linear decode of its source\n"
      "  batch FOLDER COUNT MIN_MS MAX_MS SOURCE=SEED ... the run over each source in turn\n",
      stderr);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  const std::string which = argv[1];
  auto needs = [&](int n) {
    if (argc != n + 2) Usage();
  };
  if (which == "positions") {
    needs(5);
    return PositionsCase(argv[2], Number(argv[3]), Number(argv[4]), Number(argv[5]), Number(argv[6]));
  }
  if (which == "slices") {
    needs(6);
    return RunCase(argv[2], argv[3], Number(argv[4]), Number(argv[5]), Number(argv[6]), Number(argv[7]), false);
  }
  if (which == "song") {
    needs(3);
    const long ms = std::max(1L, Number(argv[4]));
    return RunCase(argv[2], argv[3], 0, ms, ms, 1, true);
  }
  if (which == "seekread") {
    needs(5);
    return SeekReadCase(argv[2], Number(argv[3]), Number(argv[4]), Number(argv[5]), Number(argv[6]));
  }
  if (which == "decode") {
    needs(3);
    return DecodeCase(argv[2], Number(argv[3]), Number(argv[4]));
  }
  if (which == "codec") {
    needs(3);
    return CodecCase(argv[2], Number(argv[3]), Number(argv[4]));
  }
  if (which == "decodewrite") {
    needs(2);
    return DecodeWriteCase(argv[2], argv[3]);
  }
  if (which == "open") {
    needs(2);
    return OpenCase(argv[2], std::max(1L, Number(argv[3])));
  }
  if (which == "twin") {
    needs(2);
    return TwinCase(argv[2], std::max(1L, Number(argv[3])));
  }
  if (which == "files") {
    needs(4);
    return FilesCase(argv[2], argv[3], Number(argv[4]), Number(argv[5]));
  }
  if (which == "verify") {
    if (argc < 8) Usage();
    std::vector<CheckedFolder> folders;
    for (int i = 7; i < argc; ++i) {
      const std::string item = argv[i];
      const size_t equals = item.find('='), colon = item.rfind(':');
      if (equals == std::string::npos || colon == std::string::npos || colon < equals) Usage();
      folders.push_back({item.substr(0, equals), item.substr(equals + 1, colon - equals - 1),
                         Number(item.c_str() + colon + 1)});
    }
    return VerifyCase(argv[2], Number(argv[3]), Number(argv[4]), Number(argv[5]), Number(argv[6]), folders);
  }
  if (which == "manifest") {
    std::vector<std::pair<std::string, std::string>> manifests;
    for (int i = 2; i < argc; ++i) {
      const std::string item = argv[i];
      const size_t equals = item.find('=');
      if (equals == std::string::npos) Usage();
      manifests.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    return ManifestCase(manifests);
  }
  if (which == "batch") {
    if (argc < 7) Usage();
    std::vector<std::pair<std::string, unsigned>> sources;
    for (int i = 6; i < argc; ++i) {
      const std::string item = argv[i];
      const size_t equals = item.rfind('=');
      if (equals == std::string::npos) Usage();
      const long seed = Number(item.c_str() + equals + 1);
      if (seed < 0 || seed > 0xffffffffL) Fail("not a 32-bit seed: %s", item.c_str());
      sources.emplace_back(item.substr(0, equals), static_cast<unsigned>(seed));
    }
    return BatchCase(argv[2], Number(argv[3]), Number(argv[4]), Number(argv[5]), sources);
  }
  Usage();
}
