// --bits, --rate, --channels and --format: each file read back by other tools and compared
// with an independent conversion of the source, the same bytes whatever --jobs, and the
// choices that don't go together refused.
#include "cli/cli_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Each manifest row's file, read by soundfile, against numpy's own conversion of the
// source's samples at the row's place: the channel matrix, then round half up and clip
// at the file's bits (or float as it is). Prints what differs and exits 1.
const char kCompareScript[] = R"(
import csv, sys
import numpy as np, soundfile as sf
manifest, = sys.argv[1:]
bad = 0
for row in csv.DictReader(open(manifest)):
    first, frames = int(row['first_frame']), int(row['frames'])
    x, rate = sf.read(row['source'], dtype='float64', always_2d=True, start=first, frames=frames)
    out = int(row['out_channels'])
    if out != x.shape[1]:
        x = x.mean(axis=1, keepdims=True) if out == 1 else np.repeat(x[:, :1], out, axis=1)
    bits = row['out_bits']
    if bits == '32f':
        want = x.astype(np.float32).astype(np.float64)
    else:
        top = 2.0 ** (int(bits) - 1)
        want = np.clip(np.floor(x * top + 0.5), -top, top - 1) / top
    got, got_rate = sf.read(row['file'], dtype='float64', always_2d=True)
    info = sf.info(row['file'])
    wanted_format = ['FLAC'] if row['out_format'] == 'flac' else ['WAV', 'WAVEX']
    if info.format not in wanted_format or got_rate != int(row['out_rate']) or got.shape != want.shape \
            or not np.array_equal(got, want):
        bad += 1
        print(row['file'], info.format, info.subtype, got_rate, got.shape, want.shape,
              np.abs(got - want).max() if got.shape == want.shape else '')
sys.exit(1 if bad else 0)
)";

// What sox, ffprobe and soundfile say of a file: nothing on standard error, and the frames,
// channels and rate given.
const char kReadersScript[] = R"(
import subprocess, sys
import soundfile as sf
path, frames, channels, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sox = subprocess.run(['soxi', path], capture_output=True, text=True)
probe = subprocess.run(['ffprobe', '-v', 'warning', '-show_entries', 'stream=duration_ts,channels,sample_rate',
                        '-of', 'csv=p=0', path], capture_output=True, text=True)
info = sf.info(path)
problems = []
if sox.returncode or sox.stderr: problems.append('sox: ' + sox.stderr.strip())
if probe.returncode or probe.stderr: problems.append('ffprobe: ' + probe.stderr.strip())
if probe.stdout.strip() != '%d,%d,%d' % (rate, channels, frames): problems.append('ffprobe reads ' + probe.stdout.strip())
if (info.frames, info.channels, info.samplerate) != (frames, channels, rate):
    problems.append('soundfile reads %d frames, %d channels, %d Hz' % (info.frames, info.channels, info.samplerate))
print('; '.join(problems))
sys.exit(1 if problems else 0)
)";

class OutputOptionsTest : public CliTest {};

TEST_F(OutputOptionsTest, EachFileIsAnIndependentConversionOfTheSource) {
  MakeSource("stereo.wav", FixtureFormat::Wav16, 44100, 2, 3.0);
  MakeSource("mono.wav", FixtureFormat::Wav16, 22050, 1, 3.0);
  MakeSource("low.wav", FixtureFormat::Wav8, 11025, 2, 3.0);
  MakeSource("deep.wav", FixtureFormat::Wav24, 48000, 2, 3.0);
  MakeSource("float.wav", FixtureFormat::WavFloat, 44100, 2, 3.0);
  const std::vector<std::string> wide = {"deep.wav", "float.wav", "low.wav", "stereo.wav"};
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* bits;  // what the manifest should say for the first source
    int channels;
    std::vector<std::string> sources = {"stereo.wav", "mono.wav", "low.wav"};
  } cases[] = {
      {"8-bit", {"--bits", "8"}, "8", 2},
      {"24-bit", {"--bits", "24"}, "24", 2},
      {"float", {"--bits", "32f"}, "32f", 2},
      {"source's bits", {"--bits", "source"}, "16", 2},
      {"mono, the mean", {"--channels", "1"}, "16", 1},
      {"mono to 6, copies", {"--channels", "6", "--bits", "24"}, "24", 6, {"mono.wav"}},
      {"the source's own resolution by default", {"--bits", "source"}, "24", 2, wide},
      {"float sources stay float", {"--channels", "2"}, "32f", 2, {"float.wav", "deep.wav"}},
      {"16-bit of 24-bit and float, rounded", {"--bits", "16"}, "16", 2, wide},
      {"mono of 24-bit and float", {"--channels", "1"}, "24", 1, wide},
      {"FLAC", {"--format", "flac"}, "16", 2},
      {"FLAC of 24-bit and float sources", {"--format", "flac"}, "24", 2, {"float.wav", "deep.wav"}},
      {"24-bit FLAC of the mean", {"--format", "flac", "--bits", "24", "--channels", "1"}, "24", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* a : {"-n", "6", "--min", "100", "--max", "900", "-s", "5", "--manifest", "m.csv", "--overwrite",
                          "-o", "out"})
      args.push_back(a);
    args.insert(args.end(), c.sources.begin(), c.sources.end());
    const CliResult r = Run(args);
    ASSERT_EQ(r.code, 0) << c.label << ": " << r.err;
    const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
    ASSERT_EQ(rows.size(), 6 * c.sources.size()) << c.label;
    for (const CsvRow& row : RowsOf(rows, c.sources[0])) {
      EXPECT_EQ(row.outBits, c.bits) << c.label;
      EXPECT_EQ(row.outChannels, c.channels) << c.label;
      EXPECT_EQ(row.outRate, row.rate) << c.label;
      const std::string extension = c.args[0] == "--format" ? ".flac" : ".wav";
      EXPECT_EQ(row.file.substr(row.file.size() - extension.size()), extension) << c.label;
    }
    const CliResult compared = RunPython(kCompareScript, {"m.csv"});
    EXPECT_EQ(compared.code, 0) << c.label << ":\n" << compared.out << compared.err;
  }
}

TEST_F(OutputOptionsTest, OtherToolsReadEveryHeaderWithoutAWord) {
  MakeSource("stereo.wav", FixtureFormat::Wav16, 48000, 2, 2.0);
  MakeSource("mono.wav", FixtureFormat::Wav16, 48000, 1, 2.0);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int channels;
  } cases[] = {
      {"24-bit stereo, extensible", {"--bits", "24", "stereo.wav"}, 2},
      {"24-bit mono, extensible", {"--bits", "24", "mono.wav"}, 1},
      {"float stereo, with fact", {"--bits", "32f", "stereo.wav"}, 2},
      {"float of 3 channels, with fact", {"--bits", "32f", "--channels", "3", "mono.wav"}, 3},
      {"24-bit of 6 channels", {"--bits", "24", "--channels", "6", "mono.wav"}, 6},
      {"8-bit of 4 channels", {"--bits", "8", "--channels", "4", "mono.wav"}, 4},
      {"24-bit FLAC", {"--bits", "24", "--format", "flac", "stereo.wav"}, 2},
      {"resampled float", {"--bits", "32f", "--rate", "44100", "stereo.wav"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // An odd length in frames, so that odd data gets its pad byte.
    for (const char* a : {"-n", "1", "--min", "1001", "--max", "1001", "-s", "3", "--overwrite", "-b", "x"})
      args.push_back(a);
    const CliResult r = Run(args);
    ASSERT_EQ(r.code, 0) << c.label << ": " << r.err;
    const bool flac = std::find(c.args.begin(), c.args.end(), "flac") != c.args.end();
    const bool resampled = std::find(c.args.begin(), c.args.end(), "--rate") != c.args.end();
    const int rate = resampled ? 44100 : 48000;
    const int frames = resampled ? 44144 : 48048;
    const CliResult read = RunPython(kReadersScript, {flac ? "x001.flac" : "x001.wav", std::to_string(frames),
                                                      std::to_string(c.channels), std::to_string(rate)});
    EXPECT_EQ(read.code, 0) << c.label << ": " << read.out << read.err;
  }
}

// A slice at another rate is the whole source resampled, at its place: checked against
// sox's own resampler over the whole source (another implementation, so the bound is its
// difference from libsoxr's, not exactness; tests/engine checks that against libsoxr).
TEST_F(OutputOptionsTest, AResampledSliceIsTheWholeSourceResampledAtItsPlace) {
  MakeSource("s.wav", FixtureFormat::Wav16, 44100, 2, 4.0);
  ASSERT_EQ(Run({"--rate", "16000", "--bits", "32f", "-n", "12", "--min", "5", "--max", "1500", "-s", "8", "--manifest",
                 "m.csv", "s.wav", "-o", "out"})
                .code,
            0);
  const CliResult r = RunPython(R"(
import csv, subprocess, sys
import numpy as np, soundfile as sf
subprocess.run(['sox', 's.wav', '-e', 'floating-point', '-b', '32', 'whole.wav', 'rate', '-v', '-b', '91', '16000'],
               check=True)
whole, _ = sf.read('whole.wav', dtype='float64', always_2d=True)
worst = error = signal = 0
for row in csv.DictReader(open('m.csv')):
    first, frames = int(row['first_frame']), int(row['frames'])
    got, rate = sf.read(row['file'], dtype='float64', always_2d=True)
    ms = (frames * 1000 * 2 + 44100) // (2 * 44100)
    at = (first * 16000 * 2 + 44100) // (2 * 44100)
    assert rate == 16000 and len(got) == (ms * 16000 * 2 + 1000) // 2000, (row['file'], len(got), ms)
    diff = got - whole[at:at + len(got)]
    worst = max(worst, np.abs(diff).max())
    error, signal = error + (diff ** 2).sum(), signal + (got ** 2).sum()
print('largest %.4f, %.1f dB below the signal' % (worst, -10 * np.log10(error / signal)))
sys.exit(0 if worst < 0.02 and error < signal / 1000 else 1)
)",
                                {});
  EXPECT_EQ(r.code, 0) << "largest difference from sox's resample of the whole source: " << r.out << r.err;
  std::printf("against sox's resample of the whole source: %s", r.out.c_str());
}

// A fade at another rate is counted in the new rate's frames and ends in silence; a
// level below --skip-silence is measured on the slice alone, not the audio around it.
TEST_F(OutputOptionsTest, AResampledSliceIsFadedAndMeasuredOnItsOwnFrames) {
  MakeSource("s.wav", FixtureFormat::Wav16, 44100, 1, 3.0);
  ASSERT_EQ(Run({"--rate", "8000", "--fade", "20", "-n", "5", "--min", "200", "--max", "400", "-s", "1", "--manifest",
                 "m.csv", "s.wav"})
                .code,
            0);
  const CliResult r = RunPython(R"(
import csv, sys
import soundfile as sf
for row in csv.DictReader(open('m.csv')):
    x, _ = sf.read(row['file'], dtype='int16')
    if x[0] != 0 or x[-1] != 0 or abs(int(x[160])) == 0: sys.exit(row['file'] + ': %d %d %d' % (x[0], x[-1], x[160]))
)",
                                {});
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  // Half a second of digital silence at the start: a slice inside it is silent, however
  // loud the window of audio fed with it.
  const CliResult made = RunPython(R"(
import subprocess
subprocess.run(['sox', '-n', '-r', '44100', '-c', '1', '-b', '16', 'quiet.wav', 'trim', '0', '0.5'], check=True)
subprocess.run(['sox', 'quiet.wav', 's.wav', 'q.wav'], check=True)
)",
                                   {});
  ASSERT_EQ(made.code, 0) << made.err;
  const CliResult silent =
      Run({"--rate", "8000", "--continuous", "-n", "1", "--min", "460", "--max", "460", "--skip-silence", "-60", "-s",
           "1", "-b", "q", "q.wav"});
  EXPECT_EQ(silent.code, 0) << silent.err;
  EXPECT_NE(silent.err.find("slice 1 was left out"), std::string::npos) << silent.err;
}

TEST_F(OutputOptionsTest, TheSameBytesWhateverTheJobsWithEveryOption) {
  MakeSource("a.wav", FixtureFormat::Wav16, 44100, 2, 3.0);
  MakeSource("b.mp3", FixtureFormat::Mp3, 44100, 2, 3.0);
  const std::vector<std::vector<std::string>> cases = {
      {"--bits", "24"},
      {"--bits", "32f", "--channels", "1", "--fade", "30"},
      {"--rate", "16000", "--channels", "1"},
      {"--rate", "48000", "--bits", "24", "--fade", "10"},
      {"--format", "flac", "--bits", "24"},
      {"--format", "flac", "--rate", "22050"},
      {"--song", "--bits", "24", "--channels", "1"},
  };
  for (const std::vector<std::string>& options : cases) {
    std::map<std::string, std::vector<uint8_t>> first;
    for (const char* jobs : {"1", "2", "8"}) {
      std::vector<std::string> args = options;
      const std::string out = std::string("out-") + jobs;
      for (const char* a : {"-n", "30", "--min", "10", "--max", "700", "-s", "21", "-j", jobs, "--overwrite", "-o", out.c_str(), "a.wav",
                            "b.mp3"})
        args.push_back(a);
      const CliResult r = Run(args);
      ASSERT_EQ(r.code, 0) << options[0] << " " << options[1] << ": " << r.err;
      const auto files = TreeContents(dir.file(out));
      EXPECT_FALSE(files.empty());
      if (first.empty())
        first = files;
      else
        EXPECT_TRUE(files == first) << options[0] << " " << options[1] << " differs with " << jobs << " jobs";
    }
  }
}

TEST_F(OutputOptionsTest, ChoicesThatDontGoTogetherAreRefused) {
  MakeSource("s.wav", FixtureFormat::Wav16, 44100, 2, 1.0);
  MakeSource("three.wav", FixtureFormat::Wav16, 44100, 3, 1.0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bits", "12"}, "12 is not one of 8, 16, 24, 32f and source"},
      {{"--bits", "32"}, "32 is not one of"},
      {{"--rate", "0"}, "0 is not a whole number of Hz from 1,000 to 384,000"},
      {{"--rate", "10000000"}, "from 1,000 to 384,000"},
      {{"--rate", "44.1k"}, "is not a whole number of Hz"},
      {{"--channels", "0"}, "0 is not a whole number of channels from 1 to 8"},
      {{"--channels", "9"}, "from 1 to 8"},
      {{"--format", "mp3"}, "mp3 is not wav or flac"},
      {{"--dialog-draws", "--bits", "24"}, "--bits: --dialog-draws writes what the dialog writes"},
      {{"--dialog-draws", "--bits", "16"}, "leave out --bits"},
      {{"--dialog-draws", "--rate", "44100"}, "--rate: --dialog-draws"},
      {{"--dialog-draws", "--channels", "2"}, "--channels: --dialog-draws"},
      {{"--dialog-draws", "--format", "wav"}, "--format: --dialog-draws"},
      {{"--format", "flac", "--bits", "32f"}, "FLAC holds integer samples"},
      {{"--format", "flac", "--song"}, "only WAV allows"},
      {{"--format", "flac", "--resume", "-s", "1"}, "--resume judges a file by its size and header"},
      {{"--rate", "8000", "--song"}, "--rate: a song's slices"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("s.wav");
    const CliResult r = Run(args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_TRUE(TreeContents(dir.path()).size() == 2u) << "nothing was written";

  // A mix that has no matrix refuses that source, and the others go on.
  const CliResult r = Run({"--channels", "2", "-n", "2", "three.wav", "s.wav"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("three.wav: can't mix its 3 channels to 2"), std::string::npos) << r.err;
  EXPECT_EQ(TreeContents(dir.path()).size(), 4u) << "s.wav's two slices, and nothing of three.wav";
}

// A write that fails (here a file size limit) stops the source and leaves no file that
// isn't whole: every file the manifest lists reads back complete, FLAC and extensible WAV.
TEST_P(BothWaysTest, AFailedWriteLeavesOnlyCompleteFiles) {
  MakeSource("big.wav", FixtureFormat::Wav16, 44100, 2, 6.0);
  // Slices one after another, short and long: the first ones fit under the limit, until
  // one doesn't (FLAC packs about twice as much in).
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--format", "flac", "--max", "1500"}, std::vector<std::string>{"--bits", "24", "--max", "400"}}) {
    std::vector<std::string> args = options;
    const std::string out = "out-" + options[1];
    for (const char* a : {"--continuous", "-n", "30", "--min", "50", "-j", "1", "-s", "6", "--overwrite",
                          "--manifest", "m.csv", "-o", out.c_str(), "big.wav"})
      args.push_back(a);
    const CliResult r = Run(args, "ulimit -f 200;");  // 200 blocks of 512 bytes
    EXPECT_EQ(r.code, 1) << options[1] << ": " << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    size_t parts = 0;
    for (const auto& file : TreeContents(dir.file(out))) parts += file.first.find(".part") != std::string::npos;
    EXPECT_EQ(parts, 0u) << options[1];
    const std::vector<CsvRow> rows = ReadCsv(Slurp("m.csv"));
    EXPECT_GT(rows.size(), 0u) << options[1];
    EXPECT_EQ(TreeContents(dir.file(out)).size(), rows.size()) << "the manifest lists what was finished, and only that";
    const CliResult compared = RunPython(kCompareScript, {"m.csv"});
    EXPECT_EQ(compared.code, 0) << options[1] << ":\n" << compared.out << compared.err;
  }
}

// --resume judges an extensible or float file by its whole header, as it does a plain one.
TEST_F(OutputOptionsTest, ResumeKeepsCompleteExtensibleAndFloatFiles) {
  MakeSource("s.wav", FixtureFormat::Wav16, 44100, 2, 2.0);
  for (const char* bits : {"24", "32f"}) {
    const std::vector<std::string> run = {"--bits", bits, "-n", "4", "--min", "100", "--max", "300", "-s", "4",
                                          "-o", std::string("o") + bits, "s.wav"};
    ASSERT_EQ(Run(run).code, 0);
    std::vector<std::string> resume = run;
    resume.push_back("--resume");
    CliResult r = Run(resume);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("4 files kept from before"), std::string::npos) << bits << ": " << r.err;
    // The same size, another header: not this run's.
    const std::string other = std::string("o") + bits + "/jadeotter002.wav";
    std::vector<uint8_t> file = ReadFileBytes(dir.file(other));
    file[24] ^= 1;  // the sample rate
    ASSERT_TRUE(WriteFileBytes(dir.file(other), file));
    r = Run(resume);
    EXPECT_EQ(r.code, 1) << bits;
    EXPECT_NE(r.err.find("is not slice 2 of this run"), std::string::npos) << r.err;
  }
}

}  // namespace
