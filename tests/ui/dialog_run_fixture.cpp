// The dialog's run over a source opened through the real decoder: SourceStream set, the
// error boxes recorded, the clock fixed.
#include "dialog_run_fixture.h"

#include "engine/run_settings.h"

std::vector<int> DialogRunTest::progressSeen;

void DialogRunTest::SetUp() {
  EngineTest::SetUp();
  TestSeam_RecordMessageBoxes(&boxes);
  TestSeam_FixTickCount(4242);
  progressSeen.clear();
}

void DialogRunTest::TearDown() {
  EngineTest::TearDown();
  SourceStream = 0;
  TestSeam_RecordMessageBoxes(nullptr);
  TestSeam_ReleaseTickCount();
}

std::string DialogRunTest::OpenSource(const std::string& name, FixtureFormat format, int rate, int channels,
                                      double seconds) {
  const std::string path = EngineTest::OpenSource(name, format, rate, channels, seconds);
  SourceStream = stream;
  return path;
}

SliceSettings DialogRunTest::Settings(int count, int minMs, int maxMs, OutputMode mode, SliceOrder order,
                                      const std::string& baseName) {
  return RunSettings(count, minMs, maxMs, mode, order, baseName);
}
