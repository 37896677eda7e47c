// The process entry point: a Qt application around the program's WinMain.
#include "platform/win_api.h"

#include <QApplication>

#include <string>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The program's windows come and go under its own control (a message box before the
  // dialog, say); closing one must not end the application's loops.
  QApplication::setQuitOnLastWindowClosed(false);

  // Windows passes the command line without the program name; Qt has already taken
  // its own options out of argv.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += arg.find(' ') == std::string::npos ? arg : '"' + arg + '"';
  }
  return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine.data(), SW_SHOWNORMAL);
}
