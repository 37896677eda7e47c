// What the dialog procedure hears: WM_INITDIALOG, commands from clicks and keys, the
// close box, WM_DESTROY; and the modal loop of DialogBoxParamA.
#include "dialog_harness.h"
#include "test_resources.h"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>

namespace {

// Drives the test dialog with clicks, keys and sent messages and compares what RecordingProc
// heard, in order and with exact parameters. Fixture tests begin with WM_INITDIALOG already
// recorded, so a test that checks a whole list clears it first. Some install a handler that acts
// inside the procedure, to cover a dialog destroyed while a message is still being handled. The
// last two tests use no fixture: DialogBoxParamA blocks until its dialog is gone, so whatever ends
// the dialog must happen in the handler or in a timer the handler starts.
class DialogMessagesTest : public DialogTest {
 protected:
  // The second argument travels through creation and must come back as the lParam of
  // WM_INITDIALOG.
  void SetUp() override { open(kTestDialog, 0x1234); }
};

TEST_F(DialogMessagesTest, InitDialogComesFirstAndOnceWithFocusControlAndParam) {
  ASSERT_FALSE(g_procCalls.empty());
  EXPECT_EQ(g_procCalls[0].msg, static_cast<UINT>(WM_INITDIALOG));
  EXPECT_EQ(g_procCalls[0].wParam, reinterpret_cast<WPARAM>(GetDlgItem(dialog_, kTextEdit)));
  EXPECT_EQ(g_procCalls[0].lParam, 0x1234);
  // Ordinary activity after creation must not bring a second WM_INITDIALOG, hence the click before
  // counting.
  QTest::mouseClick(item(kFirstButton), Qt::LeftButton);
  const std::vector<UINT> messages = Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), static_cast<UINT>(WM_INITDIALOG)), 1);
}

TEST_F(DialogMessagesTest, ClickingAButtonSendsItsIdAndHandle) {
  for (int id : {kFirstButton, kNoTabButton, kRadioA1, kRadioB2}) {
    g_procCalls.clear();
    QTest::mouseClick(item(id), Qt::LeftButton);
    // One click makes exactly one call, so a radio button that loses its mark because another was
    // clicked must stay silent.
    ASSERT_EQ(g_procCalls.size(), 1u) << id;
    EXPECT_EQ(g_procCalls[0].msg, static_cast<UINT>(WM_COMMAND));
    // The id fills the low word and BN_CLICKED, which is 0, the high word, so wParam equals the id
    // here.
    EXPECT_EQ(g_procCalls[0].wParam, MAKEWPARAM(id, BN_CLICKED));
    EXPECT_EQ(g_procCalls[0].lParam, reinterpret_cast<LPARAM>(GetDlgItem(dialog_, id)));
  }
  g_procCalls.clear();
  QTest::mouseClick(item(kDisabledButton), Qt::LeftButton);
  EXPECT_TRUE(g_procCalls.empty());
}

TEST_F(DialogMessagesTest, KeysBecomeCommands) {
  // Return and keypad Enter give IDOK unless a push button has the focus, which then sends its own
  // id; a radio button does not count as one. Escape gives IDCANCEL from an edit field and from a
  // button alike.
  struct Case {
    int focus;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int command;
  } const cases[] = {
      {kTextEdit, Qt::Key_Return, Qt::NoModifier, IDOK},
      {kNumberEdit, Qt::Key_Enter, Qt::KeypadModifier, IDOK},
      {kRadioA1, Qt::Key_Return, Qt::NoModifier, IDOK},
      {kFirstButton, Qt::Key_Return, Qt::NoModifier, kFirstButton},  // a focused push button is pressed
      {kLastButton, Qt::Key_Enter, Qt::KeypadModifier, kLastButton},
      {kLastButton, Qt::Key_Space, Qt::NoModifier, kLastButton},
      {kTextEdit, Qt::Key_Escape, Qt::NoModifier, IDCANCEL},
      {kFirstButton, Qt::Key_Escape, Qt::NoModifier, IDCANCEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "focus " << c.focus << " key " << c.key);
    item(c.focus)->setFocus();
    // The expected command depends on the focus, so a key sent without it would prove nothing.
    ASSERT_EQ(QApplication::focusWidget(), item(c.focus));
    g_procCalls.clear();
    QTest::keyClick(item(c.focus), c.key, c.modifiers);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0], c.command);
    EXPECT_EQ(HIWORD(g_procCalls[0].wParam), BN_CLICKED);
  }
  // IDCANCEL is only a request: with a procedure that ignores it, the dialog outlives every key
  // above.
  EXPECT_TRUE(IsWindow(dialog_));
}

TEST_F(DialogMessagesTest, CloseBoxAsksWithCancelAndOnlyDestroyWindowCloses) {
  g_procCalls.clear();
  // The procedure returns FALSE for WM_CLOSE, so the default handling turns it into IDCANCEL, and
  // since nobody calls DestroyWindow the window stays open.
  view()->close();
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_CLOSE, WM_COMMAND}));
  EXPECT_EQ(Commands(), std::vector<int>{IDCANCEL});
  EXPECT_TRUE(view()->isVisible());
  EXPECT_TRUE(IsWindow(dialog_));

  // QPointer turns null once the widget is deleted, which separates the two stages: DestroyWindow
  // hides the window at once, and the deletion is complete after Settle().
  QPointer<QWidget> window = view();
  g_procCalls.clear();
  EXPECT_TRUE(DestroyWindow(dialog_));
  EXPECT_EQ(Messages(), std::vector<UINT>{WM_DESTROY});
  EXPECT_FALSE(window->isVisible());
  Settle();
  EXPECT_TRUE(window.isNull());
}

TEST_F(DialogMessagesTest, StaleHandlesFailHarmlessly) {
  // Fetched while the dialog lives, so that later it is a once valid handle whose control is gone.
  const HWND edit = GetDlgItem(dialog_, kTextEdit);
  // Gives the field some text, so the empty string read further down cannot come from an empty
  // field.
  SetDlgItemTextA(dialog_, kTextEdit, "kept");
  ASSERT_TRUE(DestroyWindow(dialog_));
  Settle();
  g_procCalls.clear();
  // Filled beforehand, so an empty string afterwards shows that the failed read still wrote the
  // terminator.
  char buffer[8] = "xxxxxxx";
  EXPECT_FALSE(IsWindow(dialog_));
  EXPECT_FALSE(IsWindow(edit));
  EXPECT_FALSE(DestroyWindow(dialog_));
  EXPECT_EQ(GetDlgItem(dialog_, kTextEdit), nullptr);
  EXPECT_EQ(GetDlgItemTextA(dialog_, kTextEdit, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(SetDlgItemTextA(dialog_, kTextEdit, "x"));
  EXPECT_FALSE(EnableWindow(edit, FALSE));
  EXPECT_EQ(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0), 0);
  EXPECT_EQ(SendMessageA(dialog_, WM_USER, 0, 0), 0);
  EXPECT_TRUE(g_procCalls.empty());
  EXPECT_EQ(WidgetFromHandle(edit), nullptr);
}

TEST_F(DialogMessagesTest, ControlsCanStillBeReadDuringWmDestroy) {
  SetDlgItemTextA(dialog_, kTextEdit, "last words");
  std::string seen;
  g_procHandler = [&seen](HWND hwnd, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    // WM_DESTROY has to arrive while the child controls still exist, so that a procedure can read
    // its fields one last time.
    if (msg == WM_DESTROY) {
      char buffer[32];
      GetDlgItemTextA(hwnd, kTextEdit, buffer, sizeof buffer);
      seen = buffer;
    }
    return FALSE;
  };
  DestroyWindow(dialog_);
  EXPECT_EQ(seen, "last words");
}

TEST_F(DialogMessagesTest, DestroyWindowFromAHandlerEndsTheDialogAfterTheHandler) {
  QPointer<QWidget> window = view();
  bool aliveAfterDestroy = false;
  g_procHandler = [&](HWND hwnd, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
    if (msg == WM_COMMAND && LOWORD(wParam) == kFirstButton) {
      DestroyWindow(hwnd);
      aliveAfterDestroy = !window.isNull();  // the handler's own stack is still in Qt code
    }
    return FALSE;
  };
  QTest::mouseClick(item(kFirstButton), Qt::LeftButton);
  EXPECT_TRUE(aliveAfterDestroy);
  // DestroyWindow ran inside the WM_COMMAND call, which was recorded on entry, so WM_DESTROY is
  // the later entry although its call returned first.
  EXPECT_EQ(Messages().back(), static_cast<UINT>(WM_DESTROY));
  EXPECT_FALSE(IsWindow(dialog_));
  Settle();
  EXPECT_TRUE(window.isNull());
}

TEST_F(DialogMessagesTest, MessagesSentToTheDialogReachTheProcAndReturnZero) {
  // A nonzero answer, so that the zero from SendMessageA shows the procedure's result is not
  // handed on.
  g_procHandler = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 77; };
  g_procCalls.clear();
  EXPECT_EQ(SendMessageA(dialog_, WM_USER + 5, 1, 2), 0);
  ASSERT_EQ(g_procCalls.size(), 1u);
  EXPECT_EQ(g_procCalls[0].msg, static_cast<UINT>(WM_USER + 5));
  EXPECT_EQ(g_procCalls[0].wParam, 1u);
  EXPECT_EQ(g_procCalls[0].lParam, 2);

  g_procCalls.clear();
  SendMessageA(dialog_, WM_COMMAND, MAKEWPARAM(kLastButton, BN_CLICKED), 0);
  EXPECT_EQ(Commands(), std::vector<int>{kLastButton});
  g_procCalls.clear();
  SendMessageA(dialog_, WM_CLOSE, 0, 0);  // the default handling of WM_CLOSE is a cancel
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_CLOSE, WM_COMMAND}));
}

TEST(DialogBox, RunsUntilAHandlerDestroysItThenReturnsZero) {
  g_procCalls.clear();
  // Starts as true, so the final false also proves that the WM_INITDIALOG branch ran.
  bool shownDuringInit = true;
  g_procHandler = [&shownDuringInit](HWND hwnd, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      shownDuringInit = WidgetFromHandle(hwnd)->isVisible();
      // Once the loop runs, press "last" as a user would.
      QTimer::singleShot(0, [hwnd] { QTest::mouseClick(WidgetFromHandle(GetDlgItem(hwnd, kLastButton)), Qt::LeftButton); });
      return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == kLastButton) DestroyWindow(hwnd);
    return FALSE;
  };
  // Returns only after the timer's click has led to DestroyWindow; 0 marks a dialog ended that
  // way, as opposed to -1 for one that could not be built.
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kTestDialog), nullptr, RecordingProc, 9), 0);
  // No fixture resets the handler here, and it holds a reference to a local variable.
  g_procHandler = nullptr;
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_INITDIALOG, WM_COMMAND, WM_DESTROY}));
  EXPECT_EQ(g_procCalls[0].lParam, 9);
  EXPECT_FALSE(shownDuringInit);  // the dialog appears once it is initialised
  // There is no Settle() before this check, so the call itself must leave no window behind, not
  // even one awaiting deletion.
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

TEST(DialogBox, DestroyedDuringInitDialogReturnsAtOnce) {
  g_procCalls.clear();
  g_procHandler = [](HWND hwnd, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) DestroyWindow(hwnd);
    return FALSE;
  };
  // The dialog is gone before the modal loop would begin. A loop entered anyway would have nothing
  // left to end it, and the test would hang.
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kTestDialog), nullptr, RecordingProc, 0), 0);
  g_procHandler = nullptr;
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_INITDIALOG, WM_DESTROY}));
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace
