// The main dialog created for a test, with boxes recorded and the open-file dialog
// scripted; the test reads and drives it through the same calls the program uses.
#pragma once

#include "decoder/bass.h"
#include "engine/slicing.h"
#include "platform/test_seams.h"
#include "support/fixtures.h"
#include "ui/dialog_run.h"
#include "ui/front_end.h"
#include "ui/report_error.h"
#include "ui/resource_ids.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Text(int id);
  void SetText(int id, const std::string& text) { SetDlgItemTextA(window, id, text.c_str()); }
  void Press(int id) { SendMessageA(window, WM_COMMAND, MAKEWPARAM(id, 0), 0); }
  bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(window, id)) != 0; }
  bool Checked(int id) { return IsDlgButtonChecked(window, id) == BST_CHECKED; }
  LRESULT ProgressPos() { return SendDlgItemMessageA(window, IDC_PROGRESS, PBM_GETPOS, 0, 0); }
  LRESULT ProgressHigh() { return SendDlgItemMessageA(window, IDC_PROGRESS, PBM_GETRANGE, FALSE, 0); }

  // Queues the answer of the next open-file dialog; each request seen is kept.
  void WillChoose(const std::string& path, DWORD filterIndex = 1) {
    answers.push_back({true, path, filterIndex});
  }
  void WillCancel() { answers.push_back({false, "", 1}); }
  // Makes a fixture and picks it in the open-file dialog.
  std::string Browse(const std::string& name, FixtureFormat format = FixtureFormat::Wav16, double seconds = 2.0);

  HWND window = 0;
  TempDir dir;
  std::filesystem::path previousFolder;
  std::vector<RecordedMessageBox> boxes;
  std::deque<OpenFileAnswer> answers;
  std::vector<OpenFileRequest> requests;
};
