// Which slices jadeotter-cli cuts: silent ones left out and drawn again, the same
// whatever --jobs is; slices that don't overlap or that cover a source evenly, and the
// counts that can't fit; every start where a slice fits on a source barely longer than
// it; lengths up to an hour, and sources shorter than --max.
#include "cli_fixture.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::vector<uint8_t>> WavFilesIn(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> all;
  if (!fs::exists(folder)) return all;
  for (const auto& entry : fs::directory_iterator(folder)) all[entry.path().filename().string()] = ReadFileBytes(entry.path());
  return all;
}

void WriteWav16(const std::string& path, uint32_t rate, uint16_t channels, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(channels, 2);
  le(rate, 4);
  le(rate * channels * 2, 4);
  le(channels * 2u, 2);
  le(16, 2);
  for (char c : {'d', 'a', 't', 'a'}) file.push_back(static_cast<uint8_t>(c));
  le(static_cast<uint32_t>(data.size()), 4);
  file.insert(file.end(), data.begin(), data.end());
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>((file.size() - 8) >> (8 * i));
  ASSERT_TRUE(WriteFileBytes(path, file));
}

// The RMS level of a 16-bit file's samples in dBFS.
double LevelDbfs(const std::vector<uint8_t>& file) {
  const std::vector<uint8_t> data = WavSampleBytes(file);
  double sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const double v = static_cast<int16_t>(data[i] | data[i + 1] << 8);
    sum += v * v;
  }
  return data.empty() ? -INFINITY : 10 * std::log10(sum / (data.size() / 2.0)) - 20 * std::log10(32768.0);
}

std::set<int> Numbers(const std::vector<CsvRow>& rows) {
  std::set<int> numbers;
  for (const CsvRow& r : rows) numbers.insert(r.slice);
  return numbers;
}

}  // namespace

// Eight seconds of music-like noise, 44.1 kHz stereo, digital silence from 2 s to 5 s;
// and the same as MP3.
class SilenceTest : public CliTest {
 protected:
  void SetUp() override {
    MakeSource("music.wav", FixtureFormat::Wav16, 44100, 2, 8.0);
    std::vector<uint8_t> data = Decode(dir.file("music.wav"));
    std::fill(data.begin() + 2 * 44100 * 4, data.begin() + 5 * 44100 * 4, 0);
    WriteWav16(dir.file("gaps.wav"), 44100, 2, data);
    ASSERT_EQ(system(("lame --quiet -b 192 '" + dir.file("gaps.wav") + "' '" + dir.file("gaps.mp3") + "'").c_str()), 0);
  }
};

TEST_F(SilenceTest, SilentSlicesAreDrawnAgainTheSameWhateverTheJobs) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::set<int> leftOut;  // slices no place was found for
    const char* seed;
  } cases[] = {
      {"uniform", {"-n", "40", "--min", "100", "--max", "600"}, {}, "21"},
      {"no overlap", {"-n", "10", "--min", "100", "--max", "600", "--no-overlap"}, {}, "21"},
      // Strata of 1.6 s: the third lies in the silence, no place in it is ever loud.
      {"spread", {"-n", "5", "--min", "100", "--max", "600", "--spread"}, {3}, "24"},
      {"continuous", {"-n", "16", "--min", "500", "--max", "500", "--continuous"}, {5, 6, 7, 8, 9, 10}, "21"},
  };
  for (const char* source : {"gaps.wav", "gaps.mp3"}) {
    for (const Case& c : cases) {
      const std::string label = std::string(source) + ", " + c.label;
      // Without the option the same seed writes silent slices.
      std::vector<std::string> plain = {"-s", c.seed};
      plain.insert(plain.end(), c.args.begin(), c.args.end());
      for (const char* a : {"-o", "plain", "--overwrite", source}) plain.push_back(a);
      ASSERT_EQ(Run(plain).code, 0) << label;
      int silentFiles = 0;
      for (const auto& [name, bytes] : WavFilesIn(dir.file("plain"))) silentFiles += LevelDbfs(bytes) < -60;
      EXPECT_GT(silentFiles, 0) << label << ": the case has silent slices to skip";

      std::map<std::string, std::vector<uint8_t>> first;
      std::string firstManifest;
      for (const char* jobs : {"1", "2", "8"}) {
        const std::string out = std::string("out-") + jobs;
        std::vector<std::string> args = {"-s", c.seed};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* a : {"--skip-silence", "-60", "-j", jobs, "-o", out.c_str(), "--manifest", "m.csv",
                              "--overwrite", source})
          args.push_back(a);
        fs::remove_all(dir.file(out));
        const CliResult r = Run(args);
        ASSERT_EQ(r.code, 0) << label << ": " << r.err;
        const auto files = WavFilesIn(dir.file(out));
        const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
        std::string manifest = Slurp("m.csv");
        for (size_t at; (at = manifest.find(out + "/")) != std::string::npos;) manifest.erase(at, out.size() + 1);
        if (first.empty()) {
          first = files;
          firstManifest = manifest;
          ExpectRowsMatchSources(rows);
          ASSERT_EQ(files.size(), rows.size());
          int skipped = 0;
          for (const CsvRow& row : rows) skipped += row.silentSkipped;
          for (const auto& [name, bytes] : files) EXPECT_GE(LevelDbfs(bytes), -60) << label << ": " << name;
          const bool continuous = std::string(c.label) == "continuous";
          if (!continuous) {
            EXPECT_GT(skipped, 0) << label;
          }
          // The MP3's silence has the codec's ringing at its edges; the WAV's is exact.
          if (std::string(source) == "gaps.wav") {
            std::set<int> all;
            for (int i = 1; i <= std::stoi(c.args[1]); ++i)
              if (!c.leftOut.count(i)) all.insert(i);
            EXPECT_EQ(Numbers(rows), all) << label;
            const size_t leftOut = c.leftOut.size();
            const std::string summary = std::to_string(skipped + leftOut * (continuous ? 1 : 16)) +
                                        " silent places skipped, " + std::to_string(leftOut) +
                                        (leftOut == 1 ? " slice left out" : " slices left out");
            EXPECT_NE(r.err.find(summary), std::string::npos) << label << ": " << summary << "\n" << r.err;
            if (leftOut > 0) {
              EXPECT_NE(r.err.find(" left out, below -60 dBFS"), std::string::npos) << r.err;
            }
          }
        } else {
          EXPECT_TRUE(files == first) << label << " differs with " << jobs << " jobs";
          EXPECT_EQ(manifest, firstManifest) << label << " differs with " << jobs << " jobs";
        }
        // The song of the same slices is those files joined, the left-out ones closed up.
        args.insert(args.begin(), "--song");
        *std::find(args.begin(), args.end(), "m.csv") = "ms.csv";
        const CliResult song = Run(args);
        ASSERT_EQ(song.code, 0) << label << ", song: " << song.err;
        std::vector<uint8_t> joined;
        for (const auto& [name, bytes] : files) joined.insert(joined.end(), bytes.begin() + 44, bytes.end());
        EXPECT_TRUE(WavSampleBytes(ReadFileBytes(dir.file(out + "/jadeotter.wav"))) == joined) << label << ", song";
        if (std::string(jobs) == "1") ExpectRowsMatchSources(ReadCsv(Slurp("ms.csv")));
      }
    }
  }
}

TEST_F(CliTest, CountsThatCantFitAreRefusedBeforeAnythingIsWritten) {
  MakeSource("ten.wav", FixtureFormat::Wav16, 8000, 1, 10.0);
  MakeSource("three.wav", FixtureFormat::Wav16, 8000, 1, 3.0);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--no-overlap", "-n", "11", "ten.wav"}, "ten.wav: 11 slices that don't overlap need 11.000 s as drawn, and the "
                                                  "audio is 10.000 s long; 10 fit (--count 10); nothing was cut from it"},
      {{"--spread", "-n", "4", "--max", "3000", "ten.wav"},
       "ten.wav: 4 strata of 2.500 s can't each hold a slice of 3.000 s; 3 fit (--count 3)"},
      {{"--min", "3001", "--max", "9000", "three.wav"},
       "three.wav: the audio is 3.000 s long (24000 frames), shorter than the shortest slice, 3001 ms (24008 frames)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* a : {"-o", "out", "--manifest", "m.csv", "--overwrite"}) args.push_back(a);
    const CliResult r = Run(args);
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(WavFilesIn(dir.file("out")).empty()) << c.says;
    EXPECT_TRUE(ReadCsv(Slurp("m.csv")).empty());
  }
  // What fits: slices that never share a frame, one in each tenth, each exact.
  for (const char* placement : {"--no-overlap", "--spread"}) {
    const CliResult r = Run({placement, "-n", "10", "--min", "200", "--max", "1000", "-s", "4", "-o", "fits",
                             "--overwrite", "--manifest", "m.csv", "ten.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
    ASSERT_EQ(rows.size(), 10u);
    ExpectRowsMatchSources(rows);
    std::sort(rows.begin(), rows.end(), [](const CsvRow& a, const CsvRow& b) { return a.firstFrame < b.firstFrame; });
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].firstFrame + rows[i - 1].frames, rows[i].firstFrame);
    if (std::string(placement) == "--spread") {
      for (const CsvRow& row : rows) {
        EXPECT_GE(row.firstFrame, (row.slice - 1) * 8000) << "slice " << row.slice << " in its own second";
        EXPECT_LE(row.firstFrame + row.frames, row.slice * 8000) << "slice " << row.slice;
      }
    }
  }
}

// 1,000-ms slices (44,100 frames) of 44,102 frames: starts 0, 1 and 2 are all drawn and
// every slice is whole; a start one further would read past the end.
TEST_F(CliTest, EveryStartWhereASliceFitsIsCutWhole) {
  std::vector<uint8_t> data = Decode(dir.file(MakeSource("one.wav", FixtureFormat::Wav16, 44100, 2, 1.1)));
  data.resize(44102 * 4);
  WriteWav16(dir.file("barely.wav"), 44100, 2, data);
  const struct {
    const char* placement;
    const char* count;
  } cases[] = {{"", "300"}, {"--no-overlap", "1"}, {"--spread", "1"}};
  for (const auto& c : cases) {
    std::set<int64_t> starts;
    for (int seed = 1; seed <= (std::string(c.count) == "1" ? 40 : 1); ++seed) {
      std::vector<std::string> args = {"-n", c.count, "-s", std::to_string(seed), "-o", "out", "--overwrite",
                                       "--manifest", "m.csv", "barely.wav"};
      if (*c.placement) args.insert(args.begin(), c.placement);
      const CliResult r = Run(args);
      ASSERT_EQ(r.code, 0) << c.placement << ": " << r.err;
      const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
      ASSERT_EQ(rows.size(), static_cast<size_t>(std::stoi(c.count)));
      ExpectRowsMatchSources(rows);
      for (const CsvRow& row : rows) starts.insert(row.firstFrame);
    }
    EXPECT_EQ(starts, (std::set<int64_t>{0, 1, 2})) << c.placement;
  }
}

TEST_F(CliTest, LengthsUpToAnHourAndWhatFitsInAShortSource) {
  // A source shorter than --max: lengths up to the source's, none refused.
  MakeSource("three.wav", FixtureFormat::Wav16, 8000, 1, 3.0);
  const CliResult shortSource = Run({"--dry-run", "-n", "400", "--min", "100", "--max", "5000", "-s", "2", "three.wav"});
  ASSERT_EQ(shortSource.code, 0) << shortSource.err;
  int64_t longest = 0;
  for (const CsvRow& row : ReadCsv(shortSource.out)) {
    EXPECT_LE(row.firstFrame + row.frames, 24000);
    longest = std::max(longest, row.frames);
  }
  EXPECT_GT(longest, 23000) << "lengths reach what fits";

  // An hour-long slice, cut whole from an hour of 8-bit 8 kHz audio.
  MakeSource("hour.wav", FixtureFormat::Wav8, 8000, 1, 3600.0);
  const CliResult hour = Run({"-n", "2", "--min", "3599000", "--max", "3600000", "-s", "5", "--manifest", "m.csv",
                              "hour.wav"});
  ASSERT_EQ(hour.code, 0) << hour.err;
  const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
  ASSERT_EQ(rows.size(), 2u);
  for (const CsvRow& row : rows) EXPECT_GE(row.frames, 3599 * 8000);
  ExpectRowsMatchSources(rows);
}
