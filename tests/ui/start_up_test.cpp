// Start-up and initialisation over a decoder whose answers the test sets.
#include "fake_decoder.h"

#include "engine/slicing.h"
#include "platform/test_seams.h"
#include "support/fixtures.h"
#include "ui/front_end.h"
#include "ui/report_error.h"
#include "ui/resource_ids.h"

#include <gtest/gtest.h>

#include <QTimer>

// Runs WinMain and the main dialog against a fake decoder: a test sets its answers, acts, then
// checks the calls it recorded and the message boxes shown. SetUp puts a fresh FakeDecoder in the
// shared fakeDecoder, so neither settings nor recorded calls pass from one test to the next.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeDecoder = FakeDecoder();
    TestSeam_RecordMessageBoxes(&boxes);
  }
  // The recorder was given the address of boxes, which dies with the fixture, so it has to be
  // detached first.
  void TearDown() override { TestSeam_RecordMessageBoxes(nullptr); }
  std::vector<RecordedMessageBox> boxes;
};

TEST_F(StartUpTest, AnotherDecoderVersionShowsWhyAndNoDialog) {
  for (DWORD version : {0u, 0x00020002u, 0x00010001u, 0x02010000u}) {
    boxes.clear();
    fakeDecoder.version = version;
    // Were a dialog shown, it would wait for input and this call would not return.
    EXPECT_EQ(WinMain(GetModuleHandleA(nullptr), nullptr, const_cast<char*>(""), 1), 0);
    ASSERT_EQ(boxes.size(), 1u) << version;
    // The text is the same for all four values: it names the version wanted, not the one found.
    EXPECT_EQ(boxes[0].text, "BASS version 2.1 was not loaded");
    EXPECT_EQ(boxes[0].caption, "Incorrect BASS.DLL");
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK));
    EXPECT_TRUE(fakeDecoder.calls.empty()) << "nothing is initialised";
  }
}

TEST_F(StartUpTest, FailedInitialisationsAreBothShownAndTheDialogStillOpens) {
  // Applies to both Init calls, so each one raises its own box.
  fakeDecoder.initSucceeds = false;
  HWND window = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_MAIN), 0, MainDialogProc, 0);
  ASSERT_TRUE(IsWindow(window));
  ASSERT_EQ(boxes.size(), 2u);
  // The decoder's words for its code, between the first line and the code.
  const std::string why = "\nNo such device (the fake's words).\n(error code: " + std::to_string(BASS_ERROR_DEVICE) + ")";
  EXPECT_EQ(boxes[0].text, "Can't initialize digital sound system" + why);
  EXPECT_EQ(boxes[1].text, "Can't initialize device" + why);
  for (const RecordedMessageBox& box : boxes) {
    EXPECT_EQ(box.caption, "Error");
    // The boxes appear while CreateDialogParamA is still running, yet they already belong to the
    // new window.
    EXPECT_EQ(box.owner, window);
  }
  // Comparing the whole list shows that the first failure stops nothing: both settings and Init(0)
  // still follow Init(1), in this order.
  const std::vector<std::string> order = {"Init(1)", "SetConfig(1,0)", "SetConfig(0,100000)", "Init(0)"};
  EXPECT_EQ(fakeDecoder.calls, order);
  char text[16];
  GetDlgItemTextA(window, IDC_SLICE_COUNT, text, sizeof text);
  EXPECT_STREQ(text, "5") << "initialisation goes on";
  DestroyWindow(window);
  // The decoder is freed when the window goes, even though neither Init succeeded.
  EXPECT_EQ(fakeDecoder.calls.back(), "Free");
}

TEST_F(StartUpTest, GoIsDisabledThroughoutARunAndEnabledAfter) {
  TempDir dir;
  // The script holds dir by reference, so it must not outlive this test; the last line removes it.
  TestSeam_ScriptOpenFileDialog([&](const OpenFileRequest&) {
    return OpenFileAnswer{true, dir.file("any.wav"), 1};
  });
  HWND window = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_MAIN), 0, MainDialogProc, 0);
  SendMessageA(window, WM_COMMAND, IDC_BROWSE, 0);
  ASSERT_TRUE(IsWindowEnabled(GetDlgItem(window, IDC_GO)));
  // A temporary folder with too long a path stops the test here, before the name is entered,
  // rather than as a puzzling failure in the run.
  ASSERT_LE(dir.file("r").size(), 29u);
  SetDlgItemTextA(window, IDC_BASE_NAME, dir.file("r").c_str());
  SendMessageA(window, WM_COMMAND, IDC_GO, 0);
  // SendMessageA returns only after the run, too late to see the button during it. The fake
  // therefore notes the button's state at its reads, and five notes are expected.
  ASSERT_EQ(fakeDecoder.goEnabledAtRead.size(), 5u);
  for (bool enabled : fakeDecoder.goEnabledAtRead) EXPECT_FALSE(enabled);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window, IDC_GO)));
  EXPECT_TRUE(boxes.empty());
  DestroyWindow(window);
  TestSeam_ScriptOpenFileDialog(nullptr);
}
