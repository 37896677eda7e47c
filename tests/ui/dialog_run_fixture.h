// The dialog's run over a source opened through the real decoder: SourceStream set, the
// error boxes recorded, the clock fixed.
#pragma once

#include "engine/engine_fixture.h"
#include "platform/test_seams.h"
#include "ui/dialog_run.h"
#include "ui/report_error.h"

#include <string>
#include <vector>

class DialogRunTest : public EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes a fixture file in the temporary folder and opens it as SourceStream.
  std::string OpenSource(const std::string& name, FixtureFormat format, int rate, int channels,
                         double seconds);

  SliceSettings Settings(int count, int minMs, int maxMs, OutputMode mode, SliceOrder order,
                         const std::string& baseName);

  std::vector<RecordedMessageBox> boxes;
  static std::vector<int> progressSeen;
  static void RecordProgress(int slice) { progressSeen.push_back(slice); }
};
