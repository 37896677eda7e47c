// A long handler on the GUI thread (the slice run): the window keeps painting, input
// made meanwhile never reaches the procedure, and a close waits for the handler.
#include "dialog_harness.h"
#include "test_resources.h"

#include <QEvent>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {

class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

class BusyRunTest : public DialogTest {
 protected:
  void SetUp() override {
    open(kTestDialog);
    painter = std::make_unique<PaintCounter>(item(kProgress));
  }

  // Clicking "first" starts a run of `steps` progress steps, `stepMs` apart; `during`
  // is queued before it starts, as if the user acted while it ran.
  void run(int steps, int stepMs, std::function<void()> during, bool destroyAtEnd = false) {
    g_procHandler = [=](HWND hwnd, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
      if (msg != WM_COMMAND || LOWORD(wParam) != kFirstButton) return FALSE;
      QTimer::singleShot(0, during);
      for (int i = 1; i <= steps; ++i) {
        SendDlgItemMessageA(hwnd, kProgress, PBM_SETPOS, i * 100 / steps, 0);
        QThread::msleep(stepMs);
      }
      callsDuringRun = g_procCalls.size();
      paintsDuringRun = painter->paints;
      if (destroyAtEnd) DestroyWindow(hwnd);
      return TRUE;
    };
    g_procCalls.clear();
    QTest::mouseClick(item(kFirstButton), Qt::LeftButton);
  }

  std::unique_ptr<PaintCounter> painter;
  size_t callsDuringRun = 0;
  int paintsDuringRun = 0;
};

TEST_F(BusyRunTest, BarRepaintsWhileTheHandlerHoldsTheThread) {
  run(5, 20, [] {});
  EXPECT_GE(paintsDuringRun, 3);
  EXPECT_EQ(SendDlgItemMessageA(dialog_, kProgress, PBM_GETPOS, 0, 0), 100);
}

TEST_F(BusyRunTest, InputDuringTheRunIsDroppedAndTheCloseBoxWaitsForTheHandler) {
  run(4, 20, [this] {
    QTest::mouseClick(item(kLastButton), Qt::LeftButton);
    QTest::keyClick(view(), Qt::Key_Escape);
    QTest::keyClicks(item(kTextEdit), "typed");
    view()->close();
  });
  EXPECT_EQ(callsDuringRun, 1u);  // only the command that started the run
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_COMMAND, WM_CLOSE, WM_COMMAND}));
  EXPECT_EQ(Commands(), (std::vector<int>{kFirstButton, IDCANCEL}));
  EXPECT_EQ(text(kTextEdit), "");
  EXPECT_TRUE(IsWindow(dialog_));

  // Once the run is over, input works again.
  g_procCalls.clear();
  QTest::mouseClick(item(kLastButton), Qt::LeftButton);
  EXPECT_EQ(Commands(), std::vector<int>{kLastButton});
}

TEST_F(BusyRunTest, AWaitingCloseIsDroppedWhenTheHandlerDestroysTheWindow) {
  run(2, 20, [this] { view()->close(); }, /*destroyAtEnd=*/true);
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_COMMAND, WM_DESTROY}));
  EXPECT_FALSE(IsWindow(dialog_));
}

}  // namespace
