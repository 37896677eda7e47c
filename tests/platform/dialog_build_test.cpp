// Building a dialog from a template: geometry in dialog units, widget per class, window
// style, tab order, and templates the layer must refuse.
#include "dialog_harness.h"
#include "test_resources.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include <cmath>

namespace {

// Opens the test dialog afresh for each fixture test and compares the Qt widgets that result with
// the numbers, texts and styles of the template. The base fixture has the dialog shown and active
// before a test body runs, so the bodies can read view() and item() at once, and it destroys the
// dialog afterwards. The last test stands outside the fixture because its calls must create
// nothing: it hands refused templates to both creation calls and checks their results, the silence
// of the procedure and the logged reason.
class DialogBuildTest : public DialogTest {
 protected:
  // A failed ASSERT inside open() leaves only open(), but GoogleTest skips the test body after a
  // fatal failure in SetUp, so no body runs with a null dialog_.
  void SetUp() override { open(kTestDialog); }
};

// Multiplies before dividing, so rounding happens once, on the final pixel value: 7 units with
// base 6 and 4 units per base give 42 / 4 = 10.5, which lround takes away from zero to 11.
int Scale(int units, int base, int per) { return static_cast<int>(std::lround(units * base / double(per))); }

TEST_F(DialogBuildTest, UsesAnInstalledFontAtTheTemplatesPointSize) {
  const QFont font = view()->font();
  EXPECT_EQ(font.pointSize(), 8);
  // "MS Sans Serif" is not installed here, so the system's own font stands in for it.
  ASSERT_FALSE(QFontDatabase::hasFamily(QStringLiteral("MS Sans Serif")));
  // QFontInfo names the font that was actually matched, while QFont only repeats the family asked
  // for, so both sides are resolved before comparing.
  EXPECT_EQ(QFontInfo(font).family(), QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family());
}

TEST_F(DialogBuildTest, GeometryIsDialogUnitsTimesTheFontsMetrics) {
  // Windows' dialog base units: the average width of the 52 letters, and the height.
  const QFontMetrics metrics(view()->font());
  const double letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Rounded to a whole pixel before any scaling: letters 338 pixels wide in total average 6.5, so
  // the base is 7 and all widths follow from 7.
  const int baseX = static_cast<int>(std::lround(letters / 52));
  const int baseY = metrics.height();
  ASSERT_GT(baseX, 0);
  for (int i = 0; i < kTestItemCount; ++i) {
    const DialogItemTemplate& t = kTestItems[i];
    SCOPED_TRACE(t.text);
    // Horizontal units are quarters of baseX and vertical ones eighths of baseY: with bases 7 and
    // 16, an item at (10, 10) starts at pixel (18, 20), from 17.5 and 20.
    const QRect expected(Scale(t.x, baseX, 4), Scale(t.y, baseY, 8), Scale(t.cx, baseX, 4), Scale(t.cy, baseY, 8));
    EXPECT_EQ(item(t.id)->geometry(), expected);
  }
  const QSize client(Scale(kTestDialogTemplate.cx, baseX, 4), Scale(kTestDialogTemplate.cy, baseY, 8));
  EXPECT_EQ(view()->size(), client);
  EXPECT_EQ(view()->minimumSize(), client);  // not resizable
  EXPECT_EQ(view()->maximumSize(), client);
}

TEST_F(DialogBuildTest, EachClassBecomesItsWidget) {
  struct Case {
    int id;
    const char* qtClass;
  } const cases[] = {
      {kTextEdit, "QLineEdit"},    {kFirstButton, "QPushButton"}, {kRadioA1, "QRadioButton"},
      {kGroupBox, "QGroupBox"},    {kLabel, "QLabel"},            {kProgress, "QProgressBar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qtClass);
    // inherits() goes by class name and accepts subclasses, so the layer may use a widget derived
    // from the one named here.
    EXPECT_TRUE(item(c.id)->inherits(c.qtClass));
    EXPECT_EQ(item(c.id)->parentWidget(), view());  // the group box parents nothing
  }
  EXPECT_EQ(text(kLabel), "label:");
  EXPECT_EQ(text(kGroupBox), "A");
  EXPECT_EQ(text(kFirstButton), "first");
  // Qt lets a QDialog press a default or auto-default button when Return is typed in another
  // control, whereas Return there has to become IDOK, so both properties must be off.
  for (int id : {kFirstButton, kNoTabButton, kDisabledButton, kLastButton}) {
    auto* button = qobject_cast<QPushButton*>(item(id));
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << id;
  }
  EXPECT_FALSE(qobject_cast<QProgressBar*>(item(kProgress))->isTextVisible());
  EXPECT_FALSE(item(kDisabledButton)->isEnabled());
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog_, kDisabledButton)));
}

TEST_F(DialogBuildTest, GroupBoxLiesBehindTheControlsItFrames) {
  for (int id : {kRadioA1, kRadioA2}) {
    QWidget* radio = item(id);
    // childAt() returns the topmost child at a point, so a group box stacked above its sibling
    // radio buttons would be found instead.
    EXPECT_EQ(view()->childAt(radio->geometry().center()), radio) << id;
  }
}

TEST_F(DialogBuildTest, WindowHasCaptionAndMinimiseBoxOnlyAndIsCentred) {
  const Qt::WindowFlags flags = view()->windowFlags();
  EXPECT_EQ(view()->windowTitle(), QStringLiteral("layer test"));
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // Placed before the frame is known, so off by the frame's size at most.
  const QPoint centre = view()->screen()->availableGeometry().center();
  // manhattanLength() adds both offsets, so 3 pixels across and 5 down still pass, while 4 and 5
  // do not.
  EXPECT_LE((view()->frameGeometry().center() - centre).manhattanLength(), 8);
}

TEST_F(DialogBuildTest, TabVisitsEnabledTabStopsInTemplateOrder) {
  // WM_INITDIALOG returned TRUE: focus starts on the first tab stop.
  ASSERT_EQ(QApplication::focusWidget(), item(kTextEdit));
  // Starts after kTextEdit, which already has the focus, and ends on it, so the last step shows
  // that the chain wraps round.
  const std::vector<int> forward = {kNumberEdit, kFirstButton, kLastButton, kTextEdit};
  for (int id : forward) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), item(id)) << "expected " << id;
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), item(kLastButton));

  // An enabled tab stop takes its template place in the chain.
  EnableWindow(GetDlgItem(dialog_, kDisabledButton), TRUE);
  // Starts from the neighbour in front: the same Tab led to kLastButton while the button between
  // them was disabled.
  item(kFirstButton)->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), item(kDisabledButton));
}

TEST_F(DialogBuildTest, ControlsWithoutTabStopTakeFocusOnlyByClick) {
  for (int id : {kNoTabButton, kRadioA1}) {
    EXPECT_EQ(item(id)->focusPolicy(), Qt::ClickFocus) << id;
  }
  for (int id : {kLabel, kGroupBox, kProgress}) {
    EXPECT_EQ(item(id)->focusPolicy(), Qt::NoFocus) << id;
  }
  QTest::mouseClick(item(kNoTabButton), Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), item(kNoTabButton));
}

TEST(DialogTemplates, UnbuildableOrMissingTemplatesFailWithAMessageAndNoProcCall) {
  struct Case {
    int id;
    const char* why;
  } const cases[] = {
      {kUnknownClassDialog, "COMBOBOX"},
      {kCheckBoxDialog, "button type 0x3"},
      {kMultiLineDialog, "style bits 0x4"},
      {999, "no dialog template 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Made anew for each case, so a matching line can only come from this template.
    LayerErrors errors;
    g_procCalls.clear();
    // The two calls report failure differently: -1 from the modal one, a null handle from the
    // other.
    EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(c.id), nullptr, RecordingProc, 0), -1);
    EXPECT_EQ(CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(c.id), nullptr, RecordingProc, 0),
              nullptr);
    EXPECT_TRUE(g_procCalls.empty());
    EXPECT_TRUE(errors.mentions(QString::fromLatin1(c.why))) << errors.lines().join(u'\n').toStdString();
  }
  // A half-built window left over from a refused template would still be listed here.
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

}  // namespace
