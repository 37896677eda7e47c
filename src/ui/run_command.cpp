// The GO command: the fields read into one run's settings, validated, and the run with
// the progress bar following each slice.
#include "ui/dialog_run.h"
#include "ui/front_end.h"
#include "ui/report_error.h"
#include "ui/resource_ids.h"

#include <cstdio>
#include <cstring>

static void ShowRefusal(const char* text) { MessageBoxA(0, text, "jade otter - error", MB_OK); }

// "%d" takes leading blanks, a sign and digits and ignores the rest; a field with no
// number at its start gives no value, and a run must never use one it doesn't have.
static bool ReadNumberField(int id, char* text, int32_t* value) {
  GetDlgItemTextA(MainDialogWindow, id, text, 10);
  return sscanf(text, "%d", value) == 1;
}

static void ShowProgress(int slice) {
  SendDlgItemMessageA(MainDialogWindow, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(slice), 0);
}

void RunCommand() {
  SliceSettings settings;
  char text[32];
  if (!ReadNumberField(IDC_SLICE_COUNT, text, &settings.count)) {
    ShowRefusal("No of slices: please enter a number");
    return;
  }
  if (!ReadNumberField(IDC_MIN_MS, text, &settings.minMs)) {
    ShowRefusal("min. size [ms]: please enter a number");
    return;
  }
  if (!ReadNumberField(IDC_MAX_MS, text, &settings.maxMs)) {
    ShowRefusal("max. size [ms]: please enter a number");
    return;
  }
  settings.mode = IsDlgButtonChecked(MainDialogWindow, IDC_MODE_SLICES) ? OutputMode::Slices : OutputMode::Song;
  settings.order =
      IsDlgButtonChecked(MainDialogWindow, IDC_ORDER_RANDOM) ? SliceOrder::Random : SliceOrder::Continuous;
  GetDlgItemTextA(MainDialogWindow, IDC_BASE_NAME, text, kBaseNameChars + 1);
  memcpy(settings.baseName, text, sizeof settings.baseName);

  if (const char* rejection = ValidateSettings(settings)) {
    ShowRefusal(rejection);
    return;
  }
  if (!SourceStream) {
    ShowRefusal("Choose a source file with browse first.");
    return;
  }

  const HWND go = GetDlgItem(MainDialogWindow, IDC_GO);
  EnableWindow(go, FALSE);
  SendDlgItemMessageA(MainDialogWindow, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, settings.count & 0xffff));
  RunSlicing(settings, ShowProgress, ErrorBox());
  // Also after a stopped run, so that the user can fix the name and try again.
  EnableWindow(go, TRUE);
}
