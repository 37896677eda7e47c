// ReportError: a failure shown in a box with the decoding library's last error code; and
// the dialog's error sink, which shows the engine's failures in that box.
#include "ui/report_error.h"

#include "decoder/bass.h"
#include "platform/win_api.h"

#include <cstdio>

HWND MainDialogWindow = 0;

void ReportError(const char* message) {
  char text[1024];
  snprintf(text, sizeof text, "%s\n(error code: %d)", message, BASS_ErrorGetCode());
  MessageBoxA(MainDialogWindow, text, "Error", MB_OK);
}

namespace {

class ErrorBoxSink : public ErrorSink {
 public:
  // The text ReportError would show for "what\npath\nreason" with this code.
  void Report(const EngineError& error) override {
    char text[1024];
    snprintf(text, sizeof text, "%s\n%s\n%s\n(error code: %d)", error.what, error.path, error.reason, error.code);
    MessageBoxA(MainDialogWindow, text, "Error", MB_OK);
  }
};

}  // namespace

ErrorSink& ErrorBox() {
  static ErrorBoxSink box;
  return box;
}
