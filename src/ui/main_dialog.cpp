// The main dialog's handler: initialisation with the defaults, command dispatch, the
// about box, and releasing the decoding library when the window goes.
#include "decoder/bass.h"
#include "ui/dialog_run.h"
#include "ui/front_end.h"
#include "ui/report_error.h"
#include "ui/resource_ids.h"
#include "version.h"

#include <cstdio>

// A failed initialisation in the decoder's own words; ReportError adds its code.
static void ReportInitFailure(const char* what) {
  char message[256];
  snprintf(message, sizeof message, "%s\n%s", what, BASS_ErrorText(BASS_ErrorGetCode()));
  ReportError(message);
}

static void InitialiseDialog(HWND window) {
  MainDialogWindow = window;
  if (!BASS_Init(1, 44100, 0, window, nullptr)) ReportInitFailure("Can't initialize digital sound system");
  BASS_SetConfig(1, 0);
  BASS_SetConfig(0, 100000);
  if (!BASS_Init(0, 44100, 0, 0, nullptr)) ReportInitFailure("Can't initialize device");
  PrepareSourceSelection();

  SetDlgItemTextA(window, IDC_SLICE_COUNT, "5");
  SetDlgItemTextA(window, IDC_BASE_NAME, "jadeotter");
  SetDlgItemTextA(window, IDC_MIN_MS, "1000");
  SetDlgItemTextA(window, IDC_MAX_MS, "1000");
  SendDlgItemMessageA(window, IDC_MIN_MS, EM_LIMITTEXT, 4, 0);
  SendDlgItemMessageA(window, IDC_MAX_MS, EM_LIMITTEXT, 4, 0);
  // The run reads no more of the base name than this, so the field takes no more: the
  // name it shows is the name the files get.
  SendDlgItemMessageA(window, IDC_BASE_NAME, EM_LIMITTEXT, kBaseNameChars, 0);
  CheckDlgButton(window, IDC_MODE_SLICES, BST_CHECKED);
  CheckDlgButton(window, IDC_ORDER_RANDOM, BST_CHECKED);

  HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_MAIN));
  SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
}

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      InitialiseDialog(window);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDCANCEL:
          DestroyWindow(window);
          break;
        case IDC_BROWSE:
          SelectSource();
          break;
        case IDC_GO:
          RunCommand();
          break;
        case IDC_ABOUT: {
          char about[128];
          snprintf(about, sizeof about, "%s\n\nidea: sorin_q\ncode: NKZ", kProgramTitle);
          MessageBoxA(MainDialogWindow, about, "jade otter", MB_OK | MB_ICONINFORMATION);
          break;
        }
      }
      break;
    case WM_DESTROY:
      BASS_Free();
      SourceStream = 0;  // its handle died with the library
      MainDialogWindow = 0;
      break;
  }
  return FALSE;
}
