// Runs the platform tests inside a QApplication, on the offscreen platform unless told otherwise.
#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's file dialog remembers its last folder; keep that out of the user's settings.
  QStandardPaths::setTestModeEnabled(true);
  return RUN_ALL_TESTS();
}
