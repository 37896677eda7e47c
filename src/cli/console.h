// What jadeotter-cli tells the person at the terminal: messages on standard error, one
// line at a time from any thread, and the progress line that redraws under them.
#pragma once

#include "engine/slicing.h"

#include <atomic>
#include <cstdint>
#include <string>

// Prints "jadeotter-cli: " and the text as one line on standard error.
void PrintMessage(const std::string& text);

// The engine's failures as one line each, "what: path: why", through PrintMessage.
ErrorSink& TerminalErrors();

// Unless quiet, a line that shows how far the run is, when standard error is a terminal.
struct Progress {
  std::atomic<int64_t> slicesPlanned{0};  // known so far; sources not yet planned count as `count`
  std::atomic<int64_t> slicesDone{0};
  std::atomic<int64_t> filesDone{0};
  std::atomic<int64_t> bytesDone{0};
  bool show = false;
  double startSeconds = 0;

  // Redraws the line (called at most ten times a second).
  void Draw();
  // Clears the line for good.
  void Clear();
};

double NowSeconds();
