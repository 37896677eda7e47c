// --resume: a run stopped by Ctrl-C or killed outright, run again with the same options
// and seed, keeps what it had finished and ends with what an unbroken run writes; a file
// under one of its names that is not the run's is left alone.
#include "cli_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

size_t CountEnding(const std::string& folder, const std::string& suffix) {
  size_t n = 0;
  if (!fs::exists(folder)) return 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  return n;
}

std::map<std::string, ino_t> Inodes(const std::string& folder) {
  std::map<std::string, ino_t> inodes;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0) inodes[entry.path().filename().string()] = st.st_ino;
  }
  return inodes;
}

}  // namespace

TEST_P(BothWaysTest, AResumedRunEndsWithWhatAnUnbrokenRunWrites) {
  MakeSource("long.mp3", FixtureFormat::Mp3, 44100, 2, 20.0);
  struct Case {
    const char* label;
    int signal;
    bool song;
  } cases[] = {
      {"Ctrl-C, slices", SIGINT, false},
      {"killed, slices", SIGKILL, false},
      {"killed, song", SIGKILL, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-n", c.song ? "300" : "3000", "--min", "5", "--max", c.song ? "2000" : "60",
                                     "-j", "2", "-s", "8", "-o", "out", "--manifest", "m.csv", "long.mp3"};
    if (c.song) args.insert(args.begin(), "--song");
    fs::remove_all(dir.file("out"));
    fs::remove_all(dir.file("unbroken"));
    fs::remove(dir.file("m.csv"));
    ASSERT_EQ(Run(args).code, 0) << c.label;
    fs::rename(dir.file("out"), dir.file("unbroken"));
    const std::string unbrokenManifest = Slurp("m.csv");
    fs::remove(dir.file("m.csv"));

    bool stopped = false;
    const CliResult first = Run(args, "", [&](int pid) {
      const bool midway = c.song ? SizeOfFileBeingWritten(pid, dir.file("out")) > 2000000
                                 : CountEnding(dir.file("out"), ".wav") >= 30;
      if (!stopped && midway) {
        kill(pid, c.signal);
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return true;
    });
    ASSERT_TRUE(stopped) << c.label << ": the run ended before it could be stopped";
    ASSERT_EQ(first.code, c.signal == SIGINT ? 130 : 128 + SIGKILL) << c.label << ": " << first.err;
    if (c.signal == SIGINT) {
      EXPECT_NE(first.err.find("the same command with --resume --seed 8 finishes the run"), std::string::npos)
          << first.err;
    }
    const size_t finished = CountEnding(dir.file("out"), ".wav");
    if (c.song) {
      // Killed in the middle of the song's one file: the resume has its part file to take over.
      EXPECT_EQ(CountEnding(dir.file("out"), ".part"), GetParam() == FileWay::PartNames ? 1u : 0u) << c.label;
    }
    if (!c.song) {
      EXPECT_GE(finished, 30u) << c.label;
      EXPECT_LT(finished, 3000u) << c.label;
    }
    const std::map<std::string, ino_t> before = Inodes(dir.file("out"));

    args.push_back("--resume");
    const CliResult resumed = Run(args);
    ASSERT_EQ(resumed.code, 0) << c.label << ": " << resumed.err;
    if (!c.song) {
      EXPECT_NE(resumed.err.find(std::to_string(finished) + " files kept from before"), std::string::npos)
          << resumed.err;
    }
    EXPECT_TRUE(TreeContents(dir.file("out")) == TreeContents(dir.file("unbroken"))) << c.label;
    EXPECT_EQ(Slurp("m.csv"), unbrokenManifest) << c.label << ": the whole manifest";
    // What was finished is kept, not cut again: the same files, not new ones of the same bytes.
    const std::map<std::string, ino_t> after = Inodes(dir.file("out"));
    for (const auto& [name, inode] : before) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) {
        EXPECT_EQ(after.count(name) ? after.at(name) : 0, inode) << c.label << ": " << name << " was written again";
      }
    }
  }
}

TEST_F(CliTest, AResumeLeavesAFileThatIsNotTheRunsAsItIs) {
  MakeSource("a.wav", FixtureFormat::Wav16, 44100, 2, 3.0);
  const std::vector<std::string> args = {"-n", "6", "--min", "100", "--max", "900", "-s", "5", "-o", "out", "a.wav"};
  ASSERT_EQ(Run(args).code, 0);
  const auto complete = TreeContents(dir.file("out"));
  const std::vector<uint8_t> slice2 = complete.at("jadeotter002.wav");
  std::vector<uint8_t> shorter(slice2.begin(), slice2.end() - 4), otherHeader = slice2;
  otherHeader[22] = 1;  // one channel: the same size, another header
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
  } cases[] = {{"one frame short", shorter}, {"another channel count", otherHeader}};
  for (const Case& c : cases) {
    fs::remove_all(dir.file("out"));
    ASSERT_EQ(Run(args).code, 0);
    WriteFileBytes(dir.file("out/jadeotter002.wav"), c.bytes);
    fs::remove(dir.file("out/jadeotter005.wav"));
    std::vector<std::string> resume = args;
    resume.push_back("--resume");
    const CliResult r = Run(resume);
    EXPECT_EQ(r.code, 1) << c.label;
    EXPECT_NE(r.err.find("out/jadeotter002.wav is there but is not slice 2 of this run"), std::string::npos)
        << c.label << ": " << r.err;
    EXPECT_EQ(ReadFileBytes(dir.file("out/jadeotter002.wav")), c.bytes) << c.label << ": left as it is";
    EXPECT_FALSE(fs::exists(dir.file("out/jadeotter005.wav"))) << c.label << ": nothing of the source was cut";
  }
  // Nothing missing: everything kept, nothing written.
  fs::remove_all(dir.file("out"));
  ASSERT_EQ(Run(args).code, 0);
  std::vector<std::string> resume = args;
  resume.push_back("--resume");
  const CliResult r = Run(resume);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("0 slices, 0 files, 0.0 MB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("6 files kept from before"), std::string::npos) << r.err;
  EXPECT_TRUE(TreeContents(dir.file("out")) == complete);
}
