// The sources of a batch: the files named on the command line and the audio files found
// in the folders named with -r, each with the path its seed and its names come from.
#include "cli/sources.h"

#include "cli/console.h"
#include "decoder/bass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

uint64_t SourceDrawSeed(uint32_t runSeed, const std::string& key) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash ^ runSeed;
}

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every regular file under `folder` (links to files included), as paths relative to it;
// not in the output folder, whose slices a second run would otherwise take for sources.
void Walk(const fs::path& folder, const fs::path& under, const struct stat* output, SourceList* list,
          std::vector<std::string>* files) {
  std::error_code error;
  fs::directory_iterator entries(folder / under, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    const fs::path relative = under / entry.path().filename();
    std::error_code statError;
    const fs::file_status own = entry.symlink_status(statError);
    if (fs::is_directory(own)) {
      struct stat st;
      const bool isOutput = output && stat(entry.path().c_str(), &st) == 0 && st.st_dev == output->st_dev &&
                            st.st_ino == output->st_ino;
      if (!isOutput) Walk(folder, relative, output, list, files);
      continue;
    }
    if (fs::is_regular_file(entry.status(statError)))
      files->push_back(relative.generic_string());
    else
      ++list->skipped;  // a folder behind a link, a device, a pipe, a link to nothing
  }
  if (error) {
    PrintMessage("Can't read the folder " + (folder / under).string() + ": " + error.message());
    list->walkFailed = true;
  }
}

// Opens every file once, `jobs` at a time; false where the decoder says it isn't audio
// or holds none. Audio in a format it doesn't decode (WavPack, APE, ...) stays, to be
// refused with its reason like any source.
std::vector<char> AudioOrNot(const std::vector<std::string>& paths, int jobs) {
  std::vector<char> audio(paths.size(), 1);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const int threads = std::max(1, std::min<int>(jobs, static_cast<int>(paths.size())));
  for (int t = 0; t < threads; ++t) workers.emplace_back([&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      const HSTREAM stream = BASS_StreamCreateFile(FALSE, paths[i].c_str(), 0, 0, BASS_STREAM_DECODE);
      if (stream)
        BASS_StreamFree(stream);
      else
        audio[i] = BASS_ErrorGetCode() != BASS_ERROR_FORMAT && BASS_ErrorGetCode() != BASS_ERROR_NOAUDIO;
    }
  });
  for (std::thread& t : workers) t.join();
  return audio;
}

}  // namespace

FindOutcome FindSources(const CliOptions& o, SourceList* list) {
  // First the names, with each folder's files in place; then one parallel pass of opens.
  std::vector<FoundSource> all;
  for (const std::string& named : o.sources) {
    if (!IsFolder(named)) {
      FoundSource s;
      s.path = named;
      s.key = fs::path(named).lexically_normal().generic_string();
      all.push_back(s);
      continue;
    }
    if (!o.recursive) {
      PrintUsageError(named + " is a folder; -r (--recursive) cuts the audio files in it and in its sub-folders");
      return FindOutcome::BadUsage;
    }
    std::vector<std::string> files;
    struct stat output, walked;
    const bool outputExists = stat(o.outputDir.empty() ? "." : o.outputDir.c_str(), &output) == 0;
    // The slices would land among the files walked, and the next run would cut them again.
    if (outputExists && stat(named.c_str(), &walked) == 0 && walked.st_dev == output.st_dev &&
        walked.st_ino == output.st_ino) {
      PrintUsageError(named + " is also the folder the slices go to; with -r give them another one (-o), "
                      "which may be a folder inside it");
      return FindOutcome::BadUsage;
    }
    Walk(named, fs::path(), outputExists ? &output : nullptr, list, &files);
    // Byte order (std::string compares as unsigned bytes): the same on every machine,
    // whatever the locale or the order the file system lists a folder in.
    std::sort(files.begin(), files.end());
    for (const std::string& relative : files) {
      FoundSource s;
      s.path = (fs::path(named) / relative).string();
      s.key = relative;
      s.folder = fs::path(relative).parent_path().generic_string();
      s.inFolder = true;
      all.push_back(s);
    }
  }
  std::vector<std::string> toSniff;
  for (const FoundSource& s : all)
    if (s.inFolder) toSniff.push_back(s.path);
  const std::vector<char> audio = AudioOrNot(toSniff, o.jobs);
  size_t sniffed = 0;
  for (FoundSource& s : all) {
    if (s.inFolder && !audio[sniffed++]) {
      ++list->skipped;
      continue;
    }
    list->sources.push_back(std::move(s));
  }
  return FindOutcome::Found;
}
