// Whole runs over real decoded sources: both modes in both orders, file naming, the
// draws behind each slice, and a file that can't be created.
#include "dialog_run_fixture.h"
#include "engine/slice_plan.h"
#include "engine/wav_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs the slicer from start to end over decoded files of several formats and compares each result
// with a plain decode of the same source. The parameterised tests take their sources from
// kSources. The random one repeats the run's draws from the same fixed tick to learn where each
// slice began, and the continuous one joins the slices and expects the start of the decode. The
// remaining tests cover lengths, runs without samples, file names and runs that stop early.
// SourceStream is shared by the fixture and the run, so a source is opened before RunSlicing is
// called, except where its absence is the point.
struct SourceCase {
  const char* name;
  FixtureFormat format;
  int rate, channels;
};

// The rows differ in frame size as well as in format: 4 bytes for 16-bit stereo, 1 for 8-bit mono
// and 12 for six 16-bit channels. A mistake in rounding to frames that passes on one row can
// therefore show on another.
const SourceCase kSources[] = {
    {"stereo.wav", FixtureFormat::Wav16, 44100, 2},
    {"mono8.wav", FixtureFormat::Wav8, 22050, 1},
    {"music.ogg", FixtureFormat::OggVorbis, 44100, 2},
    {"music.mp3", FixtureFormat::Mp3, 44100, 2},
    {"six.flac", FixtureFormat::Flac16, 48000, 6},
};

}  // namespace

// Joins the run fixture to a SourceCase parameter, so that each TEST_P below runs once for every
// row of kSources.
class RunOverSource : public DialogRunTest, public ::testing::WithParamInterface<SourceCase> {};

// Replays the run's draws to know where each slice must come from, then compares every
// slice with the linear decode at that place.
TEST_P(RunOverSource, RandomSlicesHoldTheAudioAtTheirDrawnPlaces) {
  const SourceCase& c = GetParam();
  OpenSource(c.name, c.format, c.rate, c.channels, 4.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  const QWORD length = BASS_StreamGetLength(SourceStream);
  // The replay below uses this length to place and shorten slices and then indexes the decode with
  // the result, so the two must agree before anything else is compared.
  ASSERT_EQ(length, decoded.size());

  const SliceSettings s = Settings(12, 50, 900, OutputMode::Slices, SliceOrder::Random, "cut");
  ASSERT_EQ(RunSlicing(s, RecordProgress, ErrorBox()), RunOutcome::Completed);
  EXPECT_TRUE(boxes.empty());

  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(SourceStream, &info));
  // The frame size comes from the opened stream and not from the table, because the decoder
  // decides which sample size it delivers.
  const DWORD bits = (info.flags & BASS_SAMPLE_8BITS) ? 8 : 16;
  const DWORD frame = info.chans * bits / 8;
  const DWORD byteRate = info.freq * frame;

  // Seeded with the tick the fixture fixes in SetUp, so these are the numbers the run drew. Each
  // slice takes two, first for its length and then for its place; swapping them or leaving one out
  // would put every later slice out of step.
  DialogDraws draws(4242);
  for (int i = 1; i <= 12; ++i) {
    const int lengthMs = SliceLengthMs(50, 900, draws.Next());
    QWORD position = SlicePosition(draws.Next(), byteRate, info.chans, length);
    // A slice has to start on a whole frame or its channels would be mixed up. With 4-byte frames
    // a drawn position of 1003 becomes 1000.
    position -= position % frame;
    // The division comes first and drops the remainder: 176400 / 1000 is 176, so 500 ms gives
    // 88000 bytes and not 88200. Multiplying first would expect longer slices than the run writes.
    QWORD wanted = QWORD(byteRate / 1000) * lengthMs;
    wanted -= wanted % frame;
    // A slice drawn near the end holds only what is left of the source.
    const QWORD expected = std::min<QWORD>(wanted, length - position);

    char name[32];
    snprintf(name, sizeof name, "cut%03d.wav", i);
    const std::vector<uint8_t> file = ReadFileBytes(dir.file(name));
    ExpectConsistentHeader(file);
    EXPECT_EQ(Le16(file, 22), info.chans);
    EXPECT_EQ(Le32(file, 24), info.freq);
    EXPECT_EQ(Le32(file, 28), byteRate);
    EXPECT_EQ(Le16(file, 34), bits);
    const std::vector<uint8_t> data = WavSampleBytes(file);
    ASSERT_EQ(data.size(), expected) << name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin() + position)) << name;
  }
  EXPECT_EQ(progressSeen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Continuous slices follow one another from the start, across files and into one song.
TEST_P(RunOverSource, ContinuousSlicesAreTheStartOfTheDecodeInBothModes) {
  const SourceCase& c = GetParam();
  OpenSource(c.name, c.format, c.rate, c.channels, 4.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  BASS_ChannelSetPosition(SourceStream, 1000);  // the run must rewind by itself

  ASSERT_EQ(RunSlicing(Settings(5, 100, 700, OutputMode::Slices, SliceOrder::Continuous, "part"),
                       RecordProgress, ErrorBox()),
            RunOutcome::Completed);
  std::vector<uint8_t> joined;
  for (int i = 1; i <= 5; ++i) {
    char name[32];
    snprintf(name, sizeof name, "part%03d.wav", i);
    const std::vector<uint8_t> file = ReadFileBytes(dir.file(name));
    ExpectConsistentHeader(file);
    const std::vector<uint8_t> data = WavSampleBytes(file);
    joined.insert(joined.end(), data.begin(), data.end());
  }
  // Must stop the test when it fails, since the comparison after it would read past the end of the
  // decode. Five slices of at most 700 ms fit easily in the 4 s source.
  ASSERT_LE(joined.size(), decoded.size());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), decoded.begin()));

  // The same tick makes the same draws, so the song is the same bytes in one file.
  ASSERT_EQ(RunSlicing(Settings(5, 100, 700, OutputMode::Song, SliceOrder::Continuous, "song"),
                       nullptr, ErrorBox()),
            RunOutcome::Completed);
  const std::vector<uint8_t> song = ReadFileBytes(dir.file("song.wav"));
  ExpectConsistentHeader(song);
  EXPECT_EQ(WavSampleBytes(song), joined);
}

// Test names may hold only letters, digits and underscores, so the dot of the file name is
// replaced: stereo.wav becomes stereo_wav.
INSTANTIATE_TEST_SUITE_P(Formats, RunOverSource, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) if (ch == '.') ch = '_';
                           return n;
                         });

TEST_F(DialogRunTest, DefaultsInSongContinuousGiveFiveSecondsOfAudio) {
  OpenSource("long.wav", FixtureFormat::Wav16, 44100, 2, 6.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  ASSERT_EQ(RunSlicing(Settings(5, 1000, 1000, OutputMode::Song, SliceOrder::Continuous, "jadeotter"),
                       RecordProgress, ErrorBox()),
            RunOutcome::Completed);
  const std::vector<uint8_t> data = WavData(dir.file("jadeotter.wav"));
  // 5 slices * 1000 ms * 176 bytes. The source holds 6 * 176400 = 1058400 bytes, so the end of the
  // audio cannot be what sets this size.
  ASSERT_EQ(data.size(), 880000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin()));
}

TEST_F(DialogRunTest, ContinuousPastTheEndGivesHeaderOnlyFilesAndCompletes) {
  OpenSource("short.wav", FixtureFormat::Wav16, 44100, 2, 1.5);
  ASSERT_EQ(RunSlicing(Settings(4, 1000, 1000, OutputMode::Slices, SliceOrder::Continuous, "s"),
                       RecordProgress, ErrorBox()),
            RunOutcome::Completed);
  // The source holds 264600 bytes. Slice 1 takes 176000, slice 2 the remaining 88600, and slices 3
  // and 4 find nothing, yet they still get their files and are still counted as progress.
  EXPECT_EQ(ReadFileBytes(dir.file("s001.wav")).size(), 44u + 176000u);
  EXPECT_EQ(ReadFileBytes(dir.file("s002.wav")).size(), 44u + 264600u - 176000u);
  for (const char* name : {"s003.wav", "s004.wav"}) {
    const std::vector<uint8_t> file = ReadFileBytes(dir.file(name));
    EXPECT_EQ(file.size(), 44u) << name;
    ExpectConsistentHeader(file);
  }
  EXPECT_EQ(progressSeen.size(), 4u);
}

// The names in files must be in sorted order, because the folder's listing is sorted before the
// two are compared.
struct EmptyCase {
  const char* label;
  int count, minMs, maxMs;
  OutputMode mode;
  std::vector<std::string> files;  // every file the run must leave, each a bare header
};

TEST_F(DialogRunTest, RunsThatWriteNoSamples) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 1.0);
  const EmptyCase cases[] = {
      {"no slices, song", 0, 1000, 1000, OutputMode::Song, {"e.wav"}},
      {"negative count, song", -4, 1000, 1000, OutputMode::Song, {"e.wav"}},
      {"no slices, slices", 0, 1000, 1000, OutputMode::Slices, {}},
      {"negative count, slices", -1, 1000, 1000, OutputMode::Slices, {}},
      {"zero length", 2, 0, 0, OutputMode::Slices, {"e001.wav", "e002.wav"}},
      {"negative length", 2, -20, -20, OutputMode::Slices, {"e001.wav", "e002.wav"}},
  };
  int n = 0;
  for (const EmptyCase& c : cases) {
    // Each case writes to a folder of its own, so that files left by an earlier one are not
    // counted.
    const std::string folder = "case" + std::to_string(n++);
    fs::create_directory(folder);
    const SliceSettings s = Settings(c.count, c.minMs, c.maxMs, c.mode, SliceOrder::Random, folder + "/e");
    EXPECT_EQ(RunSlicing(s, nullptr, ErrorBox()), RunOutcome::Completed) << c.label;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.files) << c.label;
    for (const std::string& name : found) {
      const std::vector<uint8_t> file = ReadFileBytes(folder + "/" + name);
      EXPECT_EQ(file.size(), 44u) << c.label;
      // The check above lets the test go on after a failure, so this keeps the header reads inside
      // a file that turned out too short.
      if (file.size() == 44) {
        EXPECT_EQ(Le32(file, 4), 36u);
        EXPECT_EQ(Le32(file, 40), 0u);
      }
    }
  }
}

TEST_F(DialogRunTest, NamesRunFrom001Past999) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 0.5);
  // Zero-length slices keep the thousand files down to bare headers. The number has at least three
  // digits and grows when it must: 10 gives n010, 1000 gives n1000.
  ASSERT_EQ(RunSlicing(Settings(1000, 0, 0, OutputMode::Slices, SliceOrder::Random, "n"), nullptr, ErrorBox()),
            RunOutcome::Completed);
  for (const char* name : {"n001.wav", "n010.wav", "n999.wav", "n1000.wav"}) {
    EXPECT_TRUE(fs::exists(dir.file(name))) << name;
  }
  EXPECT_FALSE(fs::exists(dir.file("n0001.wav")));
}

TEST_F(DialogRunTest, BaseNameWithAFolderPartIsUsedUnchanged) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 1.0);
  fs::create_directories("rel/inner");
  EXPECT_EQ(RunSlicing(Settings(1, 10, 10, OutputMode::Slices, SliceOrder::Random, "rel/inner/x"), nullptr, ErrorBox()),
            RunOutcome::Completed);
  EXPECT_TRUE(fs::exists(dir.file("rel/inner/x001.wav")));
  fs::create_directories("elsewhere");
  fs::current_path("elsewhere");  // an absolute name does not depend on the current folder
  // A base name is used only up to 29 bytes, so a longer temporary path would be cut and the test
  // would look for the wrong file. This stops it first with a clear reason.
  ASSERT_LE(dir.file("y").size(), 29u);
  EXPECT_EQ(RunSlicing(Settings(1, 10, 10, OutputMode::Song, SliceOrder::Random, dir.file("y")), nullptr, ErrorBox()),
            RunOutcome::Completed);
  EXPECT_TRUE(fs::exists(dir.file("y.wav")));
}

TEST_F(DialogRunTest, AFileThatCantBeCreatedStopsTheRunAndKeepsEarlierSlices) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  fs::create_directory(dir.file("c002.wav"));  // a folder where slice 2 must go
  EXPECT_EQ(RunSlicing(Settings(4, 100, 100, OutputMode::Slices, SliceOrder::Continuous, "c"),
                       RecordProgress, ErrorBox()),
            RunOutcome::Stopped);
  // Slice 1 was finished and reported before slice 2 failed. Its file keeps all of its 100 * 176 =
  // 17600 bytes.
  EXPECT_EQ(progressSeen, std::vector<int>{1});
  ExpectConsistentHeader(ReadFileBytes(dir.file("c001.wav")));
  EXPECT_EQ(ReadFileBytes(dir.file("c001.wav")).size(), 44u + 17600u);
  EXPECT_FALSE(fs::exists(dir.file("c003.wav")));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  // Only the beginning is compared, up to the error code, whose value the test leaves open.
  EXPECT_EQ(boxes[0].text.rfind("Can't create file\nc002.wav\nIs a directory\n(error code: ", 0), 0u) << boxes[0].text;

  // Emptied so that the count below covers the second run alone. That run fails in song mode,
  // where the single file is opened in a folder that isn't there.
  boxes.clear();
  EXPECT_EQ(RunSlicing(Settings(2, 100, 100, OutputMode::Song, SliceOrder::Random, "missing/song"),
                       RecordProgress, ErrorBox()),
            RunOutcome::Stopped);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("Can't create file\nmissing/song.wav\n" + std::string(strerror(ENOENT)), 0), 0u)
      << boxes[0].text;
}

TEST_F(DialogRunTest, SlicesLongerThanTheBufferKeepTheirFullLength) {
  // 48 kHz, six 16-bit channels: 576 bytes a millisecond, so 5 s is 2,880,000 bytes.
  OpenSource("six.wav", FixtureFormat::Wav16, 48000, 6, 6.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  ASSERT_EQ(RunSlicing(Settings(1, 5000, 5000, OutputMode::Slices, SliceOrder::Continuous, "big"),
                       nullptr, ErrorBox()),
            RunOutcome::Completed);
  const std::vector<uint8_t> data = WavData(dir.file("big001.wav"));
  // 48000 Hz divides evenly by 1000, so no bytes are lost to rounding here, and the 6 s source is
  // long enough that a shorter result could only come from the run itself.
  ASSERT_EQ(data.size(), 2880000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin()));
}

TEST_F(DialogRunTest, NoSourceMeansNoRun) {
  SourceStream = 0;
  EXPECT_EQ(RunSlicing(Settings(3, 100, 100, OutputMode::Song, SliceOrder::Random, "none"), nullptr, ErrorBox()),
            RunOutcome::Stopped);
  // The run must give up before it opens its output, or an empty song would be left behind.
  EXPECT_FALSE(fs::exists(dir.file("none.wav")));
}
