// Hooks that let tests stand in for the clock, message boxes and the open-file dialog.
// The program itself never calls them.
#pragma once

#include "platform/win_types.h"

#include <functional>
#include <string>
#include <vector>

// GetTickCount returns `ticks` until the clock is released.
void TestSeam_FixTickCount(DWORD ticks);
void TestSeam_ReleaseTickCount();

// While a recorder is set, MessageBoxA appends to it, shows nothing and returns IDOK.
struct RecordedMessageBox {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};
void TestSeam_RecordMessageBoxes(std::vector<RecordedMessageBox>* recorder);  // nullptr: show real boxes

// While a script is set, GetOpenFileNameA shows nothing: it passes the record, as the
// dialog would see it, to the script, which fills in the answer.
struct OpenFileRequest {
  std::string initialDir;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
  DWORD filterIndex;
  HWND owner;
  DWORD flags;
  std::string initialFile;  // what lpstrFile held on entry, if anything
};
struct OpenFileAnswer {
  bool accepted;
  std::string path;       // the chosen path, as the user picked or typed it
  DWORD filterIndex;      // the filter in use when the dialog closed (1-based)
};
void TestSeam_ScriptOpenFileDialog(std::function<OpenFileAnswer(const OpenFileRequest&)> script);  // empty: real dialog
