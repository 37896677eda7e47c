// What the fuzzers share: an input split into file bytes and a plan of seeks and reads
// taken from its tail, and an in-memory file that the decoder opens by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The input's last byte says how many steps (0 to 15) the plan holds; each step is the
// 4 bytes before it. What comes before the steps is the file. Taking the plan from the
// tail leaves a valid seed file valid: only its end is read as a plan.
struct PlanStep {
  uint32_t where;  // 24 bits: a fraction of the stream's length (with room past its end)
  uint8_t how;     // how much to read there
};

struct FuzzInput {
  const uint8_t* file = nullptr;
  size_t fileSize = 0;
  std::vector<PlanStep> plan;
};

FuzzInput SplitInput(const uint8_t* data, size_t size);

// A memfd, written afresh for each input and opened through /proc/self/fd, so that no
// run touches the disk and nothing is left behind.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  // False when the bytes could not be written (the fuzzer then has nothing to test).
  bool Fill(const uint8_t* bytes, size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The byte a step seeks to in a stream of `length` bytes: up to an eighth past the end,
// so that refusals of positions beyond it are exercised too.
uint64_t StepPosition(const PlanStep& step, uint64_t length);
// The byte count a step reads: from nothing over a partial frame to several blocks.
uint32_t StepReadBytes(const PlanStep& step);


// Stops the process with a message: an invariant broke, which libFuzzer keeps as a crash.
[[noreturn]] void FuzzFail(const char* what, uint64_t a = 0, uint64_t b = 0);
