// The main dialog created for a test, with boxes recorded and the open-file dialog
// scripted; the test reads and drives it through the same calls the program uses.
#include "dialog_fixture.h"

#include <filesystem>

// The dialog starts in the temporary folder and runs write there by relative names:
// base names hold 29 characters, fewer than a temporary folder's path.
void DialogTest::SetUp() {
  previousFolder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TestSeam_RecordMessageBoxes(&boxes);
  TestSeam_FixTickCount(777);
  TestSeam_ScriptOpenFileDialog([this](const OpenFileRequest& request) {
    requests.push_back(request);
    if (answers.empty()) return OpenFileAnswer{false, "", request.filterIndex};
    OpenFileAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  });
  window = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_MAIN), 0, MainDialogProc, 0);
  ASSERT_NE(window, nullptr);
}

void DialogTest::TearDown() {
  if (IsWindow(window)) DestroyWindow(window);
  TestSeam_RecordMessageBoxes(nullptr);
  TestSeam_ReleaseTickCount();
  TestSeam_ScriptOpenFileDialog(nullptr);
  std::filesystem::current_path(previousFolder);
}

std::string DialogTest::Text(int id) {
  char text[1024];
  GetDlgItemTextA(window, id, text, sizeof text);
  return text;
}

std::string DialogTest::Browse(const std::string& name, FixtureFormat format, double seconds) {
  const std::string path = dir.file(name);
  std::string error;
  EXPECT_TRUE(WriteFixture(path, format, 44100, 2, seconds, &error)) << error;
  WillChoose(path);
  Press(IDC_BROWSE);
  return path;
}
