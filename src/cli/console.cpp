// What jadeotter-cli tells the person at the terminal: messages on standard error, one
// line at a time from any thread, and the progress line that redraws under them.
#include "cli/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

static std::mutex consoleLock;
static bool lineShown = false;

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void ClearLocked() {
  if (lineShown) fputs("\r\033[K", stderr);
  lineShown = false;
}

void PrintMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(consoleLock);
  ClearLocked();
  fprintf(stderr, "jadeotter-cli: %s\n", text.c_str());
  fflush(stderr);
}

namespace {

class TerminalErrorSink : public ErrorSink {
 public:
  void Report(const EngineError& error) override {
    PrintMessage(std::string(error.what) + ": " + error.path + ": " + error.reason);
  }
};

}  // namespace

ErrorSink& TerminalErrors() {
  static TerminalErrorSink terminal;
  return terminal;
}

// The terminal's width now, asked at every draw so that a resize is followed at once.
static int TerminalColumns() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void Progress::Draw() {
  if (!show) return;
  const double elapsed = NowSeconds() - startSeconds;
  const int64_t done = slicesDone.load(), planned = slicesPlanned.load();
  const double rate = elapsed > 0 ? done / elapsed : 0;
  char parts[4][48];
  int count = 0;
  snprintf(parts[count++], sizeof parts[0], "%lld of %lld slices", static_cast<long long>(done),
           static_cast<long long>(planned));
  snprintf(parts[count++], sizeof parts[0], ", %lld files", static_cast<long long>(filesDone.load()));
  snprintf(parts[count++], sizeof parts[0], ", %.0f slices/s", rate);
  if (rate > 0 && planned > done) {
    const int seconds = static_cast<int>((planned - done) / rate + 0.5);
    snprintf(parts[count++], sizeof parts[0], ", %d:%02d left", seconds / 60, seconds % 60);
  }
  // One column short of the width: a line that fills it would wrap at its last character
  // on many terminals, and the next redraw would pile up under it. Parts that don't fit
  // whole are left out; the first is cut if even it doesn't fit.
  const size_t room = static_cast<size_t>(std::max(1, TerminalColumns() - 1));
  std::string line = std::string(parts[0]).substr(0, room);
  for (int i = 1; i < count && line.size() + strlen(parts[i]) <= room; ++i) line += parts[i];
  std::lock_guard<std::mutex> lock(consoleLock);
  fprintf(stderr, "\r\033[K%s", line.c_str());
  fflush(stderr);
  lineShown = true;
}

void Progress::Clear() {
  std::lock_guard<std::mutex> lock(consoleLock);
  ClearLocked();
  fflush(stderr);
}
