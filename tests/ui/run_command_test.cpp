// GO: the fields read into a run, refusals in their box, and the run itself.
#include "dialog_fixture.h"
#include "support/permissions.h"
#include "support/typing.h"

#include "platform/qt_bridge.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Fills in the dialog's fields, presses GO and checks the files, the boxes, the progress bar and
// the button afterwards. Browse comes first in each test, because GO is disabled until a source is
// chosen. Output mostly goes to a folder of its own, and FilesIn lists that folder in sorted
// order, so that a missing or extra file shows up in one comparison. The listing includes folders
// as well as files. Names without a full path are looked up in the test's temporary folder.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(DialogTest, DefaultsMakeFiveOneSecondSlices) {
  Browse("source.wav", FixtureFormat::Wav16, 3.0);
  fs::create_directory(dir.file("out"));
  // The folder part keeps source.wav, which lies in the temporary folder itself, out of the
  // listing below.
  SetText(IDC_BASE_NAME, "out/jadeotter");
  Press(IDC_GO);
  EXPECT_TRUE(boxes.empty());
  const std::vector<std::string> expected = {"jadeotter001.wav", "jadeotter002.wav", "jadeotter003.wav",
                                             "jadeotter004.wav", "jadeotter005.wav"};
  ASSERT_EQ(FilesIn(dir.file("out")), expected);
  // The default order is random, so the exact sizes depend on the draws and only an upper bound
  // can be checked.
  for (const std::string& name : expected) {
    // 176 bytes a millisecond, fewer where the drawn place is near the end
    EXPECT_LE(fs::file_size(dir.file("out/" + name)), 44u + 176000u) << name;
  }
  EXPECT_EQ(ProgressPos(), 5);
  EXPECT_EQ(ProgressHigh(), 5);
  EXPECT_TRUE(Enabled(IDC_GO));
}

TEST_F(DialogTest, SongContinuousIsTheStartOfTheAudio) {
  Browse("source.wav", FixtureFormat::Wav16, 6.0);
  SetText(IDC_BASE_NAME, "whole");
  // The first two ids bound the group: every button in that range is cleared and the third id is
  // then checked. The same call sets the order on the next line.
  CheckRadioButton(window, IDC_MODE_SONG, IDC_MODE_SLICES, IDC_MODE_SONG);
  CheckRadioButton(window, IDC_ORDER_RANDOM, IDC_ORDER_CONTINUOUS, IDC_ORDER_CONTINUOUS);
  Press(IDC_GO);
  // The count and lengths are left at their defaults, 5 slices of 1000 ms, so the data is 5 * 1000
  // * 176 bytes.
  EXPECT_EQ(fs::file_size(dir.file("whole.wav")), 44u + 880000u);
}

// Each row: what the fields hold, and either the slice files the run must leave
// (min = max = 0 keeps them tiny) or the refusal it must show.
struct FieldCase {
  const char* label;
  const char* count;
  const char* minMs;
  const char* maxMs;
  // Also 0 for a refused row, so a refusal that had already written something would fail.
  int files;              // slice files written, when accepted
  const char* refusal;    // the box's text, when refused
};

TEST_F(DialogTest, FieldsAreParsedLikeScanfDecimal) {
  Browse("source.wav", FixtureFormat::Wav16, 1.0);
  const FieldCase cases[] = {
      {"plain", "3", "0", "0", 3, nullptr},
      {"digits then letters", "12abc", "0", "0", 12, nullptr},
      {"leading blanks", "   4", " 0", "0", 4, nullptr},
      {"a minus sign: no slices", "-3", "0", "0", 0, nullptr},
      {"negative lengths pass and read nothing", "2", "-7", "-7", 2, nullptr},
      {"empty count", "", "0", "0", 0, "No of slices: please enter a number"},
      {"letters first", "x5", "0", "0", 0, "No of slices: please enter a number"},
      {"empty minimum", "2", "", "0", 0, "min. size [ms]: please enter a number"},
      {"letters in maximum", "2", "0", "ms", 0, "max. size [ms]: please enter a number"},
      {"minimum above maximum", "2", "2000", "1000", 0, "minimum slice is bigger than maximum slice"},
      {"maximum too long", "2", "30", "10000", 0, "maximum slice is bigger than 9999 ms"},
  };
  int n = 0;
  for (const FieldCase& c : cases) {
    // A new folder for each row, so that the count of files belongs to this run only.
    const std::string out = "case" + std::to_string(n++);
    fs::create_directory(out);
    boxes.clear();
    // Setting the text directly goes round the digits-only rule for typing, which is how letters,
    // blanks and minus signs get into the field at all.
    SetText(IDC_SLICE_COUNT, c.count);
    SetText(IDC_MIN_MS, c.minMs);
    SetText(IDC_MAX_MS, c.maxMs);
    SetText(IDC_BASE_NAME, out + "/f");
    Press(IDC_GO);
    EXPECT_EQ(FilesIn(out).size(), static_cast<size_t>(c.files)) << c.label;
    if (c.refusal) {
      ASSERT_EQ(boxes.size(), 1u) << c.label;
      EXPECT_EQ(boxes[0].text, c.refusal) << c.label;
      EXPECT_EQ(boxes[0].caption, "jade otter - error");
      EXPECT_EQ(boxes[0].owner, nullptr) << "the refusal blocks nothing";
      EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK));
    } else {
      EXPECT_TRUE(boxes.empty()) << c.label << ": " << (boxes.empty() ? "" : boxes[0].text);
    }
    // GO must be usable again after a refusal as well as after a finished run, so that the user
    // can correct the field and try again.
    EXPECT_TRUE(Enabled(IDC_GO)) << c.label;
  }
}

TEST_F(DialogTest, TheCountIsReadFromNineCharacters) {
  Browse("source.wav", FixtureFormat::Wav16, 1.0);
  // Reading all ten characters would give 31 files, so the count of 3 shows where the read ended.
  SetText(IDC_SLICE_COUNT, "0000000031");  // the read stops after nine: "000000003"
  SetText(IDC_MIN_MS, "0");
  SetText(IDC_MAX_MS, "0");
  fs::create_directory(dir.file("nine"));
  SetText(IDC_BASE_NAME, "nine/n");
  Press(IDC_GO);
  EXPECT_EQ(FilesIn(dir.file("nine")).size(), 3u);
}

TEST_F(DialogTest, ALongBaseNameIsCutTo29Characters) {
  Browse("source.wav", FixtureFormat::Wav16, 1.0);
  const std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  SetText(IDC_BASE_NAME, name40);
  SetText(IDC_SLICE_COUNT, "1");
  Press(IDC_GO);
  // The first 29 characters are the alphabet followed by 012, so the file is
  // abcdefghijklmnopqrstuvwxyz012001.wav.
  EXPECT_TRUE(fs::exists(dir.file(name40.substr(0, 29) + "001.wav")));
}

// What the base name field shows is what the run uses, however the name got there:
// typed or pasted, the field takes 29 bytes at most, in whole characters; a longer
// name the program puts there is cut by the read, also in whole characters.
TEST_F(DialogTest, TheFilesGetTheNameTheFieldShows) {
  Browse("source.wav", FixtureFormat::Wav16, 1.0);
  SetText(IDC_SLICE_COUNT, "1");
  SetText(IDC_MIN_MS, "10");
  SetText(IDC_MAX_MS, "10");
  fs::create_directories(dir.file("samples"));
  fs::create_directories(dir.file("sub"));
  enum How { Typed, Pasted, SetByTheProgram };
  // The typed name is exactly 29 bytes at the end of "folder". The pasted one has 28 bytes after
  // the dash, and the two-byte letter would make 30. The name set by the program has 28 bytes up
  // to x and meets the same limit at its two-byte letter, but the field goes on showing it whole.
  struct Case {
    const char* label;
    How how;
    const char* name;
    const char* shown;  // what the field holds afterwards
    const char* file;
  } const cases[] = {
      {"typed, with a folder part", Typed, "samples/my_sample_pack_folder/kick", "samples/my_sample_pack_folder",
       "samples/my_sample_pack_folder001.wav"},
      {"pasted, cut before a two-byte letter", Pasted, "sub/Kl\u00e4nge f\u00fcr sp\u00e4ter \u2013\u00dcberraschung",
       "sub/Kl\u00e4nge f\u00fcr sp\u00e4ter \u2013", "sub/Kl\u00e4nge f\u00fcr sp\u00e4ter \u2013001.wav"},
      {"set longer by the program", SetByTheProgram, "sub/abcdefghijklmnopqrstuvwx\u00e9yz",
       "sub/abcdefghijklmnopqrstuvwx\u00e9yz", "sub/abcdefghijklmnopqrstuvwx001.wav"},
  };
  QWidget* field = WidgetFromHandle(GetDlgItem(window, IDC_BASE_NAME));
  field->setFocus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // For typing and pasting the field is emptied first, so that the limit counts only the new
    // text.
    SetText(IDC_BASE_NAME, c.how == SetByTheProgram ? c.name : "");
    if (c.how == Typed) TypeText(field, QString::fromUtf8(c.name));
    // The text goes through the clipboard and a real Ctrl+V, so that the field's own limit is
    // applied to it; SetText would bypass that limit.
    if (c.how == Pasted) {
      QGuiApplication::clipboard()->setText(QString::fromUtf8(c.name));
      QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    }
    EXPECT_EQ(Text(IDC_BASE_NAME), c.shown);
    Press(IDC_GO);
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text);
    EXPECT_TRUE(fs::exists(dir.file(c.file))) << c.file;
  }
  // Nothing else was written: no name cut inside a character, nothing outside the folders.
  EXPECT_EQ(FilesIn(dir.file("samples")), std::vector<std::string>{"my_sample_pack_folder001.wav"});
  // The pasted name and the name set by the program each leave one file here.
  EXPECT_EQ(FilesIn(dir.file("sub")).size(), 2u);
  EXPECT_EQ(FilesIn(dir.path()).size(), 3u) << "source.wav and the two folders";
}

TEST_F(DialogTest, TheBarsBoundIsTheCountsLow16Bits) {
  Browse("source.wav", FixtureFormat::Wav16, 1.0);
  SetText(IDC_SLICE_COUNT, "70000");
  SetText(IDC_MIN_MS, "0");
  SetText(IDC_MAX_MS, "0");
  SetText(IDC_BASE_NAME, "bound");
  // Song mode with lengths of 0 keeps this cheap: 70000 slices end in one bare header, where
  // slices mode would create 70000 files.
  CheckRadioButton(window, IDC_MODE_SONG, IDC_MODE_SLICES, IDC_MODE_SONG);
  Press(IDC_GO);
  // 70000 - 65536 = 4464, what is left of the count in 16 bits.
  EXPECT_EQ(ProgressHigh(), 4464);
  EXPECT_EQ(ProgressPos(), 4464) << "positions past the bound are clamped";
  EXPECT_EQ(fs::file_size(dir.file("bound.wav")), 44u);
}

TEST_F(DialogTest, AStoppedRunShowsWhyAndLetsTheUserRetry) {
  Browse("source.wav", FixtureFormat::Wav16, 2.0);
  fs::create_directory(dir.file("s002.wav"));  // slice 2 can't be created
  SetText(IDC_SLICE_COUNT, "4");
  SetText(IDC_MIN_MS, "10");
  SetText(IDC_MAX_MS, "10");
  SetText(IDC_BASE_NAME, "s");
  Press(IDC_GO);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("Can't create file", 0), 0u);
  EXPECT_EQ(boxes[0].owner, window);
  // Slice 1 finished and moved the bar; the failed slice 2 must not.
  EXPECT_EQ(ProgressPos(), 1);
  EXPECT_TRUE(Enabled(IDC_GO));
  EXPECT_TRUE(fs::exists(dir.file("s001.wav")));
}

// A file the run can't create: the box keeps its first line and its code, and says
// between them which file and the system's reason.
TEST_F(DialogTest, AFileThatCantBeCreatedIsNamedWithTheReason) {
  Browse("source.wav", FixtureFormat::Wav16, 1.0);
  fs::create_directory(dir.file("taken001.wav"));
  fs::create_directory(dir.file("locked"));
  // Without the write permission no file can be created in the folder, while reading stays
  // possible, so that its listing can be checked at the end.
  fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* label;
    const char* baseName;
    bool song;
    const char* path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a folder that doesn't exist", "missing/s", false, "missing/s001.wav", strerror(ENOENT)},
      {"a folder in the file's place", "taken", false, "taken001.wav", strerror(EISDIR)},
      {"the source's own name", "source", true, "source.wav",
       "That name leads to the file being sliced; choose another base name."},
  };
  PermissionsHold permissions;
  // The row is added only if the permissions can take effect in this process. Otherwise the file
  // would simply be created and no box would appear.
  if (permissions.failure().empty())
    cases.push_back({"a folder without write permission", "locked/s", false, "locked/s001.wav", strerror(EACCES)});
  SetText(IDC_SLICE_COUNT, "1");
  for (const Case& c : cases) {
    boxes.clear();
    SetText(IDC_BASE_NAME, c.baseName);
    // Set for each row, because the choice made for the row before is still in the dialog.
    CheckRadioButton(window, IDC_MODE_SONG, IDC_MODE_SLICES, c.song ? IDC_MODE_SONG : IDC_MODE_SLICES);
    Press(IDC_GO);
    ASSERT_EQ(boxes.size(), 1u) << c.label;
    // The code is asked for after the run and must still be the one the box printed, so no decoder
    // call that changes it may come in between.
    EXPECT_EQ(boxes[0].text, std::string("Can't create file\n") + c.path + "\n" + c.reason + "\n(error code: " +
                                 std::to_string(BASS_ErrorGetCode()) + ")")
        << c.label;
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].owner, window);
  }
  EXPECT_TRUE(FilesIn(dir.file("locked")).empty());
  EXPECT_EQ(fs::file_size(dir.file("source.wav")), 44u + 176400u) << "the source is untouched";
  // The skip comes last, so that the other rows have already been checked and only the missing one
  // is reported.
  if (!permissions.failure().empty()) GTEST_SKIP() << "not tried, a read-only folder: " << permissions.failure();
}
