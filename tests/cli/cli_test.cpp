// jadeotter-cli as its users run it: options and exit codes, where slices are placed and
// how long they are, the same bytes whatever the number of jobs, the manifest, and what
// it refuses, a full disk and Ctrl-C leave behind.
#include "cli_fixture.h"

#include <sndfile.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Lists the entries directly in `folder` whose names end in `suffix`, sorted. Subfolders are not
// entered, and an entry's type is not looked at. A folder that doesn't exist gives an empty list,
// so a test can ask for the files of a run that was refused before it made its output folder.
std::vector<std::string> Files(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The size is compared first because the subtraction is unsigned: with the 1-letter name "a"
    // and ".part", 1 - 5 would wrap to a huge position and `compare` would throw
    // std::out_of_range.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  // A directory iterator gives its entries in no set order. The tests compare the result with
  // literal lists, so the order has to be fixed here.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the WAV files directly in `folder` into a map from name to bytes. Two runs can then be
// compared with one ==, which covers names, number of files and content. The map is ordered by
// name, which ASongIsItsSlicesJoined relies on to join slices in their order.
std::map<std::string, std::vector<uint8_t>> Contents(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> all;
  for (const std::string& name : Files(folder, ".wav")) all[name] = ReadFileBytes(folder + "/" + name);
  return all;
}

// Milliseconds to frames, rounded to the nearest frame with halves going up, for lengths that
// aren't negative. At 44,100 Hz, 10 ms is (441,000 + 500) / 1000 = 441 frames; 25 ms is exactly
// 1,102.5 frames and gives 1,103.
int64_t MsToFrames(int64_t ms, int64_t rate) { return (ms * rate + 500) / 1000; }

}  // namespace

// Runs a table of command lines that must be refused with exit code 2, a message on stderr and the
// hint to try --help, with nothing on stdout. x.wav is a real source, so that the options are to
// blame and not a missing file. folder.mp3 is a folder with the name of an audio file, which the
// program must tell from one.
TEST_F(CliTest, BadUsageExitsWithTwoAndAHint) {
  MakeSource("x.wav", FixtureFormat::Wav16, 44100, 2, 0.5);
  fs::create_directory(dir.file("folder.mp3"));
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "FILE is required"},
      {{"--max", "3600001", "x.wav"}, "--max: 3600001 is not a whole number of milliseconds from 0 to 3,600,000\n"},
      {{"--min", "2000", "x.wav"}, "--min 2,000 ms is longer than --max 1,000 ms"},
      {{"--max", "0", "x.wav"}, "--max 0 ms: a slice is at least 1 ms long"},
      {{"--min", "0", "--max", "0", "x.wav"}, "--max 0 ms: a slice is at least 1 ms long"},
      {{"--min", "0", "x.wav"}, "--min 0 ms: a slice is at least 1 ms long"},
      {{"--dialog-draws", "--max", "10000", "x.wav"}, "with --dialog-draws a slice is at most 9,999 ms"},
      {{"--skip-silence", "3", "x.wav"}, "--skip-silence: a level in dBFS from -200 up to (not including) 0"},
      {{"--no-overlap", "--dialog-draws", "x.wav"}, "--no-overlap draws with the program's own generator"},
      {{"--spread", "--continuous", "x.wav"}, "--spread places random slices"},
      {{"--min", "-10", "x.wav"}, "--min: -10 is not a whole number of milliseconds from 0 to 3,600,000\n"},
      {{"--min", "0.3", "x.wav"}, "--min: 0.3 is not a whole number of milliseconds from 0 to 3,600,000\n"},
      {{"-n", "0", "x.wav"}, "--count: 0 is not a whole number of slices from 1 to 1,000,000\n"},
      {{"-n", "1000000000", "x.wav"}, "--count: 1000000000 is not a whole number of slices from 1 to 1,000,000\n"},
      {{"--jobs", "0", "x.wav"}, "--jobs: 0 is not a whole number of workers from 1 to 1,024\n"},
      {{"--seed", "4294967296", "x.wav"}, "--seed: 4294967296 is not a whole number from 0 to 4,294,967,295\n"},
      {{"--seed", "-1", "x.wav"}, "--seed: -1 is not a whole number from 0 to 4,294,967,295\n"},
      {{"--fade", "ten", "x.wav"}, "--fade: ten is not a whole number of milliseconds from 0 to 9,999\n"},
      {{"--bogus", "x.wav"}, "--bogus"},
      {{"folder.mp3", "x.wav"}, "folder.mp3 is a folder; -r (--recursive) cuts the audio files in it"},
      {{"--resume", "x.wav"}, "--resume needs the seed of the run it finishes"},
      {{"--resume", "--overwrite", "-s", "1", "x.wav"}, "give one of them"},
      {{"--resume", "--skip-silence", "-60", "-s", "1", "x.wav"}, "--resume can't tell which places a stopped --skip-silence run drew again"},
      {{"-b", "a", "--name", "{stem}_{n}", "x.wav"}, "--base and --name both say how the files are named"},
  };
  for (const Case& c : cases) {
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'jadeotter-cli --help'"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // Checked once after the whole table: had one of the refused runs cut a slice here, its WAV
  // would stand in this list beside x.wav.
  EXPECT_TRUE(Files(dir.path(), ".wav") == std::vector<std::string>{"x.wav"}) << "nothing written";

  const CliResult help = Run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: jadeotter-cli [OPTIONS] FILE"), std::string::npos) << help.out;
  // Grouped: what to cut, where to put it, how to run; each option under its heading.
  const size_t cut = help.out.find("\nWhat to cut:\n"), put = help.out.find("\nWhere to put it:\n"),
               run = help.out.find("\nHow to run:\n");
  // An ASSERT, since the offsets are used as bounds below: a heading that wasn't found would be
  // npos, and the comparisons with it would say nothing useful.
  ASSERT_TRUE(cut != std::string::npos && put != std::string::npos && run != std::string::npos) << help.out;
  EXPECT_TRUE(cut < put && put < run) << help.out;
  struct Grouped {
    const char* option;
    size_t from, to;
  } grouped[] = {{"--count N", cut, put},     {"-r,--recursive", cut, put}, {"--name TEMPLATE", put, run},
                 {"--resume", put, run},      {"--jobs N", run, help.out.size()}};
  for (const Grouped& g : grouped) {
    // `find` gives the first place where the option's text occurs in the whole help, so the option
    // must not be spelled out like this ahead of its own group. An option that is missing gives
    // npos, which is above `to` and fails the check too.
    const size_t at = help.out.find(g.option);
    EXPECT_TRUE(at > g.from && at < g.to) << g.option << " is not in its group";
  }
  const CliResult version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "jadeotter-cli 1.1\n");
}

// 1,000 slices of 10 ms from 37 s of audio: starts spread over every frame where a slice
// fits, and lengths of exactly round(ms x rate / 1000) frames.
TEST_F(CliTest, UniformStartsAndExactLengths) {
  // 37 s at 44,100 Hz is 1,631,700 frames. The seeds are fixed, so the statistical bounds below
  // judge the same draws each time the test runs.
  MakeSource("noise.wav", FixtureFormat::Wav16, 44100, 1, 37.0);
  const int64_t total = 37 * 44100;
  const CliResult fixed = Run({"--dry-run", "-n", "1000", "--min", "10", "--max", "10", "-s", "5", "noise.wav"});
  ASSERT_EQ(fixed.code, 0) << fixed.err;
  const std::vector<CsvRow> rows = ReadCsv(fixed.out);
  ASSERT_EQ(rows.size(), 1000u);
  std::set<int64_t> starts;
  int bins[10] = {};
  for (const CsvRow& r : rows) {
    EXPECT_EQ(r.frames, 441);
    EXPECT_GE(r.firstFrame, 0);
    EXPECT_LE(r.firstFrame + r.frames, total);
    starts.insert(r.firstFrame);
    // A slice of 441 frames can start at 1,631,700 - 441 + 1 = 1,631,260 places, frames 0 to
    // 1,631,259. Scaling by 10 over that number gives the tenth of the range a start lies in: the
    // first start gives 0, the last 16,312,590 / 1,631,260 = 9.
    ++bins[r.firstFrame * 10 / (total - 441 + 1)];
  }
  // Among 1,631,260 places, 1,000 even draws share a place about 0.3 times on average, so nearly
  // all are distinct. Starts held to whole milliseconds would have just 36,991 places and about 13
  // repeats, which would fall below 995.
  EXPECT_GE(starts.size(), 995u) << "starts are not on a coarse grid";
  // Even draws put about 100 starts in each tenth, with a standard deviation of about 9.5. The
  // bounds allow 61 to 139, some four deviations either way, so a lean towards one part of the
  // audio shows while ordinary scatter passes.
  for (int b : bins) EXPECT_TRUE(b > 60 && b < 140) << b;
  EXPECT_TRUE(Files(dir.path(), ".wav") == std::vector<std::string>{"noise.wav"}) << "a dry run writes no audio";

  const CliResult drawn = Run({"--dry-run", "-n", "500", "--min", "10", "--max", "900", "-s", "6", "noise.wav"});
  ASSERT_EQ(drawn.code, 0) << drawn.err;
  int64_t shortest = INT64_MAX, longest = 0;
  for (const CsvRow& r : ReadCsv(drawn.out)) {
    // Turns the frames back into the millisecond length they came from. Rounding moved the length
    // by at most half a frame, about 0.011 ms, so the nearest millisecond is the one drawn. 1,103
    // frames give 25 ms, and 25 ms gives 1,103 frames again; 1,102 frames would give 25 ms as
    // well, but not come back to 1,102, and so fail.
    const int64_t ms = std::llround(r.frames * 1000.0 / 44100);
    EXPECT_EQ(MsToFrames(ms, 44100), r.frames) << "a whole number of milliseconds, rounded to frames";
    shortest = std::min(shortest, ms);
    longest = std::max(longest, ms);
  }
  // The draw has to reach both ends of 10 to 900 ms. 16 of the 891 lengths lie in 10 to 25 ms and
  // 16 in 885 to 900 ms; 500 even draws would miss one such band about once in ten thousand seeds.
  // With no rows at all, `shortest` is still INT64_MAX and this fails.
  EXPECT_LE(shortest, 25);
  EXPECT_GE(longest, 885);

  // Neither --min nor --max is given here, so this pins the default length: 1,000 ms, which is
  // 44,100 frames at this rate.
  const CliResult second = Run({"--dry-run", "-n", "3", "-s", "1", "noise.wav"});
  for (const CsvRow& r : ReadCsv(second.out)) EXPECT_EQ(r.frames, 44100) << "1,000 ms is one second of frames";
}

// Asks for 10 slices back to back from audio that holds fewer. 3.5 s is 154,350 frames, so slices
// of the default second start at 0, 44,100, 88,200 and 132,300, and 22,050 frames are left for the
// last. Running out of audio is a note on stderr and not a failure: the exit code stays 0.
TEST_F(CliTest, ContinuousEndsWhereTheAudioEnds) {
  MakeSource("short.wav", FixtureFormat::Wav16, 44100, 2, 3.5);
  const CliResult r = Run({"--continuous", "-n", "10", "--manifest", "m.csv", "short.wav"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("short.wav: the audio ended after 4 slices"), std::string::npos) << r.err;
  const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].firstFrame, 44100 * i);
  EXPECT_EQ(rows[3].frames, 22050) << "the last slice says by its length that the end cut it";
  EXPECT_FALSE(fs::exists(dir.file("jadeotter005.wav")));
  ExpectRowsMatchSources(rows);
}

// Every source on its own decoder, every mode and order, cut by 1, 2 and 8 workers:
// the same bytes each time, and each slice the decoded audio at its place.
TEST_F(CliTest, TheSameBytesWhateverTheNumberOfJobs) {
  // The four sources differ in format, and between them in rate, channels and sample width, so a
  // mix-up between workers' decoders would show in the bytes.
  MakeSource("wave.wav", FixtureFormat::Wav16, 44100, 2, 4.0);
  MakeSource("tune.mp3", FixtureFormat::Mp3, 44100, 2, 4.0);
  MakeSource("hum.ogg", FixtureFormat::OggVorbis, 22050, 1, 4.0);
  MakeSource("low.wav", FixtureFormat::Wav8, 11025, 1, 4.0);
  struct Case {
    const char* label;
    std::vector<std::string> args;
  } cases[] = {
      {"random slices", {"-n", "40", "--min", "10", "--max", "900"}},
      {"continuous slices", {"--continuous", "-n", "40", "--min", "10", "--max", "300"}},
      {"random song", {"--song", "-n", "40", "--min", "10", "--max", "900"}},
      {"continuous song", {"--song", "--continuous", "-n", "12", "--min", "10", "--max", "900"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::vector<uint8_t>> first;
    // The run with one worker comes first and is the reference for the other two.
    for (const char* jobs : {"1", "2", "8"}) {
      const std::string out = std::string("out-") + jobs;
      std::vector<std::string> args = c.args;
      // --overwrite is needed because m.csv is there from the run before, and the three output
      // folders are used again by each case. Files of an earlier case that the next doesn't
      // replace stay in them; once that case has passed they are alike in all three folders, so
      // they don't upset the comparison.
      for (const char* a : {"-s", "77", "-j", jobs, "-o", out.c_str(), "--manifest", "m.csv", "wave.wav", "tune.mp3",
                            "hum.ogg", "low.wav", "--overwrite"})
        args.push_back(a);
      const CliResult r = Run(args);
      ASSERT_EQ(r.code, 0) << c.label << ": " << r.err;
      const std::map<std::string, std::vector<uint8_t>> files = Contents(dir.file(out));
      EXPECT_FALSE(files.empty());
      if (first.empty()) {
        first = files;
        // Only the reference is held against the decoded sources. The runs with more workers must
        // equal it byte for byte, so what is proved for it holds for them.
        ExpectRowsMatchSources(ReadCsv(Slurp("m.csv")));
      } else {
        EXPECT_TRUE(files == first) << c.label << " differs with " << jobs << " jobs";
      }
      EXPECT_TRUE(Files(dir.file(out), ".part").empty());
    }
  }
}

// More sources than workers, each cut sooner than the next is planned: the workers plan
// several side by side and take runs of sources other workers planned, a song's among
// them, in whatever order they come to them.
TEST_F(CliTest, ManyShortSourcesCutTheSameWhateverTheJobs) {
  const FixtureFormat formats[] = {FixtureFormat::Mp3, FixtureFormat::OggVorbis, FixtureFormat::Wav16};
  const char* suffixes[] = {".mp3", ".ogg", ".wav"};
  std::vector<std::string> sources;
  // `i % 3` picks both the format and the suffix, so the two arrays must keep the same order.
  // Lengths run from 0.5 s to 3.25 s, and mono and stereo take turns. The shortest source is still
  // longer than the longest slice asked for, 400 ms, so a random slice of any drawn length fits in
  // each source.
  for (int i = 0; i < 12; ++i) {
    sources.push_back("s" + std::to_string(i) + suffixes[i % 3]);
    MakeSource(sources.back(), formats[i % 3], 22050, 1 + i % 2, 0.5 + 0.25 * i);
  }
  for (const bool song : {false, true}) {
    std::map<std::string, std::vector<uint8_t>> first;
    for (const char* jobs : {"1", "3", "8"}) {
      // Each pair of mode and job count has a folder of its own, so no --overwrite is needed and
      // the number of files below counts this run alone.
      const std::string out = std::string(song ? "song-" : "slices-") + jobs;
      std::vector<std::string> args = {"-s", "5", "-n", "25", "--min", "5", "--max", "400", "-j", jobs, "-o", out};
      if (song) args.push_back("--song");
      args.insert(args.end(), sources.begin(), sources.end());
      const CliResult r = Run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      const std::map<std::string, std::vector<uint8_t>> files = Contents(dir.file(out));
      // 12 sources with 25 slices each make 300 files; as songs they make one file per source, 12.
      // Without this count, runs that all lost the same slice would still compare equal.
      ASSERT_EQ(files.size(), song ? 12u : 300u);
      if (first.empty())
        first = files;
      else
        EXPECT_TRUE(files == first) << (song ? "songs" : "slices") << " differ with " << jobs << " jobs";
    }
  }
}

// Cuts slices of 10 to 500 ms with a 20 ms fade, so some slices are shorter than the fade itself.
// Those too must begin and end in silence, and the result must not depend on which worker cut
// them.
TEST_F(CliTest, AFadeIsTheSameWhateverTheJobsAndStartsAndEndsInSilence) {
  MakeSource("tune.mp3", FixtureFormat::Mp3, 44100, 2, 3.0);
  std::map<std::string, std::vector<uint8_t>> first;
  for (const char* jobs : {"1", "4"}) {
    const std::string out = std::string("f") + jobs;
    const CliResult r = Run({"--fade", "20", "-n", "20", "--min", "10", "--max", "500", "-s", "3", "-j", jobs, "-o",
                             out, "tune.mp3"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto files = Contents(dir.file(out));
    if (first.empty()) first = files;
    EXPECT_TRUE(files == first);
  }
  for (const auto& [name, file] : first) {
    // The 44-byte header and one frame: below this size the two reads that follow would not have a
    // frame to look at.
    ASSERT_GE(file.size(), 48u);
    // A frame here is two channels of 16 bits, so one 32-bit read takes in both: bytes 44 to 47
    // are the first frame after the header, and the last four bytes of the file are the last
    // frame.
    EXPECT_EQ(Le32(file, 44), 0u) << name << ": the first frame is silent";
    EXPECT_EQ(Le32(file, file.size() - 4), 0u) << name << ": the last frame is silent";
  }
}

// The number in a name is at least three digits wide and grows with the count asked for: 5 slices
// end at 005, 1,000 slices start at 0001. Dry runs suffice, since only the planned names matter,
// and 1 s of audio has ample room for 1 ms slices because random slices may overlap.
TEST_F(CliTest, NamesSortInSliceOrder) {
  MakeSource("s.wav", FixtureFormat::Wav16, 8000, 1, 1.0);
  const std::vector<CsvRow> wide = ReadCsv(Run({"--dry-run", "-n", "1000", "--min", "1", "--max", "1", "s.wav"}).out);
  ASSERT_EQ(wide.size(), 1000u);
  EXPECT_EQ(wide[0].file, "jadeotter0001.wav");
  EXPECT_EQ(wide[999].file, "jadeotter1000.wav");
  // With --dialog-draws the width stays at three digits, so the thousandth name is one character
  // longer than the others. In plain byte order jadeotter1000.wav then falls between
  // jadeotter100.wav and jadeotter101.wav; this mode keeps its names all the same.
  const std::vector<CsvRow> dialog =
      ReadCsv(Run({"--dry-run", "--dialog-draws", "-n", "1000", "--min", "1", "--max", "1", "s.wav"}).out);
  ASSERT_EQ(dialog.size(), 1000u);
  EXPECT_EQ(dialog[0].file, "jadeotter001.wav") << "the dialog's own names";
  EXPECT_EQ(dialog[999].file, "jadeotter1000.wav");
  // A base may hold a folder of its own, which goes below the folder given with -o.
  const std::vector<CsvRow> few = ReadCsv(Run({"--dry-run", "-n", "5", "-b", "k/kick", "-o", "out", "s.wav"}).out);
  ASSERT_EQ(few.size(), 5u);
  EXPECT_EQ(few[4].file, "out/k/kick005.wav");
}

// Walks through the ways an output name can be taken: by another source's output, by a file of an
// earlier run, and by a source. In each the whole run must be refused with exit code 1 before the
// first file is written; --overwrite lifts the second refusal but not the third.
TEST_F(CliTest, CollisionsAndExistingFilesAreRefusedBeforeAnythingIsWritten) {
  fs::create_directory(dir.file("one"));
  fs::create_directory(dir.file("two"));
  MakeSource("one/x.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  MakeSource("two/x.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  MakeSource("y.wav", FixtureFormat::Wav16, 44100, 2, 2.0);

  // y.wav comes first and collides with nothing. That y001.wav is missing afterwards shows that
  // the names of all sources are compared before the first one is cut.
  const CliResult collide = Run({"-n", "2", "y.wav", "one/x.wav", "two/x.wav"});
  EXPECT_EQ(collide.code, 1);
  EXPECT_NE(collide.err.find("one/x.wav and two/x.wav would both write x001.wav"), std::string::npos) << collide.err;
  EXPECT_FALSE(fs::exists(dir.file("y001.wav"))) << "nothing is written";

  const CliResult twice = Run({"-n", "2", "y.wav", "y.wav"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("y.wav and y.wav would both write"), std::string::npos) << twice.err;

  ASSERT_EQ(Run({"-n", "3", "--min", "100", "--max", "100", "-s", "1", "y.wav"}).code, 0);
  const auto before = Contents(dir.path());
  // Asks for one slice more than exist, with another length and seed. Three names are taken and
  // the fourth is free; the run must not write even the free one, and a replaced file would show
  // in its bytes.
  const CliResult again = Run({"-n", "4", "--min", "200", "--max", "200", "-s", "2", "y.wav"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("3 output files exist already (jadeotter001.wav)"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("--overwrite"), std::string::npos);
  EXPECT_TRUE(Contents(dir.path()) == before) << "nothing was replaced";
  EXPECT_FALSE(fs::exists(dir.file("jadeotter004.wav")));
  ASSERT_EQ(Run({"-n", "4", "--min", "200", "--max", "200", "-s", "2", "--overwrite", "y.wav"}).code, 0);
  // 200 ms at 44,100 Hz is 8,820 frames of 4 bytes, with the header 35,324 bytes. The 100 ms slice
  // that stood here before had 17,684, so the size tells the new file from the old.
  EXPECT_EQ(fs::file_size(dir.file("jadeotter001.wav")), 44u + 4u * 8820u);

  // Output names that are the sources themselves.
  const std::vector<uint8_t> source = ReadFileBytes(dir.file("y.wav"));
  // Copies of y.wav under names that the runs below would write: with base "loop" the first slice
  // is loop001.wav, and with two sources the slices of y.wav are named after it, the first being
  // y001.wav.
  fs::copy_file(dir.file("y.wav"), dir.file("loop001.wav"));
  fs::copy_file(dir.file("y.wav"), dir.file("y001.wav"));
  struct Case {
    std::vector<std::string> args;
  } sources[] = {
      {{"--overwrite", "--song", "-b", "y", "y.wav"}},
      {{"--overwrite", "-b", "loop", "loop001.wav"}},
      {{"--overwrite", "-n", "1", "y.wav", "y001.wav"}},  // one source's output is the other
  };
  for (const Case& c : sources) {
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("is the source"), std::string::npos) << r.err;
  }
  // The message alone would not show that the refusal came in time, so the bytes of all three
  // sources are compared as well.
  EXPECT_EQ(ReadFileBytes(dir.file("y.wav")), source);
  EXPECT_EQ(ReadFileBytes(dir.file("loop001.wav")), source);
  EXPECT_EQ(ReadFileBytes(dir.file("y001.wav")), source);
}

// Gives five sources that can't be cut, each for a reason of its own, and one that can. The good
// one comes last, so its slices prove that the run went on past all the failures; the exit code is
// 1 nevertheless.
TEST_F(CliTest, ASourceThatFailsIsNamedWithTheReasonAndTheOthersGoOn) {
  MakeSource("ok.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  MakeSource("brief.wav", FixtureFormat::Wav16, 44100, 2, 0.5);
  MakeSource("empty.wav", FixtureFormat::Wav16, 44100, 2, 0.0);
  // The fixtures don't make WavPack here, so ffmpeg packs one from ok.wav. The file is valid
  // audio: what is tested is that its format gets named, and not lumped together with content that
  // isn't audio.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + dir.file("ok.wav") + "' -c:a wavpack '" + dir.file("voice.wv") + "'").c_str()), 0);
  WriteFileBytes(dir.file("notes.txt"), std::vector<uint8_t>(4000, 'a'));
  const CliResult r = Run({"-n", "3", "notes.txt", "gone.mp3", "brief.wav", "empty.wav", "voice.wv", "ok.wav"});
  EXPECT_EQ(r.code, 1);
  for (const char* line : {"Can't open notes.txt: The file's content is not audio",
                           "Can't open gone.mp3: The file can't be opened",
                           "brief.wav: the audio is 0.500 s long (22050 frames), shorter than the shortest slice, 1000 ms (44100 frames)",
                           "Can't open empty.wav: The file holds no audio",
                           "Can't open voice.wv: The file is WavPack audio, a format this library doesn't decode."})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // The exact list shows that the failed sources left no output: brief.wav and empty.wav in it are
  // the fixtures themselves. With several sources given, slices are named after their source,
  // hence ok001.wav.
  EXPECT_EQ(Files(dir.path(), ".wav"),
            (std::vector<std::string>{"brief.wav", "empty.wav", "ok.wav", "ok001.wav", "ok002.wav", "ok003.wav"}));
}

// A float source is cut as its audio, not as silence: each slice is sox's decode of the
// source to 16 bits (without dither) at its place.
TEST_F(CliTest, AFloatSourceIsCutAsItsAudio) {
  MakeSource("f32.wav", FixtureFormat::WavFloat, 44100, 2, 5.0);
  // -D turns off the dither that sox would otherwise add when it reduces the sample width. With
  // that noise in the reference, no byte comparison could hold.
  ASSERT_EQ(std::system(("sox -D '" + dir.file("f32.wav") + "' -e signed-integer -b 16 '" +
                         dir.file("sox16.raw") + "'").c_str()), 0);
  const std::vector<uint8_t> reference = ReadFileBytes(dir.file("sox16.raw"));
  // 5 s of 44,100 frames at 4 bytes each: 882,000 bytes. The raw file has no header, so frame n
  // stands at byte 4n, which the comparison below counts on.
  ASSERT_EQ(reference.size(), 5u * 44100 * 4);
  // At 16 bits (a float source is written as float unless asked otherwise).
  const CliResult r = Run({"--continuous", "-n", "5", "--min", "1000", "--max", "1000", "-s", "1", "--bits", "16", "f32.wav"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Continuous slices of exactly 1,000 ms start at each whole second, so slice i is held against
  // the 176,400 bytes from i x 176,400 in the reference, once its own 44-byte header is skipped.
  for (int i = 0; i < 5; ++i) {
    const std::vector<uint8_t> slice = ReadFileBytes(dir.file("jadeotter00" + std::to_string(i + 1) + ".wav"));
    ASSERT_EQ(slice.size(), 44u + 44100 * 4) << i;
    EXPECT_TRUE(std::equal(slice.begin() + 44, slice.end(), reference.begin() + i * 44100 * 4)) << "slice " << i + 1;
  }
}

// An MPEG file that goes on at another rate is cut up to there, and says where that is.
TEST_F(CliTest, AnMpegFileWhoseRateChangesSaysWhereItsAudioEnds) {
  MakeSource("a.mp3", FixtureFormat::Mp3, 44100, 2, 2.0);
  MakeSource("b.mp3", FixtureFormat::Mp3, 48000, 2, 2.0);
  std::vector<uint8_t> joined = ReadFileBytes(dir.file("a.mp3"));
  const std::vector<uint8_t> second = ReadFileBytes(dir.file("b.mp3"));
  // Plain appending makes a file whose stream starts at 44,100 Hz and goes on at 48,000 Hz.
  joined.insert(joined.end(), second.begin(), second.end());
  ASSERT_TRUE(WriteFileBytes(dir.file("joined.mp3"), joined));
  const CliResult r = Run({"--quiet", "-n", "3", "--min", "100", "--max", "500", "joined.mp3"});
  EXPECT_EQ(r.code, 0) << r.err;
  char line[128];
  // The expected time comes from decoding a.mp3 alone, at 4 bytes a frame, and not from the 2.0 s
  // asked for: MP3 is coded in whole frames with padding, so the decoded length need not be
  // exactly 2 s.
  snprintf(line, sizeof line, "joined.mp3: the audio ends at %.3f s,", Decode(dir.file("a.mp3")).size() / 4 / 44100.0);
  EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // One line break in all: with --quiet this warning is still given, once, and nothing else is
  // printed. The exit code stays 0, as the audio up to the change was cut as asked.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Files(dir.path(), ".wav").size(), 3u);
}

// FLAC files joined with `cat` are cut up to the first part of another rate, and say so.
TEST_F(CliTest, AFlacJoinOfAnotherRateSaysWhereItsAudioEnds) {
  MakeSource("a.flac", FixtureFormat::Flac16, 44100, 2, 2.0);
  MakeSource("b.flac", FixtureFormat::Flac16, 48000, 2, 2.0);
  std::vector<uint8_t> joined = ReadFileBytes(dir.file("a.flac"));
  const std::vector<uint8_t> second = ReadFileBytes(dir.file("b.flac"));
  joined.insert(joined.end(), second.begin(), second.end());
  ASSERT_TRUE(WriteFileBytes(dir.file("joined.flac"), joined));
  // The three slices must all fit in the 2 s before the join. That the run ends with exit code 0
  // and three files shows that the change of rate shortens the source and doesn't fail it.
  const CliResult r = Run({"--quiet", "-n", "3", "--min", "100", "--max", "500", "joined.flac"});
  EXPECT_EQ(r.code, 0) << r.err;
  char line[160];
  // Here the whole sentence is compared, line break included, so the reason given for the end is
  // pinned along with the time.
  snprintf(line, sizeof line,
           "joined.flac: the audio ends at %.3f s, where the file goes on in another format; nothing after it is cut\n",
           Decode(dir.file("a.flac")).size() / 4 / 44100.0);
  EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Files(dir.path(), ".wav").size(), 3u);
}

// An Ogg file with a page lost midway is cut up to the hole, and says that the file is
// damaged there rather than ending its audio without a word.
TEST_F(CliTest, AnOggFileWithALostPageSaysWhereItsAudioEnds) {
  MakeSource("whole.ogg", FixtureFormat::OggVorbis, 44100, 2, 20.0);
  const std::vector<uint8_t> whole = ReadFileBytes(dir.file("whole.ogg"));
  std::vector<size_t> pages;
  // Finds where each Ogg page starts by its capture pattern "OggS" and the version byte 0 behind
  // it; asking for both makes a chance match inside the audio data less likely. The loop bound
  // keeps all five bytes within the file.
  for (size_t at = 0; at + 5 <= whole.size(); ++at) {
    if (memcmp(&whole[at], "OggS", 4) == 0 && whole[at + 4] == 0) pages.push_back(at);
  }
  // Enough pages that the middle one lies beyond those at the start, which hold the Vorbis
  // headers, and has one after it: with 7 pages, `lost` is 3 and page 4 is still there to resume
  // at.
  ASSERT_GT(pages.size(), 6u);
  const size_t lost = pages.size() / 2;
  // Leaves out exactly the bytes from one page start to the next. The pages on both sides stay
  // whole, so the loss shows as a gap in the stream and not as a broken page.
  std::vector<uint8_t> damaged(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(pages[lost]));
  damaged.insert(damaged.end(), whole.begin() + static_cast<std::ptrdiff_t>(pages[lost + 1]), whole.end());
  ASSERT_TRUE(WriteFileBytes(dir.file("lost.ogg"), damaged));
  const CliResult r = Run({"--quiet", "-n", "3", "--min", "100", "--max", "500", "lost.ogg"});
  EXPECT_EQ(r.code, 0) << r.err;
  const size_t line = r.err.find("lost.ogg: the audio ends at ");
  ASSERT_NE(line, std::string::npos) << r.err;
  // The search starts at the line found above, so the reason has to come after the file's name and
  // time. The time itself is not compared, since it depends on where the page boundaries fell.
  EXPECT_NE(r.err.find(" s, where the file is damaged; nothing after it is cut\n", line), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Files(dir.path(), ".wav").size(), 3u);
}

// Holds the manifest to the plan and to the audio. A dry run prints the same CSV to stdout that a
// real run with the same seed and options writes to its file, and the rows are then checked
// against the slices on disk. The JSON form is tested with a song, where rows also say where a
// slice lies in the output.
TEST_F(CliTest, TheManifestListsEverySliceAsCsvOrJson) {
  MakeSource("t.ogg", FixtureFormat::OggVorbis, 44100, 2, 3.0);
  const CliResult dry = Run({"--dry-run", "-n", "7", "--min", "50", "--max", "400", "-s", "9", "t.ogg"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  const CliResult real = Run({"-n", "7", "--min", "50", "--max", "400", "-s", "9", "--manifest", "m.csv", "t.ogg"});
  ASSERT_EQ(real.code, 0) << real.err;
  EXPECT_EQ(dry.out, Slurp("m.csv")) << "the plan is what the run writes";
  const std::vector<CsvRow> rows = ReadCsv(dry.out);
  ASSERT_EQ(rows.size(), 7u);
  for (const CsvRow& r : rows) {
    // The seconds are decimal text and so rounded; the tolerance of a millionth of a second is
    // well under one frame, about 0.000023 s, so a start that is one frame off still fails.
    EXPECT_NEAR(r.startS, r.firstFrame / 44100.0, 1e-6);
    EXPECT_NEAR(r.lengthS, r.frames / 44100.0, 1e-6);
    EXPECT_EQ(r.rate, 44100u);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.seed, 9u);
  }
  ExpectRowsMatchSources(rows);

  ASSERT_EQ(Run({"--song", "-n", "7", "--min", "50", "--max", "400", "-s", "9", "--manifest", "m.json", "t.ogg"}).code, 0);
  const std::string json = Slurp("m.json");
  // `rfind` from position 0 can match just at the very start, so this is a "starts with" test that
  // fixes the opening of the array and the order of the first keys.
  EXPECT_EQ(json.rfind("[\n  {\"file\": \"jadeotter.wav\", \"source\": \"t.ogg\", \"slice\": 1, \"first_frame\": ", 0), 0u)
      << json;
  size_t objects = 0;
  // Each row's object opens with its "file" key, so counting that opening counts the rows: one for
  // each slice, though the song is a single file.
  for (size_t at = json.find("{\"file\""); at != std::string::npos; at = json.find("{\"file\"", at + 1)) ++objects;
  EXPECT_EQ(objects, 7u);
  // The song uses the seed and lengths of the CSV run above, so it draws the same slices, and
  // slice 2 must begin in the song at the frame count of slice 1.
  EXPECT_NE(json.find("\"offset_frame\": " + std::to_string(rows[0].frames) + ", \"silent_skipped\": 0, "),
            std::string::npos)
      << "the second slice starts where the first ends in the song";
}

// The manifest is an output like the slices: it never takes the place of a source or of
// one of the run's own files, and replaces another file only with --overwrite; each
// refusal comes before a single file is written.
TEST_F(CliTest, TheManifestNeverReplacesASourceOrAnOutput) {
  fs::create_directory(dir.file("src"));
  MakeSource("victim.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  MakeSource("take.part", FixtureFormat::Wav16, 44100, 2, 2.0);  // what the manifest "take" is written under
  MakeSource("src/speech.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  MakeSource("src/music.wav", FixtureFormat::Wav16, 44100, 1, 2.0);
  // The state of the whole tree, subfolders included, that each refused run has to leave
  // untouched.
  const auto before = TreeContents(dir.path());
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"the source", {"-n", "3", "-o", "out", "--manifest", "victim.wav", "victim.wav"},
       "the manifest victim.wav is the source victim.wav"},
      {"the source, with --overwrite", {"--overwrite", "-n", "3", "-o", "out", "--manifest", "victim.wav", "victim.wav"},
       "the manifest victim.wav is the source victim.wav"},
      {"the source by another path", {"--overwrite", "-n", "3", "-o", "out", "--manifest", "src/../victim.wav", "victim.wav"},
       "the manifest src/../victim.wav is the source victim.wav"},
      {"the source, in a dry run", {"--dry-run", "--overwrite", "--manifest", "victim.wav", "victim.wav"},
       "is the source victim.wav"},
      {"the source as the temporary name", {"--overwrite", "-n", "3", "-o", "out", "--manifest", "take", "take.part"},
       "the manifest's temporary file take.part is the source take.part"},
      {"another song, without --overwrite", {"-n", "3", "-o", "out", "--manifest", "src/speech.wav", "src/music.wav"},
       "the manifest src/speech.wav exists already; nothing was written. Use --overwrite"},
      {"a slice", {"--overwrite", "-n", "3", "-o", "out", "--manifest", "out/jadeotter002.wav", "victim.wav"},
       "the manifest out/jadeotter002.wav would be one of the output files"},
      {"a slice while it is written", {"--overwrite", "-n", "3", "-o", "out", "--manifest", "out/jadeotter001.wav.part",
                                       "victim.wav"},
       "would be one of the output files"},
      {"the song", {"--overwrite", "--song", "-o", "out", "--manifest", "out/jadeotter.wav", "victim.wav"},
       "would be one of the output files"},
  };
  // Each case is refused with exit code 1. That the output folder doesn't even exist shows that
  // the manifest's name is judged before any output is prepared.
  for (const Case& c : cases) {
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.label << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out"))) << c.label << ": nothing is written";
    EXPECT_TRUE(TreeContents(dir.path()) == before) << c.label << ": every file is as it was";
    // So that a case that fails leaves the next its own fixture.
    fs::remove_all(dir.file("out"));
    // Writes every fixture back with its first bytes, as a failing case may have replaced a source
    // that the later ones read.
    for (const auto& [name, bytes] : before) WriteFileBytes(dir.file(name), bytes);
  }

  // Asked for, a file that is no part of the run is replaced.
  const CliResult asked = Run({"-n", "3", "-o", "out", "--overwrite", "--manifest", "src/speech.wav", "src/music.wav"});
  ASSERT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(ReadCsv(Slurp("src/speech.wav")).size(), 3u);
}

// A manifest that can't be written is said before any audio is cut, not after the run.
TEST_F(CliTest, AManifestThatCantBeWrittenStopsTheRunBeforeAnyAudioIsCut) {
  // Sets up obstacles of each kind: folders where the manifest or its temporary file should go,
  // and symbolic links in both places. Both links lead to notes.txt, so writing through either
  // would change its bytes, which are compared after each case.
  MakeSource("y.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  const std::vector<uint8_t> notes(100, 'a');
  WriteFileBytes(dir.file("notes.txt"), notes);
  fs::create_directory(dir.file("folder.csv"));
  fs::create_directory(dir.file("held.csv.part"));
  fs::create_symlink("notes.txt", dir.file("linked.csv.part"));
  fs::create_symlink("notes.txt", dir.file("pointer.csv"));
  struct Case {
    const char* label;
    const char* manifest;
    const char* says;
  } cases[] = {
      {"a folder that is missing", "nowhere/m.csv", "No such file or directory"},
      {"a folder that is a file", "notes.txt/m.csv", "Not a directory"},
      {"a folder no one may write to", "/sys/m.csv", ""},  // root too, whom a folder's mode doesn't stop
      {"a folder's own name", "folder.csv", "Is a directory"},
      {"a temporary name that is a folder", "held.csv", "held.csv.part is taken by something that is not a file"},
      {"a temporary name that is a link", "linked.csv", "linked.csv.part is taken by something that is not a file"},
      {"a link, which the rename would replace", "pointer.csv", "the name is taken by something that is not a file"},
  };
  for (const Case& c : cases) {
    // --overwrite is given so that a name that is taken can't be refused simply for existing; the
    // refusal has to come from the fact that it can't be written.
    const CliResult r = Run({"-n", "3", "-o", "out", "--overwrite", "--manifest", c.manifest, "y.wav"});
    EXPECT_EQ(r.code, 1) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(std::string("Can't write the manifest ") + c.manifest + ": "), std::string::npos)
        << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.label << ": " << r.err;
    // `Files` returns an empty list for a missing folder, so this holds whether or not the run had
    // already made its output folder.
    EXPECT_TRUE(Files(dir.file("out"), ".wav").empty()) << c.label << ": no audio was cut";
    EXPECT_EQ(ReadFileBytes(dir.file("notes.txt")), notes) << c.label;
    fs::remove_all(dir.file("out"));
  }

  // What a killed run left under the temporary name is replaced, and goes with the rename.
  WriteFileBytes(dir.file("m.csv.part"), std::vector<uint8_t>(100000, 'x'));
  const CliResult r = Run({"-n", "3", "-o", "out", "--overwrite", "--manifest", "m.csv", "y.wav"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("m.csv.part")));
  const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
  EXPECT_EQ(rows.size(), 3u);
  ExpectRowsMatchSources(rows);
}

// A file name is bytes. In the CSV they stand as they are, the field quoted where a comma,
// a quote or a line break would split it; the JSON is UTF-8 whatever they are, each byte
// that isn't part of well-formed UTF-8 written as \udcXX. python3 reads both back, as a
// user's script would, and finds every name exactly.
TEST_F(CliTest, EveryNameComesBackFromTheManifestExactly) {
  // Each name tests one way bytes can go wrong. ED A0 80 would stand for the surrogate U+D800, C0
  // AF is a two-byte form of "/", F4 90 80 80 works out to U+110000, one past the last code point,
  // and E2 82 is the start of the three-byte euro sign with its last byte gone.
  const std::vector<std::string> names = {
      "caf\xe9.wav",                 // Latin-1
      "caf\xc3\xa9 and \xe2\x82\xac.wav",  // UTF-8, kept as it is
      "a,\"b\"\nc\r.wav",            // what CSV quotes
      "tab\t back\\slash.wav",
      "\xed\xa0\x80 a surrogate.wav",
      "\xc0\xaf overlong.wav",
      "\xf4\x90\x80\x80 past the last code point.wav",
      "\xe2\x82 cut short.wav",
      "\x80\xbf\xff.wav",
  };
  for (const std::string& name : names) MakeSource(name, FixtureFormat::Wav16, 8000, 1, 0.5);
  for (const char* manifest : {"m.json", "m.csv"}) {
    // The second pass cuts the same slices into the same folder to write the other kind of
    // manifest, hence --overwrite.
    std::vector<std::string> args = {"-n", "2", "--min", "100", "--max", "100", "-o", "out", "--overwrite",
                                     "--manifest", manifest};
    args.insert(args.end(), names.begin(), names.end());
    const CliResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string json = Slurp("m.json");
  // The byte E9 alone isn't UTF-8 and is written as 0xDC00 + 0xE9 = U+DCE9. That is the mapping of
  // Python's "surrogateescape", so encoding the name with it gives the byte back. The same letter
  // as C3 A9 is well formed and stays as it is.
  EXPECT_NE(json.find("\"source\": \"caf\\udce9.wav\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"source\": \"caf\xc3\xa9 and \xe2\x82\xac.wav\""), std::string::npos) << json;

  // The script works on names as bytes: it lists the folder with b'.' and encodes the manifest's
  // names back with surrogateescape. Every "file" must exist, and the set of "source" names must
  // equal the WAV files in the folder, so a changed name fails as surely as a missing one.
  // `newline=''` keeps Python from altering the line breaks inside quoted fields.
  const char* check = R"(
import csv, io, json, os, sys
sources = {name for name in os.listdir(b'.') if name.endswith(b'.wav')}
def check(kind, rows):
    for row in rows:
        if not os.path.isfile(row['file'].encode('utf-8', 'surrogateescape')):
            sys.exit(kind + ': no file ' + ascii(row['file']))
    found = {row['source'].encode('utf-8', 'surrogateescape') for row in rows}
    if found != sources:
        sys.exit(kind + ': the sources ' + ascii(sorted(found)) + ', not ' + ascii(sorted(sources)))
    print(kind, len(rows))
with open('m.json', 'rb') as f:
    check('json', json.loads(f.read().decode('utf-8')))
with open('m.csv', 'rb') as f:
    check('csv', list(csv.DictReader(io.StringIO(f.read().decode('utf-8', 'surrogateescape'), newline=''))))
)";
  const CliResult read = RunPython(check, {});
  EXPECT_EQ(read.code, 0) << read.err;
  // 9 sources with 2 slices each make 18 rows in both manifests. The script compares sets, which
  // would hide a lost or doubled row; the count shows it.
  EXPECT_EQ(read.out, "json 18\ncsv 18\n") << read.err;
}

// A file size limit stands in for a full disk: the kernel refuses bytes past it.
TEST_P(BothWaysTest, AFailedWriteStopsTheSourceAndLeavesNoLyingFile) {
  MakeSource("big.wav", FixtureFormat::Wav16, 44100, 2, 6.0);
  // `-o` and its folder must stay last in each case's options, as the checks below take the folder
  // from `args.back()`.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* extension;
  } cases[] = {
      {"slices", {"-n", "30", "--min", "50", "--max", "900", "-j", "3", "-o", "s"}, ".wav"},
      {"song", {"--song", "-n", "5", "-o", "g"}, ".wav"},
      // FLAC packs about twice as much under the limit.
      {"flac slices", {"--format", "flac", "-n", "30", "--min", "50", "--max", "1800", "-j", "3", "-o", "f"}, ".flac"},
  };
  for (const Case& c : cases) {
    fs::remove(dir.file("m.csv"));  // the last case's, which only --overwrite would replace
    std::vector<std::string> args = c.args;
    for (const char* a : {"-s", "12", "--manifest", "m.csv", "big.wav"}) args.push_back(a);
    // 200 blocks are 102,400 bytes, about 0.58 s of 16-bit stereo WAV at 44,100 Hz. Slices of 50
    // to 900 ms fall on both sides of that, so some can finish before one fails; the song of five
    // 1 s slices needs 882,044 bytes and can't finish. The manifest is small enough to fit.
    const CliResult r = Run(args, "ulimit -f 200;");  // 200 blocks of 512 bytes
    // Going over the limit raises SIGXFSZ, which by default kills a process. Exit code 1 with the
    // text "File too large" shows that the program met it as a failed write and ended in its own
    // way, manifest included.
    EXPECT_EQ(r.code, 1) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find("Can't write file: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    const std::string folder = dir.file(c.args.back());
    EXPECT_TRUE(Files(folder, ".part").empty()) << c.label;
    const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
    // Counts every plain file whatever its name, while the next check counts those with the right
    // extension. Both must equal the number of rows, so a stray file under another name can't go
    // unnoticed.
    EXPECT_EQ(TreeContents(folder).size(), rows.size()) << c.label << ": the manifest lists what was finished, and only that";
    EXPECT_EQ(Files(folder, c.extension).size(), rows.size()) << c.label;
    // The header check knows just the 44-byte WAV header. FLAC slices are checked through their
    // rows below.
    if (std::string(c.extension) == ".wav") {
      for (const std::string& name : Files(folder, ".wav")) ExpectTruthfulWav(ReadFileBytes(folder + "/" + name), name);
    }
    ExpectRowsMatchSources(rows);
  }
}

// Interrupts a run with SIGINT once it is in the middle, then checks that the files left are those
// the manifest lists. A finished slice stays; a song that was cut short leaves no file at all,
// since it is one output that never got finished.
TEST_P(BothWaysTest, CtrlCStopsWithinASliceAndLeavesOnlyFinishedFiles) {
  MakeSource("long.mp3", FixtureFormat::Mp3, 44100, 2, 20.0);
  struct Case {
    const char* label;
    bool song;
    const char* format;  // a song is WAV only
  } cases[] = {
      {"wav slices", false, "wav"},
      {"wav song", true, "wav"},
      {"flac slices", false, "flac"},
  };
  for (const Case& c : cases) {
    const std::string extension = std::string(".") + c.format;
    // The counts are far more than the run can get through before the signal: 3,000 song slices
    // averaging about 4.5 s come to over three hours of audio.
    std::vector<std::string> args = {"-n", c.song ? "3000" : "20000", "--min", "5", "--max", c.song ? "9000" : "60",
                                     "-j", "2", "-s", "8", "-o", "out", "--manifest", "m.csv", "--overwrite",
                                     "--format", c.format, "long.mp3"};
    if (c.song) args.insert(args.begin(), "--song");
    // Files of the case before would be counted below as though this run had written them, and
    // could make it seem midway before it had started.
    fs::remove_all(dir.file("out"));
    bool interrupted = false;
    const CliResult r = Run(args, "", [&](int pid) {
      // Once files are appearing, the run is in the middle.
      const bool midway =
          c.song ? SizeOfFileBeingWritten(pid, dir.file("out")) >= 0 : Files(dir.file("out"), extension).size() >= 20;
      // The signal goes out once: a second Ctrl-C would be another situation than the one tested
      // here.
      if (!interrupted && midway) {
        kill(pid, SIGINT);
        interrupted = true;
      }
      // A short pause, so that polling doesn't take a processor from the workers, yet short enough
      // to catch the run before it ends.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      return true;
    });
    // Without this, a run that finished before the signal would be judged by the checks of a
    // stopped one.
    ASSERT_TRUE(interrupted) << c.label << ": the run ended before it could be stopped";
    // 130 is 128 + 2, the usual exit code for a program ended by SIGINT.
    EXPECT_EQ(r.code, 130) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find("stopped by Ctrl-C"), std::string::npos) << r.err;
    EXPECT_TRUE(Files(dir.file("out"), ".part").empty()) << c.label << ": nothing half-written is left";
    const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
    // The manifest is written even when the run is stopped, and has one row for each file in the
    // folder. For a song both numbers are 0.
    EXPECT_EQ(TreeContents(dir.file("out")).size(), c.song ? 0u : rows.size()) << c.label;
    EXPECT_EQ(Files(dir.file("out"), extension).size(), c.song ? 0u : rows.size()) << c.label;
    if (c.song) {
      EXPECT_TRUE(rows.empty()) << "an unfinished song has no rows";
    }
    if (!c.song) {
      // Fewer rows than slices asked for proves that the signal really cut the run short.
      EXPECT_LT(rows.size(), 20000u) << c.label;
      ExpectRowsMatchSources(rows);
    }
  }
}

// Each way is the one it claims: while a file is written it has no name at all, or only
// its part name.
TEST_P(BothWaysTest, AFileBeingWrittenHasNoNameOrItsPartName) {
  MakeSource("long.mp3", FixtureFormat::Mp3, 44100, 2, 20.0);
  std::set<std::string> seen;
  // The callback gathers the names of the files the process has open in the output folder for as
  // long as it runs. The set keeps each name once, however often it was seen. A song is used
  // because its single file stays open for a long time, which gives many chances to see it.
  const CliResult r = Run({"--song", "-n", "300", "--min", "5", "--max", "2000", "-j", "2", "-s", "8", "-o", "out",
                           "long.mp3"},
                          "", [&](int pid) {
                            for (const std::string& name : FilesBeingWritten(pid, dir.file("out"))) seen.insert(name);
                            return true;
                          });
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(seen.empty()) << "the file was never seen being written";
  // Once finished, it may still be open under its own name for a moment.
  const bool partNames = GetParam() == FileWay::PartNames;
  // Set once a name is seen that belongs to this way of writing. The loop also accepts the
  // finished name, so without this flag a run seen only under "jadeotter.wav" would pass and prove
  // nothing.
  bool whileWritten = false;
  for (const std::string& name : seen) {
    // An unnamed file shows as "#INODE (deleted)", as it has no entry in any folder; the number
    // differs from run to run, so just the ending is looked for.
    const bool unnamed = name.find(" (deleted)") != std::string::npos;
    const bool asItsWay = partNames ? name == "jadeotter.wav.part" : unnamed;
    EXPECT_TRUE(asItsWay || name == "jadeotter.wav") << name;
    whileWritten |= asItsWay;
  }
  EXPECT_TRUE(whileWritten) << (partNames ? "the part name was never seen" : "no unnamed file was seen");
  EXPECT_EQ(Files(dir.file("out"), ""), std::vector<std::string>{"jadeotter.wav"});
}

// Cuts the same 15 slices once as files and once as a song, and expects the song's audio to be the
// slices' audio end to end. This is done for both ways of drawing the places.
TEST_F(CliTest, ASongIsItsSlicesJoined) {
  MakeSource("tune.ogg", FixtureFormat::OggVorbis, 44100, 2, 4.0);
  for (const std::string placement : {"uniform", "--dialog-draws"}) {
    std::vector<std::string> common = {"-n", "15", "--min", "20", "--max", "800", "-s", "31", "--overwrite", "tune.ogg"};
    // "uniform" is no option of the program but just the label for the default draws; only the
    // other value is passed on.
    if (placement == "--dialog-draws") common.push_back(placement);
    std::vector<std::string> slices = common, song = common;
    for (const char* a : {"-o", "parts"}) slices.push_back(a);
    for (const char* a : {"--song", "-o", "whole"}) song.push_back(a);
    ASSERT_EQ(Run(slices).code, 0);
    ASSERT_EQ(Run(song).code, 0);
    std::vector<uint8_t> joined;
    // The map gives the slices by name, and three-digit numbers sort in slice order for 15 slices.
    // Each slice's 44-byte header is dropped, leaving bare audio to join.
    for (const auto& [name, bytes] : Contents(dir.file("parts"))) joined.insert(joined.end(), bytes.begin() + 44, bytes.end());
    const std::vector<uint8_t> whole = ReadFileBytes(dir.file("whole/jadeotter.wav"));
    ASSERT_GE(whole.size(), 44u);
    // With both ends given for both ranges, `std::equal` also fails when the lengths differ, so a
    // song with audio missing or added at its end doesn't pass.
    EXPECT_TRUE(std::equal(whole.begin() + 44, whole.end(), joined.begin(), joined.end())) << placement;
  }
}
