// The dialog's WAV output file: headers, files the file system won't take, the size limit
// of the header's fields, and the source that must never be overwritten.
#include "dialog_run_fixture.h"
#include "engine/file_size_limit.h"
#include "engine/wav_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

// Opens small made-up sources through the decoder, writes output from them and checks the bytes
// left on disk. Most tests follow one path: OpenSource sets the shared SourceStream, LinearDecode
// supplies the expected samples, RunSlicing writes the file, and the file is read back and
// compared. The first test drives OpenWavFile and CloseWavFile directly, so it sees the header
// without any samples. Failures are provoked with a file size limit, a lowered data limit or a
// name that leads back to the source, and the recorded boxes show what the user would be told.
TEST_F(DialogRunTest, FormatBlockFollowsTheSource) {
  // The last two columns follow from the others: blockAlign is channels * bits / 8 and byteRate is
  // rate * blockAlign. For the six-channel row that is 6 * 16 / 8 = 12 bytes, and 48000 * 12 =
  // 576000.
  struct Case {
    FixtureFormat format;
    int rate, channels;
    uint16_t bits, blockAlign;
    uint32_t byteRate;
  } cases[] = {
      {FixtureFormat::Wav16, 44100, 2, 16, 4, 176400},
      {FixtureFormat::Wav8, 22050, 1, 8, 1, 22050},
      {FixtureFormat::Wav8, 11025, 2, 8, 2, 22050},
      {FixtureFormat::Wav24, 48000, 6, 16, 12, 576000},  // deeper sources decode to 16 bits
  };
  for (const Case& c : cases) {
    OpenSource("fmt.wav", c.format, c.rate, c.channels, 0.2);
    ASSERT_EQ(OpenWavFile(dir.file("out.wav").c_str(), ErrorBox()), 0);
    EXPECT_EQ(WavFormatBlock.formatTag, 1u);
    EXPECT_EQ(WavFormatBlock.channels, c.channels);
    EXPECT_EQ(WavFormatBlock.sampleRate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(WavFormatBlock.bitsPerSample, c.bits);
    EXPECT_EQ(WavFormatBlock.blockAlign, c.blockAlign);
    EXPECT_EQ(WavFormatBlock.byteRate, c.byteRate);
    // Closing with nothing written must still leave a complete file: 44 header bytes, a RIFF size
    // of 44 - 8 = 36 and a data size of 0.
    ASSERT_EQ(CloseWavFile(), 0);
    const std::vector<uint8_t> file = ReadFileBytes(dir.file("out.wav"));
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(Le32(file, 4), 36u);
    EXPECT_EQ(Le32(file, 40), 0u);
    // The 16 bytes at offset 20 are the format fields themselves, so the block in memory must have
    // the exact layout of the file, without padding between its members.
    EXPECT_EQ(0, memcmp(file.data() + 20, &WavFormatBlock, 16));
  }
}

TEST_F(DialogRunTest, AnExistingFileOfTheSameNameIsReplaced) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 1.0);
  // The old file is far longer than the new one, so a file opened without being emptied would keep
  // its tail and fail the size check. The new data is 10 ms at 176 bytes a millisecond, 1760
  // bytes.
  WriteFileBytes(dir.file("old.wav"), std::vector<uint8_t>(500000, 0x55));
  ASSERT_EQ(RunSlicing(Settings(1, 10, 10, OutputMode::Song, SliceOrder::Continuous, "old"), nullptr, ErrorBox()),
            RunOutcome::Completed);
  const std::vector<uint8_t> file = ReadFileBytes(dir.file("old.wav"));
  EXPECT_EQ(file.size(), 44u + 1760u);
  ExpectConsistentHeader(file);
}

TEST_F(DialogRunTest, AFailedWriteStopsTheRunAndLeavesATruthfulFile) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 6.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  // Both limits fall inside the first slice of 176000 bytes, and inside a 4-byte frame: 100003 -
  // 44 = 99959 and 50001 - 44 = 49957, neither a multiple of 4. That is why no progress and no
  // second slice file may appear.
  struct Case {
    const char* label;
    OutputMode mode;
    rlim_t limit;
    const char* file;
  } cases[] = {
      {"song, mid-data", OutputMode::Song, 100003, "full.wav"},
      {"slices, within the first slice", OutputMode::Slices, 50001, "full001.wav"},
  };
  for (const Case& c : cases) {
    boxes.clear();
    progressSeen.clear();
    // Declared outside the block so that the outcome outlives the size limit, which covers the run
    // alone and not the checks after it.
    RunOutcome outcome;
    {
      FileSizeLimit limit(c.limit);
      outcome = RunSlicing(Settings(5, 1000, 1000, c.mode, SliceOrder::Continuous, "full"),
                           RecordProgress, ErrorBox());
    }
    EXPECT_EQ(outcome, RunOutcome::Stopped) << c.label;
    ASSERT_FALSE(boxes.empty()) << c.label;
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // these words.
    EXPECT_EQ(boxes[0].text.rfind("Can't write file", 0), 0u) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find(c.file), std::string::npos) << boxes[0].text;

    const std::vector<uint8_t> file = ReadFileBytes(dir.file(c.file));
    ExpectConsistentHeader(file);
    EXPECT_LE(file.size(), c.limit);
    const std::vector<uint8_t> data = WavSampleBytes(file);
    // The comparison runs over the length of the file's data, so it asks for a prefix of the
    // decode. An empty file would pass it too, hence the check for more than 0 bytes.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin())) << c.label;
    EXPECT_GT(data.size(), 0u) << "the frames that reached the disk are kept";
    EXPECT_TRUE(progressSeen.empty()) << "a failed slice is not reported as finished";
    EXPECT_FALSE(fs::exists(dir.file("full002.wav"))) << c.label;
  }
}

TEST_F(DialogRunTest, TheHeaderFieldsLimitEndsTheSongAtWholeFrames) {
  OpenSource("src.wav", FixtureFormat::Wav16, 44100, 2, 3.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  // The limit holds 75000 whole frames, 300000 bytes, and 2 bytes over. Slice 1 ends at 176000 and
  // slice 2 would end at 352000, so the run stops inside slice 2 and only slice 1 is reported.
  SetWavDataLimitForTesting(300002);  // not a whole number of 4-byte frames
  EXPECT_EQ(RunSlicing(Settings(5, 1000, 1000, OutputMode::Song, SliceOrder::Continuous, "cap"),
                       RecordProgress, ErrorBox()),
            RunOutcome::Stopped);
  const std::vector<uint8_t> file = ReadFileBytes(dir.file("cap.wav"));
  ExpectConsistentHeader(file);
  ASSERT_EQ(file.size(), 44u + 300000u);
  EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), decoded.begin()));
  EXPECT_EQ(progressSeen, std::vector<int>{1});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("The output file is full", 0), 0u) << boxes[0].text;
}

TEST_F(DialogRunTest, ANameThatLeadsToTheSourceIsRefusedAndTheSourceKept) {
  const std::string source = OpenSource("song.wav", FixtureFormat::Wav16, 44100, 2, 1.0);
  const std::vector<uint8_t> original = ReadFileBytes(source);
  fs::create_directory(dir.file("sub"));
  // The symbolic link has a path that can be resolved to the source, but the hard links are equal
  // names for the same file, so comparing paths alone would miss them. In slices mode the base
  // name "so" leads to so001.wav, which is the source again.
  fs::create_symlink(source, dir.file("link.wav"));
  fs::create_hard_link(source, dir.file("hard.wav"));
  fs::create_hard_link(source, dir.file("so001.wav"));
  struct Case {
    const char* label;
    std::string baseName;
    OutputMode mode;
  } cases[] = {
      {"same path", "song", OutputMode::Song},
      {"another spelling", "sub/../song", OutputMode::Song},
      {"through the parent folder", "../" + fs::path(dir.path()).filename().string() + "/song", OutputMode::Song},
      {"a symbolic link", "link", OutputMode::Song},
      {"a hard link", "hard", OutputMode::Song},
      {"the first slice's name", "so", OutputMode::Slices},
  };
  for (const Case& c : cases) {
    boxes.clear();
    EXPECT_EQ(RunSlicing(Settings(2, 100, 100, c.mode, SliceOrder::Continuous, c.baseName), nullptr, ErrorBox()),
              RunOutcome::Stopped)
        << c.label;
    ASSERT_EQ(boxes.size(), 1u) << c.label;
    EXPECT_EQ(boxes[0].text.rfind("Can't create file", 0), 0u) << boxes[0].text;
    // Checked after each name, because a file opened for writing could be emptied even if the run
    // then stopped.
    EXPECT_EQ(ReadFileBytes(source), original) << c.label;
  }
}

// RIFF pads odd-sized data with one zero byte, counted in the RIFF size but not in the
// data size. 8-bit sources at 11025 Hz take 11 bytes a millisecond per channel, so an
// odd number of milliseconds gives odd data.
TEST_F(DialogRunTest, OddSizedDataIsFollowedByAPadByteInBothModes) {
  // 743 ms at 11 bytes is 8173 bytes, which is odd. Two such slices make 16346, even again, and
  // three channels take 33 bytes a millisecond, 24519 in all, also odd.
  struct Case {
    const char* label;
    int channels;
    OutputMode mode;
    int count;
    const char* file;
    uint32_t data;
  } cases[] = {
      {"mono slices", 1, OutputMode::Slices, 3, "odd002.wav", 8173},
      {"mono song of three", 1, OutputMode::Song, 3, "odd.wav", 3 * 8173},
      {"mono song of two: even, no pad", 1, OutputMode::Song, 2, "odd.wav", 2 * 8173},
      {"three channels, odd frames", 3, OutputMode::Slices, 1, "odd001.wav", 3 * 8173},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenSource("src8.wav", FixtureFormat::Wav8, 11025, c.channels, 3.0);
    const std::vector<uint8_t> decoded = LinearDecode();
    ASSERT_EQ(RunSlicing(Settings(c.count, 743, 743, c.mode, SliceOrder::Continuous, "odd"), nullptr, ErrorBox()),
              RunOutcome::Completed);
    EXPECT_TRUE(boxes.empty());
    const std::vector<uint8_t> file = ReadFileBytes(dir.file(c.file));
    ExpectConsistentHeader(file);
    EXPECT_EQ(Le32(file, 40), c.data);
    // c.data & 1 is 1 for odd data and 0 for even, so 8173 bytes give a file of 44 + 8173 + 1 =
    // 8218 bytes.
    EXPECT_EQ(file.size(), 44u + c.data + (c.data & 1));
    EXPECT_EQ(Le32(file, 4), 36u + c.data + (c.data & 1));
    // The skip is 8173 and not 8174: the pad belongs to the first file and takes no byte from the
    // source.
    const size_t skip = c.mode == OutputMode::Slices && c.count == 3 ? 8173 : 0;  // slice 2 follows slice 1
    const std::vector<uint8_t> data = WavSampleBytes(file);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin() + skip));
  }
}

// Where a failed write leaves odd data and no room for the pad, the last frame goes
// instead, so the file still follows its format.
TEST_F(DialogRunTest, AFailedWriteWithNoRoomForThePadEndsOnEvenData) {
  OpenSource("src8.wav", FixtureFormat::Wav8, 11025, 1, 2.0);
  const std::vector<uint8_t> decoded = LinearDecode();
  {
    // There is room for the header and 1001 of the 11000 bytes wanted. The pad for that odd count
    // would be one byte too many, and a mono 8-bit frame is one byte, so dropping one frame gives
    // 1000.
    FileSizeLimit limit(44 + 1001);
    EXPECT_EQ(RunSlicing(Settings(1, 1000, 1000, OutputMode::Song, SliceOrder::Continuous, "tight"), nullptr, ErrorBox()),
              RunOutcome::Stopped);
  }
  const std::vector<uint8_t> file = ReadFileBytes(dir.file("tight.wav"));
  ExpectConsistentHeader(file);
  EXPECT_EQ(Le32(file, 40), 1000u);
  EXPECT_EQ(file.size(), 44u + 1000u);
  const std::vector<uint8_t> data = WavSampleBytes(file);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin()));
}
