// Where a batch's output goes: the default names, --name templates and the folders they
// make under -o; names that would leave -o, and names two sources would share, refused
// before anything is written.
#include "cli_fixture.h"

#include <filesystem>

namespace fs = std::filesystem;

// The table runs with --dry-run, which prints the planned rows as CSV, so names can be checked
// without writing 1000 files. The two real runs at the end show that the folders get made.
TEST_F(CliTest, NamesComeFromTheBaseOrATemplateUnderTheOutputFolder) {
  MakeSource("t.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  // With several sources and no --base, each stem is the base instead of jadeotter. This stem ends
  // in a digit, so it gets the separator, 01_001, while t in the same run gives plain t005.
  MakeSource("Äpfel 01.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  // {folder} is the path below the folder named on the command line: for lib it is drums, not
  // lib/drums. For t.wav, named directly, it is empty and the slash after it is dropped, giving
  // t_1.wav and not an absolute path.
  fs::create_directories(dir.file("lib/drums"));
  MakeSource("lib/drums/k.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  struct Case {
    std::vector<std::string> args;
    // Numbers after a base have at least three digits, more when the count needs them: 5 slices
    // end at 005, 1000 at 1000. {n} is only as wide as the count: 01 to 12 for twelve, 1 to 5 for
    // five, the count without -n.
    std::vector<std::string> names;  // the first and the last
  } cases[] = {
      {{"t.wav"}, {"out/jadeotter001.wav", "out/jadeotter005.wav"}},
      {{"-n", "1000", "t.wav"}, {"out/jadeotter0001.wav", "out/jadeotter1000.wav"}},
      // A base that ends in a digit gets a separator, unless the dialog's own names are asked for.
      {{"-b", "take2", "t.wav"}, {"out/take2_001.wav", "out/take2_005.wav"}},
      {{"--dialog-draws", "-b", "take2", "t.wav"}, {"out/take2001.wav", "out/take2005.wav"}},
      {{"Äpfel 01.wav", "t.wav"}, {"out/Äpfel 01_001.wav", "out/t005.wav"}},
      {{"--song", "-b", "mix/all", "t.wav"}, {"out/mix/all.wav", "out/mix/all.wav"}},
      {{"--name", "{stem}_{n}", "-n", "12", "t.wav"}, {"out/t_01.wav", "out/t_12.wav"}},
      {{"--name", "{stem}-{seed}/{n}", "-s", "9", "t.wav"}, {"out/t-9/1.wav", "out/t-9/5.wav"}},
      {{"--song", "--name", "songs/{stem}", "t.wav"}, {"out/songs/t.wav", "out/songs/t.wav"}},
      {{"-r", "--name", "{folder}/{stem}_{n}.wav", "lib"}, {"out/drums/k_1.wav", "out/drums/k_5.wav"}},
      {{"-r", "--name", "{folder}/{stem}_{n}", "t.wav", "lib"}, {"out/t_1.wav", "out/drums/k_5.wav"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--dry-run", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = Run(args);
    ASSERT_EQ(r.code, 0) << c.names[0] << ": " << r.err;
    const std::vector<CsvRow> rows = ReadCsv(r.out);
    // front() and back() on an empty vector are undefined, so this has to stop the test.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().file, c.names[0]);
    EXPECT_EQ(rows.back().file, c.names[1]);
  }

  // The folders in a name are made under -o.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-b", "loops/kick", "-o", "out", "t.wav"}, {"--name", "packs/{stem}/{n}", "-o", "out", "-n", "3", "t.wav"}}) {
    const CliResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  for (const char* made : {"out/loops/kick001.wav", "out/loops/kick005.wav", "out/packs/t/1.wav", "out/packs/t/3.wav"})
    EXPECT_TRUE(fs::is_regular_file(dir.file(made))) << made;
}

// Exit code 2 goes with a mistake the options alone show, and 1 with one that depends on the
// sources, such as a stem of .. or two sources meeting at one name.
TEST_F(CliTest, NamesThatLeaveTheOutputFolderOrClashAreRefusedBeforeAnythingIsWritten) {
  MakeSource("t.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  MakeSource("u.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  MakeSource("...wav", FixtureFormat::Wav16, 22050, 1, 2.0);  // its stem is ".."
  // With -r, a file keeps its path below the folder searched, so both s.wav files become kit/s and
  // meet at out/kit/s001.wav.
  for (const char* folder : {"one/kit", "two/kit"}) fs::create_directories(dir.file(folder));
  MakeSource("one/kit/s.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  MakeSource("two/kit/s.wav", FixtureFormat::Wav16, 22050, 1, 2.0);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--name", "../{stem}_{n}", "t.wav"}, 2, "--name ../{stem}_{n}: a name must stay inside the output folder"},
      {{"--name", "/tmp/{stem}_{n}", "t.wav"}, 2, "--name /tmp/{stem}_{n}: a name must stay inside"},
      {{"--name", "a/../../{n}", "t.wav"}, 2, "a name must stay inside the output folder"},
      {{"-b", "../x", "t.wav"}, 2, "--base ../x: a name must stay inside the output folder"},
      {{"-b", "/tmp/x", "t.wav"}, 2, "--base /tmp/x: a name must stay inside the output folder"},
      {{"--name", "{stem}", "t.wav"}, 2, "every slice needs a name of its own: put {n} in it"},
      {{"--song", "--name", "{stem}_{n}", "t.wav"}, 2, "a song is one file: {n} has no slice number"},
      {{"--name", "{title}_{n}", "t.wav"}, 2, "no field {title} (the fields are {stem}, {folder}, {n} and {seed})"},
      {{"--name", "{stem_{n}", "t.wav"}, 2, "no field {stem_{n}"},
      {{"--name", "{stem}}_{n}", "t.wav"}, 2, "a '}' with no field before it"},
      // A field's value that climbs out: the name is given.
      {{"--name", "{stem}/{n}", "t.wav", "...wav"}, 1, "...wav would write ../1.wav, outside the output folder"},
      // Clashes name both sources, and the way out.
      {{"-b", "kick", "t.wav", "u.wav"}, 1,
       "t.wav and u.wav would both write out/kick001.wav; nothing was written. --base gives every source the same names; "
       "--name gives each source names of its own"},
      {{"--name", "{n}", "t.wav", "u.wav"}, 1, "t.wav and u.wav would both write out/1.wav"},
      {{"-r", "one", "two"}, 1, "one/kit/s.wav and two/kit/s.wav would both write out/kit/s001.wav"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Even the folder itself must be missing. In the {stem}/{n} case t.wav comes first and its own
    // names are fine, so a later source's names have to be checked before the first source is
    // written.
    EXPECT_FALSE(fs::exists(dir.file("out"))) << c.says << ": nothing is written";
    // From out, ../1.wav is 1.wav beside it, where the check above wouldn't see it.
    EXPECT_FALSE(fs::exists(dir.file("1.wav")));
  }
}
