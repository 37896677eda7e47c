// The batch: every source named on the command line planned, checked and cut, by as
// many workers as asked for, each with its own stream, buffer and files.
#include "cli/batch.h"

#include "cli/console.h"
#include "cli/manifest.h"
#include "decoder/bass.h"
#include "decoder/report_error.h"
#include "engine/slice_cut.h"
#include "engine/slice_plan.h"
#include "engine/wav_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};

void OnInterrupt(int) { g_stop.store(true); }

struct Source {
  std::string path;               // as given
  int place = 0;                  // from 1
  uint32_t seed = 0;
  std::vector<std::string> names; // final output paths: slice i at i - 1, or the song alone
  bool statOk = false;
  struct stat st = {};

  // Filled by the worker that plans it.
  SourceShape shape;
  int bytesPerSample = 2;
  int ctype = 0;
  WavFormat format = {};
  SlicePlan plan;
  std::vector<std::vector<PlannedSlice>> groups;
  std::atomic<int> groupsLeft{0};
  std::atomic<bool> failed{false};
  WavWriter song;
  bool songFinished = false;
  std::vector<char> written;      // per slice of the plan
};

struct Batch {
  const CliOptions& options;
  std::vector<Source> sources;
  Progress progress;
  std::mutex queueLock;
  std::deque<std::pair<int, int>> queue;  // (source, group); group -1: open and plan it
  std::condition_variable queueChanged;
  int planning = 0;                        // sources being planned, whose stretches will follow
  int groupsPerSource = 1;
  size_t maxOpenPerWorker = 64;

  explicit Batch(const CliOptions& o) : options(o), sources(o.sources.size()) {}
};

int Digits(int64_t n) {
  int digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

std::string OutputBase(const CliOptions& o, const std::string& source) {
  std::string base = o.base;
  if (base.empty()) base = o.sources.size() == 1 ? "jadeotter" : fs::path(source).stem().string();
  return o.outputDir.empty() ? base : (fs::path(o.outputDir) / base).string();
}

std::vector<std::string> OutputNames(const CliOptions& o, const std::string& base) {
  if (o.song) return {base + ".wav"};
  const int width = o.dialogDraws ? 3 : std::max(3, Digits(o.count));
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(o.count));
  for (int i = 1; i <= o.count; ++i) {
    const std::string number = std::to_string(i);
    names.push_back(base + std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(number.size()))), '0') +
                    number + ".wav");
  }
  return names;
}

std::string Normal(const std::string& path) {
  std::error_code error;
  const fs::path full = fs::weakly_canonical(fs::absolute(path), error);
  return (error ? fs::absolute(path).lexically_normal() : full).string();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Everything that would make the run lose or mix up files is refused before anything
// is written: two sources writing one name, a name that is a source, files that exist.
bool CheckOutputs(Batch& batch) {
  const CliOptions& o = batch.options;
  std::map<std::string, int> owner;
  for (Source& s : batch.sources) {
    s.statOk = stat(s.path.c_str(), &s.st) == 0;
    for (const std::string& name : s.names) {
      const auto taken = owner.emplace(Normal(name), s.place);
      if (!taken.second) {
        const Source& other = batch.sources[static_cast<size_t>(taken.first->second - 1)];
        PrintMessage(other.path + " and " + s.path + " would both write " + name +
                     "; give them base names of their own (--base) or slice them apart");
        return false;
      }
    }
  }
  int existing = 0;
  std::string firstExisting;
  for (const Source& s : batch.sources) {
    for (const std::string& name : s.names) {
      for (const std::string& candidate : {name, name + WAV_PART_SUFFIX}) {
        struct stat st;
        if (stat(candidate.c_str(), &st) != 0) continue;
        for (const Source& other : batch.sources) {
          if (other.statOk && SameFile(st, other.st)) {
            PrintMessage(candidate + " is the source " + other.path + "; choose another base name or folder");
            return false;
          }
        }
        if (candidate == name && ++existing == 1) firstExisting = name;
      }
    }
  }
  if (existing > 0 && !o.overwrite) {
    PrintMessage(std::to_string(existing) + (existing == 1 ? " output file exists" : " output files exist") +
                 " already (" + firstExisting + "); nothing was written. Use --overwrite to replace them.");
    return false;
  }
  return true;
}

// Waits while a source is being planned: its stretches are about to be queued.
bool PopTask(Batch& batch, std::pair<int, int>* task) {
  std::unique_lock<std::mutex> lock(batch.queueLock);
  batch.queueChanged.wait(lock, [&] { return !batch.queue.empty() || batch.planning == 0 || g_stop.load(); });
  if (batch.queue.empty() || g_stop.load()) return false;
  *task = batch.queue.front();
  batch.queue.pop_front();
  if (task->second < 0) ++batch.planning;
  return true;
}

// Queues a planned source's other stretches first, for the workers that are free.
void PlanDone(Batch& batch, int source, int groups) {
  {
    std::lock_guard<std::mutex> lock(batch.queueLock);
    for (int g = groups - 1; g >= 1; --g) batch.queue.emplace_front(source, g);
    --batch.planning;
  }
  batch.queueChanged.notify_all();
}

// A decode costs more than a seek only beyond a gap this long: an MPEG seek starts a
// fresh decoder a few frames early, a Vorbis one searches the pages and decodes from the
// page before; libsndfile's PCM seeks cost nothing, and FLAC's little.
int64_t SeekGapFrames(int ctype, uint32_t rate) {
  switch (ctype) {
    case BASS_CTYPE_STREAM_MPEG: return rate / 4;
    case BASS_CTYPE_STREAM_VORBIS: return rate / 2;
  }
  return rate / 20;
}

class SlicesSink : public SliceSink {
 public:
  SlicesSink(Source& source, HSTREAM stream, Progress& progress) : s_(source), stream_(stream), progress_(progress) {}

  bool Begin(const PlannedSlice& slice) override {
    if (s_.failed.load()) return false;
    WavWriter& w = open_[slice.number];
    w.keepPartial = false;
    GuardSource(w, stream_);
    if (CreateWav(w, s_.names[static_cast<size_t>(slice.number - 1)].c_str(), s_.format)) return true;
    open_.erase(slice.number);
    s_.failed = true;
    return false;
  }
  bool Write(const PlannedSlice& slice, int64_t, const uint8_t* bytes, int64_t frames) override {
    if (s_.failed.load()) {
      // Another stretch of this source failed: this one stops too, and takes its file away.
      Abandon(slice);
      return false;
    }
    const DWORD count = static_cast<DWORD>(frames * s_.shape.frameBytes);
    if (AppendWav(open_[slice.number], bytes, count) == WavWrite::Written) {
      progress_.bytesDone += count;
      return true;
    }
    open_.erase(slice.number);
    s_.failed = true;
    return false;
  }
  bool End(const PlannedSlice& slice) override {
    WavWriter& w = open_[slice.number];
    const bool done = FinishWav(w);
    open_.erase(slice.number);
    if (!done) {
      s_.failed = true;
      return false;
    }
    s_.written[static_cast<size_t>(slice.number - 1)] = 1;
    ++progress_.slicesDone;
    ++progress_.filesDone;
    progress_.bytesDone += WAV_HEADER_BYTES;
    return true;
  }
  void Abandon(const PlannedSlice& slice) override {
    AbandonWav(open_[slice.number]);
    open_.erase(slice.number);
  }

 private:
  Source& s_;
  HSTREAM stream_;
  Progress& progress_;
  std::map<int32_t, WavWriter> open_;
};

// The song's slices go to places known in advance, so groups write it side by side.
class SongSink : public SliceSink {
 public:
  SongSink(Source& source, Progress& progress) : s_(source), progress_(progress) {}

  bool Begin(const PlannedSlice&) override { return !s_.failed.load(); }
  bool Write(const PlannedSlice& slice, int64_t at, const uint8_t* bytes, int64_t frames) override {
    if (s_.failed.load()) return false;
    const uint64_t offset = static_cast<uint64_t>(slice.songFrame + at) * static_cast<uint64_t>(s_.shape.frameBytes);
    const size_t count = static_cast<size_t>(frames * s_.shape.frameBytes);
    int error = 0;
    if (WriteWavAt(s_.song, offset, bytes, count, &error)) {
      progress_.bytesDone += static_cast<int64_t>(count);
      return true;
    }
    if (!s_.failed.exchange(true)) PrintMessage("Can't write file: " + s_.names[0] + ": " + strerror(error));
    return false;
  }
  bool End(const PlannedSlice& slice) override {
    s_.written[static_cast<size_t>(slice.number - 1)] = 1;
    ++progress_.slicesDone;
    return true;
  }
  void Abandon(const PlannedSlice&) override {}

 private:
  Source& s_;
  Progress& progress_;
};

// Plans a source that the worker has just opened; false when it is refused (said why).
bool PlanSource(Batch& batch, Source& s, HSTREAM stream) {
  const CliOptions& o = batch.options;
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info) || !ReadSourceShape(stream, &s.shape)) {
    PrintMessage("Can't read " + s.path + ": " + BASS_ErrorText(BASS_ErrorGetCode()));
    return false;
  }
  s.ctype = static_cast<int>(info.ctype);
  s.bytesPerSample = (info.flags & BASS_SAMPLE_8BITS) ? 1 : 2;
  s.format = WavFormatFor(info);

  PlanRequest request;
  request.count = o.count;
  request.minMs = o.minMs;
  request.maxMs = o.maxMs;
  request.order = o.continuous ? SliceOrder::Continuous : SliceOrder::Random;
  request.placement = o.dialogDraws ? Placement::Dialog : Placement::Uniform;
  request.seed = s.seed;
  s.plan = PlanSlices(request, s.shape);
  batch.progress.slicesPlanned += static_cast<int64_t>(s.plan.slices.size()) - o.count;
  if (!s.plan.refusal.empty()) {
    PrintMessage(s.path + ": " + s.plan.refusal + "; nothing was cut from it");
    return false;
  }
  const uint64_t songBytes = static_cast<uint64_t>(s.plan.songFrames) * static_cast<uint64_t>(s.shape.frameBytes);
  if (o.song && songBytes > WavDataLimit(s.format.blockAlign)) {
    PrintMessage(s.path + ": the song would hold " + SecondsText(s.plan.songFrames, s.shape.rate) +
                 " of audio, more than a WAV file's 4 GiB; nothing was cut from it");
    return false;
  }
  if (s.plan.endedEarly && !o.quiet)
    PrintMessage(s.path + ": the audio ended after " + std::to_string(s.plan.slices.size()) + " slices");
  s.written.assign(s.plan.slices.size(), 0);
  if (o.dryRun) return true;

  if (o.song) {
    s.song.keepPartial = false;
    GuardSource(s.song, stream);
    if (!CreateWav(s.song, s.names[0].c_str(), s.format)) return false;
  }
  // Slices by position, cut into stretches of the source for the workers.
  std::vector<PlannedSlice> order = s.plan.slices;
  std::stable_sort(order.begin(), order.end(),
                   [](const PlannedSlice& a, const PlannedSlice& b) { return a.firstFrame < b.firstFrame; });
  const size_t groups = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(batch.groupsPerSource), order.size()));
  for (size_t g = 0; g < groups; ++g) {
    const size_t from = order.size() * g / groups, to = order.size() * (g + 1) / groups;
    s.groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(to));
  }
  s.groupsLeft = static_cast<int>(groups);
  return true;
}

void FinishGroup(Batch& batch, Source& s) {
  if (--s.groupsLeft != 0 || !batch.options.song) return;
  if (s.failed.load() || g_stop.load()) {
    AbandonWav(s.song);
  } else if (FinishWav(s.song)) {
    s.songFinished = true;
    ++batch.progress.filesDone;
    batch.progress.bytesDone += WAV_HEADER_BYTES;
  } else {
    s.failed = true;
  }
}

void CutGroup(Batch& batch, Source& s, const std::vector<PlannedSlice>& group, HSTREAM stream) {
  SweepOptions options;
  options.seekGapFrames = SeekGapFrames(s.ctype, s.shape.rate);
  options.fadeFrames = FramesForMs(batch.options.fadeMs, s.shape.rate);
  options.stop = &g_stop;
  options.maxOpen = batch.maxOpenPerWorker;
  SlicesSink slices(s, stream, batch.progress);
  SongSink song(s, batch.progress);
  SliceSink& sink = batch.options.song ? static_cast<SliceSink&>(song) : slices;
  int error = BASS_OK;
  const SweepOutcome outcome = CutBySweep(stream, s.shape.frameBytes, s.bytesPerSample, group, sink, options, &error);
  if (outcome == SweepOutcome::DecodeFailed) {
    if (!s.failed.exchange(true)) PrintMessage("Can't decode " + s.path + ": " + BASS_ErrorText(error));
  } else if (outcome == SweepOutcome::SinkFailed) {
    s.failed = true;
  }
}

void Work(Batch& batch) {
  HSTREAM stream = 0;
  int streamSource = -1;
  std::pair<int, int> task;
  while (PopTask(batch, &task)) {
    Source& s = batch.sources[static_cast<size_t>(task.first)];
    if (task.second >= 0 && s.failed.load()) {
      FinishGroup(batch, s);
      continue;
    }
    if (streamSource != task.first) {
      if (stream) BASS_StreamFree(stream);
      stream = BASS_StreamCreateFile(FALSE, s.path.c_str(), 0, 0, BASS_STREAM_DECODE);
      streamSource = stream ? task.first : -1;
      if (!stream) {
        const int code = BASS_ErrorGetCode();
        if (!s.failed.exchange(true)) PrintMessage("Can't open " + s.path + ": " + BASS_ErrorText(code));
        if (task.second >= 0)
          FinishGroup(batch, s);
        else
          PlanDone(batch, task.first, 0);
        continue;
      }
    }
    if (task.second < 0) {
      const bool planned = PlanSource(batch, s, stream);
      if (!planned) s.failed = true;
      PlanDone(batch, task.first, planned && !batch.options.dryRun ? static_cast<int>(s.groups.size()) : 0);
      if (!planned || batch.options.dryRun) continue;
      task.second = 0;
    }
    CutGroup(batch, s, s.groups[static_cast<size_t>(task.second)], stream);
    FinishGroup(batch, s);
  }
  if (stream) BASS_StreamFree(stream);
}

std::vector<ManifestRow> Rows(const Batch& batch) {
  std::vector<ManifestRow> rows;
  for (const Source& s : batch.sources) {
    if (s.written.empty()) continue;
    for (size_t i = 0; i < s.plan.slices.size(); ++i) {
      if (!batch.options.dryRun && !s.written[i]) continue;
      if (!batch.options.dryRun && batch.options.song && !s.songFinished) continue;
      const PlannedSlice& p = s.plan.slices[i];
      ManifestRow r;
      r.file = batch.options.song ? s.names[0] : s.names[i];
      r.source = s.path;
      r.slice = p.number;
      r.firstFrame = p.firstFrame;
      r.frames = p.frames;
      r.rate = s.shape.rate;
      r.channels = s.format.channels;
      r.seed = s.seed;
      r.fadeMs = batch.options.fadeMs;
      r.offsetFrame = batch.options.song ? p.songFrame : 0;
      rows.push_back(r);
    }
  }
  return rows;
}

bool WriteManifest(const std::string& path, const std::string& text) {
  const std::string part = path + WAV_PART_SUFFIX;
  FILE* file = fopen(part.c_str(), "wb");
  bool ok = file && fwrite(text.data(), 1, text.size(), file) == text.size();
  const int error = errno;
  if (file && fclose(file) != 0) ok = false;
  if (ok && rename(part.c_str(), path.c_str()) == 0) return true;
  unlink(part.c_str());
  PrintMessage("Can't write the manifest " + path + ": " + strerror(ok ? errno : error));
  return false;
}

uint32_t ClockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return static_cast<uint32_t>(ns ^ (ns >> 32));
}

}  // namespace

int RunBatch(const CliOptions& o) {
  Batch batch(o);
  const uint32_t seed = o.seedGiven ? o.seed : ClockSeed();
  for (size_t i = 0; i < o.sources.size(); ++i) {
    Source& s = batch.sources[i];
    s.path = o.sources[i];
    s.place = static_cast<int>(i + 1);
    s.seed = SourceSeed(seed, s.place);
    s.names = OutputNames(o, OutputBase(o, s.path));
  }
  if (!CheckOutputs(batch)) return 1;
  if (!o.dryRun && !o.outputDir.empty()) {
    std::error_code error;
    fs::create_directories(o.outputDir, error);
    if (error) {
      PrintMessage("Can't create the folder " + o.outputDir + ": " + error.message());
      return 1;
    }
  }

  // A second Ctrl-C ends the process at once: the handler is reset by the first.
  struct sigaction interrupt = {};
  interrupt.sa_handler = OnInterrupt;
  interrupt.sa_flags = SA_RESETHAND;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  // Past a file size limit a write should fail, not end the process.
  signal(SIGXFSZ, SIG_IGN);

  // Overlapping slices are written side by side, a file each: as many as the descriptors
  // allow, shared among the workers.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t spare = files.rlim_cur > 64 ? files.rlim_cur - 64 : 1;
    batch.maxOpenPerWorker = std::max<size_t>(1, std::min<size_t>(64, spare / static_cast<rlim_t>(o.jobs)));
  }

  BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr);
  const int sourceCount = static_cast<int>(o.sources.size());
  // Enough stretches for every worker; with a few sources more than workers, two each, so
  // that the last round of sources doesn't leave most workers idle.
  batch.groupsPerSource = std::max(1, (o.jobs + sourceCount - 1) / sourceCount);
  if (o.jobs > 1 && sourceCount >= o.jobs && sourceCount < 4 * o.jobs && sourceCount % o.jobs != 0)
    batch.groupsPerSource = 2;
  for (int i = 0; i < sourceCount; ++i) batch.queue.emplace_back(i, -1);
  batch.progress.slicesPlanned = static_cast<int64_t>(o.count) * sourceCount;
  batch.progress.show = !o.quiet && !o.dryRun && isatty(STDERR_FILENO);
  batch.progress.startSeconds = NowSeconds();

  // The main thread redraws the progress line and passes a Ctrl-C on to the workers
  // waiting for work; it wakes at once when the last worker is done.
  int running = o.jobs;
  std::mutex doneLock;
  std::condition_variable done;
  std::vector<std::thread> workers;
  for (int j = 0; j < o.jobs; ++j) workers.emplace_back([&] {
    Work(batch);
    std::lock_guard<std::mutex> lock(doneLock);
    if (--running == 0) done.notify_all();
  });
  for (;;) {
    std::unique_lock<std::mutex> lock(doneLock);
    if (done.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) break;
    lock.unlock();
    if (g_stop.load()) batch.queueChanged.notify_all();
    batch.progress.Draw();
  }
  for (std::thread& t : workers) t.join();
  batch.progress.Clear();
  const bool stopped = g_stop.load();
  // Songs that were still being written when the run stopped.
  for (Source& s : batch.sources) AbandonWav(s.song);
  BASS_Free();

  bool failed = false;
  for (const Source& s : batch.sources) failed |= s.failed.load();
  const std::vector<ManifestRow> rows = Rows(batch);
  if (o.dryRun) {
    const std::string text = FormatManifest(rows, WantsJson(o.manifest));
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  if (!o.manifest.empty() && !WriteManifest(o.manifest, FormatManifest(rows, WantsJson(o.manifest)))) failed = true;

  const double seconds = NowSeconds() - batch.progress.startSeconds;
  if (stopped) PrintMessage("stopped by Ctrl-C; every file under its final name is complete");
  if (!o.quiet) {
    char summary[256];
    if (o.dryRun)
      snprintf(summary, sizeof summary, "planned %zu slices, seed %u", rows.size(), seed);
    else
      snprintf(summary, sizeof summary, "%lld slices, %lld files, %.1f MB, %.2f s, seed %u",
               static_cast<long long>(batch.progress.slicesDone.load()),
               static_cast<long long>(batch.progress.filesDone.load()), batch.progress.bytesDone.load() / 1e6, seconds,
               seed);
    PrintMessage(summary);
  }
  if (stopped) return 130;
  return failed ? 1 : 0;
}
