// Start-up: the decoding library's version check, then the main dialog, modally.
#include "decoder/bass.h"
#include "ui/front_end.h"
#include "ui/resource_ids.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
  if (BASS_GetVersion() != 0x00010002) {
    MessageBoxA(0, "BASS version 2.1 was not loaded", "Incorrect BASS.DLL", MB_OK);
    return 0;
  }
  DialogBoxParamA(hInstance, MAKEINTRESOURCEA(IDD_MAIN), 0, MainDialogProc, 0);
  return 0;
}
