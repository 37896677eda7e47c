// Source selection: the open-file dialog, the remembered folder, and opening the chosen
// file as the source.
#include "decoder/bass.h"
#include "ui/dialog_run.h"
#include "ui/front_end.h"
#include "ui/report_error.h"
#include "ui/resource_ids.h"

#include <cstdio>
#include <cstring>

static OPENFILENAMEA fileDialog;
static char InitialFolder[MAX_PATH];
static char sourcePath[MAX_PATH];

static const char kFilters[] =
    "Streamable files (wav/mp3/mp2/mp1/ogg/opus/m4a/mp4/aac)\0*.wav;*.mp3;*.mp2;*.mp1;*.ogg;*.opus;*.m4a;*.mp4;*.aac\0"
    "All files\0*.*\0";

void PrepareSourceSelection() {
  GetCurrentDirectoryA(MAX_PATH, InitialFolder);
  memset(&fileDialog, 0, sizeof fileDialog);
  fileDialog.lStructSize = 76;
  fileDialog.hwndOwner = MainDialogWindow;
  fileDialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;
  fileDialog.nMaxFile = MAX_PATH;
  fileDialog.lpstrInitialDir = InitialFolder;
}

// The folder of the chosen path: everything before the file name, less the separator.
// At the root the separator is the folder itself ("/"), which must not become "".
static void RememberFolder(const char* path, WORD fileNameOffset) {
  size_t n = fileNameOffset;
  if (n >= MAX_PATH) n = MAX_PATH - 1;
  memcpy(InitialFolder, path, n);
  InitialFolder[n] = '\0';
  if (n > 0) {
    const bool posixRoot = n == 1 && InitialFolder[0] == '/';
    if (!posixRoot) InitialFolder[n - 1] = '\0';
  }
}

void SelectSource() {
  memset(sourcePath, 0, sizeof sourcePath);
  fileDialog.lpstrFile = sourcePath;
  fileDialog.lpstrFilter = kFilters;
  if (!GetOpenFileNameA(&fileDialog)) return;

  RememberFolder(sourcePath, fileDialog.nFileOffset);

  // The earlier stream is released now rather than at the end, so that many browses
  // don't pile up open files; before the open, so the error code shown is the open's.
  if (SourceStream) BASS_StreamFree(SourceStream);
  SourceStream = BASS_StreamCreateFile(0, sourcePath, 0, 0, BASS_STREAM_DECODE);
  if (SourceStream) {
    SetDlgItemTextA(MainDialogWindow, IDC_SOURCE_PATH, sourcePath);
    EnableWindow(GetDlgItem(MainDialogWindow, IDC_GO), TRUE);
  } else {
    // No run can use a source that isn't there, so GO goes too.
    EnableWindow(GetDlgItem(MainDialogWindow, IDC_GO), FALSE);
    // Which file, and the decoder's own words for why; ReportError adds its code.
    char message[MAX_PATH + 256];
    snprintf(message, sizeof message, "Can't open stream\n%s\n%s", sourcePath, BASS_ErrorText(BASS_ErrorGetCode()));
    ReportError(message);
  }
}
