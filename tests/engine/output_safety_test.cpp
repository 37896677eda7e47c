// What a run leaves when it fails or dies: a failed write has made the file truthful (or
// removed it) before the failure is reported, and a process killed at any change to an
// output file leaves no file under a final name whose header doesn't match its data.
// The run's error sink is this file's own: it checks the folder at the moment a box would
// show.
#include "decoder/bass.h"
#include "engine/slice_plan.h"
#include "engine/slicing.h"
#include "engine/wav_file.h"
#include "platform/test_seams.h"
#include "support/fixtures.h"
#include "ui/dialog_run.h"
#include "file_size_limit.h"
#include "run_settings.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> reported;
std::vector<std::string> problemsAtReport;  // what was wrong in the folder when a report came

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Why a file under a final name is not a truthful WAV file; empty when it is.
std::string Untruthful(const std::string& path) {
  const std::vector<uint8_t> f = ReadFileBytes(path);
  if (f.size() < 44 || memcmp(f.data(), "RIFF", 4) != 0 || memcmp(f.data() + 36, "data", 4) != 0)
    return path + ": no WAV header";
  const uint32_t data = Le32(f, 40);
  if (f.size() != 44u + data + data % 2) return path + ": data size " + std::to_string(data) + ", file " + std::to_string(f.size());
  if (Le32(f, 4) != f.size() - 8) return path + ": RIFF size " + std::to_string(Le32(f, 4));
  const uint16_t blockAlign = Le16(f, 32);
  if (blockAlign == 0 || data % blockAlign != 0) return path + ": data is not whole frames";
  return "";
}

// Every file under a final name in the folder, checked; the source is left out.
std::vector<std::string> FolderProblems(const std::string& folder, const std::string& source) {
  std::vector<std::string> problems;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    if (!EndsWith(path, ".wav") || entry.path().filename() == source) continue;
    const std::string why = Untruthful(path);
    if (!why.empty()) problems.push_back(why);
  }
  return problems;
}

std::string reportFolder, reportSource;

// Records each failure, and what was wrong in the folder at that moment.
class CheckingSink : public ErrorSink {
 public:
  void Report(const EngineError& error) override {
    reported.push_back(std::string(error.what) + "\n" + error.path + "\n" + error.reason);
    for (const std::string& p : FolderProblems(reportFolder, reportSource)) problemsAtReport.push_back(p);
    // The file the report names is not left half-written either.
    const std::string named = error.path;
    if (fs::exists(named + kWavPartSuffix)) problemsAtReport.push_back(named + " still has its part file");
  }
};

CheckingSink checkingSink;

}  // namespace

class OutputSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = fs::current_path();
    fs::current_path(dir.path());
    reportFolder = dir.path();
    reportSource = "src.wav";
    reported.clear();
    problemsAtReport.clear();
    ASSERT_TRUE(BASS_Init(0, 44100, 0, 0, nullptr));
  }
  void TearDown() override {
    fs::current_path(previous);
    BASS_Free();
    SourceStream = 0;
    SetWavDataLimitForTesting(0);
    SetWavWriteHookForTesting(nullptr);
    SetWavUnnamedFilesForTesting(true);
    TestSeam_ReleaseTickCount();
  }
  void OpenSource(FixtureFormat format, int rate, int channels, double seconds) {
    std::string error;
    ASSERT_TRUE(WriteFixture(dir.file(reportSource), format, rate, channels, seconds, &error)) << error;
    SourceStream = BASS_StreamCreateFile(0, dir.file(reportSource).c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(SourceStream, 0u);
  }
  static SliceSettings Settings(int count, int minMs, int maxMs, OutputMode mode, SliceOrder order) {
    return RunSettings(count, minMs, maxMs, mode, order, "out");
  }

  void RemoveOutputs() {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename() != reportSource) fs::remove(entry);
  }

  TempDir dir;
  fs::path previous;
};

TEST_F(OutputSafety, AFailureIsReportedOnlyOnceTheFileIsTruthful) {
  OpenSource(FixtureFormat::Wav8, 22050, 1, 6.0);  // 8-bit mono: odd sizes need the pad byte
  struct Case {
    const char* label;
    OutputMode mode;
    rlim_t fileLimit;      // 0: none
    uint64_t dataLimit;    // 0: the real one
    const char* says;
  } cases[] = {
      {"full disk, song", OutputMode::Song, 50001, 0, "Can't write file"},
      {"full disk, slices", OutputMode::Slices, 30001, 0, "Can't write file"},
      {"the size fields' limit, song", OutputMode::Song, 0, 40001, "The output file is full"},
  };
  for (const bool unnamed : {true, false}) {
    SetWavUnnamedFilesForTesting(unnamed);
    for (const Case& c : cases) {
      SCOPED_TRACE(unnamed ? "unnamed" : "under the part name");
      reported.clear();
      problemsAtReport.clear();
      SetWavDataLimitForTesting(c.dataLimit);
      {
        FileSizeLimit limit(c.fileLimit ? c.fileLimit : RLIM_INFINITY);
        EXPECT_EQ(RunSlicing(Settings(5, 1700, 1700, c.mode, SliceOrder::Continuous), nullptr, checkingSink),
                  RunOutcome::Stopped)
            << c.label;
      }
      ASSERT_EQ(reported.size(), 1u) << c.label;
      EXPECT_EQ(reported[0].rfind(c.says, 0), 0u) << reported[0];
      EXPECT_TRUE(problemsAtReport.empty()) << c.label << ": " << problemsAtReport[0];
      EXPECT_TRUE(FolderProblems(dir.path(), reportSource).empty()) << c.label;
      // The dialog keeps what reached the disk, under the file's own name.
      const size_t from = reported[0].find('\n') + 1;
      const std::string named = reported[0].substr(from, reported[0].rfind('\n') - from);
      EXPECT_TRUE(fs::is_regular_file(named)) << c.label << ": " << named;
      RemoveOutputs();
    }
  }
}

namespace {

long killAt = 0;
long changesSeen = 0;
void KillHere(long call) {
  if (call == killAt) raise(SIGKILL);
}
void CountChanges(long call) { changesSeen = call; }

}  // namespace

// A child process runs the slicing and is killed at its n-th change to an output file,
// for every n the run makes.
// The name a file is written under, NAME.wav.part (where it isn't written unnamed; there
// it is the way to a taken final name), is never followed into another file nor waited
// on: a link there (to a file that isn't the run's) or a pipe stops the run with a
// report, and what the link leads to is left as it was.
TEST_F(OutputSafety, APartNameThatIsNoPlainFileIsNeitherWrittenThroughNorWaitedOn) {
  OpenSource(FixtureFormat::Wav16, 22050, 1, 1.0);
  const std::string precious = dir.file("precious.txt");
  struct Case {
    const char* label;
    void (*make)(const std::string& part, const std::string& precious);
  };
  const Case cases[] = {
      {"a link to a file", [](const std::string& part, const std::string& target) { fs::create_symlink(target, part); }},
      {"a dangling link", [](const std::string& part, const std::string&) { fs::create_symlink("nowhere.wav", part); }},
      {"a pipe", [](const std::string& part, const std::string&) { ASSERT_EQ(mkfifo(part.c_str(), 0644), 0); }},
  };
  for (const bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (unnamed ? ", unnamed" : ", under the part name"));
      SetWavUnnamedFilesForTesting(unnamed);
      RemoveOutputs();
      reported.clear();
      WriteFileBytes(precious, {'m', 'y', ' ', 't', 'h', 'e', 's', 'i', 's'});
      c.make(dir.file("out001.wav.part"), precious);
      EXPECT_EQ(RunSlicing(Settings(1, 100, 100, OutputMode::Slices, SliceOrder::Random), nullptr, checkingSink),
                RunOutcome::Stopped);
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_NE(reported[0].find("not a plain file"), std::string::npos) << reported[0];
      EXPECT_EQ(ReadFileBytes(precious), (std::vector<uint8_t>{'m', 'y', ' ', 't', 'h', 'e', 's', 'i', 's'}));
      EXPECT_FALSE(fs::exists(dir.file("out001.wav")));
      EXPECT_FALSE(fs::exists(dir.file("nowhere.wav")));
    }
  }
}

TEST_F(OutputSafety, AKillAtAnyChangeLeavesNoLyingFile) {
  OpenSource(FixtureFormat::Wav8, 11025, 1, 3.0);
  TestSeam_FixTickCount(99);
  struct Case {
    const char* label;
    SliceSettings settings;
    bool unnamed;  // else under the part name, as where the file system has no unnamed files
  } cases[] = {
      {"slices", Settings(6, 10, 400, OutputMode::Slices, SliceOrder::Random), true},
      {"song", Settings(6, 10, 400, OutputMode::Song, SliceOrder::Random), true},
      {"slices under part names", Settings(6, 10, 400, OutputMode::Slices, SliceOrder::Random), false},
      {"song under its part name", Settings(6, 10, 400, OutputMode::Song, SliceOrder::Random), false},
  };
  for (const Case& c : cases) {
    SetWavUnnamedFilesForTesting(c.unnamed);
    RemoveOutputs();
    // How many changes a whole run makes, and what it leaves.
    SetWavWriteHookForTesting(CountChanges);
    ASSERT_EQ(RunSlicing(c.settings, nullptr, checkingSink), RunOutcome::Completed);
    const long calls = changesSeen;
    const std::vector<std::vector<uint8_t>> finished = [] {
      std::vector<std::vector<uint8_t>> all;
      for (const char* name : {"out.wav", "out001.wav", "out002.wav", "out003.wav", "out004.wav", "out005.wav", "out006.wav"})
        all.push_back(ReadFileBytes(name));
      return all;
    }();
    ASSERT_GT(calls, 10) << c.label;
    for (long k = 1; k <= calls; ++k) {
      RemoveOutputs();
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        killAt = k;
        SetWavWriteHookForTesting(KillHere);
        RunSlicing(c.settings, nullptr, checkingSink);
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.label << " change " << k;
      const std::vector<std::string> problems = FolderProblems(dir.path(), reportSource);
      EXPECT_TRUE(problems.empty()) << c.label << " killed at change " << k << " of " << calls << ": " << problems[0];
      // What is under a final name is the finished file, whole.
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name == reportSource || !EndsWith(name, ".wav")) continue;
        const size_t index = name == "out.wav" ? 0 : static_cast<size_t>(std::stoi(name.substr(3, 3)));
        EXPECT_TRUE(ReadFileBytes(entry.path()) == finished[index]) << name << " killed at " << k;
      }
    }
    // The next run of the same names leaves no part file behind.
    SetWavWriteHookForTesting(nullptr);
    ASSERT_EQ(RunSlicing(c.settings, nullptr, checkingSink), RunOutcome::Completed);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(EndsWith(entry.path().string(), kWavPartSuffix)) << entry.path();
  }
}
