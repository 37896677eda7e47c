// The recording procedure, error capture and the dialog fixture.
#include "dialog_harness.h"

#include <QApplication>
#include <QTest>

// Records what a dialog procedure is told and lets a test choose the answers. RecordingProc
// appends each call to one shared list and then asks the current handler; Commands and Messages
// read that list without emptying it, so a test clears it before the step it measures. LayerErrors
// diverts matching Qt warnings into a second shared list for as long as it exists.
std::vector<ProcCall> g_procCalls;
std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_procHandler;

INT_PTR CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Recorded before the handler runs, so messages the handler itself causes, such as WM_DESTROY
  // from DestroyWindow, come later in the list.
  g_procCalls.push_back({msg, wParam, lParam});
  if (g_procHandler) return g_procHandler(hwnd, msg, wParam, lParam);
  return msg == WM_INITDIALOG ? TRUE : FALSE;
}

std::vector<int> Commands() {
  std::vector<int> ids;
  for (const ProcCall& call : g_procCalls) {
    if (call.msg == WM_COMMAND) ids.push_back(LOWORD(call.wParam));
  }
  return ids;
}

std::vector<UINT> Messages() {
  std::vector<UINT> messages;
  for (const ProcCall& call : g_procCalls) messages.push_back(call.msg);
  return messages;
}

namespace {

QStringList g_errorLines;
QtMessageHandler g_previousHandler = nullptr;

void CollectWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String("jade otter:"))) {
    g_errorLines << message;
  } else if (g_previousHandler) {
    g_previousHandler(type, context, message);
  }
}

}  // namespace

LayerErrors::LayerErrors() {
  g_errorLines.clear();
  // The list and the earlier handler are shared by the whole file, so only one LayerErrors may
  // exist at a time.
  g_previousHandler = qInstallMessageHandler(CollectWarnings);
}

LayerErrors::~LayerErrors() { qInstallMessageHandler(g_previousHandler); }

const QStringList& LayerErrors::lines() const { return g_errorLines; }

bool LayerErrors::mentions(const QString& part) const {
  for (const QString& line : g_errorLines) {
    if (line.contains(part)) return true;
  }
  return false;
}

void Settle() {
  QCoreApplication::processEvents();
  // processEvents() can leave deferred deletes pending, so they are sent explicitly; the second
  // pass runs whatever the destructors queued.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

void DialogTest::open(int templateId, LPARAM initParam) {
  g_procCalls.clear();
  dialog_ = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(templateId), nullptr, RecordingProc,
                               initParam);
  ASSERT_NE(dialog_, nullptr);
  QWidget* window = view();
  ASSERT_NE(window, nullptr);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

void DialogTest::TearDown() {
  if (IsWindow(dialog_)) DestroyWindow(dialog_);
  // The handler is global and would otherwise answer for the next test's dialog.
  g_procHandler = nullptr;
  Settle();
}

std::string DialogTest::text(int id) const {
  char buffer[512];
  GetDlgItemTextA(dialog_, id, buffer, sizeof buffer);
  return buffer;
}
