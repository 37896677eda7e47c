// The program's own dialog template and icon, built by the layer.
#include "dialog_harness.h"
#include "ui/resource_ids.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

namespace {

// Builds the template IDD_MAIN through the layer and checks its controls, their starting state,
// the tab order, the radio groups and the limits on typing. Each test gets a new dialog, so clicks
// and typed text in one do not reach the next. RecordingProc takes the place of a real dialog
// procedure and only records, so the results come from the template and the layer alone.
class MainDialogTemplateTest : public DialogTest {
 protected:
  void SetUp() override { open(IDD_MAIN); }
  // Reads the four radio buttons in the order the expected lists use: {0, 1, 0, 1} means that
  // slices and continuous are marked.
  std::vector<UINT> modes() {
    std::vector<UINT> states;
    for (int id : {IDC_MODE_SONG, IDC_MODE_SLICES, IDC_ORDER_RANDOM, IDC_ORDER_CONTINUOUS}) {
      states.push_back(IsDlgButtonChecked(dialog_, id));
    }
    return states;
  }
};

TEST_F(MainDialogTemplateTest, EveryControlIsThereAsItsKind) {
  struct Case {
    int id;
    const char* qtClass;
  } const cases[] = {
      {IDC_SOURCE_PATH, "QLineEdit"},       {IDC_BROWSE, "QPushButton"},        {IDC_MODE_SONG, "QRadioButton"},
      {IDC_MODE_SLICES, "QRadioButton"},    {IDC_SLICE_COUNT, "QLineEdit"},     {IDC_GO, "QPushButton"},
      {IDC_BASE_NAME, "QLineEdit"},         {IDC_PROGRESS, "QProgressBar"},     {IDC_ORDER_RANDOM, "QRadioButton"},
      {IDC_ORDER_CONTINUOUS, "QRadioButton"}, {IDC_ABOUT, "QPushButton"},       {IDC_MIN_MS, "QLineEdit"},
      {IDC_MAX_MS, "QLineEdit"},
  };
  for (const Case& c : cases) {
    // Fatal, because the next line uses the pointer.
    ASSERT_NE(item(c.id), nullptr) << c.id;
    EXPECT_TRUE(item(c.id)->inherits(c.qtClass)) << c.id;
  }
  EXPECT_EQ(view()->windowTitle(), QStringLiteral("jade otter 1.1"));
  // The button starts disabled, which is why the tab order test passes it over until it enables
  // it.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog_, IDC_GO)));
  EXPECT_EQ(view()->minimumSize(), view()->maximumSize());
  EXPECT_FALSE(view()->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(view()->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(view()->findChildren<QGroupBox*>().size(), 4);
}

TEST_F(MainDialogTemplateTest, FocusStartsInTheSourceFieldAndTabSkipsTheHelpButton) {
  // open() clears the list just before creating the dialog, so entry 0 is WM_INITDIALOG, whose
  // wParam is the control that gets the focus.
  EXPECT_EQ(g_procCalls[0].wParam, reinterpret_cast<WPARAM>(GetDlgItem(dialog_, IDC_SOURCE_PATH)));
  ASSERT_EQ(QApplication::focusWidget(), item(IDC_SOURCE_PATH));
  // IDC_GO is still disabled, so Tab goes from IDC_SLICE_COUNT straight to IDC_BASE_NAME. The
  // return to IDC_SOURCE_PATH closes the ring without a stop at IDC_ABOUT.
  const std::vector<int> chain = {IDC_BROWSE, IDC_SLICE_COUNT, IDC_BASE_NAME, IDC_MIN_MS, IDC_MAX_MS, IDC_SOURCE_PATH};
  for (int id : chain) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), item(id)) << "expected " << id;
  }
  EnableWindow(GetDlgItem(dialog_, IDC_GO), TRUE);
  item(IDC_SLICE_COUNT)->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), item(IDC_GO));
}

TEST_F(MainDialogTemplateTest, ModeAndOrderAreTwoIndependentRadioGroups) {
  // The steps build on each other, so each list also shows that the other pair kept its state:
  // clicking continuous turns {0, 1, 0, 0} into {0, 1, 0, 1}, with slices still marked.
  struct Step {
    int click;
    std::vector<UINT> after;  // song slices random continuous
  } const steps[] = {
      {IDC_MODE_SLICES, {0, 1, 0, 0}},
      {IDC_ORDER_CONTINUOUS, {0, 1, 0, 1}},
      {IDC_MODE_SONG, {1, 0, 0, 1}},
      {IDC_ORDER_RANDOM, {1, 0, 1, 0}},
  };
  for (const Step& step : steps) {
    QTest::mouseClick(item(step.click), Qt::LeftButton);
    EXPECT_EQ(modes(), step.after) << "after clicking " << step.click;
  }
}

TEST_F(MainDialogTemplateTest, OnlyTheNumberFieldsRefuseLetters) {
  for (int id : {IDC_SLICE_COUNT, IDC_MIN_MS, IDC_MAX_MS, IDC_SOURCE_PATH, IDC_BASE_NAME}) {
    item(id)->setFocus();
    // All five fields get the same keys. A number field drops only the letter and keeps the digits
    // on both sides of it, giving 42, while the text fields keep all three characters.
    QTest::keyClicks(item(id), "4a2");
  }
  for (int id : {IDC_SLICE_COUNT, IDC_MIN_MS, IDC_MAX_MS}) EXPECT_EQ(text(id), "42") << id;
  for (int id : {IDC_SOURCE_PATH, IDC_BASE_NAME}) EXPECT_EQ(text(id), "4a2") << id;
}

TEST_F(MainDialogTemplateTest, GroupBoxesNeverCoverAControl) {
  for (int id : {IDC_SOURCE_PATH, IDC_BROWSE, IDC_MODE_SONG, IDC_MODE_SLICES, IDC_SLICE_COUNT, IDC_ORDER_RANDOM,
                 IDC_ORDER_CONTINUOUS, IDC_ABOUT, IDC_MIN_MS, IDC_MAX_MS}) {
    QWidget* control = item(id);
    QWidget* hit = view()->childAt(control->geometry().center());
    // childAt() may find an inner part of the control, so a descendant counts as a hit. A group
    // box lying on top would be neither the control nor inside it.
    EXPECT_TRUE(hit == control || control->isAncestorOf(hit)) << id;
  }
}

TEST_F(MainDialogTemplateTest, ProgramIconLoads) {
  const HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_MAIN));
  ASSERT_NE(icon, nullptr);
  // value(0) gives an invalid size when the icon holds no image, so an empty icon fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(IconFromHandle(icon).availableSizes().value(0), QSize(32, 32));
  // The icon handle travels in lParam, and its effect is read back from the Qt window.
  SendMessageA(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  EXPECT_FALSE(view()->windowIcon().isNull());
}

}  // namespace
