// The batch: every source named on the command line or found in its folders planned,
// checked and cut, by as many workers as asked for, each with its own stream, buffer and
// files.
#include "cli/batch.h"

#include "cli/console.h"
#include "cli/manifest.h"
#include "cli/names.h"
#include "cli/sources.h"
#include "decoder/bass.h"
#include "engine/sample_convert.h"
#include "engine/slice_cut.h"
#include "engine/slice_plan.h"
#include "engine/wav_file.h"
#include "output/flac_file.h"
#include "output/resample.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};

void OnInterrupt(int) { g_stop.store(true); }

struct Source {
  std::string path;                       // as given, or as found in a folder
  int place = 0;                          // from 1, in the order of the sources
  uint32_t seed = 0;                      // the run's: with this source's key it gives its draws
  uint64_t drawSeed = 0;                  // what the plan draws from
  std::vector<std::string> outputNames;   // final output paths: slice i at i - 1, or the song alone
  bool identityKnown = false;             // the file could be stat'ed: `identity` holds it
  struct stat identity = {};

  // Filled by the worker that plans it.
  SourceShape shape;
  int codecType = 0;                      // BASS_CTYPE_*
  WavFormat format = {};                  // of the output files
  // The stream the slices are cut from: its flags, and its frames' form. Its frames are
  // the files' as they are (`sameSamples`), or converted by FrameConverter, and resampled
  // when the output's rate is another.
  DWORD streamFlags = BASS_STREAM_DECODE;
  int streamFrameBytes = 0, streamSampleBytes = 0;
  bool sameSamples = true;
  bool resample = false;
  PlanRequest request;
  SlicePlan plan;
  // The slices to cut, by position, in runs a sweep decodes in one go; a run is never
  // shared, so any worker can take any run for the cost of the seek the sweep makes anyway.
  std::vector<PlannedSlice> byPosition;
  std::vector<size_t> runStarts;          // into byPosition, and its size at the end
  std::vector<int64_t> costBefore;        // the decode work of the runs before run i, in frames
  bool runsReady = false;                 // planned, with runs to cut (under Batch::queueLock)
  size_t nextRun = 0;                     // the first run no worker has taken (under Batch::queueLock)
  std::atomic<int64_t> runsLeft{0};       // runs not cut yet, taken or not
  HSTREAM plannedWith = 0;                // the planner's stream, set before its runs can be taken
  std::atomic<bool> failed{false};
  WavWriter songFile;
  bool songFinished = false;
  std::vector<char> sliceWritten;         // per slice of the plan
  // With --skip-silence, per slice of the plan: 1 silent at its present place, 2 left
  // out; and the silent places it has left behind.
  std::vector<char> sliceSilent;
  std::vector<int> silentPlaces;
  int64_t slicesKept = 0;                 // --resume: complete files of an earlier run, left as they are
};

// What a worker takes: a source to open and plan, or a stretch of a planned source's
// runs, sized by what is left of it (TakeWorkItem).
enum class WorkKind { PlanSource, CutStretch };

struct WorkItem {
  WorkKind kind = WorkKind::PlanSource;
  int source = 0;        // index into Batch::sources
  size_t firstRun = 0;   // the runs [firstRun, endRun), for CutStretch
  size_t endRun = 0;
};

struct Batch {
  const CliOptions& options;
  std::vector<Source> sources;
  Progress progress;
  std::mutex queueLock;
  std::condition_variable queueChanged;
  size_t nextToPlan = 0;        // sources before it are planned or being planned
  int sourcesBeingPlanned = 0;  // whose runs will follow
  size_t maxOpenPerWorker = 64;
  ManifestFile manifestFile;
  int64_t skippedNotAudio = 0;  // found in the folders, and not audio

  Batch(const CliOptions& o, size_t sourceCount) : options(o), sources(sourceCount) {}
};

// One spelling for every name that leads to the same place, so that names compare.
std::string ComparablePath(const std::string& path) {
  std::error_code error;
  const fs::path full = fs::weakly_canonical(fs::absolute(path), error);
  return (error ? fs::absolute(path).lexically_normal() : full).string();
}

// ComparablePath for the many names of one run: a name that isn't there yet is its folder's
// comparable path and its own, and most names share a folder, whose resolving costs a
// dozen system calls.
class ComparablePaths {
 public:
  // *present: whether anything has the name now (a link counts, even a broken one).
  std::string Of(const std::string& path, bool* present) {
    struct stat st;
    const fs::path name(path);
    *present = !path.empty() && lstat(path.c_str(), &st) == 0;
    if (path.empty() || *present) return ComparablePath(path);
    const std::string folder = name.parent_path().string();
    auto known = folders_.find(folder);
    if (known == folders_.end()) known = folders_.emplace(folder, ComparablePath(folder.empty() ? "." : folder)).first;
    return (fs::path(known->second) / name.filename()).string();
  }

 private:
  std::map<std::string, std::string> folders_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Each source's place, seeds and output names; false (said why) when a name would leave
// the output folder. The dialog's draws take the run's seed as the dialog takes its clock,
// for every source alike; the uniform ones a seed of the source's own, from its key.
bool PrepareSources(Batch& batch, const std::vector<FoundSource>& found, uint32_t runSeed) {
  const CliOptions& o = batch.options;
  for (size_t i = 0; i < found.size(); ++i) {
    Source& s = batch.sources[i];
    s.path = found[i].path;
    s.place = static_cast<int>(i + 1);
    s.seed = runSeed;
    s.drawSeed = o.dialogDraws ? runSeed : SourceDrawSeed(runSeed, found[i].key);
    NameFields fields;
    fields.stem = fs::path(found[i].key).stem().string();
    fields.folder = found[i].folder;
    fields.seed = runSeed;
    fields.alone = found.size() == 1 && !found[i].inFolder;
    std::string refused;
    if (!MakeOutputNames(o, fields, &s.outputNames, &refused)) {
      PrintMessage(s.path + " would write " + refused + ", outside the output folder; nothing was written");
      return false;
    }
  }
  return true;
}

// The manifest is an output like the slices, and is never the place of a source or of
// another output, whatever --overwrite says: by name for what doesn't exist yet, by
// identity for what does. Its temporary name, which is written into, is checked as well.
bool CheckManifest(const Batch& batch, const std::map<std::string, int>& placeByOutput) {
  const CliOptions& o = batch.options;
  if (o.manifest.empty()) return true;
  const std::string part = ManifestPartName(o.manifest);
  const std::string comparable = ComparablePath(o.manifest);
  const size_t suffix = strlen(kWavPartSuffix);
  const bool namesOutputPart = comparable.size() > suffix &&
                               comparable.compare(comparable.size() - suffix, suffix, kWavPartSuffix) == 0 &&
                               placeByOutput.count(comparable.substr(0, comparable.size() - suffix));
  if (placeByOutput.count(comparable) || namesOutputPart) {
    PrintMessage("the manifest " + o.manifest + " would be one of the output files; choose another name for it");
    return false;
  }
  for (const std::string& name : {o.manifest, part}) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) continue;
    for (const Source& s : batch.sources) {
      if (s.identityKnown && SameFile(st, s.identity)) {
        PrintMessage((name == part ? "the manifest's temporary file " : "the manifest ") + name + " is the source " +
                     s.path + "; choose another name for the manifest");
        return false;
      }
    }
  }
  // Only a plain file is ever replaced: not a folder, nor a link (whose target the
  // rename would leave as it was), nor a device.
  struct stat existing;
  if (lstat(part.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    PrintMessage("Can't write the manifest " + o.manifest + ": its temporary name " + part +
                 " is taken by something that is not a file");
    return false;
  }
  if (lstat(o.manifest.c_str(), &existing) != 0) return true;
  if (!S_ISREG(existing.st_mode)) {
    PrintMessage("Can't write the manifest " + o.manifest + ": " +
                 (S_ISDIR(existing.st_mode) ? strerror(EISDIR) : "the name is taken by something that is not a file"));
    return false;
  }
  // A resumed run's manifest is the stopped run's, and lists every slice once it ends.
  if (!o.overwrite && !o.resume) {
    PrintMessage("the manifest " + o.manifest + " exists already; nothing was written. Use --overwrite to replace it.");
    return false;
  }
  return true;
}

// Everything that would make the run lose or mix up files is refused before anything
// is written: two sources writing one name, a name that is a source, files that exist,
// and a manifest that would replace what it shouldn't.
bool CheckOutputs(Batch& batch) {
  const CliOptions& o = batch.options;
  std::map<std::string, int> placeByOutput;
  ComparablePaths comparable;
  // Which names are there already: a name nothing has needs no second look below.
  std::vector<std::vector<bool>> present(batch.sources.size());
  for (Source& s : batch.sources) {
    s.identityKnown = stat(s.path.c_str(), &s.identity) == 0;
    std::vector<bool>& here = present[static_cast<size_t>(&s - batch.sources.data())];
    for (const std::string& name : s.outputNames) {
      bool there = false;
      const auto taken = placeByOutput.emplace(comparable.Of(name, &there), s.place);
      here.push_back(there);
      if (!taken.second) {
        const Source& other = batch.sources[static_cast<size_t>(taken.first->second - 1)];
        PrintMessage(other.path + " and " + s.path + " would both write " + name + "; nothing was written. " +
                     (o.base.empty() ? "" : "--base gives every source the same names; ") +
                     "--name gives each source names of its own (e.g. --name '{folder}/{stem}_{n}'), or cut them "
                     "in separate runs");
        return false;
      }
    }
  }
  int existing = 0;
  std::string firstExisting;
  for (const Source& s : batch.sources) {
    const std::vector<bool>& here = present[static_cast<size_t>(&s - batch.sources.data())];
    for (size_t n = 0; n < s.outputNames.size(); ++n) {
      const std::string& name = s.outputNames[n];
      for (const std::string& candidate : {name, name + kWavPartSuffix}) {
        struct stat st;
        if ((candidate == name && !here[n]) || stat(candidate.c_str(), &st) != 0) continue;
        for (const Source& other : batch.sources) {
          if (other.identityKnown && SameFile(st, other.identity)) {
            PrintMessage(candidate + " is the source " + other.path + "; choose another base name or folder");
            return false;
          }
        }
        if (candidate == name && ++existing == 1) firstExisting = name;
      }
    }
  }
  if (existing > 0 && !o.overwrite && !o.resume) {
    PrintMessage(std::to_string(existing) + (existing == 1 ? " output file exists" : " output files exist") +
                 " already (" + firstExisting + "); nothing was written. Use --overwrite to replace them.");
    return false;
  }
  return CheckManifest(batch, placeByOutput);
}

// The output folder and every folder a name puts a file in.
bool PrepareOutputFolders(const Batch& batch) {
  const CliOptions& o = batch.options;
  if (o.dryRun) return true;
  std::set<std::string> folders;
  if (!o.outputDir.empty()) folders.insert(o.outputDir);
  for (const Source& s : batch.sources) {
    for (const std::string& name : s.outputNames) {
      const std::string folder = fs::path(name).parent_path().string();
      if (!folder.empty()) folders.insert(folder);
    }
  }
  for (const std::string& folder : folders) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      PrintMessage("Can't create the folder " + folder + ": " + error.message() + "; nothing was cut");
      return false;
    }
  }
  return true;
}

// Created now, so that a manifest that can't be written is known before any audio is cut.
bool OpenManifest(Batch& batch) {
  const CliOptions& o = batch.options;
  if (o.manifest.empty()) return true;
  std::vector<struct stat> sources;
  for (const Source& s : batch.sources)
    if (s.identityKnown) sources.push_back(s.identity);
  int error = 0;
  if (OpenManifestFile(batch.manifestFile, o.manifest, sources, &error)) return true;
  PrintMessage("Can't write the manifest " + o.manifest + ": " + strerror(error) + "; nothing was cut");
  return false;
}

void InstallSignalHandlers() {
  // A second Ctrl-C ends the process at once: the handler is reset by the first.
  struct sigaction interrupt = {};
  interrupt.sa_handler = OnInterrupt;
  interrupt.sa_flags = SA_RESETHAND;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  // Past a file size limit a write should fail, not end the process.
  signal(SIGXFSZ, SIG_IGN);
}

// Overlapping slices are written side by side, a file each: as many as the descriptors
// allow, shared among the workers.
size_t OpenFilesPerWorker(int jobs) {
  size_t perWorker = 64;
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t spare = files.rlim_cur > 64 ? files.rlim_cur - 64 : 1;
    perWorker = std::max<size_t>(1, std::min<size_t>(64, spare / static_cast<rlim_t>(jobs)));
  }
  return perWorker;
}

bool HasRunsToTake(const Source& s) { return s.runsReady && s.nextRun + 1 < s.runStarts.size(); }

// The next runs of a source, as much work as a worker should take at once: with one
// worker all that is left; else a share of what is left that shrinks with it, so that
// at the end every worker finishes within about one run of the others.
WorkItem TakeRuns(Batch& batch, int source) {
  Source& s = batch.sources[static_cast<size_t>(source)];
  const size_t runs = s.runStarts.size() - 1;
  WorkItem item{WorkKind::CutStretch, source, s.nextRun, runs};
  if (batch.options.jobs > 1 && !s.failed.load()) {
    const int64_t share = (s.costBefore[runs] - s.costBefore[s.nextRun]) / (2 * batch.options.jobs);
    const auto end = std::lower_bound(s.costBefore.begin() + static_cast<std::ptrdiff_t>(s.nextRun) + 1,
                                      s.costBefore.end(), s.costBefore[s.nextRun] + share);
    item.endRun = std::min(runs, static_cast<size_t>(end - s.costBefore.begin()));
  }
  s.nextRun = item.endRun;
  return item;
}

// A worker's next item: more of the source its stream is open on; else a source no one
// has planned yet; else the planned source with the most work left. It waits only when
// nothing is left but what the sources being planned will bring.
bool TakeWorkItem(Batch& batch, int current, WorkItem* item) {
  std::unique_lock<std::mutex> lock(batch.queueLock);
  for (;;) {
    if (g_stop.load()) return false;
    if (current >= 0 && HasRunsToTake(batch.sources[static_cast<size_t>(current)])) {
      *item = TakeRuns(batch, current);
      return true;
    }
    if (batch.nextToPlan < batch.sources.size()) {
      *item = WorkItem{WorkKind::PlanSource, static_cast<int>(batch.nextToPlan++), 0, 0};
      ++batch.sourcesBeingPlanned;
      return true;
    }
    int most = -1;
    int64_t mostLeft = 0;
    for (size_t i = 0; i < batch.sources.size(); ++i) {
      const Source& s = batch.sources[i];
      if (!HasRunsToTake(s)) continue;
      const int64_t left = s.costBefore.back() - s.costBefore[s.nextRun];
      if (most < 0 || left > mostLeft) most = static_cast<int>(i), mostLeft = left;
    }
    if (most >= 0) {
      *item = TakeRuns(batch, most);
      return true;
    }
    if (batch.sourcesBeingPlanned == 0) return false;
    batch.queueChanged.wait(lock);
  }
}

// The source's runs, when it has any, are there for every worker to take.
void FinishPlanning(Batch& batch, int source, bool ready) {
  {
    std::lock_guard<std::mutex> lock(batch.queueLock);
    Source& s = batch.sources[static_cast<size_t>(source)];
    s.runsReady = ready && s.runStarts.size() > 1;
    --batch.sourcesBeingPlanned;
  }
  batch.queueChanged.notify_all();
}

// A decode costs more than a seek only beyond a gap this long: an MPEG seek starts a
// fresh decoder a few frames early, a Vorbis one searches the pages and decodes from the
// page before; libsndfile's PCM seeks cost nothing, and FLAC's little. Opus and AAC/ALAC
// decode in fixed blocks, and a seek forward inside the block decodes on from where the
// stream is, so there a seek never costs more than decoding the gap.
int64_t SeekGapFrames(int codecType, uint32_t rate) {
  switch (codecType) {
    case BASS_CTYPE_STREAM_MPEG: return rate / 4;
    case BASS_CTYPE_STREAM_VORBIS: return rate / 2;
  }
  return rate / 20;
}

// One slice's file, and its resampler when the rate changes.
struct SliceOutput {
  WavWriter wav;
  FlacWriter flac;
  std::unique_ptr<SliceResampler> resampler;
  ResampleWindow window;
  double squares = 0;  // of its own frames, when the sink measures them (resampled slices)
};

// A resampled slice comes to the sink with the audio around it (its window): the sink,
// not the sweep, measures its level and fades it, on its own frames.
class SlicesSink : public SliceSink {
 public:
  SlicesSink(Source& source, HSTREAM stream, Progress& progress, const CliOptions& options)
      : source_(source), stream_(stream), progress_(progress), options_(options),
        converter_(source.shape.channels, source.streamSampleBytes, source.format) {}

  bool Begin(const PlannedSlice& slice) override {
    if (source_.failed.load()) return false;
    SliceOutput& out = openBySlice_[slice.number];
    out.wav.keepPartial = false;
    WavWriter& file = options_.flac ? out.flac.file : out.wav;
    GuardSource(file, stream_);
    const PlannedSlice& own = Own(slice);
    int64_t frames = own.frames;
    if (source_.resample) {
      out.window = ResampleWindowFor(own.firstFrame, own.frames, source_.shape.frames, source_.shape.rate,
                                     source_.format.sampleRate);
      frames = out.window.outFrames;
      out.resampler.reset(new SliceResampler(out.window, source_.shape.rate, source_.format.sampleRate,
                                             source_.format.channels));
      const char* problem = nullptr;
      if (!out.resampler->Ready(&problem)) {
        PrintMessage("Can't resample " + source_.path + ": " + (problem ? problem : "libsoxr failed"));
        openBySlice_.erase(slice.number);
        source_.failed = true;
        return false;
      }
    }
    const std::string& name = source_.outputNames[static_cast<size_t>(slice.number - 1)];
    const bool created = options_.flac ? CreateFlac(out.flac, name.c_str(), source_.format, static_cast<uint64_t>(frames),
                                                    TerminalErrors())
                                       : CreateWav(out.wav, name.c_str(), source_.format, TerminalErrors());
    if (created) return true;
    openBySlice_.erase(slice.number);
    source_.failed = true;
    return false;
  }
  bool Write(const PlannedSlice& slice, int64_t at, const uint8_t* bytes, int64_t frames) override {
    if (source_.failed.load()) {
      // Another stretch of this source failed: this one stops too, and takes its file away.
      Abandon(slice);
      return false;
    }
    SliceOutput& out = openBySlice_[slice.number];
    const uint8_t* samples = bytes;
    int64_t count = frames;
    if (out.resampler) {
      Measure(out, slice, at, bytes, frames);
      const int64_t before = out.resampler->Given();
      resampled_.clear();
      out.resampler->Feed(converter_.Values(bytes, frames).data(), frames, &resampled_);
      count = out.resampler->Given() - before;
      FadeValues(resampled_.data(), count, before, out.window.outFrames,
                 FramesForMs(options_.fadeMs, source_.format.sampleRate), source_.format.channels);
      samples = converter_.Samples(resampled_.data(), count).data();
    } else if (!source_.sameSamples) {
      samples = converter_.Convert(bytes, frames).data();
    }
    if (Put(out, samples, count)) {
      progress_.bytesDone += count * source_.format.blockAlign;
      return true;
    }
    openBySlice_.erase(slice.number);
    source_.failed = true;
    return false;
  }
  bool End(const PlannedSlice& slice) override {
    SliceOutput& out = openBySlice_[slice.number];
    if (out.resampler && out.resampler->Given() != out.window.outFrames) {
      PrintMessage("Can't resample " + source_.path + ": slice " + std::to_string(slice.number) + " came out with " +
                   std::to_string(out.resampler->Given()) + " of its " + std::to_string(out.window.outFrames) +
                   " frames");
      Abandon(slice);
      source_.failed = true;
      return false;
    }
    if (out.resampler && options_.skipSilence && IsQuiet(out, Own(slice))) {
      Silent(slice);
      return true;
    }
    const bool done = options_.flac ? FinishFlac(out.flac) : FinishWav(out.wav);
    openBySlice_.erase(slice.number);
    if (!done) {
      source_.failed = true;
      return false;
    }
    source_.sliceWritten[static_cast<size_t>(slice.number - 1)] = 1;
    ++progress_.slicesDone;
    ++progress_.filesDone;
    progress_.bytesDone += WavHeaderBytes(source_.format);
    return true;
  }
  void Abandon(const PlannedSlice& slice) override {
    SliceOutput& out = openBySlice_[slice.number];
    if (options_.flac)
      AbandonFlac(out.flac);
    else
      AbandonWav(out.wav);
    openBySlice_.erase(slice.number);
  }
  void Silent(const PlannedSlice& slice) override {
    Abandon(slice);
    source_.sliceSilent[static_cast<size_t>(slice.number - 1)] = 1;
  }

 private:
  // The slice as planned: the sweep may have been given its window instead.
  const PlannedSlice& Own(const PlannedSlice& slice) const {
    return source_.plan.slices[static_cast<size_t>(slice.number - 1)];
  }

  bool Put(SliceOutput& out, const uint8_t* samples, int64_t frames) {
    if (options_.flac) return AppendFlac(out.flac, samples, frames);
    return AppendWav(out.wav, samples, static_cast<DWORD>(frames * source_.format.blockAlign)) == WavWrite::Written;
  }

  // Adds the squares of the slice's own frames among those of its window, as the sweep
  // measures a slice it is given alone.
  void Measure(SliceOutput& out, const PlannedSlice& slice, int64_t at, const uint8_t* bytes, int64_t frames) {
    if (!options_.skipSilence) return;
    const PlannedSlice& own = Own(slice);
    const int64_t from = std::max<int64_t>(at, own.firstFrame - slice.firstFrame);
    const int64_t to = std::min<int64_t>(at + frames, own.firstFrame - slice.firstFrame + own.frames);
    const int sample = source_.streamSampleBytes;
    for (int64_t i = (from - at) * source_.shape.channels; i < (to - at) * source_.shape.channels; ++i) {
      const double v = StreamSampleValue(bytes + i * sample, sample);
      out.squares += v * v;
    }
  }

  bool IsQuiet(const SliceOutput& out, const PlannedSlice& own) const {
    const double rms = std::pow(10.0, options_.silentBelowDbfs / 20.0);
    return own.frames == 0 || out.squares < rms * rms * static_cast<double>(own.frames * source_.shape.channels);
  }

  Source& source_;
  HSTREAM stream_;
  Progress& progress_;
  const CliOptions& options_;
  FrameConverter converter_;
  std::vector<double> resampled_;
  std::map<int32_t, SliceOutput> openBySlice_;
};

// The song's slices go to places known in advance, so stretches write it side by side.
class SongSink : public SliceSink {
 public:
  SongSink(Source& source, Progress& progress)
      : source_(source), progress_(progress),
        converter_(source.shape.channels, source.streamSampleBytes, source.format) {}

  bool Begin(const PlannedSlice&) override { return !source_.failed.load(); }
  bool Write(const PlannedSlice& slice, int64_t at, const uint8_t* bytes, int64_t frames) override {
    if (source_.failed.load()) return false;
    if (!source_.sameSamples) bytes = converter_.Convert(bytes, frames).data();
    const uint64_t offset =
        static_cast<uint64_t>(slice.songFrame + at) * static_cast<uint64_t>(source_.format.blockAlign);
    const size_t count = static_cast<size_t>(frames * source_.format.blockAlign);
    int error = 0;
    if (WriteWavAt(source_.songFile, offset, bytes, count, &error)) {
      progress_.bytesDone += static_cast<int64_t>(count);
      return true;
    }
    if (!source_.failed.exchange(true))
      PrintMessage("Can't write file: " + source_.outputNames[0] + ": " + strerror(error));
    return false;
  }
  bool End(const PlannedSlice& slice) override {
    source_.sliceWritten[static_cast<size_t>(slice.number - 1)] = 1;
    ++progress_.slicesDone;
    return true;
  }
  void Abandon(const PlannedSlice&) override {}
  // Its place is written again by its redraw, or closed up when it is left out.
  void Silent(const PlannedSlice& slice) override { source_.sliceSilent[static_cast<size_t>(slice.number - 1)] = 1; }

 private:
  Source& source_;
  Progress& progress_;
  FrameConverter converter_;
};

// --resume: every file of the plan that is there complete (its size and header those of
// its slice, as only a finished file under its final name can have) is kept and not cut
// again. A file that is there but not the plan's is no file of this run: the source is
// refused, and nothing of it replaced.
bool KeepCompleteFiles(Batch& batch, Source& s) {
  const uint64_t frameBytes = static_cast<uint64_t>(s.format.blockAlign);
  std::vector<std::pair<std::string, uint64_t>> files;  // name, data bytes
  if (batch.options.song) {
    files.emplace_back(s.outputNames[0], static_cast<uint64_t>(s.plan.songFrames) * frameBytes);
  } else {
    for (const PlannedSlice& slice : s.plan.slices) {
      const int64_t frames = s.resample ? ResampleWindowFor(slice.firstFrame, slice.frames, s.shape.frames, s.shape.rate,
                                                            s.format.sampleRate).outFrames
                                        : slice.frames;
      files.emplace_back(s.outputNames[static_cast<size_t>(slice.number - 1)], static_cast<uint64_t>(frames) * frameBytes);
    }
  }
  int64_t kept = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].first;
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) continue;
    if (!WavFileHolds(name.c_str(), s.format, files[i].second)) {
      PrintMessage(name + " is there but is not " + (batch.options.song ? "the song" : "slice " + std::to_string(i + 1)) +
                   " of this run (its size or header differ: other options?); nothing of " + s.path +
                   " was cut, and the file was left as it is");
      return false;
    }
    ++kept;
    if (!batch.options.song) s.sliceWritten[i] = 1;
  }
  if (batch.options.song && kept > 0) {
    std::fill(s.sliceWritten.begin(), s.sliceWritten.end(), 1);
    s.songFinished = true;
    kept = static_cast<int64_t>(s.plan.slices.size());
  }
  s.slicesKept = kept;
  batch.progress.slicesPlanned -= kept;
  return true;
}

// The bits a source gives under --bits source: its own, as far as the output holds them.
// 32-bit integers go to 24, which is what the float decode carries of them; 12-bit
// sources come as 16, 20-bit as 24; lossy codecs (0) give 16.
void SourceBits(const BASS_CHANNELINFO& info, int* bits, bool* isFloat) {
  *isFloat = (info.origres & BASS_ORIGRES_FLOAT) != 0;
  const DWORD width = info.origres & ~static_cast<DWORD>(BASS_ORIGRES_FLOAT);
  *bits = *isFloat ? 32 : width > 16 ? 24 : width == 8 || (info.flags & BASS_SAMPLE_8BITS) ? 8 : 16;
}

// The files' format for a source, from the options and what the source holds, and the
// stream that gives it; false (said why) when its channels can't be mixed as asked.
bool ChooseOutput(const CliOptions& o, const BASS_CHANNELINFO& info, Source& s) {
  const WavFormat decoded = WavFormatFor(info);
  s.streamFrameBytes = decoded.blockAlign;
  s.streamSampleBytes = decoded.bitsPerSample / 8;
  s.streamFlags = BASS_STREAM_DECODE;
  WavFormat f = decoded;
  f.channels = static_cast<uint16_t>(o.channels ? o.channels : decoded.channels);
  if (const char* problem = ChannelMixProblem(decoded.channels, f.channels)) {
    PrintMessage(s.path + ": can't mix its " + std::to_string(decoded.channels) + " channels to " +
                 std::to_string(f.channels) + ": " + problem + "; nothing was cut from it");
    return false;
  }
  f.sampleRate = o.rate ? o.rate : decoded.sampleRate;
  int bits = o.bits;
  bool isFloat = o.floatBits;
  if (bits == 0) SourceBits(info, &bits, &isFloat);
  // FLAC holds integers: a float source's samples go to its widest.
  if (o.flac && isFloat) bits = 24, isFloat = false;
  f.formatTag = isFloat ? kWavFormatFloat : kWavFormatPcm;
  f.bitsPerSample = static_cast<uint16_t>(bits);
  f.blockAlign = static_cast<uint16_t>(f.channels * bits / 8);
  f.byteRate = f.sampleRate * f.blockAlign;
  s.format = f;
  s.resample = f.sampleRate != decoded.sampleRate;
  // The plain decode is the file's samples when it holds every bit of them, or rounds them
  // by the same rule (float sources); of wider integers it drops the low bits, so those are
  // rounded from the float decode like everything else.
  const DWORD width = info.origres & ~static_cast<DWORD>(BASS_ORIGRES_FLOAT);
  const bool plainHoldsThem = (info.origres & BASS_ORIGRES_FLOAT) || width <= 16;
  s.sameSamples = f.channels == decoded.channels && f.bitsPerSample == decoded.bitsPerSample && !isFloat &&
                  !s.resample && plainHoldsThem;
  // Anything but the plain decode's own samples is made from the float decode, which holds
  // the source's resolution.
  if (!s.sameSamples) {
    s.streamFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
    s.streamFrameBytes = 4 * decoded.channels;
    s.streamSampleBytes = 4;
  }
  return true;
}

// Plans a source that the worker has just opened; false when it is refused (said why).
bool PlanSource(Batch& batch, Source& s, HSTREAM stream) {
  const CliOptions& o = batch.options;
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info) || !ReadSourceShape(stream, &s.shape)) {
    PrintMessage("Can't read " + s.path + ": " + BASS_ErrorText(BASS_ErrorGetCode()));
    return false;
  }
  s.codecType = static_cast<int>(info.ctype);
  // Audio the file holds past that end is lost to every slice: said even with --quiet.
  QWORD earlyEnd = 0;
  if (BASS_StreamGetEarlyEnd(stream, &earlyEnd)) {
    const bool damaged = BASS_StreamGetEarlyEndCause(stream) == BASS_EARLYEND_DAMAGE;
    PrintMessage(s.path + ": the audio ends at " + SecondsText(s.shape.frames, s.shape.rate) +
                 (damaged ? ", where the file is damaged" : ", where the file goes on in another format") +
                 "; nothing after it is cut");
  }
  if (!ChooseOutput(o, info, s)) return false;

  PlanRequest& request = s.request;
  request.count = o.count;
  request.minMs = o.minMs;
  request.maxMs = o.maxMs;
  request.order = o.continuous ? SliceOrder::Continuous : SliceOrder::Random;
  request.placement = o.dialogDraws ? Placement::Dialog
                      : o.spread   ? Placement::Spread
                      : o.noOverlap ? Placement::NoOverlap
                                    : Placement::Uniform;
  request.seed = s.drawSeed;
  s.plan = PlanSlices(request, s.shape);
  batch.progress.slicesPlanned += static_cast<int64_t>(s.plan.slices.size()) - o.count;
  if (!s.plan.refusal.empty()) {
    PrintMessage(s.path + ": " + s.plan.refusal + "; nothing was cut from it");
    return false;
  }
  const uint64_t songBytes = static_cast<uint64_t>(s.plan.songFrames) * static_cast<uint64_t>(s.format.blockAlign);
  if (o.song && songBytes > WavDataLimitFor(s.format)) {
    PrintMessage(s.path + ": the song would hold " + SecondsText(s.plan.songFrames, s.shape.rate) +
                 " of audio, more than a WAV file's 4 GiB; nothing was cut from it");
    return false;
  }
  int64_t longest = 0;
  for (const PlannedSlice& slice : s.plan.slices) longest = std::max(longest, slice.frames);
  const double outFrames = static_cast<double>(longest) * s.format.sampleRate / s.shape.rate + 1;
  if (!o.song && !o.flac && outFrames * s.format.blockAlign > static_cast<double>(WavDataLimitFor(s.format))) {
    PrintMessage(s.path + ": a slice would hold " + SecondsText(longest, s.shape.rate) +
                 " of audio, more than a WAV file's 4 GiB; nothing was cut from it");
    return false;
  }
  if (s.plan.endedEarly && !o.quiet)
    PrintMessage(s.path + ": the audio ended after " + std::to_string(s.plan.slices.size()) + " slices");
  s.sliceWritten.assign(s.plan.slices.size(), 0);
  s.sliceSilent.assign(s.plan.slices.size(), 0);
  s.silentPlaces.assign(s.plan.slices.size(), 0);
  if (o.dryRun) return true;
  if (o.resume && !KeepCompleteFiles(batch, s)) return false;

  if (o.song && s.slicesKept == 0) {
    s.songFile.keepPartial = false;
    GuardSource(s.songFile, stream);
    if (!CreateWav(s.songFile, s.outputNames[0].c_str(), s.format, TerminalErrors())) return false;
  }
  // Slices by position, in the runs the sweep will make of them: a slice that starts at
  // most a seek's gap after the run's end is decoded through to, one further away starts
  // a run of its own after a seek. A run costs what it decodes, gaps included, and the
  // seek before it, which costs about as much as decoding that gap.
  for (size_t i = 0; i < s.plan.slices.size(); ++i)
    if (!s.sliceWritten[i]) s.byPosition.push_back(s.plan.slices[i]);
  std::stable_sort(s.byPosition.begin(), s.byPosition.end(),
                   [](const PlannedSlice& a, const PlannedSlice& b) { return a.firstFrame < b.firstFrame; });
  const int64_t gap = SeekGapFrames(s.codecType, s.shape.rate);
  int64_t runStart = 0, runEnd = 0;
  s.costBefore.push_back(0);
  for (size_t i = 0; i < s.byPosition.size(); ++i) {
    const PlannedSlice& slice = s.byPosition[i];
    if (i == 0 || slice.firstFrame > runEnd + gap) {
      if (i > 0) s.costBefore.push_back(s.costBefore.back() + gap + runEnd - runStart);
      s.runStarts.push_back(i);
      runStart = slice.firstFrame;
      runEnd = slice.firstFrame;
    }
    runEnd = std::max(runEnd, slice.firstFrame + slice.frames);
  }
  if (!s.byPosition.empty()) s.costBefore.push_back(s.costBefore.back() + gap + runEnd - runStart);
  s.runStarts.push_back(s.byPosition.size());
  s.runsLeft = static_cast<int64_t>(s.runStarts.size() - 1);
  return true;
}

SweepOutcome CutSlices(Batch& batch, Source& s, const std::vector<PlannedSlice>& slices, HSTREAM stream) {
  SweepOptions options;
  options.seekGapFrames = SeekGapFrames(s.codecType, s.shape.rate);
  options.stop = &g_stop;
  options.maxOpen = batch.maxOpenPerWorker;
  SlicesSink files(s, stream, batch.progress, batch.options);
  SongSink song(s, batch.progress);
  SliceSink& sink = batch.options.song ? static_cast<SliceSink&>(song) : files;
  // A resampled slice is swept as its window, and measured and faded by the sink.
  std::vector<PlannedSlice> windows;
  if (s.resample) {
    for (PlannedSlice slice : slices) {
      const ResampleWindow w =
          ResampleWindowFor(slice.firstFrame, slice.frames, s.shape.frames, s.shape.rate, s.format.sampleRate);
      slice.firstFrame = w.inFirst;
      slice.frames = w.inEnd - w.inFirst;
      windows.push_back(slice);
    }
  } else {
    options.fadeFrames = FramesForMs(batch.options.fadeMs, s.shape.rate);
    if (batch.options.skipSilence) options.silentBelowDbfs = batch.options.silentBelowDbfs;
  }
  int error = BASS_OK;
  const SweepOutcome outcome = CutBySweep(stream, s.streamFrameBytes, s.streamSampleBytes, s.resample ? windows : slices,
                                          sink, options, &error);
  if (outcome == SweepOutcome::DecodeFailed) {
    if (!s.failed.exchange(true)) PrintMessage("Can't decode " + s.path + ": " + BASS_ErrorText(error));
  } else if (outcome == SweepOutcome::SinkFailed) {
    s.failed = true;
  }
  return outcome;
}

// Places a slice may be given with --skip-silence: its first and fifteen more.
const int kSilentPlaces = 16;

std::string SliceNumbers(const std::vector<int32_t>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size() && i < 10; ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
  if (numbers.size() > 10) text += " and " + std::to_string(numbers.size() - 10) + " more";
  return text;
}

// After a source's last stretch: the slices that came out silent get new places (the
// plan's RedrawSlices), one round after another, each cut by one sweep of this worker,
// until none is silent or each has had kSilentPlaces; those still silent are left out.
// A round depends only on what the rounds before it found, so --jobs changes nothing.
void RedrawSilentSlices(Batch& batch, Source& s, HSTREAM stream) {
  std::vector<size_t> silent;
  for (int round = 1;; ++round) {
    silent.clear();
    for (size_t i = 0; i < s.sliceSilent.size(); ++i)
      if (s.sliceSilent[i] == 1) silent.push_back(i);
    if (silent.empty() || s.failed.load() || g_stop.load()) return;
    std::vector<bool> placed(silent.size(), false);
    if (round < kSilentPlaces) {
      std::vector<char> present(s.sliceSilent.size());
      for (size_t i = 0; i < present.size(); ++i) present[i] = s.sliceSilent[i] == 0;
      placed = RedrawSlices(s.request, s.shape, round, silent, present, &s.plan.slices);
    }
    std::vector<PlannedSlice> redrawn;
    std::vector<int32_t> leftOut;
    for (size_t k = 0; k < silent.size(); ++k) {
      const size_t i = silent[k];
      ++s.silentPlaces[i];
      s.sliceSilent[i] = placed[k] ? 0 : 2;
      if (placed[k])
        redrawn.push_back(s.plan.slices[i]);
      else
        leftOut.push_back(s.plan.slices[i].number);
    }
    if (!leftOut.empty()) {
      batch.progress.slicesPlanned -= static_cast<int64_t>(leftOut.size());
      char level[32];
      snprintf(level, sizeof level, "%g dBFS", batch.options.silentBelowDbfs);
      const bool one = leftOut.size() == 1;
      PrintMessage(s.path + ": " + (one ? "slice " : "slices ") + SliceNumbers(leftOut) + (one ? " was" : " were") +
                   " left out, below " + level +
                   (s.request.order == SliceOrder::Continuous ? std::string(" (continuous order has no other place)")
                    : round < kSilentPlaces ? std::string(", with no room left for another place")
                                            : " at each of the " + std::to_string(kSilentPlaces) + " places drawn"));
    }
    if (!redrawn.empty() && CutSlices(batch, s, redrawn, stream) != SweepOutcome::Done) return;
  }
}

// A song whose slices were left out closes up behind them: the slices after a gap move
// down, in slice order, and their offsets with them. False when the file failed (said).
bool CloseSongGaps(Source& s) {
  const uint64_t frameBytes = static_cast<uint64_t>(s.format.blockAlign);
  int64_t at = 0;
  int error = 0;
  for (size_t i = 0; i < s.plan.slices.size(); ++i) {
    PlannedSlice& slice = s.plan.slices[i];
    if (s.sliceSilent[i] == 2) continue;
    if (slice.songFrame != at &&
        !MoveWavData(s.songFile, static_cast<uint64_t>(slice.songFrame) * frameBytes, static_cast<uint64_t>(at) * frameBytes,
                     static_cast<uint64_t>(slice.frames) * frameBytes, &error))
      break;
    slice.songFrame = at;
    at += slice.frames;
  }
  if (error == 0 && CutWavData(s.songFile, static_cast<uint64_t>(at) * frameBytes, &error)) {
    s.plan.songFrames = at;
    return true;
  }
  PrintMessage("Can't write file: " + s.outputNames[0] + ": " + strerror(error));
  return false;
}

// Counts a stretch's runs as done; after the source's last one, the silent slices' new
// places (when `stream` is open on the source) and the song's end (or its removal).
void FinishStretch(Batch& batch, Source& s, const WorkItem& item, HSTREAM stream) {
  if ((s.runsLeft -= static_cast<int64_t>(item.endRun - item.firstRun)) != 0) return;
  if (batch.options.skipSilence && stream) RedrawSilentSlices(batch, s, stream);
  if (!batch.options.song) return;
  const bool gaps = std::find(s.sliceSilent.begin(), s.sliceSilent.end(), 2) != s.sliceSilent.end();
  const bool kept = std::find(s.sliceWritten.begin(), s.sliceWritten.end(), 1) != s.sliceWritten.end();
  if (!s.failed.load() && !g_stop.load() && gaps && !kept) {
    PrintMessage(s.path + ": every slice was left out; no song was written");
    AbandonWav(s.songFile);
    return;
  }
  if (!s.failed.load() && !g_stop.load() && gaps && !CloseSongGaps(s)) s.failed = true;
  if (s.failed.load() || g_stop.load()) {
    AbandonWav(s.songFile);
  } else if (FinishWav(s.songFile)) {
    s.songFinished = true;
    ++batch.progress.filesDone;
    batch.progress.bytesDone += WavHeaderBytes(s.format);
  } else {
    s.failed = true;
  }
}

// One worker: takes items until there are none, keeping its stream open while the
// items are of the same source.
void RunWorker(Batch& batch) {
  HSTREAM stream = 0;
  int streamSource = -1;
  DWORD streamFlags = 0;
  WorkItem item;
  // A source is planned on the plain stream, and cut from the one its output asks for.
  auto open = [&](Source& s, int source, DWORD flags, WorkKind kind) {
    if (stream) BASS_StreamFree(stream);
    // A further stretch shares what the planner's open found; only once the planner has
    // freed its stream is the file opened and scanned again.
    stream = kind == WorkKind::CutStretch ? BASS_StreamCreateTwin(s.plannedWith) : 0;
    if (!stream && (kind == WorkKind::PlanSource || BASS_ErrorGetCode() == BASS_ERROR_HANDLE))
      stream = BASS_StreamCreateFile(FALSE, s.path.c_str(), 0, 0, flags);
    if (kind == WorkKind::PlanSource) s.plannedWith = stream;
    streamSource = stream ? source : -1;
    streamFlags = flags;
  };
  while (TakeWorkItem(batch, streamSource, &item)) {
    Source& s = batch.sources[static_cast<size_t>(item.source)];
    if (item.kind == WorkKind::CutStretch && s.failed.load()) {
      FinishStretch(batch, s, item, 0);
      continue;
    }
    const DWORD flags = item.kind == WorkKind::PlanSource ? BASS_STREAM_DECODE : s.streamFlags;
    if (streamSource != item.source || streamFlags != flags) {
      open(s, item.source, flags, item.kind);
      if (!stream) {
        const int code = BASS_ErrorGetCode();
        if (!s.failed.exchange(true)) PrintMessage("Can't open " + s.path + ": " + BASS_ErrorText(code));
        if (item.kind == WorkKind::CutStretch)
          FinishStretch(batch, s, item, 0);
        else
          FinishPlanning(batch, item.source, false);
        continue;
      }
    }
    if (item.kind == WorkKind::PlanSource) {
      bool planned = PlanSource(batch, s, stream);
      // The stream the output asks for, before the other workers take twins of it.
      if (planned && !batch.options.dryRun && s.runStarts.size() > 1 && s.streamFlags != streamFlags) {
        open(s, item.source, s.streamFlags, WorkKind::PlanSource);
        if (!stream) {
          PrintMessage("Can't open " + s.path + ": " + BASS_ErrorText(BASS_ErrorGetCode()));
          planned = false;
        }
      }
      if (!planned) s.failed = true;
      FinishPlanning(batch, item.source, planned && !batch.options.dryRun);
      continue;
    }
    const std::vector<PlannedSlice> stretch(
        s.byPosition.begin() + static_cast<std::ptrdiff_t>(s.runStarts[item.firstRun]),
        s.byPosition.begin() + static_cast<std::ptrdiff_t>(s.runStarts[item.endRun]));
    CutSlices(batch, s, stretch, stream);
    FinishStretch(batch, s, item, stream);
  }
  if (stream) BASS_StreamFree(stream);
}

// The workers started, each taking sources to plan and runs to cut; the main thread redraws
// the progress line and passes a Ctrl-C on to the workers waiting for work, and returns
// at once when the last worker is done.
void RunWorkers(Batch& batch) {
  const CliOptions& o = batch.options;
  batch.progress.slicesPlanned = static_cast<int64_t>(o.count) * static_cast<int64_t>(batch.sources.size());
  batch.progress.show = !o.quiet && !o.dryRun && isatty(STDERR_FILENO);
  batch.progress.startSeconds = NowSeconds();

  int running = o.jobs;
  std::mutex doneLock;
  std::condition_variable done;
  std::vector<std::thread> workers;
  for (int j = 0; j < o.jobs; ++j) workers.emplace_back([&] {
    RunWorker(batch);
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
  // Songs that were still being written when the run stopped.
  for (Source& s : batch.sources) AbandonWav(s.songFile);
}

// A row for every slice written (every slice planned, in a dry run); a song's rows only
// once the song is finished.
std::vector<ManifestRow> ManifestRowsOf(const Batch& batch) {
  const CliOptions& o = batch.options;
  std::vector<ManifestRow> rows;
  for (const Source& s : batch.sources) {
    if (s.sliceWritten.empty()) continue;
    for (size_t i = 0; i < s.plan.slices.size(); ++i) {
      if (!o.dryRun && !s.sliceWritten[i]) continue;
      if (!o.dryRun && o.song && !s.songFinished) continue;
      const PlannedSlice& slice = s.plan.slices[i];
      ManifestRow row;
      row.file = o.song ? s.outputNames[0] : s.outputNames[i];
      row.source = s.path;
      row.slice = slice.number;
      row.firstFrame = slice.firstFrame;
      row.frames = slice.frames;
      row.rate = s.shape.rate;
      row.channels = s.shape.channels;
      row.outRate = s.format.sampleRate;
      row.outChannels = s.format.channels;
      row.outBits = s.format.formatTag == kWavFormatFloat ? "32f" : std::to_string(s.format.bitsPerSample);
      row.outFormat = o.flac ? "flac" : "wav";
      row.seed = s.seed;
      row.fadeMs = o.fadeMs;
      row.offsetFrame = o.song ? slice.songFrame : 0;
      row.silentPlaces = s.silentPlaces.empty() ? 0 : s.silentPlaces[i];
      rows.push_back(row);
    }
  }
  return rows;
}

// The manifest, on standard output too in a dry run; false when it couldn't be written.
bool WriteResults(Batch& batch, const std::vector<ManifestRow>& rows) {
  const CliOptions& o = batch.options;
  if (o.dryRun) {
    const std::string text = FormatManifest(rows, WantsJson(o.manifest));
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  if (o.manifest.empty()) return true;
  int error = 0;
  if (CommitManifestFile(batch.manifestFile, FormatManifest(rows, WantsJson(o.manifest)), &error)) return true;
  PrintMessage("Can't write the manifest " + o.manifest + ": " + strerror(error));
  return false;
}

void PrintSummary(const Batch& batch, size_t rows, uint32_t runSeed, bool stopped) {
  const CliOptions& o = batch.options;
  const double seconds = NowSeconds() - batch.progress.startSeconds;
  if (stopped)
    PrintMessage("stopped by Ctrl-C; every file under its final name is complete, and the same command with "
                 "--resume --seed " + std::to_string(runSeed) + " finishes the run");
  if (o.quiet) return;
  int64_t kept = 0;
  for (const Source& s : batch.sources) kept += s.slicesKept;
  char summary[256];
  if (o.dryRun)
    snprintf(summary, sizeof summary, "planned %zu slices, seed %u", rows, runSeed);
  else
    snprintf(summary, sizeof summary, "%lld slices, %lld files, %.1f MB, %.2f s, seed %u",
             static_cast<long long>(batch.progress.slicesDone.load()),
             static_cast<long long>(batch.progress.filesDone.load()), batch.progress.bytesDone.load() / 1e6, seconds,
             runSeed);
  std::string line = summary;
  if (o.skipSilence && !o.dryRun) {
    int64_t skipped = 0, leftOut = 0;
    for (const Source& s : batch.sources) {
      for (const int places : s.silentPlaces) skipped += places;
      for (const char state : s.sliceSilent) leftOut += state == 2;
    }
    line += "; " + std::to_string(skipped) + " silent places skipped, " + std::to_string(leftOut) +
            (leftOut == 1 ? " slice" : " slices") + " left out";
  }
  if (kept > 0) line += "; " + std::to_string(kept) + (o.song ? " slices in songs" : " files") + " kept from before";
  if (batch.skippedNotAudio > 0)
    line += "; " + std::to_string(batch.skippedNotAudio) + " found in the folders skipped, not audio files";
  PrintMessage(line);
}

uint32_t ClockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return static_cast<uint32_t>(ns ^ (ns >> 32));
}

}  // namespace

int RunBatch(const CliOptions& o) {
  BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr);
  SourceList found;
  const FindOutcome outcome = FindSources(o, &found);
  if (outcome == FindOutcome::BadUsage || found.sources.empty()) {
    BASS_Free();
    if (outcome == FindOutcome::BadUsage) return 2;
    PrintMessage("nothing to cut: the folders named hold no audio file (" + std::to_string(found.skipped) +
                 " other files)");
    return 1;
  }
  Batch batch(o, found.sources.size());
  batch.skippedNotAudio = found.skipped;
  const uint32_t runSeed = o.seedGiven ? o.seed : ClockSeed();
  if (!PrepareSources(batch, found.sources, runSeed) || !CheckOutputs(batch) || !PrepareOutputFolders(batch) ||
      !OpenManifest(batch)) {
    BASS_Free();
    return 1;
  }
  InstallSignalHandlers();
  batch.maxOpenPerWorker = OpenFilesPerWorker(o.jobs);

  RunWorkers(batch);
  const bool stopped = g_stop.load();
  BASS_Free();

  bool failed = found.walkFailed;
  for (const Source& s : batch.sources) failed |= s.failed.load();
  const std::vector<ManifestRow> rows = ManifestRowsOf(batch);
  if (!WriteResults(batch, rows)) failed = true;
  PrintSummary(batch, rows.size(), runSeed, stopped);
  if (stopped) return 130;
  return failed ? 1 : 0;
}
