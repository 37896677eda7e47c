// Which files a batch takes: folders walked with -r in byte order, only the audio in them,
// and each source's draws from the run's seed and its own path, whatever else is cut.
#include "cli_fixture.h"

#include "decoder/bass.h"
#include "engine/slice_plan.h"

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> SourcesInOrder(const std::vector<CsvRow>& rows) {
  std::vector<std::string> sources;
  for (const CsvRow& r : rows)
    if (sources.empty() || sources.back() != r.source) sources.push_back(r.source);
  return sources;
}

// Where and how long each slice is: what the draws decide.
std::vector<std::pair<int64_t, int64_t>> Places(const std::vector<CsvRow>& rows) {
  std::vector<std::pair<int64_t, int64_t>> places;
  for (const CsvRow& r : rows) places.emplace_back(r.firstFrame, r.frames);
  return places;
}

}  // namespace

TEST_F(CliTest, FoldersAreWalkedInByteOrderTakingOnlyTheAudio) {
  for (const char* folder : {"songs", "songs/rock", "songs/rock/deep"}) fs::create_directory(dir.file(folder));
  MakeSource("solo.wav", FixtureFormat::Wav16, 44100, 2, 1.5);
  MakeSource("songs/B.wav", FixtureFormat::Wav16, 44100, 2, 1.5);
  MakeSource("songs/a b.wav", FixtureFormat::Wav8, 11025, 1, 1.5);
  MakeSource("songs/a.wav", FixtureFormat::Wav16, 22050, 1, 1.5);
  MakeSource("songs/rock/x.mp3", FixtureFormat::Mp3, 44100, 2, 1.5);
  MakeSource("songs/rock/deep/y.ogg", FixtureFormat::OggVorbis, 44100, 2, 1.5);
  WriteFileBytes(dir.file("songs/rock/notes.txt"), std::vector<uint8_t>(3000, 'n'));
  std::vector<uint8_t> noise(5000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  WriteFileBytes(dir.file("songs/cover.jpg"), noise);
  WriteFileBytes(dir.file("songs/empty.wav"), {});
  MakeSource("songs/rock/no-frames.wav", FixtureFormat::Wav16, 44100, 2, 0.0);  // a header, and no audio
  fs::create_directory_symlink("..", dir.file("songs/rock/loop"));  // followed, it would never end
  fs::create_symlink("../a.wav", dir.file("songs/rock/alias.wav"));

  const std::vector<std::string> args = {"-r", "-n", "2", "--min", "100", "--max", "300", "-s", "3", "-o", "out",
                                         "solo.wav", "songs"};
  std::vector<std::string> dry = args;
  dry.insert(dry.begin(), "--dry-run");
  const CliResult plan = Run(dry);
  ASSERT_EQ(plan.code, 0) << plan.err;
  const std::vector<CsvRow> rows = ReadCsv(plan.out);
  // Command-line order, then each folder's files in byte order of their paths in it: upper
  // case before lower, "a b" before "a.", a file before a sub-folder that sorts after it.
  EXPECT_EQ(SourcesInOrder(rows),
            (std::vector<std::string>{"solo.wav", "songs/B.wav", "songs/a b.wav", "songs/a.wav", "songs/rock/alias.wav",
                                      "songs/rock/deep/y.ogg", "songs/rock/x.mp3"}));
  std::vector<std::string> names;
  for (const CsvRow& r : rows) names.push_back(r.file);
  EXPECT_EQ(names, (std::vector<std::string>{"out/solo001.wav", "out/solo002.wav", "out/B001.wav", "out/B002.wav",
                                             "out/a b001.wav", "out/a b002.wav", "out/a001.wav", "out/a002.wav",
                                             "out/rock/alias001.wav", "out/rock/alias002.wav",
                                             "out/rock/deep/y001.wav", "out/rock/deep/y002.wav",
                                             "out/rock/x001.wav", "out/rock/x002.wav"}))
      << "the folders are kept under -o";
  EXPECT_NE(plan.err.find("5 found in the folders skipped, not audio files"), std::string::npos) << plan.err;
  EXPECT_EQ(plan.err.find("Can't"), std::string::npos) << "what is not audio is skipped without a word: " << plan.err;

  std::vector<std::string> real = args;
  for (const char* a : {"--manifest", "m.csv"}) real.push_back(a);
  const CliResult cut = Run(real);
  ASSERT_EQ(cut.code, 0) << cut.err;
  const std::vector<CsvRow> written = ReadCsv(Slurp("m.csv"));
  EXPECT_EQ(Places(written), Places(rows));
  ExpectRowsMatchSources(written);
  EXPECT_EQ(TreeContents(dir.file("out")).size(), 14u);

  // The output folder, inside a folder walked, is not walked: a rerun takes no slice for a source.
  fs::create_directory(dir.file("songs/pack"));
  fs::copy_file(dir.file("solo.wav"), dir.file("songs/pack/p.wav"));
  for (const char* output : {"songs/pack", "./songs/pack/"}) {
    const CliResult inside = Run({"-r", "--dry-run", "-n", "1", "-o", output, "songs"});
    ASSERT_EQ(inside.code, 0) << inside.err;
    EXPECT_EQ(SourcesInOrder(ReadCsv(inside.out)).size(), 6u) << output << ": " << inside.out;
  }

  // Nor is the folder walked the output folder itself: its slices would be the next run's sources.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "-n", "1", "-o", "songs", "songs"},
                                              std::vector<std::string>{"-r", "-n", "1", "."}}) {
    const CliResult same = Run(args);
    EXPECT_EQ(same.code, 2) << same.err;
    EXPECT_NE(same.err.find("is also the folder the slices go to"), std::string::npos) << same.err;
  }
  EXPECT_FALSE(fs::exists(dir.file("songs/a001.wav")));

  // Audio in a format the decoder doesn't decode is no file to skip in silence.
  fs::create_directory(dir.file("voices"));
  MakeSource("voices/w.wav", FixtureFormat::Wav16, 44100, 2, 1.5);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + dir.file("voices/w.wav") + "' -c:a wavpack '" + dir.file("voices/v.wv") + "'").c_str()), 0);
  const CliResult wavpack = Run({"-r", "-n", "1", "-o", "v", "voices"});
  EXPECT_EQ(wavpack.code, 1);
  EXPECT_NE(wavpack.err.find("Can't open voices/v.wv: The file is WavPack audio"), std::string::npos) << wavpack.err;
  EXPECT_TRUE(fs::exists(dir.file("v/w001.wav")));

  // A folder with no audio in it is nothing to cut, and says so.
  fs::create_directory(dir.file("papers"));
  WriteFileBytes(dir.file("papers/a.txt"), std::vector<uint8_t>(100, 'p'));
  const CliResult none = Run({"-r", "papers"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("nothing to cut: the folders named hold no audio file (1 other files)"), std::string::npos)
      << none.err;
}

TEST_F(CliTest, ASourcesSlicesDependOnItsPathAndTheSeedAlone) {
  MakeSource("a.wav", FixtureFormat::Wav16, 44100, 2, 3.0);
  MakeSource("b.mp3", FixtureFormat::Mp3, 44100, 2, 3.0);
  MakeSource("c.ogg", FixtureFormat::OggVorbis, 22050, 1, 3.0);
  MakeSource("d.wav", FixtureFormat::Wav8, 11025, 1, 3.0);
  fs::create_directories(dir.file("pack/sub"));
  MakeSource("pack/sub/e.wav", FixtureFormat::Wav16, 48000, 2, 3.0);
  const std::vector<std::string> common = {"--dry-run", "-n", "8", "--min", "50", "--max", "900", "-s", "77"};
  auto plan = [&](const std::vector<std::string>& sources, const std::string& prefix = "") {
    std::vector<std::string> args = common;
    args.insert(args.end(), sources.begin(), sources.end());
    const CliResult r = Run(args, prefix);
    EXPECT_EQ(r.code, 0) << r.err;
    return ReadCsv(r.out);
  };
  const std::vector<CsvRow> first = plan({"a.wav", "b.mp3", "c.ogg"});
  for (const CsvRow& r : first) EXPECT_EQ(r.seed, 77u) << "the manifest gives the run's seed, which --seed takes";
  // One source left out, one added, the order changed: no other source's slices move.
  const std::vector<CsvRow> second = plan({"d.wav", "c.ogg", "./a.wav"});
  EXPECT_EQ(Places(RowsOf(second, "c.ogg")), Places(RowsOf(first, "c.ogg")));
  EXPECT_EQ(Places(RowsOf(second, "./a.wav")), Places(RowsOf(first, "a.wav"))) << "./a.wav is a.wav";
  // Each recomputed alone from the seed and its path.
  for (const char* source : {"a.wav", "b.mp3", "c.ogg"})
    EXPECT_EQ(Places(plan({source})), Places(RowsOf(first, source))) << source;
  EXPECT_NE(Places(RowsOf(first, "a.wav")), Places(plan({"b.mp3"}))) << "another path, other draws";
  // A file found in a folder draws by its path in that folder: from inside it, named so.
  const std::vector<CsvRow> walked = plan({"-r", "pack"});
  EXPECT_EQ(Places(RowsOf(walked, "pack/sub/e.wav")), Places(plan({"sub/e.wav"}, "cd pack &&")));

  // The rule as documented: SplitMix64 from FNV-1a 64 of the path's bytes, exclusive-or
  // the seed; recomputed here from its published constants.
  for (const char* source : {"a.wav", "c.ogg"}) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char* c = source; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001B3ull;
    ASSERT_TRUE(BASS_Init(0, 44100, 0, 0, nullptr));
    const HSTREAM stream = BASS_StreamCreateFile(0, dir.file(source).c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u);
    SourceShape shape;
    ASSERT_TRUE(ReadSourceShape(stream, &shape));
    BASS_StreamFree(stream);
    BASS_Free();
    PlanRequest request;
    request.count = 8;
    request.minMs = 50;
    request.maxMs = 900;
    request.seed = hash ^ 77u;
    std::vector<std::pair<int64_t, int64_t>> documented;
    for (const PlannedSlice& slice : PlanSlices(request, shape).slices)
      documented.emplace_back(slice.firstFrame, slice.frames);
    EXPECT_EQ(Places(RowsOf(first, source)), documented) << source;
  }

  // The dialog's draws take the seed as the dialog takes its clock, every source alike:
  // each is what it is alone, which is what the dialog writes at that tick.
  const std::vector<CsvRow> dialog = plan({"--dialog-draws", "a.wav", "c.ogg", "d.wav"});
  for (const char* source : {"a.wav", "c.ogg", "d.wav"})
    EXPECT_EQ(Places(RowsOf(dialog, source)), Places(plan({"--dialog-draws", source}))) << source;
}
