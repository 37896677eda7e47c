// The Qt side of the layer's handles, for tests that drive the dialog with real input
// events. The program never includes this.
#pragma once

#include "platform/win_api.h"

#include <QIcon>

class QWidget;

// The widget behind a window handle (the dialog's top-level window or a control), or
// null for a handle that is not, or no longer, a window.
QWidget* WidgetFromHandle(HWND hwnd);
HWND HandleFromWidget(const QWidget* widget);

// The picture behind an icon handle from LoadIconA; null for an unknown handle.
QIcon IconFromHandle(HICON icon);
