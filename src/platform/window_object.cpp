// Handle registry: every window gets a number of its own that is never handed out again.
#include "platform/window_object.h"

#include <QHash>

namespace {

// Both maps are filled by the constructor and emptied by retire(), and must stay in step. The
// counter only grows, by 4 before each use, so the first handle is 0x10004.
struct HandleTable {
  QHash<HWND, WindowObject*> windows;
  QHash<const QWidget*, WindowObject*> byWidget;
  uintptr_t next = 0x10000;
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

// The widget becomes the QObject parent, so deleting it deletes this object too.
WindowObject::WindowObject(QWidget* widget, int id, Dialog* dialog)
    : QObject(widget), id_(id), widget_(widget), widgetKey_(widget), dialog_(dialog) {
  HandleTable& table = Table();
  table.next += 4;
  handle_ = reinterpret_cast<HWND>(table.next);
  table.windows.insert(handle_, this);
  table.byWidget.insert(widget, this);
}

WindowObject::~WindowObject() { retire(); }

LRESULT WindowObject::message(UINT, WPARAM, LPARAM) { return 0; }

// Does no harm when called again, as the destructor may do. The widget's entry is erased only if
// it still names this object, since another may have registered under the same address.
void WindowObject::retire() {
  HandleTable& table = Table();
  table.windows.remove(handle_);
  auto it = table.byWidget.find(widgetKey_);
  if (it != table.byWidget.end() && it.value() == this) table.byWidget.erase(it);
}

WindowObject* WindowObject::fromHandle(HWND hwnd) {
  if (!hwnd) return nullptr;
  return Table().windows.value(hwnd, nullptr);
}

WindowObject* WindowObject::fromWidget(const QWidget* widget) {
  return Table().byWidget.value(widget, nullptr);
}
