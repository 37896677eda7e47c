// The main dialog as it opens, its keys, the about box, and how it ends.
#include "dialog_fixture.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "platform/qt_bridge.h"
#include "support/typing.h"

TEST_F(DialogTest, OpensWithTheDefaults) {
  EXPECT_EQ(Text(IDC_SLICE_COUNT), "5");
  EXPECT_EQ(Text(IDC_BASE_NAME), "jadeotter");
  EXPECT_EQ(Text(IDC_MIN_MS), "1000");
  EXPECT_EQ(Text(IDC_MAX_MS), "1000");
  EXPECT_EQ(Text(IDC_SOURCE_PATH), "");
  EXPECT_TRUE(Checked(IDC_MODE_SLICES));
  EXPECT_FALSE(Checked(IDC_MODE_SONG));
  EXPECT_TRUE(Checked(IDC_ORDER_RANDOM));
  EXPECT_FALSE(Checked(IDC_ORDER_CONTINUOUS));
  EXPECT_FALSE(Enabled(IDC_GO));
  EXPECT_TRUE(Enabled(IDC_BROWSE));
  EXPECT_EQ(ProgressPos(), 0);
  EXPECT_NE(SendMessageA(window, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_TRUE(boxes.empty()) << "the decoder needs no sound device";
}

TEST_F(DialogTest, TypingKeepsTheFieldsRules) {
  struct Case {
    int id;
    const char* typed;
    const char* expected;
  } cases[] = {
      {IDC_MIN_MS, "12345", "1234"},  // four characters at most
      {IDC_MAX_MS, "98765", "9876"},
      {IDC_SLICE_COUNT, "1a2b3", "123"},  // digits only
      {IDC_BASE_NAME, "loop-a", "loop-a"},
      // no more than the run reads: 29 bytes of the 8-bit text, in whole characters
      {IDC_BASE_NAME, "samples/my_sample_pack_folder/kick", "samples/my_sample_pack_folder"},
      // each key on its own, as in an edit control: the two-byte letter finds one byte
      // of room and is refused, the b after it fits
      {IDC_BASE_NAME, "sub/Kl\u00e4nge f\u00fcr sp\u00e4ter \u2013\u00dcberraschung",
       "sub/Kl\u00e4nge f\u00fcr sp\u00e4ter \u2013b"},
  };
  for (const Case& c : cases) {
    SetText(c.id, "");
    QWidget* field = WidgetFromHandle(GetDlgItem(window, c.id));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    TypeText(field, QString::fromUtf8(c.typed));
    EXPECT_EQ(Text(c.id), c.expected) << c.typed;
  }
}

TEST_F(DialogTest, EnterInAFieldDoesNothing) {
  QWidget* field = WidgetFromHandle(GetDlgItem(window, IDC_SLICE_COUNT));
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(Text(IDC_SLICE_COUNT), "5");
}

TEST_F(DialogTest, TheAboutBoxChangesNothingElse) {
  Press(IDC_ABOUT);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, window);
  EXPECT_EQ(boxes[0].caption, "jade otter");
  EXPECT_EQ(boxes[0].text, "jade otter 1.1\n\nidea: sorin_q\ncode: NKZ");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_FALSE(Enabled(IDC_GO));
  EXPECT_EQ(Text(IDC_SLICE_COUNT), "5");
}

TEST_F(DialogTest, EscapeEndsTheDialogAndReleasesTheDecoder) {
  Browse("a.wav");
  const HSTREAM stream = SourceStream;
  ASSERT_NE(stream, 0u);
  QWidget* field = WidgetFromHandle(GetDlgItem(window, IDC_BASE_NAME));
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(BASS_StreamGetLength(stream), static_cast<QWORD>(-1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(DialogTest, TheCloseBoxEndsTheDialog) {
  QWidget* dialog = WidgetFromHandle(window);
  ASSERT_NE(dialog, nullptr);
  dialog->close();
  EXPECT_FALSE(IsWindow(window));
}

// The real start-up: the modal dialog runs until the close box, then exit code 0.
TEST(StartUp, ModalDialogEndsWithExitCodeZero) {
  std::vector<RecordedMessageBox> boxes;
  TestSeam_RecordMessageBoxes(&boxes);
  bool sawDialog = false;
  QTimer::singleShot(100, [&] {
    sawDialog = IsWindow(MainDialogWindow);
    if (sawDialog) WidgetFromHandle(MainDialogWindow)->close();
  });
  EXPECT_EQ(WinMain(GetModuleHandleA(nullptr), nullptr, const_cast<char*>(""), 1), 0);
  EXPECT_TRUE(sawDialog);
  EXPECT_TRUE(boxes.empty());
  TestSeam_RecordMessageBoxes(nullptr);
}
