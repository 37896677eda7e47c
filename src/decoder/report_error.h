// ReportError: a failure shown in a box with the decoding library's last error code.
#pragma once

#include "platform/win_api.h"

// Owner of ReportError boxes and of the about box; 0 until the dialog stores it.
extern HWND MainDialogWindow;

void ReportError(const char* message);
