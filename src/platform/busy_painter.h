// Keeps a dialog painted while one of its handlers holds the GUI thread (a slice run),
// without letting any input through to the handler meanwhile.
#pragma once

#include <QElapsedTimer>
#include <QObject>

class QWidget;

// Swallows every user input event in the application while it exists.
class InputGate : public QObject {
  Q_OBJECT

 public:
  InputGate();
  ~InputGate() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class BusyPainter {
 public:
  // Paints `widget` now and lets pending paints, timers and window-system events run;
  // input that has come in is dropped. Calls closer together than a frame are left to
  // the next one.
  void paintNow(QWidget* widget);

 private:
  QElapsedTimer sincePaint_;
};

// Once the long handler is over, or before a message box or file dialog lets input in
// again: drops the input that came in since the last paintNow, so that a click made
// during the run can't land later on a control the run has re-enabled. Everything else
// that waits runs now. Does nothing if nothing was painted that way.
void DropInputMadeWhileBusy();
