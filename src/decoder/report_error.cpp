// ReportError: a failure shown in a box with the decoding library's last error code.
#include "decoder/report_error.h"

#include "decoder/bass.h"

#include <cstdio>

HWND MainDialogWindow = 0;

void ReportError(const char* message) {
  char text[1024];
  snprintf(text, sizeof text, "%s\n(error code: %d)", message, BASS_ErrorGetCode());
  MessageBoxA(MainDialogWindow, text, "Error", MB_OK);
}
