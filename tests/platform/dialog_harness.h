// A dialog procedure that records every call, and a fixture that runs a dialog with it.
#pragma once

#include "platform/qt_bridge.h"
#include "platform/win_api.h"

#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

struct ProcCall {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// Every call RecordingProc received, in order.
extern std::vector<ProcCall> g_procCalls;
// What RecordingProc does after recording; its result is the procedure's. Unset: TRUE
// for WM_INITDIALOG, FALSE otherwise.
extern std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_procHandler;

INT_PTR CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The low words of the WM_COMMANDs received, in order.
std::vector<int> Commands();
// The messages received, in order.
std::vector<UINT> Messages();

// Collects the layer's error lines while it exists.
class LayerErrors {
 public:
  LayerErrors();
  ~LayerErrors();
  const QStringList& lines() const;
  bool mentions(const QString& part) const;
};

// Lets queued events run, including deferred deletes.
void Settle();

// Creates dialog `templateId` non-modally with RecordingProc and waits until it is shown
// and active; destroys whatever is left afterwards.
class DialogTest : public ::testing::Test {
 protected:
  void open(int templateId, LPARAM initParam = 0);
  void TearDown() override;

  QWidget* view() const { return WidgetFromHandle(dialog_); }
  QWidget* item(int id) const { return WidgetFromHandle(GetDlgItem(dialog_, id)); }
  std::string text(int id) const;

  HWND dialog_ = nullptr;
};
