// Choosing the source: the folder the dialog opens in, the filters, and what a failed
// or cancelled choice leaves.
#include "dialog_fixture.h"
#include "support/permissions.h"

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

// Drives the dialog's browse button with scripted answers and checks what is left behind: the
// recorded requests, the message boxes, the path text, the Go button and SourceStream. An answer
// is queued with WillChoose or WillCancel before the press that uses it. The remembered folder and
// filter show only in the next request, so the tests of that memory press once more with a cancel.
TEST_F(DialogTest, BrowseOpensTheSourceAndRemembersItsFolder) {
  const std::string path = Browse("first.wav");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].initialDir, fs::current_path().string()) << "the first browse starts where we started";
  EXPECT_EQ(requests[0].owner, window);
  EXPECT_EQ(requests[0].flags, static_cast<DWORD>(OFN_EXPLORER | OFN_HIDEREADONLY));
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"Streamable files (wav/mp3/mp2/mp1/ogg/opus/m4a/mp4/aac)", "*.wav;*.mp3;*.mp2;*.mp1;*.ogg;*.opus;*.m4a;*.mp4;*.aac"}, {"All files", "*.*"}};
  EXPECT_EQ(requests[0].filters, filters);
  // Filter indexes count from 1, and 0 without a custom filter also shows the first, so both
  // values are accepted.
  EXPECT_LE(requests[0].filterIndex, 1u) << "the first filter shows first";

  EXPECT_NE(SourceStream, 0u);
  EXPECT_EQ(Text(IDC_SOURCE_PATH), path);
  EXPECT_TRUE(Enabled(IDC_GO));
  EXPECT_TRUE(boxes.empty());

  fs::create_directory(dir.file("deeper"));
  WillChoose(dir.file("deeper/x.ogg"), 2);  // doesn't exist: fails to open, folder still kept
  Press(IDC_BROWSE);
  // The third browse is there only for its request. Each request shows what the one before it
  // left: requests[1] the folder of first.wav, requests[2] "deeper" and filter 2.
  WillCancel();
  Press(IDC_BROWSE);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].initialDir, dir.path());
  EXPECT_EQ(requests[2].initialDir, dir.file("deeper"));
  EXPECT_EQ(requests[2].filterIndex, 2u) << "the filter chosen last stays";
}

TEST_F(DialogTest, CancellingChangesNothing) {
  const std::string path = Browse("kept.wav");
  // Comparing handles proves that the same stream survives, not that an equal one was opened
  // again.
  const HSTREAM stream = SourceStream;
  WillCancel();
  Press(IDC_BROWSE);
  EXPECT_EQ(SourceStream, stream);
  EXPECT_EQ(Text(IDC_SOURCE_PATH), path);
  EXPECT_TRUE(Enabled(IDC_GO));
  EXPECT_TRUE(boxes.empty());
  // BASS answers a length query on a dead handle with -1 as a QWORD, so any other value means the
  // handle is still live.
  EXPECT_NE(BASS_StreamGetLength(stream), static_cast<QWORD>(-1)) << "the source is still open";
}

TEST_F(DialogTest, AFileThatWontOpenKeepsTheOldPathButNotTheSource) {
  const std::string good = Browse("good.wav");
  const HSTREAM earlier = SourceStream;
  const std::string bad = dir.file("notes.mp3");
  // The file exists and can be read, so it is the contents that make the open fail.
  WriteFileBytes(bad, std::vector<uint8_t>(4000, 'x'));
  WillChoose(bad);
  Press(IDC_BROWSE);

  EXPECT_EQ(SourceStream, 0u);
  // Path text and stream part ways here: the text still names good.wav while SourceStream is 0.
  // The text is therefore no proof of an open source; the Go button follows the stream.
  EXPECT_EQ(Text(IDC_SOURCE_PATH), good);
  EXPECT_FALSE(Enabled(IDC_GO)) << "no run can use a source that isn't there";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].owner, window);
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" check. The reason and code after the path are covered by the next test.
  EXPECT_EQ(boxes[0].text.rfind("Can't open stream\n" + bad + "\n", 0), 0u) << boxes[0].text;
  EXPECT_EQ(BASS_StreamGetLength(earlier), static_cast<QWORD>(-1)) << "the earlier stream was released";
}

// Each refusal keeps its first line and its code, and says between them which file it
// was and why, in the decoder's own words for the code.
TEST_F(DialogTest, AFileThatWontOpenIsNamedWithTheReason) {
  const std::string text = dir.file("notes.txt");
  WriteFileBytes(text, std::vector<uint8_t>(4000, 'x'));
  const std::string empty = dir.file("empty.wav");
  WriteFileBytes(empty, {});
  const std::string picture = dir.file("cover.wav");
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Only the first eight bytes look like a picture, and the rest is filler. As the name ends in
  // .wav, the format error expected below has to come from the contents.
  png.resize(3000, 0x5A);
  WriteFileBytes(picture, png);
  // A WAV whose format block says it has no channels: audio by its look, broken inside.
  const std::string broken = dir.file("broken.wav");
  ASSERT_TRUE(WriteFixture(broken, FixtureFormat::Wav16, 44100, 2, 0.2));
  std::vector<uint8_t> bytes = ReadFileBytes(broken);
  // The channel count is a 16-bit field at offset 22: 12 bytes of RIFF header, 8 of chunk header
  // and 2 of format tag come before it. Clearing both bytes turns 2 channels into 0.
  bytes[22] = bytes[23] = 0;
  WriteFileBytes(broken, bytes);
  const std::string locked = dir.file("locked.wav");
  ASSERT_TRUE(WriteFixture(locked, FixtureFormat::Wav16, 44100, 2, 0.2));
  fs::permissions(locked, fs::perms::none);
  const std::string headerOnly = dir.file("nothing.wav");
  ASSERT_TRUE(WriteFixture(headerOnly, FixtureFormat::Wav16, 44100, 2, 0.0));
  const std::string wavpack = dir.file("voice.wv");
  // Needs ffmpeg on the path. The single quotes keep a folder name with spaces in one argument.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=d=0.5 -c:a wavpack '" + wavpack + "'").c_str()), 0);

  struct Case {
    const char* label;
    std::string path;
    int code;
  };
  std::vector<Case> cases = {
      {"a missing file", dir.file("missing.mp3"), BASS_ERROR_FILEOPEN},
      {"a folder", dir.path(), BASS_ERROR_FILEOPEN},
      {"a text file", text, BASS_ERROR_FORMAT},
      {"an empty file", empty, BASS_ERROR_FORMAT},
      {"a picture", picture, BASS_ERROR_FORMAT},
      {"broken audio", broken, BASS_ERROR_FILEFORM},
      {"a WAV with no samples", headerOnly, BASS_ERROR_NOAUDIO},
      {"WavPack audio", wavpack, BASS_ERROR_WAVPACK},
  };
  PermissionsHold permissions;
  // Permission bits don't stop a privileged user from reading, so the locked file is tried only
  // when failure() is empty. Otherwise the other eight cases still run, and the skip is reported
  // after them.
  if (permissions.failure().empty()) cases.push_back({"an unreadable file", locked, BASS_ERROR_FILEOPEN});
  for (const Case& c : cases) {
    // Cleared on each pass, so that the count of one below belongs to this case alone.
    boxes.clear();
    WillChoose(c.path);
    Press(IDC_BROWSE);
    EXPECT_EQ(SourceStream, 0u) << c.label;
    // Fatal, because boxes[0] is read next; a miss here ends the whole test, later cases included.
    ASSERT_EQ(boxes.size(), 1u) << c.label;
    EXPECT_EQ(boxes[0].text, "Can't open stream\n" + c.path + "\n" + BASS_ErrorText(c.code) + "\n(error code: " +
                                 std::to_string(c.code) + ")")
        << c.label;
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].owner, window);
  }
  if (!permissions.failure().empty()) GTEST_SKIP() << "not tried, an unreadable file: " << permissions.failure();
}

TEST_F(DialogTest, AFileAtTheRootRemembersTheRoot) {
  // The only slash is at index 0, so keeping just what stands before it would give an empty
  // folder; "/" itself must be remembered.
  WillChoose("/no-such-file-at-the-root.wav");
  Press(IDC_BROWSE);
  WillCancel();
  Press(IDC_BROWSE);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].initialDir, "/");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("Can't open stream\n/no-such-file-at-the-root.wav\n", 0), 0u) << boxes[0].text;
}

TEST_F(DialogTest, ManyBrowsesKeepOneFileOpen) {
  const std::string path = Browse("again.wav");
  // Descriptors open on the source file; the toolkit's own come and go.
  const auto openFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    // Each entry is a link to what the descriptor has open. A descriptor may close during the
    // walk; with ec given, read_symlink then returns an empty path, which adds 0, instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) n += fs::read_symlink(entry.path(), ec) == path;
    return n;
  };
  for (int i = 0; i < 50; ++i) {
    WillChoose(path);
    Press(IDC_BROWSE);
  }
  // Browse opened the file once and the loop 50 times more, so streams that were never released
  // would make this 51.
  EXPECT_EQ(openFiles(), 1u);
  EXPECT_NE(SourceStream, 0u);
}
