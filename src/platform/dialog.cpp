// The dialog's behaviour: keys and close box to commands, the procedure's calls, teardown.
#include "platform/dialog.h"

#include "platform/controls.h"
#include "platform/resources.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>

DialogView::DialogView(QWidget* owner, Qt::WindowFlags flags) : QWidget(owner, flags) {}

void DialogView::closeEvent(QCloseEvent* event) {
  // Only DestroyWindow ends the dialog; the close box merely asks.
  event->ignore();
  emit closeRequested();
}

void DialogView::keyPressEvent(QKeyEvent* event) {
  // The numeric keypad's Enter arrives with KeypadModifier set, so that bit is masked out first.
  // With any other modifier, Escape and Enter go to the base class like ordinary keys.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::NoModifier && event->key() == Qt::Key_Escape) {
    emit escapePressed();
  } else if (mods == Qt::NoModifier && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    emit enterPressed();
  } else {
    QWidget::keyPressEvent(event);
  }
}

Dialog::Dialog(DialogView* view, DLGPROC proc) : WindowObject(view, 0, this), proc_(proc) {
  connect(view, &DialogView::closeRequested, this, &Dialog::onCloseRequested);
  connect(view, &DialogView::escapePressed, this, &Dialog::onEscapePressed);
  connect(view, &DialogView::enterPressed, this, &Dialog::onEnterPressed);
}

Dialog::~Dialog() {
  if (!destroyed_) {
    // The window went without DestroyWindow (its owner died, or the application).
    destroyed_ = true;
    // The flag check keeps this from repeating the signal that destroy() emits.
    emit windowDestroyed();
  }
}

void Dialog::addControl(WindowObject* control) {
  controls_.append(control);
  // Buttons are the only controls whose signal is wired here; the rest are just kept for lookup.
  if (auto* button = qobject_cast<ButtonControl*>(control)) {
    connect(button, &ButtonControl::clicked, this, &Dialog::onControlClicked);
  }
}

// Searches in template order, so of several controls sharing an id the first one wins. Null means
// that no control has it.
WindowObject* Dialog::control(int id) const {
  for (WindowObject* control : controls_) {
    if (control->id() == id) return control;
  }
  return nullptr;
}

WindowObject* Dialog::firstTabStop() const {
  for (WindowObject* control : controls_) {
    QWidget* w = control->widget();
    // isHidden() is used because isVisible() stays false for every child until the dialog itself
    // is shown, and this may run before that.
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && !w->isHidden()) return control;
  }
  return nullptr;
}

void Dialog::initialize(LPARAM initParam) {
  WindowObject* first = firstTabStop();
  const INT_PTR setFocus = callProc(WM_INITDIALOG, reinterpret_cast<WPARAM>(first ? first->handle() : nullptr), initParam);
  // The procedure may have disabled or destroyed things; look again.
  if (setFocus && !destroyed_ && (first = firstTabStop())) first->widget()->setFocus(Qt::OtherFocusReason);
}

INT_PTR Dialog::callProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // destroy() sets destroyed_ before it sends WM_DESTROY, so that one message must still get
  // through.
  if (!proc_ || (destroyed_ && msg != WM_DESTROY)) return 0;
  ++depth_;
  const INT_PTR result = proc_(handle(), msg, wParam, lParam);
  // A handler may cause further calls into the procedure. If depth goes 1, 2, 1, 0, the postponed
  // work below runs only at the final 0, when no handler of this dialog is on the stack.
  if (--depth_ == 0) {
    QPointer<Dialog> self(this);
    DropInputMadeWhileBusy();  // runs events: a close in there may end this dialog
    // With the dialog gone no member may be touched, so only the local result is used.
    if (!self) return result;
    // Picks up a destroy() made inside a handler, which could not schedule the deletion itself
    // because depth_ was above zero.
    if (destroyed_ && !deleteScheduled_) {
      deleteScheduled_ = true;
      widget()->deleteLater();
    } else if (closePending_ && !destroyed_) {
      // Cleared first because closeNow() comes back through callProc(), which would find the flag
      // still set at depth 0 and close again.
      closePending_ = false;
      closeNow();
    }
  }
  return result;
}

void Dialog::keepPainted(QWidget* widget) {
  if (depth_ > 0 && !destroyed_) painter_.paintNow(widget);
}

bool Dialog::destroy() {
  if (destroyed_) return false;
  // Set before anything else, so a nested destroy() during WM_DESTROY returns false.
  destroyed_ = true;
  widget()->hide();
  // Handles stay valid during WM_DESTROY: the procedure may still read its controls.
  callProc(WM_DESTROY, 0, 0);
  for (WindowObject* control : controls_) control->retire();
  retire();
  emit windowDestroyed();
  // With a procedure and no handler running, the WM_DESTROY call above has already scheduled the
  // deletion on its way back to depth 0. This branch serves a dialog without a procedure, where
  // callProc() returns at once.
  if (depth_ == 0 && !deleteScheduled_) {
    deleteScheduled_ = true;
    widget()->deleteLater();
  }
  return true;
}

LRESULT Dialog::message(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SETICON: {
      const HICON previous = wParam == ICON_BIG ? bigIcon_ : smallIcon_;
      setIcon(wParam, reinterpret_cast<HICON>(lParam));
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON:
      return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? bigIcon_ : smallIcon_);
    case WM_CLOSE:
      closeNow();
      return 0;
  }
  callProc(msg, wParam, lParam);
  return 0;
}

void Dialog::setIcon(WPARAM which, HICON icon) {
  (which == ICON_BIG ? bigIcon_ : smallIcon_) = icon;
  // Qt has one window icon; the big one wins, as in the title bar's larger uses.
  const HICON shown = bigIcon_ ? bigIcon_ : smallIcon_;
  widget()->setWindowIcon(IconFromHandle(shown));
}

void Dialog::sendCommand(int id, HWND from) {
  // Escape, Enter and the close box name no sender, so the control with that id stands in. If
  // there is none, the procedure gets a null handle.
  if (!from) {
    if (WindowObject* control = this->control(id)) from = control->handle();
  }
  callProc(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(from));
}

// WM_CLOSE goes first; a procedure that destroys the dialog there gets no IDCANCEL after it.
void Dialog::closeNow() {
  callProc(WM_CLOSE, 0, 0);
  if (!destroyed_) sendCommand(IDCANCEL, nullptr);
}

void Dialog::onControlClicked(WindowObject* control) {
  if (!destroyed_) sendCommand(control->id(), control->handle());
}

void Dialog::onCloseRequested() {
  if (destroyed_) return;
  if (depth_ > 0) {
    // One flag holds however many requests arrive during a handler, so they lead to a single
    // close.
    closePending_ = true;
  } else {
    closeNow();
  }
}

void Dialog::onEscapePressed() {
  if (!destroyed_) sendCommand(IDCANCEL, nullptr);
}

void Dialog::onEnterPressed() {
  if (destroyed_) return;
  // A focused push button is pressed by Enter; anywhere else Enter means OK.
  QWidget* focus = widget()->focusWidget();
  auto* button = qobject_cast<ButtonControl*>(focus ? WindowObject::fromWidget(focus) : nullptr);
  if (button && button->isPushButton() && focus->isEnabled()) {
    button->press();
  } else {
    sendCommand(IDOK, nullptr);
  }
}
