// Painting during a long handler: repaint, then run everything that waits, dropping input.
#include "platform/busy_painter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace {

const qint64 kFrameMs = 15;
const int kFlushMs = 50;

// Set by a busy paint: input made since may be waiting in the queue.
bool g_inputMayWait = false;

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

InputGate::InputGate() { QCoreApplication::instance()->installEventFilter(this); }

InputGate::~InputGate() { QCoreApplication::instance()->removeEventFilter(this); }

bool InputGate::eventFilter(QObject*, QEvent* event) { return IsUserInput(event->type()); }

void BusyPainter::paintNow(QWidget* widget) {
  if (!QCoreApplication::instance()) return;
  if (sincePaint_.isValid() && sincePaint_.elapsed() < kFrameMs) return;
  widget->repaint();
  {
    // Input is taken from the queue and dropped here, not left waiting: with
    // ExcludeUserInputEvents, xcb leaves what it skipped stuck until the next X event.
    InputGate gate;
    QCoreApplication::processEvents();
  }
  sincePaint_.start();
  g_inputMayWait = true;
}

void DropInputMadeWhileBusy() {
  if (!g_inputMayWait || !QCoreApplication::instance()) return;
  g_inputMayWait = false;
  InputGate gate;
  // One pass may stop short of the queue's end; keep going while there is something.
  QCoreApplication::processEvents(QEventLoop::AllEvents, kFlushMs);
}
