// ReportError: a failure shown in a box with the decoding library's last error code; and
// the dialog's error sink, which shows the engine's failures in that box.
#pragma once

#include "engine/slicing.h"
#include "platform/win_types.h"

// Owner of ReportError boxes and of the about box; 0 until the dialog stores it.
extern HWND MainDialogWindow;

void ReportError(const char* message);

// The engine's failures as ReportError boxes: "what\npath\nreason" and the code.
ErrorSink& ErrorBox();
