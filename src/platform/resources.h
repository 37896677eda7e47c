// The program's resource table as the layer reads it: dialog templates and icons.
#pragma once

#include "platform/win_api.h"

#include <QIcon>

// The template named by `name` (MAKEINTRESOURCEA(id)), or null.
const DialogTemplate* FindDialogTemplate(LPCSTR name);

// Icon handles are loaded once per resource and shared, as LoadIcon's are.
HICON LoadIconResource(LPCSTR name);
QIcon IconFromHandle(HICON icon);  // null icon for an unknown handle
