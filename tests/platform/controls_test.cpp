// The controls through the program's calls and through typing: edit text and limits,
// radio groups, enabling, the progress bar's range and position, icons.
#include "dialog_harness.h"
#include "platform/test_seams.h"
#include "support/typing.h"
#include "test_resources.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>

#include <cstring>

namespace {

// Googletest builds a new fixture for each test, so every test starts from a freshly opened
// dialog, and limits, checks and text don't carry over. Within a test, the steps do build on each
// other.
class ControlsTest : public DialogTest {
 protected:
  void SetUp() override { open(kTestDialog); }
  void type(int id, const char* keys) {
    item(id)->setFocus();
    QTest::keyClicks(item(id), QString::fromUtf8(keys));
  }
  // Reads the Qt widget itself rather than going through a dialog call. It suits the edit fields
  // only: for another kind of control the cast gives null.
  QString shown(int id) { return qobject_cast<QLineEdit*>(item(id))->text(); }
  // The states come in the order A1, A2, B1, B2, which the expected lists below rely on.
  std::vector<UINT> checks() {
    std::vector<UINT> states;
    for (int id : {kRadioA1, kRadioA2, kRadioB1, kRadioB2}) states.push_back(IsDlgButtonChecked(dialog_, id));
    return states;
  }
};

TEST_F(ControlsTest, GetDlgItemTextCopiesAtMostSizeMinusOneAndTerminates) {
  SetDlgItemTextA(dialog_, kTextEdit, "hello");
  // The é takes two bytes. Size 3 leaves room for two bytes of text, which would cut it in half,
  // so "h" alone is expected; size 4 has room for all three bytes.
  SetDlgItemTextA(dialog_, kLabel, "h\xC3\xA9llo");  // "héllo" in UTF-8
  struct Case {
    int id;
    int size;
    const char* expected;
  } const cases[] = {
      {kTextEdit, 1, ""},      {kTextEdit, 4, "hel"},   {kTextEdit, 5, "hell"},  {kTextEdit, 6, "hello"},
      {kTextEdit, 64, "hello"}, {kLabel, 2, "h"},        {kLabel, 3, "h"},        {kLabel, 4, "h\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " size " << c.size);
    char buffer[80];
    // The filler makes a stray write visible: the byte just past the stated size must still be
    // '#'. The largest size used is 64, so that index stays inside the 80 bytes.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetDlgItemTextA(dialog_, c.id, buffer, c.size), std::strlen(c.expected));
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(buffer[c.size], '#');  // nothing written past the stated size
  }
  char untouched[4] = "abc";
  // With size 0 there is no room even for the terminator, so the buffer keeps its contents. A
  // control that doesn't exist also returns 0, but there the buffer becomes an empty string.
  EXPECT_EQ(GetDlgItemTextA(dialog_, kTextEdit, untouched, 0), 0u);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(GetDlgItemTextA(dialog_, 999, untouched, sizeof untouched), 0u);
  EXPECT_STREQ(untouched, "");
  EXPECT_FALSE(SetDlgItemTextA(dialog_, 999, "x"));
}

TEST_F(ControlsTest, TextRoundTripsThroughEveryKindOfControl) {
  // The sample holds what Qt could treat specially: "&" marks a shortcut letter on a button, and
  // tags can turn a label into rich text.
  for (int id : {kTextEdit, kNumberEdit, kFirstButton, kRadioA1, kGroupBox, kLabel, kProgress}) {
    ASSERT_TRUE(SetDlgItemTextA(dialog_, id, "caf\xC3\xA9 & <b>x</b>")) << id;
    EXPECT_EQ(text(id), "caf\xC3\xA9 & <b>x</b>") << id;
  }
  // A label returns the same string even when it draws the tags as formatting, so reading the text
  // back can't settle this; the format is checked separately.
  EXPECT_EQ(qobject_cast<QLabel*>(item(kLabel))->textFormat(), Qt::PlainText);
}

TEST_F(ControlsTest, LimitStopsTypingButNotTheProgram) {
  EXPECT_EQ(SendDlgItemMessageA(dialog_, kTextEdit, EM_GETLIMITTEXT, 0, 0), 32767);
  SendDlgItemMessageA(dialog_, kTextEdit, EM_LIMITTEXT, 4, 0);
  EXPECT_EQ(SendDlgItemMessageA(dialog_, kTextEdit, EM_GETLIMITTEXT, 0, 0), 4);
  type(kTextEdit, "abcde");
  EXPECT_EQ(text(kTextEdit), "abcd");

  // The program's text goes in whole, 16 characters under a limit of 4, and from then on the field
  // refuses further typing.
  SetDlgItemTextA(dialog_, kTextEdit, "longer than four");
  EXPECT_EQ(text(kTextEdit), "longer than four");
  QTest::keyClick(item(kTextEdit), Qt::Key_End);
  QTest::keyClicks(item(kTextEdit), "!");
  EXPECT_EQ(text(kTextEdit), "longer than four");
  // Typing over a selection frees what was selected: with all 16 characters replaced, "wxyz" fits
  // the limit of 4 and only the "5" is refused.
  QTest::keyClick(item(kTextEdit), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(item(kTextEdit), "wxyz5");
  EXPECT_EQ(text(kTextEdit), "wxyz");

  // Zero lifts the limit instead of forbidding all text, and it reads back as the large value
  // below, not as 0.
  SendDlgItemMessageA(dialog_, kTextEdit, EM_LIMITTEXT, 0, 0);
  EXPECT_EQ(SendDlgItemMessageA(dialog_, kTextEdit, EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);
  type(kTextEdit, "56");
  EXPECT_EQ(text(kTextEdit), "wxyz56");
}

// The limit counts bytes of the 8-bit text (UTF-8 here), and every way the user puts
// text in keeps only the whole characters that fit, where the text went in.
TEST_F(ControlsTest, TheLimitCountsBytesAndKeepsOnlyWholeCharacters) {
  enum How { Type, Paste, InputMethod, Drop };
  struct Case {
    const char* label;
    const char* before;
    // Positions here and in cursorAfter count characters, while the limit counts bytes: "a€e" is 5
    // bytes long, yet the cursor after its "€" is at 2.
    int selectFrom, selectTo;  // the cursor alone when equal
    How how;
    const char* input;
    const char* after;
    int cursorAfter;
  } const cases[] = {
      {"typing skips what doesn't fit", "", 0, 0, Type, "a\u00e9b\u20acc", "a\u00e9bc", 4},
      {"a paste keeps the part that fits", "", 0, 0, Paste, "ab\u20accd", "ab\u20acc", 4},
      {"a paste at the end", "abc", 3, 3, Paste, "\u00e9\u00e9\u00e9", "abc\u00e9", 4},
      {"a paste in the middle", "abcd", 2, 2, Paste, "XYZ", "abXYcd", 4},
      {"a paste over a selection", "abcde", 1, 4, Paste, "\u20ac\u20ac", "a\u20ace", 2},
      {"a letter with its accent is one character", "abcd", 4, 4, Paste, "e\u0301e\u0301", "abcd", 4},
      {"an input method's text", "abc", 3, 3, InputMethod, "\u65e5\u672c\u8a9e", "abc\u65e5", 4},
      {"a drop", "ab", 2, 2, Drop, "cdefgh", "abcdef", 6},
  };
  // All the cases share a limit of 6 bytes. Typing "aéb€c" reaches 4 bytes with "aéb"; the "€"
  // needs 3 more and is skipped, but the "c" still fits and makes 5. Pasting two "€" over "bcd" in
  // "abcde" leaves 2 bytes in place and 4 free, enough for one. An "e" with a combining accent
  // takes 3 bytes and "abcd" leaves 2, so nothing goes in, not even the bare "e".
  SendDlgItemMessageA(dialog_, kTextEdit, EM_LIMITTEXT, 6, 0);
  auto* field = qobject_cast<QLineEdit*>(item(kTextEdit));
  field->setFocus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts by replacing the text, so what the previous case left behind has no effect.
    SetDlgItemTextA(dialog_, kTextEdit, c.before);
    const QString input = QString::fromUtf8(c.input);
    if (c.selectFrom == c.selectTo) {
      field->setCursorPosition(c.selectFrom);
    } else {
      field->setSelection(c.selectFrom, c.selectTo - c.selectFrom);
    }
    switch (c.how) {
      case Type:
        TypeText(field, input);
        break;
      case Paste:
        // Ctrl+V takes its text from the clipboard, so the input has to be there before the key is
        // sent.
        QGuiApplication::clipboard()->setText(input);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        break;
      case InputMethod: {
        // An input method delivers finished text in one event, with no key presses, so a check
        // made on keys alone would miss it.
        QInputMethodEvent commit;
        commit.setCommitString(input);
        QApplication::sendEvent(field, &commit);
        break;
      }
      case Drop: {
        // The events carry only a pointer to this data. sendEvent returns after the event has been
        // handled, so a local object lives long enough for all three.
        QMimeData data;
        data.setText(input);
        const QPointF end(field->width() - 4, field->height() / 2);  // past the text: drops at its end
        QDragEnterEvent enter(end.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
        QDragMoveEvent move(end.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &move);
        QDropEvent drop(end, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &drop);
        break;
      }
    }
    EXPECT_EQ(text(kTextEdit), c.after);
    EXPECT_EQ(field->cursorPosition(), c.cursorAfter);
  }
  // Shortening and retyping within the limit work as ever.
  SetDlgItemTextA(dialog_, kTextEdit, "ab\xE2\x82\xAC");
  // Backspace removes the whole "€" and leaves 2 bytes; two "é" then bring the text to exactly 6,
  // which the limit still allows.
  field->end(false);
  QTest::keyClick(field, Qt::Key_Backspace);
  TypeText(field, QString::fromUtf8("\u00e9\u00e9"));
  EXPECT_EQ(text(kTextEdit), "ab\xC3\xA9\xC3\xA9");
}

TEST_F(ControlsTest, DigitsOnlyFieldIgnoresOtherTypedCharacters) {
  type(kNumberEdit, "1a2 -b3.");
  EXPECT_EQ(shown(kNumberEdit), QStringLiteral("123"));
  QTest::keyClick(item(kNumberEdit), Qt::Key_Backspace);
  EXPECT_EQ(shown(kNumberEdit), QStringLiteral("12"));
  // The same keys all go into the plain field, which shows that the filter belongs to the number
  // field and not to the typing helper.
  type(kTextEdit, "1a2 -b3.");
  EXPECT_EQ(shown(kTextEdit), QStringLiteral("1a2 -b3."));
  // The program may still put anything there.
  SetDlgItemTextA(dialog_, kNumberEdit, "abc");
  EXPECT_EQ(text(kNumberEdit), "abc");
  // The filter looks at each typed character, not at the whole text: a "4" goes in after letters
  // the program put there, and the "x" is refused.
  QTest::keyClick(item(kNumberEdit), Qt::Key_End);
  QTest::keyClicks(item(kNumberEdit), "4x");
  EXPECT_EQ(text(kNumberEdit), "abc4");
}

TEST_F(ControlsTest, ClickingARadioButtonUnchecksOnlyItsOwnGroup) {
  struct Step {
    int click;
    std::vector<UINT> after;  // a1 a2 b1 b2
  } const steps[] = {
      {kRadioA1, {1, 0, 0, 0}}, {kRadioB2, {1, 0, 0, 1}}, {kRadioA2, {0, 1, 0, 1}},
      {kRadioA2, {0, 1, 0, 1}},  // clicking the checked one keeps it checked
      {kRadioB1, {0, 1, 1, 0}},
  };
  for (const Step& step : steps) {
    // Cleared at each step so that the list below must hold exactly one command, also for the
    // click on the button that is already checked.
    g_procCalls.clear();
    QTest::mouseClick(item(step.click), Qt::LeftButton);
    EXPECT_EQ(checks(), step.after) << "after clicking " << step.click;
    EXPECT_EQ(Commands(), std::vector<int>{step.click});
  }
  // The space bar acts like a click on the focused button: A1 takes over from A2, and B1 in the
  // other group stays checked.
  item(kRadioA1)->setFocus();
  QTest::keyClick(item(kRadioA1), Qt::Key_Space);
  EXPECT_EQ(checks(), (std::vector<UINT>{1, 0, 1, 0}));
}

TEST_F(ControlsTest, CheckCallsChangeOnlyTheButtonsTheyName) {
  std::vector<int> seenChecked;
  g_procHandler = [&](HWND hwnd, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
    // By the time the procedure hears the click, the group is already settled.
    if (msg == WM_COMMAND) seenChecked = {int(IsDlgButtonChecked(hwnd, kRadioA1)), int(IsDlgButtonChecked(hwnd, kRadioA2))};
    (void)wParam;
    return FALSE;
  };
  CheckRadioButton(dialog_, kRadioA1, kRadioA2, kRadioA1);
  CheckDlgButton(dialog_, kRadioB1, BST_CHECKED);
  EXPECT_EQ(checks(), (std::vector<UINT>{1, 0, 1, 0}));
  CheckRadioButton(dialog_, kRadioA1, kRadioA2, kRadioA2);
  EXPECT_EQ(checks(), (std::vector<UINT>{0, 1, 1, 0}));
  // As on Windows, BM_SETCHECK leaves the rest of the group alone, and can uncheck.
  SendDlgItemMessageA(dialog_, kRadioA1, BM_SETCHECK, BST_CHECKED, 0);
  EXPECT_EQ(checks(), (std::vector<UINT>{1, 1, 1, 0}));
  SendDlgItemMessageA(dialog_, kRadioA2, BM_SETCHECK, BST_UNCHECKED, 0);
  CheckDlgButton(dialog_, kRadioB1, BST_UNCHECKED);
  EXPECT_EQ(checks(), (std::vector<UINT>{1, 0, 0, 0}));
  EXPECT_TRUE(g_procCalls.size() == 1u);  // none of this is a click

  // A1 is the checked one before this click, so {0, 1} means the handler saw A1 already cleared
  // and A2 already set.
  QTest::mouseClick(item(kRadioA2), Qt::LeftButton);
  EXPECT_EQ(seenChecked, (std::vector<int>{0, 1}));
  // A push button has no check state, so setting one has no effect and it still reads as
  // unchecked.
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kFirstButton), 0u);
  CheckDlgButton(dialog_, kFirstButton, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kFirstButton), 0u);
}

TEST_F(ControlsTest, EnableWindowReportsWhetherItWasDisabled) {
  const HWND button = GetDlgItem(dialog_, kFirstButton);
  // The steps run in order on one button, and each return value tells the state left by the step
  // before. The second step disables an enabled button and returns FALSE; the third finds it
  // disabled and returns TRUE.
  struct Step {
    BOOL enable;
    BOOL returns;
    BOOL enabledAfter;
  } const steps[] = {{TRUE, FALSE, TRUE}, {FALSE, FALSE, FALSE}, {FALSE, TRUE, FALSE}, {TRUE, TRUE, TRUE}};
  for (const Step& step : steps) {
    EXPECT_EQ(EnableWindow(button, step.enable), step.returns);
    EXPECT_EQ(IsWindowEnabled(button), step.enabledAfter);
    EXPECT_EQ(item(kFirstButton)->isEnabled(), bool(step.enabledAfter));
  }
  // A click on a disabled button must not reach the dialog procedure at all.
  EnableWindow(button, FALSE);
  g_procCalls.clear();
  QTest::mouseClick(item(kFirstButton), Qt::LeftButton);
  EXPECT_TRUE(g_procCalls.empty());
}

TEST_F(ControlsTest, ProgressBarClampsToItsRangeAndPacksItAsWordPairs) {
  auto send = [this](UINT msg, WPARAM w, LPARAM l) { return SendDlgItemMessageA(dialog_, kProgress, msg, w, l); };
  // The rows are one sequence, each starting from the range and position the last one left.
  // PBM_GETRANGE gives the low end for TRUE and the high end for FALSE. Narrowing 0..100 to 10..20
  // while the position is 0 moves it to 10 and returns the old range packed. The high end of 50000
  // is there because a signed 16-bit reading would turn it into -15536.
  struct Step {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT returns;
    int posAfter;
  } const steps[] = {
      {PBM_GETRANGE, TRUE, 0, 0, 0},
      {PBM_GETRANGE, FALSE, 0, 100, 0},
      {PBM_SETPOS, 40, 0, 0, 40},                                   // returns the previous position
      {PBM_SETPOS, 250, 0, 40, 100},                                // clamped to high
      {PBM_SETPOS, static_cast<WPARAM>(-7), 0, 100, 0},             // and to low
      {PBM_SETRANGE, 0, MAKELPARAM(10, 20), MAKELPARAM(0, 100), 10},  // previous range; pos pulled in
      {PBM_GETRANGE, TRUE, 0, 10, 10},
      {PBM_GETRANGE, FALSE, 0, 20, 10},
      {PBM_SETPOS, 15, 0, 10, 15},
      {PBM_SETRANGE, 0, MAKELPARAM(0, 50000), MAKELPARAM(10, 20), 15},  // 16 bits, unsigned
      {PBM_GETRANGE, FALSE, 0, 50000, 15},
      {PBM_SETPOS, 45000, 0, 15, 45000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "message " << step.msg << " w " << step.wParam);
    EXPECT_EQ(send(step.msg, step.wParam, step.lParam), step.returns);
    // PBM_SETPOS answers with the old position, so the new one has to be asked for separately.
    EXPECT_EQ(send(PBM_GETPOS, 0, 0), step.posAfter);
  }
  auto* bar = qobject_cast<QProgressBar*>(item(kProgress));
  EXPECT_EQ(bar->value(), 45000);
  EXPECT_EQ(bar->maximum(), 50000);
  // Starting from -1 shows that both fields are written when a PBRANGE is passed.
  PBRANGE range{-1, -1};
  send(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 50000);

  // An empty range shows an empty bar, not Qt's busy animation.
  send(PBM_SETRANGE, 0, MAKELPARAM(5, 5));
  // The program still sees its own range, with 45000 pulled down to 5, while the Qt bar underneath
  // has a minimum below its maximum and stands at that minimum.
  EXPECT_EQ(send(PBM_GETPOS, 0, 0), 5);
  EXPECT_LT(bar->minimum(), bar->maximum());
  EXPECT_EQ(bar->value(), bar->minimum());
}

TEST_F(ControlsTest, IconsLoadOnceAndBecomeTheWindowIcon) {
  const HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kTestIcon));
  ASSERT_NE(icon, nullptr);
  // Loading the same icon again must give back the same handle, not a second copy.
  EXPECT_EQ(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kTestIcon)), icon);
  const QImage picture = IconFromHandle(icon).pixmap(QSize(4, 3)).toImage();
  EXPECT_EQ(picture.size(), QSize(4, 3));
  EXPECT_EQ(picture.pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(picture.pixelColor(3, 2).alpha(), 0);

  // WM_SETICON returns the icon it replaces, 0 the first time. The big and small icons are kept
  // apart, so ICON_SMALL still reads 0 after the big one is set. Setting 0 hands back the old
  // handle and clears the window's icon.
  EXPECT_EQ(SendMessageA(dialog_, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_EQ(SendMessageA(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)), 0);
  EXPECT_EQ(SendMessageA(dialog_, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
  EXPECT_EQ(SendMessageA(dialog_, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_FALSE(view()->windowIcon().isNull());
  EXPECT_EQ(SendMessageA(dialog_, WM_SETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
  EXPECT_TRUE(view()->windowIcon().isNull());
}

TEST(Icons, MissingOrUnreadableIconsGiveNullAndSayWhy) {
  struct Case {
    // Either a number wrapped by MAKEINTRESOURCEA or a real string; the last case checks that a
    // string name is refused.
    LPCSTR name;
    const char* why;
  } const cases[] = {
      {MAKEINTRESOURCEA(99), "no icon 99"},
      {MAKEINTRESOURCEA(kBrokenIcon), "icon 8 is not readable"},
      {"MAINICON", "named by number"},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so a message noted for one case can't satisfy the next.
    LayerErrors errors;
    EXPECT_EQ(LoadIconA(GetModuleHandleA(nullptr), c.name), nullptr) << c.why;
    EXPECT_TRUE(errors.mentions(QString::fromLatin1(c.why))) << errors.lines().join(u'\n').toStdString();
  }
}

}  // namespace
