// --dialog-draws with --seed S writes exactly what the dialog's run writes when its
// clock says S: the same names, the same bytes, in both modes and both orders.
#include "cli_fixture.h"

#include "decoder/bass.h"
#include "engine/slicing.h"
#include "platform/test_seams.h"
#include "ui/dialog_run.h"
#include "ui/report_error.h"

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// Keyed by bare file name, so two folders compare equal only when they hold the same names with
// the same bytes. Each entry is read, not just those ending in .wav, so a stray file on one side
// shows up as a difference.
std::map<std::string, std::vector<uint8_t>> WavFiles(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> all;
  for (const auto& entry : fs::directory_iterator(folder)) all[entry.path().filename().string()] = ReadFileBytes(entry.path());
  return all;
}

// The dialog's run, in this process, with its clock fixed at `ticks`.
void DialogRun(const std::string& source, const std::string& folder, const SliceSettings& settings, DWORD ticks) {
  std::vector<RecordedMessageBox> boxes;
  TestSeam_RecordMessageBoxes(&boxes);
  TestSeam_FixTickCount(ticks);
  ASSERT_TRUE(BASS_Init(0, 44100, 0, 0, nullptr));
  // RunSlicing takes no stream argument: the source reaches it through the global SourceStream,
  // which must be set before the call. The decode flag makes a stream that is pulled from, not
  // played.
  SourceStream = BASS_StreamCreateFile(0, source.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(SourceStream, 0u);
  const fs::path previous = fs::current_path();
  fs::create_directories(folder);
  // Nor is RunSlicing told a folder: its files land in the current one. That is state of the whole
  // process, so the old folder is put back straight after the run.
  fs::current_path(folder);
  EXPECT_EQ(RunSlicing(settings, nullptr, ErrorBox()), RunOutcome::Completed);
  fs::current_path(previous);
  BASS_Free();
  SourceStream = 0;
  TestSeam_ReleaseTickCount();
  // The recorder was given a pointer to the local boxes, so it is detached before that vector goes
  // away.
  TestSeam_RecordMessageBoxes(nullptr);
  EXPECT_TRUE(boxes.empty());
}

}  // namespace

TEST_F(CliTest, DialogDrawsWriteWhatTheDialogWrites) {
  MakeSource("tune.mp3", FixtureFormat::Mp3, 44100, 2, 3.0);
  MakeSource("hum.ogg", FixtureFormat::OggVorbis, 22050, 1, 3.0);
  MakeSource("six.wav", FixtureFormat::Wav16, 48000, 6, 2.0);
  MakeSource("low.wav", FixtureFormat::Wav8, 11025, 1, 3.0);
  struct Case {
    OutputMode mode;
    SliceOrder order;
    int count, minMs, maxMs;
  } cases[] = {
      {OutputMode::Slices, SliceOrder::Random, 12, 50, 900},
      {OutputMode::Slices, SliceOrder::Continuous, 8, 300, 700},  // runs past the end: empty slices
      {OutputMode::Song, SliceOrder::Random, 9, 20, 2000},
      {OutputMode::Song, SliceOrder::Continuous, 5, 1000, 1000},
  };
  // Above 2147483647, so it fits a DWORD but not a signed 32-bit int.
  const DWORD seed = 3141592653u;
  int run = 0;
  for (const char* source : {"tune.mp3", "hum.ogg", "six.wav", "low.wav"}) {
    for (const Case& c : cases) {
      // There are four cases to a source, so run 5 is hum.ogg case 1, in dialog5 and cli5. The 4
      // must follow the length of cases.
      const std::string label = std::string(source) + " case " + std::to_string(run % 4);
      SliceSettings s = {};
      s.count = c.count;
      s.minMs = c.minMs;
      s.maxMs = c.maxMs;
      s.mode = c.mode;
      s.order = c.order;
      snprintf(s.baseName, sizeof s.baseName, "x");
      const std::string dialogDir = dir.file("dialog" + std::to_string(run));
      const std::string cliDir = "cli" + std::to_string(run++);
      DialogRun(dir.file(source), dialogDir, s, seed);

      std::vector<std::string> args = {"--dialog-draws", "-s", std::to_string(seed), "-b", "x", "-o", cliDir, "-n",
                                       std::to_string(c.count), "--min", std::to_string(c.minMs), "--max",
                                       std::to_string(c.maxMs), "-j", "3", source};
      if (c.mode == OutputMode::Song) args.insert(args.begin(), "--song");
      if (c.order == SliceOrder::Continuous) args.insert(args.begin(), "--continuous");
      const CliResult r = Run(args);
      ASSERT_EQ(r.code, 0) << label << ": " << r.err;
      const auto dialog = WavFiles(dialogDir), cli = WavFiles(dir.file(cliDir));
      // Two empty maps would be equal, so the comparison below proves something only once files
      // exist.
      EXPECT_FALSE(dialog.empty()) << label;
      EXPECT_TRUE(dialog == cli) << label;
    }
  }
}
