// A dialog: its window, its controls in template order, and the calls into its procedure.
#pragma once

#include "platform/busy_painter.h"
#include "platform/window_object.h"

#include <QList>
#include <QWidget>

// The dialog's top-level window. It only reports what the user does to it.
class DialogView : public QWidget {
  Q_OBJECT

 public:
  DialogView(QWidget* owner, Qt::WindowFlags flags);

 signals:
  void closeRequested();
  void escapePressed();
  void enterPressed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

class Dialog : public WindowObject {
  Q_OBJECT

 public:
  Dialog(DialogView* view, DLGPROC proc);
  ~Dialog() override;

  // The builder adds controls in template order.
  void addControl(WindowObject* control);
  const QList<WindowObject*>& controls() const { return controls_; }
  WindowObject* control(int id) const;
  // The first enabled, visible control with WS_TABSTOP: where focus starts.
  WindowObject* firstTabStop() const;

  // Sends WM_INITDIALOG and, if the procedure asks for it, focuses the first tab stop.
  void initialize(LPARAM initParam);
  // Sends WM_DESTROY, retires every handle and hides the window; the Qt objects go
  // once no handler of this dialog is running any more.
  bool destroy();
  bool isDestroyed() const { return destroyed_; }

  // Calls the dialog procedure. A close request that comes in meanwhile waits until
  // the outermost call has returned.
  INT_PTR callProc(UINT msg, WPARAM wParam, LPARAM lParam);
  // While a handler runs, paints `widget` at once (see BusyPainter).
  void keepPainted(QWidget* widget);

  QString text() const override { return widget()->windowTitle(); }
  void setText(const QString& text) override { widget()->setWindowTitle(text); }
  LRESULT message(UINT msg, WPARAM wParam, LPARAM lParam) override;

 signals:
  void windowDestroyed();

 private slots:
  void onControlClicked(WindowObject* control);
  void onCloseRequested();
  void onEscapePressed();
  void onEnterPressed();

 private:
  void sendCommand(int id, HWND from);
  void closeNow();
  void setIcon(WPARAM which, HICON icon);

  DLGPROC proc_;
  QList<WindowObject*> controls_;
  int depth_ = 0;
  bool closePending_ = false;
  bool destroyed_ = false;
  bool deleteScheduled_ = false;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  BusyPainter painter_;
};
