// Which names an output file has while it is written and once it is finished: none until
// it is whole, where the file system makes unnamed files, else its part name; a taken
// final name is replaced by the finished file, a name that came to lead to the source is
// not. Each check runs on both ways of writing.
#include "engine/wav_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Reports : public ErrorSink {
 public:
  void Report(const EngineError& error) override { said.push_back(std::string(error.what) + ": " + error.reason); }
  std::vector<std::string> said;
};

WavFormat Stereo16() {
  WavFormat f;
  f.formatTag = kWavFormatPcm;
  f.channels = 2;
  f.sampleRate = 44100;
  f.blockAlign = 4;
  f.byteRate = f.sampleRate * f.blockAlign;
  f.bitsPerSample = 16;
  return f;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

struct Way {
  const char* label;
  bool unnamed;
};
const Way kWays[] = {{"unnamed", true}, {"under the part name", false}};
void PrintTo(const Way& way, std::ostream* os) { *os << way.label; }

class OutputNaming : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { SetWavUnnamedFilesForTesting(GetParam().unnamed); }
  void TearDown() override { SetWavUnnamedFilesForTesting(true); }

  // A writer that guards `source` as the dialog and the batch guard theirs.
  WavWriter Guarding(const std::string& source) {
    WavWriter writer;
    struct stat st;
    EXPECT_EQ(stat(source.c_str(), &st), 0);
    writer.guarded = true;
    writer.sourceDevice = st.st_dev;
    writer.sourceInode = st.st_ino;
    return writer;
  }

  TempDir dir;
  Reports reports;
  const std::vector<uint8_t> data = std::vector<uint8_t>(4000, 0x5A);
};

TEST_P(OutputNaming, WhileAFileIsWrittenOnlyItsPartNameIfAnyIsSeen) {
  const std::string out = dir.file("out.wav");
  WavWriter writer;
  ASSERT_TRUE(CreateWav(writer, out.c_str(), Stereo16(), reports));
  ASSERT_EQ(AppendWav(writer, data.data(), static_cast<DWORD>(data.size())), WavWrite::Written);
  const std::set<std::string> whileWritten =
      GetParam().unnamed ? std::set<std::string>{} : std::set<std::string>{"out.wav.part"};
  EXPECT_EQ(Names(dir.path()), whileWritten);
  ASSERT_TRUE(FinishWav(writer));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out.wav"});
  EXPECT_TRUE(WavFileHolds(out.c_str(), Stereo16(), data.size()));
  EXPECT_TRUE(reports.said.empty()) << reports.said[0];
}

// A run that stops or dies midway leaves no name behind, and a file it was to replace as
// it was; a leftover of an earlier run is gone.
TEST_P(OutputNaming, AFileStoppedMidwayLeavesNothing) {
  struct Case {
    const char* label;
    bool killed;  // else abandoned
    bool taken;   // the final name holds a file already
  } cases[] = {
      {"abandoned", false, false},
      {"abandoned, over a file", false, true},
      {"killed", true, false},
      {"killed, over a file", true, true},
  };
  const std::string out = dir.file("out.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : Names(dir.path())) fs::remove(dir.file(name));
    if (c.taken) WriteFileBytes(out, kOld);
    WriteFileBytes(out + kWavPartSuffix, kOld);  // what an earlier run left
    const pid_t pid = c.killed ? fork() : 0;
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WavWriter writer;
      const bool created = CreateWav(writer, out.c_str(), Stereo16(), reports) &&
                           AppendWav(writer, data.data(), static_cast<DWORD>(data.size())) == WavWrite::Written;
      if (c.killed) {
        if (created) raise(SIGKILL);
        _exit(1);
      }
      ASSERT_TRUE(created);
      AbandonWav(writer);
    } else {
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    const std::set<std::string> kept = c.taken ? std::set<std::string>{"out.wav"} : std::set<std::string>{};
    if (c.killed && (!GetParam().unnamed || c.taken)) {
      // A part file is only ever a leftover, which the next run replaces (a file written
      // over one goes under the part name either way).
      EXPECT_EQ(Names(dir.path()).count("out.wav"), c.taken ? 1u : 0u);
    } else {
      EXPECT_EQ(Names(dir.path()), kept);
    }
    if (c.taken) {
      EXPECT_EQ(ReadFileBytes(out), kOld);
    }
  }
}

// A final name that is taken when the file is finished (the dialog writing over a file,
// --overwrite, or a file that appeared meanwhile) gets the finished file; a link there is
// replaced, not followed; a leftover part file is replaced on the way.
TEST_P(OutputNaming, ATakenFinalNameGetsTheFinishedFile) {
  struct Case {
    const char* label;
    bool takenAtStart;  // else it is taken while the file is written
    bool link;          // the final name is a link to another file
    bool leftover;      // a plain file is at the part name at the end
  } cases[] = {
      {"a file", true, false, false},
      {"a file that appeared meanwhile", false, false, false},
      {"a link to another file", true, true, false},
      {"a leftover part file on the way", false, false, true},
  };
  const std::string out = dir.file("out.wav"), other = dir.file("other.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : Names(dir.path())) fs::remove(dir.file(name));
    WriteFileBytes(other, kOld);
    auto take = [&] {
      if (c.link)
        fs::create_symlink(other, out);
      else
        WriteFileBytes(out, kOld);
    };
    if (c.takenAtStart) take();
    WavWriter writer;
    ASSERT_TRUE(CreateWav(writer, out.c_str(), Stereo16(), reports));
    ASSERT_EQ(AppendWav(writer, data.data(), static_cast<DWORD>(data.size())), WavWrite::Written);
    // A file written over one goes under the part name from the start, whose entry a disk
    // filling up later could not make: the frames written are then kept all the same.
    if (c.takenAtStart) {
      EXPECT_TRUE(fs::exists(out + kWavPartSuffix));
    } else {
      take();
    }
    if (c.leftover && GetParam().unnamed) WriteFileBytes(out + kWavPartSuffix, kOld);
    ASSERT_TRUE(FinishWav(writer));
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"other.txt", "out.wav"}));
    EXPECT_TRUE(WavFileHolds(out.c_str(), Stereo16(), data.size()));
    EXPECT_EQ(ReadFileBytes(other), kOld);
  }
  EXPECT_TRUE(reports.said.empty()) << reports.said[0];
}

// The source is never replaced nor removed: a final name that came to lead to it while
// the file was written gets no file, and neither the part name that is the source nor one
// that is no plain file is ever removed or followed.
TEST_P(OutputNaming, TheSourceAndWhatIsNotAFileAreNeverReplaced) {
  struct Case {
    const char* label;
    void (*meanwhile)(const std::string& source, const std::string& out);  // while the file is written
    bool partName;  // the part name is changed, which only an unnamed file leaves to others
  } cases[] = {
      {"the final name linked to the source",
       [](const std::string& source, const std::string& out) { fs::create_symlink(source, out); }, false},
      {"the final name a hard link of the source",
       [](const std::string& source, const std::string& out) { fs::create_hard_link(source, out); }, false},
      {"the final name taken, the part name a hard link of the source",
       [](const std::string& source, const std::string& out) {
         WriteFileBytes(out, kOld);
         fs::remove(out + kWavPartSuffix);
         fs::create_hard_link(source, out + kWavPartSuffix);
       },
       true},
      {"the final name taken, the part name a link",
       [](const std::string& source, const std::string& out) {
         WriteFileBytes(out, kOld);
         fs::remove(out + kWavPartSuffix);
         fs::create_symlink(source, out + kWavPartSuffix);
       },
       true},
  };
  const std::string source = dir.file("source.wav"), out = dir.file("out.wav");
  for (const Case& c : cases) {
    if (c.partName && !GetParam().unnamed) continue;
    SCOPED_TRACE(c.label);
    for (const std::string& name : Names(dir.path())) fs::remove(dir.file(name));
    WriteFileBytes(source, kOld);
    reports.said.clear();
    WavWriter writer = Guarding(source);
    ASSERT_TRUE(CreateWav(writer, out.c_str(), Stereo16(), reports));
    ASSERT_EQ(AppendWav(writer, data.data(), static_cast<DWORD>(data.size())), WavWrite::Written);
    c.meanwhile(source, out);
    EXPECT_FALSE(FinishWav(writer));
    ASSERT_EQ(reports.said.size(), 1u);
    EXPECT_EQ(reports.said[0].rfind("Can't finish file", 0), 0u) << reports.said[0];
    EXPECT_EQ(ReadFileBytes(source), kOld);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_FALSE(WavFileHolds(out.c_str(), Stereo16(), data.size()));
    EXPECT_EQ(Names(dir.path()).count("out.wav.part"), c.partName ? 1u : 0u) << "the part name is left as it was found";
  }
}

// Checked when the file is created, on either way: the part name may be written into at
// the end, so it must not be the source nor anything but a plain file.
TEST_P(OutputNaming, APartNameThatCantBeWrittenIsRefusedAtTheStart) {
  struct Case {
    const char* label;
    void (*make)(const std::string& source, const std::string& part);
    const char* says;
  } cases[] = {
      {"the source", [](const std::string& source, const std::string& part) { fs::create_hard_link(source, part); },
       "leads to the file being sliced"},
      {"a link", [](const std::string& source, const std::string& part) { fs::create_symlink(source, part); },
       "not a plain file"},
      {"a pipe", [](const std::string&, const std::string& part) { ASSERT_EQ(mkfifo(part.c_str(), 0644), 0); },
       "not a plain file"},
  };
  const std::string source = dir.file("source.wav"), out = dir.file("out.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : Names(dir.path())) fs::remove(dir.file(name));
    WriteFileBytes(source, kOld);
    c.make(source, out + kWavPartSuffix);
    reports.said.clear();
    WavWriter writer = Guarding(source);
    EXPECT_FALSE(CreateWav(writer, out.c_str(), Stereo16(), reports));
    ASSERT_EQ(reports.said.size(), 1u);
    EXPECT_NE(reports.said[0].find(c.says), std::string::npos) << reports.said[0];
    EXPECT_EQ(ReadFileBytes(source), kOld);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"out.wav.part", "source.wav"}));
  }
}

// The song's file moves its own data when slices are left out: read back through the
// descriptor it is written through, whether or not the file has a name.
TEST_P(OutputNaming, DataMovedDownIsReadFromTheFileBeingWritten) {
  const std::string out = dir.file("out.wav");
  std::vector<uint8_t> song(4000);
  for (size_t i = 0; i < song.size(); ++i) song[i] = static_cast<uint8_t>(i * 7);
  WavWriter writer;
  ASSERT_TRUE(CreateWav(writer, out.c_str(), Stereo16(), reports));
  ASSERT_EQ(AppendWav(writer, song.data(), static_cast<DWORD>(song.size())), WavWrite::Written);
  int error = 0;
  ASSERT_TRUE(MoveWavData(writer, 3000, 1000, 1000, &error)) << strerror(error);
  ASSERT_TRUE(CutWavData(writer, 2000, &error)) << strerror(error);
  ASSERT_TRUE(FinishWav(writer));
  ASSERT_TRUE(WavFileHolds(out.c_str(), Stereo16(), 2000));
  const std::vector<uint8_t> file = ReadFileBytes(out);
  std::vector<uint8_t> want(song.begin(), song.begin() + 1000);
  want.insert(want.end(), song.begin() + 3000, song.end());
  EXPECT_TRUE(std::vector<uint8_t>(file.begin() + kWavHeaderBytes, file.end()) == want);
}

// Where the kernel won't link an unnamed file in, its bytes go under the part name and
// from there to the final one, a free or a taken name alike, and later files are written
// under their part names from the start: nothing written is lost.
TEST(OutputNamingRefused, AFileTheKernelWontLinkInIsFinishedUnderItsNameAllTheSame) {
  struct Restore {
    ~Restore() { SetWavLinksRefusedForTesting(false); }
  } restore;
  SetWavLinksRefusedForTesting(true);
  TempDir dir;
  Reports reports;
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::string free = dir.file("free.wav"), taken = dir.file("taken.wav"), later = dir.file("later.wav");
  WriteFileBytes(taken, kOld);
  for (const std::string& out : {free, taken, later}) {
    SCOPED_TRACE(out);
    // The first meets the refusal when it is named; the others come after one.
    if (out == free) SetWavLinksRefusedForTesting(true);
    WavWriter writer;
    ASSERT_TRUE(CreateWav(writer, out.c_str(), Stereo16(), reports));
    ASSERT_EQ(AppendWav(writer, data.data(), static_cast<DWORD>(data.size())), WavWrite::Written);
    // Written over a file, or after the refusal: under the part name from the start.
    EXPECT_EQ(fs::exists(out + kWavPartSuffix), out != free);
    ASSERT_TRUE(FinishWav(writer));
    EXPECT_TRUE(WavFileHolds(out.c_str(), Stereo16(), data.size()));
    const std::vector<uint8_t> file = ReadFileBytes(out);
    EXPECT_TRUE(std::vector<uint8_t>(file.begin() + kWavHeaderBytes, file.end()) == data);
  }
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"free.wav", "later.wav", "taken.wav"}));
  EXPECT_TRUE(reports.said.empty()) << reports.said[0];
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputNaming, ::testing::ValuesIn(kWays), [](const ::testing::TestParamInfo<Way>& info) {
  return info.param.unnamed ? "Unnamed" : "PartName";
});

}  // namespace
