// GetOpenFileNameA: what the dialog is asked (through the script seam), what comes back
// into the record, the too-long path, and Qt's own dialog taking a typed path.
#include "dialog_harness.h"
#include "platform/test_seams.h"
#include "support/fixtures.h"
#include "test_resources.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <filesystem>

namespace {

// Checks GetOpenFileNameA in two ways. The first fixture puts a lambda in the dialog's place that
// stores the request and returns a prepared answer, so the mapping from record to request and back
// is tested without a window. The second lets Qt's dialog open and acts on it from a timer queued
// beforehand, because the call doesn't return until the dialog closes. In both, the record only
// points at buffers the test owns, and these must outlive the call.
const char kFilters[] = "Audio files\0*.mp3;*.ogg; *.wav\0All files\0*.*\0";

struct OpenFileTest : ::testing::Test {
  OpenFileTest() {
    std::memset(file, 0, sizeof file);
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = kFilters;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;
  }
  // The script holds this fixture's address and the recorder may hold that of a test's local
  // vector, so neither may stay installed for the next test.
  ~OpenFileTest() override {
    TestSeam_ScriptOpenFileDialog(nullptr);
    TestSeam_RecordMessageBoxes(nullptr);
  }
  // Answers every dialog with `answer` and keeps the request it was given.
  void answerWith(OpenFileAnswer answer) {
    // The answer is captured by value because the parameter is gone by the time the dialog is
    // asked for.
    TestSeam_ScriptOpenFileDialog([this, answer](const OpenFileRequest& r) {
      request = r;
      ++shown;
      return answer;
    });
  }

  // Both input and output: the name the dialog starts with, then the accepted path. At 64 bytes it
  // is small enough to overflow with a short test path.
  char file[64];
  OPENFILENAMEA ofn;
  OpenFileRequest request{};
  // Tells a cancelled dialog from a call refused before any dialog: both return false, but only
  // the first counts here.
  int shown = 0;
};

TEST_F(OpenFileTest, RequestCarriesFiltersFolderIndexOwnerAndFlags) {
  // A null folder and an empty one both come out as the process's current folder. Indexes count
  // from 1, so two filters make 1 and 2 the valid ones.
  struct Case {
    const char* initialDir;
    DWORD filterIndex;
    std::string expectedDir;
    DWORD expectedIndex;
  } const cases[] = {
      {"/music/in", 2, "/music/in", 2},
      {nullptr, 1, std::filesystem::current_path().string(), 1},
      {"", 0, std::filesystem::current_path().string(), 1},  // 0: the first filter
      {"/music", 7, "/music", 1},                            // out of range: the first too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedDir);
    // Cancelling keeps the file buffer empty, so every round can expect an empty initialFile.
    answerWith({false, "", 0});
    ofn.lpstrInitialDir = c.initialDir;
    ofn.nFilterIndex = c.filterIndex;
    ofn.hwndOwner = nullptr;
    EXPECT_FALSE(GetOpenFileNameA(&ofn));
    // Stops here if no dialog was asked for, since request would still hold the previous round's
    // values.
    ASSERT_EQ(shown, 1);
    EXPECT_EQ(request.initialDir, c.expectedDir);
    EXPECT_EQ(request.filterIndex, c.expectedIndex);
    // Each description and pattern in kFilters ends in a NUL, and the literal's own NUL adds the
    // empty string that ends the list. Patterns arrive unchanged, even the space after the second
    // semicolon.
    const std::vector<std::pair<std::string, std::string>> filters = {{"Audio files", "*.mp3;*.ogg; *.wav"},
                                                                      {"All files", "*.*"}};
    EXPECT_EQ(request.filters, filters);
    EXPECT_EQ(request.flags, static_cast<DWORD>(OFN_EXPLORER | OFN_HIDEREADONLY));
    EXPECT_EQ(request.owner, nullptr);
    EXPECT_EQ(request.initialFile, "");
    shown = 0;
  }
}

TEST_F(OpenFileTest, AcceptedPathFillsTheRecord) {
  // Offsets count from the start of the path: "/music/in/" is 10 characters, so the name starts at
  // 10, the dot of song.mp3 is at 14 and its extension at 15. A final dot gives 0.
  struct Case {
    std::string path;
    DWORD filterIndex;
    WORD offset;
    WORD extension;
  } const cases[] = {
      {"/music/in/song.mp3", 2, 10, 15},
      {"/music/in/no extension", 1, 10, 22},  // no extension: the terminating NUL
      {"/music/in/ends in a dot.", 1, 10, 0},
      {"/music/in.d/take", 1, 12, 16},  // a dot in a folder name is not an extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    answerWith({true, c.path, c.filterIndex});
    // The previous round wrote its answer's index back into the record.
    ofn.nFilterIndex = 1;
    // Room for 7 characters and the NUL: "song.mp3" is cut to "song.mp", and the call still
    // succeeds.
    char title[8];
    ofn.lpstrFileTitle = title;
    ofn.nMaxFileTitle = sizeof title;
    ASSERT_TRUE(GetOpenFileNameA(&ofn));
    EXPECT_STREQ(file, c.path.c_str());
    EXPECT_EQ(ofn.nFileOffset, c.offset);
    EXPECT_EQ(ofn.nFileExtension, c.extension);
    EXPECT_EQ(ofn.nFilterIndex, c.filterIndex);
    EXPECT_EQ(std::string(title), c.path.substr(c.offset, sizeof title - 1));
  }
  // What lpstrFile holds on entry is the name the dialog starts with.
  answerWith({false, "", 0});
  GetOpenFileNameA(&ofn);
  EXPECT_EQ(request.initialFile, "/music/in.d/take");
}

TEST_F(OpenFileTest, CancelReturnsFalseAndLeavesTheRecordAlone) {
  std::strcpy(file, "before");
  // The answer carries a path and another index on purpose, to show that neither is used when it
  // isn't accepted.
  answerWith({false, "/ignored/path", 2});
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_STREQ(file, "before");
  EXPECT_EQ(ofn.nFilterIndex, 1u);
}

TEST_F(OpenFileTest, PathLongerThanTheBufferIsRefusedWithABox) {
  std::vector<RecordedMessageBox> boxes;
  TestSeam_RecordMessageBoxes(&boxes);
  const std::string fits = "/" + std::string(sizeof file - 2, 'f');  // 63 characters and the NUL
  answerWith({true, fits, 1});
  EXPECT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_STREQ(file, fits.c_str());
  EXPECT_TRUE(boxes.empty());

  std::strcpy(file, "before");
  // 64 characters, so with the NUL it needs 65 bytes, one more than the buffer has.
  const std::string tooLong = fits + "g";
  answerWith({true, tooLong, 1});
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_STREQ(file, "before");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("too long"), std::string::npos);
  EXPECT_NE(boxes[0].text.find(tooLong), std::string::npos);
}

TEST_F(OpenFileTest, RecordWithoutAFileBufferIsAnError) {
  // This answer would be accepted, so the false results below can't come from a cancel.
  answerWith({true, "/x", 1});
  LayerErrors errors;
  ofn.lpstrFile = nullptr;
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_FALSE(GetOpenFileNameA(nullptr));
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(errors.mentions(QStringLiteral("file buffer")));
}

class RealOpenFileDialogTest : public DialogTest {
 protected:
  void SetUp() override { open(kTestDialog); }

  // Once Qt's dialog is up, `act` gets it; whatever happens, it is closed afterwards.
  void whenShown(std::function<void(QFileDialog*)> act) {
    // Queued before the blocking call and run by the dialog's own event loop. It owns a copy of
    // `act`, since whenShown has returned by then.
    QTimer::singleShot(0, [act] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
          act(dialog);
          // A dialog left open would keep GetOpenFileNameA from returning. One that `act` has
          // already accepted is hidden and keeps its result.
          if (dialog->isVisible()) dialog->reject();
          return;
        }
      }
    });
  }
};

TEST_F(RealOpenFileDialogTest, TypedAbsolutePathOfANewFileIsTakenOnEnter) {
  TempDir start, other;
  WriteFileBytes(start.file("a.mp3"), {1});
  const std::string typed = other.file("not yet there.ogg");
  char file[512] = "";
  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = dialog_;
  ofn.lpstrFilter = kFilters;
  ofn.nFilterIndex = 2;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = start.path().c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;

  // Copied out while the dialog is up and checked after the call has returned.
  QStringList filters;
  QString folder, filterShown;
  bool nonNative = false;
  Qt::WindowModality modality = Qt::NonModal;
  whenShown([&](QFileDialog* dialog) {
    filters = dialog->nameFilters();
    filterShown = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->currentText();
    folder = dialog->directory().absolutePath();
    modality = dialog->windowModality();
    // An object name from Qt's own widget dialog; finding it shows that no native dialog was used.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    nonNative = name != nullptr;
    if (!name) return;
    // As for a person: the dialog is active and its name field has the focus.
    QApplication::setActiveWindow(dialog);  // offscreen doesn't activate a window-modal child
    name->setFocus();
    QTest::keyClicks(name, QString::fromStdString(typed));
    QTest::keyClick(name, Qt::Key_Return);
  });
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_TRUE(nonNative);
  // Qt separates patterns with spaces, and "*.*" becomes "*", which also matches names without a
  // dot.
  EXPECT_EQ(filters, (QStringList{QStringLiteral("Audio files (*.mp3 *.ogg *.wav)"), QStringLiteral("All files (*)")}));
  EXPECT_EQ(filterShown, QStringLiteral("All files"));  // the second, as asked, without the patterns
  // The canonical path resolves symbolic links that the temporary folder's path may contain.
  EXPECT_EQ(folder, QDir(QString::fromStdString(start.path())).canonicalPath());
  EXPECT_EQ(modality, Qt::WindowModal);
  EXPECT_STREQ(file, typed.c_str());
  EXPECT_EQ(ofn.nFileOffset, other.path().size() + 1);
  EXPECT_EQ(ofn.nFilterIndex, 2u);
}

TEST_F(RealOpenFileDialogTest, FilterChosenInTheDialogIsWrittenBack) {
  char file[512] = "";
  OPENFILENAMEA ofn = {};
  ofn.lpstrFilter = kFilters;
  // Starts on the second filter so that the 1 expected at the end can only come from the choice
  // made in the dialog.
  ofn.nFilterIndex = 2;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  TempDir folder;
  const std::string chosen = folder.file("x.mp3");
  whenShown([&](QFileDialog* dialog) {
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    if (!types) return;
    types->setCurrentIndex(0);
    // setCurrentIndex doesn't emit activated, which Qt keeps for a user's choice.
    emit types->activated(0);  // as a choice from the list does
    dialog->selectFile(QString::fromStdString(chosen));
    // accept is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_STREQ(file, chosen.c_str());
  EXPECT_EQ(ofn.nFilterIndex, 1u);
}

TEST_F(RealOpenFileDialogTest, EscapeCancels) {
  char file[64] = "";
  OPENFILENAMEA ofn = {};
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  whenShown([](QFileDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_STREQ(file, "");
}

}  // namespace
