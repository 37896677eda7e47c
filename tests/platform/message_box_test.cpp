// MessageBoxA: the recorder seam, the real box with and without an owner, refused types.
#include "dialog_harness.h"
#include "platform/test_seams.h"
#include "test_resources.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

namespace {

// Exercises MessageBoxA both through the recorder seam, which stores a call instead of showing it,
// and as a real QMessageBox. A real box keeps its caller waiting in an event loop, so
// NoteThenPressOk has to queue its timer before the call. That timer finds the box through
// ShownBox, copies its properties into a SeenBox, runs an extra step and presses OK, which lets
// the call return. The tests then check the copy, when the box itself may no longer exist.
QMessageBox* ShownBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // A closed box can stay in the top-level list until it is deleted, so only a visible one
    // counts.
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

// The defaults for modality and format are values that no test expects, so a copy that was never
// filled in cannot pass.
struct SeenBox {
  bool found = false;
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
  bool okButton = false;
  Qt::WindowModality modality = Qt::ApplicationModal;
  QWidget* parent = nullptr;
  Qt::TextFormat format = Qt::AutoText;
};

// A click the way the window system delivers it, so that modality applies.
void ClickAsTheUser(QWidget* widget) {
  QWidget* window = widget->window();
  // The click goes to the QWindow in window coordinates, so the widget's centre is mapped first: a
  // direct child at (50, 80), 21 wide and 11 high, is clicked at (60, 85).
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, widget->rect().center()));
}

// Once the box is up: note what it shows, run `meanwhile`, then press OK.
void NoteThenPressOk(SeenBox* seen, std::function<void()> meanwhile = {}) {
  // A zero timer fires only when an event loop runs, here the one inside MessageBoxA. The SeenBox
  // is held by pointer and must outlive the timer, whereas `meanwhile` is copied.
  QTimer::singleShot(0, [seen, meanwhile] {
    QMessageBox* box = ShownBox();
    // Without a box, `found` stays false and the test fails on that instead of on a null pointer.
    if (!box) return;
    seen->found = true;
    seen->caption = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    seen->buttons = static_cast<int>(box->buttons().size());
    seen->okButton = box->button(QMessageBox::Ok) != nullptr;
    seen->modality = box->windowModality();
    seen->parent = box->parentWidget();
    seen->format = box->textFormat();
    if (meanwhile) meanwhile();
    // Ends the box's loop; without this click the waiting MessageBoxA call would not return.
    box->button(QMessageBox::Ok)->click();
  });
}

class MessageBoxTest : public DialogTest {
 protected:
  void SetUp() override { open(kTestDialog); }
};

TEST(MessageBoxRecorder, RecordsInsteadOfShowing) {
  std::vector<RecordedMessageBox> boxes;
  TestSeam_RecordMessageBoxes(&boxes);
  EXPECT_EQ(MessageBoxA(nullptr, "No file chosen.", "jade otter", MB_OK | MB_ICONINFORMATION), IDOK);
  EXPECT_EQ(MessageBoxA(nullptr, "second", nullptr, MB_OK), IDOK);
  // The seam was given the address of a local vector, so recording stops before that vector goes.
  TestSeam_RecordMessageBoxes(nullptr);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].text, "No file chosen.");
  EXPECT_EQ(boxes[0].caption, "jade otter");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(boxes[1].caption, "Error");  // Windows' caption when none is given
  EXPECT_EQ(ShownBox(), nullptr);
}

TEST(MessageBoxRefusals, UnsupportedTypesAndStaleOwnersShowNothingAndSayWhy) {
  struct Case {
    HWND owner;
    UINT type;
    const char* why;
  } const cases[] = {
      {nullptr, 0x00000001 /* OK and Cancel */, "type 0x1 is not supported"},
      {nullptr, 0x00000010 /* stop icon */, "type 0x10 is not supported"},
      {reinterpret_cast<HWND>(0x7), MB_OK, "owner handle is not a window"},
  };
  for (const Case& c : cases) {
    std::vector<RecordedMessageBox> boxes;
    // With the recorder on, the test can tell that a refused call is not recorded either, and a
    // type accepted by mistake would not open a box that waits for a click.
    TestSeam_RecordMessageBoxes(&boxes);
    LayerErrors errors;
    EXPECT_EQ(MessageBoxA(c.owner, "text", "caption", c.type), 0) << c.why;
    TestSeam_RecordMessageBoxes(nullptr);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(errors.mentions(QString::fromLatin1(c.why))) << errors.lines().join(u'\n').toStdString();
  }
}

TEST_F(MessageBoxTest, OwnerlessBoxBlocksNothingWhileTheCallWaitsForIt) {
  SeenBox seen;
  int result = 0;
  std::vector<int> commandsWhileUp;
  g_procHandler = [&](HWND, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
    if (msg == WM_COMMAND && LOWORD(wParam) == kFirstButton) {
      NoteThenPressOk(&seen, [&] {
        // The dialog stays usable: its commands run inside the box's loop.
        ClickAsTheUser(item(kLastButton));
        // Copied before OK is pressed, so kLastButton in the list proves that its command arrived
        // while MessageBoxA was still waiting inside the handler for kFirstButton.
        commandsWhileUp = Commands();
      });
      result = MessageBoxA(nullptr, "Done: 12 slices.", "jade otter", MB_OK | MB_ICONINFORMATION);
    }
    return FALSE;
  };
  // Returns only after the box is closed, because the handler runs within the click; `result` is
  // therefore set by the next line.
  QTest::mouseClick(item(kFirstButton), Qt::LeftButton);
  EXPECT_EQ(result, IDOK);
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.caption, QStringLiteral("jade otter"));
  EXPECT_EQ(seen.text, QStringLiteral("Done: 12 slices."));
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(seen.okButton);
  EXPECT_EQ(seen.modality, Qt::NonModal);
  EXPECT_EQ(seen.parent, nullptr);
  // With plain text, characters such as angle brackets are shown as they are and not read as
  // markup.
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_EQ(commandsWhileUp, (std::vector<int>{kFirstButton, kLastButton}));
  Settle();
  EXPECT_EQ(ShownBox(), nullptr);
}

TEST_F(MessageBoxTest, OwnedBoxIsModalToItsOwner) {
  SeenBox seen;
  NoteThenPressOk(&seen, [this] {
    // Clears what opening the dialog recorded, so any entry left afterwards would come from the
    // click on the blocked owner.
    g_procCalls.clear();
    ClickAsTheUser(item(kLastButton));
  });
  // The owner passed is a control and not the dialog, and the text has Windows line ends, which
  // must reach the box as single newlines.
  EXPECT_EQ(MessageBoxA(GetDlgItem(dialog_, kTextEdit), "line one\r\nline <two>", "title", MB_OK), IDOK);
  EXPECT_TRUE(g_procCalls.empty());  // the owner was blocked
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.parent, view());  // a control's box belongs to its dialog
  EXPECT_EQ(seen.modality, Qt::WindowModal);
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen.text, QStringLiteral("line one\nline <two>"));
}

}  // namespace
