// The window calls: dialogs, their controls, messages, icons.
#include "platform/controls.h"
#include "platform/dialog.h"
#include "platform/dialog_builder.h"
#include "platform/layer_errors.h"
#include "platform/qt_bridge.h"
#include "platform/resources.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>

#include <algorithm>
#include <cstring>

namespace {

// Null for a control's handle as well as for an unknown one, so calls that take a dialog refuse
// both alike.
Dialog* DialogOf(HWND hwnd) { return qobject_cast<Dialog*>(WindowObject::fromHandle(hwnd)); }

WindowObject* Item(HWND hDlg, int id) {
  Dialog* dialog = DialogOf(hDlg);
  return dialog ? dialog->control(id) : nullptr;
}

// Builds the dialog named by `name`; null (and a message) when it can't be.
Dialog* Create(LPCSTR name, HWND owner, DLGPROC proc, const char* caller) {
  // All checks come before BuildDialog, so a refused call has built nothing. `caller` serves only
  // to name the API function in the messages.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    ReportLayerError(QStringLiteral("%1: windows need the QApplication that main() makes").arg(QLatin1String(caller)));
    return nullptr;
  }
  const DialogTemplate* dialog = FindDialogTemplate(name);
  if (!dialog) {
    // Only a number can be printed here; a name that isn't one may be any pointer.
    ReportLayerError(IS_INTRESOURCE(name)
                         ? QStringLiteral("%1: there is no dialog template %2")
                               .arg(QLatin1String(caller))
                               .arg(reinterpret_cast<UINT_PTR>(name))
                         : QStringLiteral("%1: dialog templates are named by number only").arg(QLatin1String(caller)));
    return nullptr;
  }
  if (!proc) {
    ReportLayerError(QStringLiteral("%1: no dialog procedure").arg(QLatin1String(caller)));
    return nullptr;
  }
  // A null owner is allowed and gives a dialog without a parent. If the owner is a control, its
  // top-level window becomes the parent.
  WindowObject* ownerWindow = WindowObject::fromHandle(owner);
  if (owner && !ownerWindow) {
    ReportLayerError(QStringLiteral("%1: the owner handle is not a window").arg(QLatin1String(caller)));
    return nullptr;
  }
  QString error;
  Dialog* result = BuildDialog(*dialog, ownerWindow ? ownerWindow->widget()->window() : nullptr, proc, &error);
  if (!result) ReportLayerError(QStringLiteral("%1: %2").arg(QLatin1String(caller), error));
  return result;
}

}  // namespace

QWidget* WidgetFromHandle(HWND hwnd) {
  WindowObject* window = WindowObject::fromHandle(hwnd);
  return window ? window->widget() : nullptr;
}

// Finds only a widget registered itself; its parents aren't searched.
HWND HandleFromWidget(const QWidget* widget) {
  WindowObject* window = WindowObject::fromWidget(widget);
  return window ? window->handle() : nullptr;
}

// Modal by means of a local event loop: the call returns once the dialog is destroyed, with 0, or
// with -1 if it couldn't be built.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
  // Code run by initialize() or by the loop may delete the dialog or its widget, so both are held
  // in QPointers.
  QPointer<Dialog> dialog = Create(lpTemplateName, hWndParent, lpDialogFunc, "DialogBoxParamA");
  if (!dialog) return -1;
  QPointer<QWidget> view = dialog->widget();
  if (hWndParent) view->setWindowModality(Qt::WindowModal);

  QEventLoop loop;
  QObject::connect(dialog, &Dialog::windowDestroyed, &loop, &QEventLoop::quit);
  dialog->initialize(dwInitParam);
  // The dialog may be destroyed during initialize(). A quit sent before exec() has no effect, so
  // entering the loop then would wait forever.
  if (dialog && !dialog->isDestroyed()) {
    view->show();
    loop.exec();
  }
  // The Dialog is a QObject child of its widget and goes with it. If the widget is already gone,
  // the pointer is null and nothing happens.
  delete view;  // no handler of it is running any more
  return 0;
}

// The modeless counterpart of DialogBoxParamA: it runs no loop, returns the handle at once and
// leaves the dialog alive until something destroys it.
HWND WINAPI CreateDialogParamA(HINSTANCE, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
  QPointer<Dialog> dialog = Create(lpTemplateName, hWndParent, lpDialogFunc, "CreateDialogParamA");
  if (!dialog) return nullptr;
  // Not null here, since Create has already found a template under the same name.
  const DialogTemplate* tmpl = FindDialogTemplate(lpTemplateName);
  dialog->initialize(dwInitParam);
  // The dialog may have been destroyed during initialize(), and then there is no handle to give.
  if (!dialog || dialog->isDestroyed()) return nullptr;
  // Without WS_VISIBLE the dialog stays hidden until it is shown, whereas DialogBoxParamA shows it
  // whatever its style.
  if (tmpl->style & WS_VISIBLE) dialog->widget()->show();
  return dialog->handle();
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  WindowObject* window = WindowObject::fromHandle(hWnd);
  if (!window) return FALSE;
  Dialog* dialog = qobject_cast<Dialog*>(window);
  if (!dialog) {
    ReportLayerError(QStringLiteral("DestroyWindow: only a dialog can be destroyed, not one of its controls"));
    return FALSE;
  }
  return dialog->destroy();
}

// Handle numbers aren't reused, so an old handle can't match a newer window.
BOOL WINAPI IsWindow(HWND hWnd) { return WindowObject::fromHandle(hWnd) != nullptr; }

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  WindowObject* item = Item(hDlg, nIDDlgItem);
  return item ? item->handle() : nullptr;
}

// Returns the number of bytes stored, without the NUL. For a missing control the buffer is made an
// empty string, so the caller never reads old contents.
UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
  if (!lpString || cchMax <= 0) return 0;
  WindowObject* item = Item(hDlg, nIDDlgItem);
  if (!item) {
    lpString[0] = '\0';
    return 0;
  }
  const QByteArray bytes = item->text().toLocal8Bit();
  // One byte is kept for the NUL. With cchMax 3, "aé" (61 C3 A9) starts at a count of 2; the byte
  // there, A9, continues a character, so the count drops to 1 and "a" is stored.
  int count = std::min(static_cast<int>(bytes.size()), cchMax - 1);
  // Cut before a character, not inside one: the 8-bit encoding here is UTF-8.
  while (count > 0 && count < bytes.size() && (static_cast<unsigned char>(bytes[count]) & 0xC0) == 0x80) --count;
  std::memcpy(lpString, bytes.constData(), static_cast<size_t>(count));
  lpString[count] = '\0';
  return static_cast<UINT>(count);
}

// A null string clears the text.
BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  WindowObject* item = Item(hDlg, nIDDlgItem);
  if (!item) return FALSE;
  item->setText(QString::fromLocal8Bit(lpString ? lpString : ""));
  item->dialog()->keepPainted(item->widget());
  return TRUE;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
  WindowObject* window = WindowObject::fromHandle(hWnd);
  if (!window) return FALSE;
  QWidget* widget = window->widget();
  // The window's own state, not its parent's: that is what Windows reports.
  const bool wasDisabled = widget->testAttribute(Qt::WA_ForceDisabled);
  // This changes the attribute read above, so the old state has to be taken first. The return
  // value is nonzero if the window was disabled before, not if the call worked.
  widget->setEnabled(bEnable);
  window->dialog()->keepPainted(widget);
  return wasDisabled;
}

// As in EnableWindow, a control that is disabled only through its parent still counts as enabled.
BOOL WINAPI IsWindowEnabled(HWND hWnd) {
  WindowObject* window = WindowObject::fromHandle(hWnd);
  return window && !window->widget()->testAttribute(Qt::WA_ForceDisabled);
}

// TRUE means that the control was found; what it answered to the message is dropped.
BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  WindowObject* item = Item(hDlg, nIDButton);
  if (!item) return FALSE;
  item->message(BM_SETCHECK, uCheck, 0);
  return TRUE;
}

BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
  Dialog* dialog = DialogOf(hDlg);
  if (!dialog) return FALSE;
  // The two ends may come in either order.
  const int low = std::min(nIDFirstButton, nIDLastButton);
  const int high = std::max(nIDFirstButton, nIDLastButton);
  for (WindowObject* control : dialog->controls()) {
    if (control->id() < low || control->id() > high) continue;
    // With the range 10 to 12 and 11 to check, 10 and 12 are cleared and 11 is set. If
    // nIDCheckButton lies outside the range, every control in it is cleared. The message goes to
    // all controls with such an id, whatever their kind.
    control->message(BM_SETCHECK, control->id() == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

// A missing control gives 0, the same as BST_UNCHECKED.
UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  WindowObject* item = Item(hDlg, nIDButton);
  return item ? static_cast<UINT>(item->message(BM_GETCHECK, 0, 0)) : 0;
}

// A direct call rather than a queued message, so the window has handled it when this returns. An
// unknown handle gives 0, which a window may also answer.
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WindowObject* window = WindowObject::fromHandle(hWnd);
  return window ? window->message(Msg, wParam, lParam) : 0;
}

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WindowObject* item = Item(hDlg, nIDDlgItem);
  return item ? item->message(Msg, wParam, lParam) : 0;
}

// The instance is ignored, because there is just one resource table.
HICON WINAPI LoadIconA(HINSTANCE, LPCSTR lpIconName) { return LoadIconResource(lpIconName); }
