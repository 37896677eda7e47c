// What jadeotter-cli tells the person at the terminal: messages on standard error, one
// line at a time from any thread, and the progress line that redraws under them.
#include "cli/console.h"

#include <chrono>
#include <cstdio>
#include <mutex>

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

void Progress::Draw() {
  if (!show) return;
  const double elapsed = NowSeconds() - startSeconds;
  const int64_t done = slicesDone.load(), planned = slicesPlanned.load();
  const double rate = elapsed > 0 ? done / elapsed : 0;
  char left[32] = "";
  if (rate > 0 && planned > done) {
    const int seconds = static_cast<int>((planned - done) / rate + 0.5);
    snprintf(left, sizeof left, ", %d:%02d left", seconds / 60, seconds % 60);
  }
  std::lock_guard<std::mutex> lock(consoleLock);
  fprintf(stderr, "\r\033[K%lld of %lld slices, %lld files, %.0f slices/s%s", static_cast<long long>(done),
          static_cast<long long>(planned), static_cast<long long>(filesDone.load()), rate, left);
  fflush(stderr);
  lineShown = true;
}

void Progress::Clear() {
  std::lock_guard<std::mutex> lock(consoleLock);
  ClearLocked();
  fflush(stderr);
}
