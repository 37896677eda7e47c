// What the fuzzers share: input splitting, the in-memory file, invariant failures.
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

FuzzInput SplitInput(const uint8_t* data, size_t size) {
  FuzzInput input;
  if (size == 0) return input;
  size_t end = size - 1;
  const size_t steps = data[end] % 16;
  // Steps are taken back to front, so plan[0] is the four bytes nearest the count byte. A short
  // input gives fewer steps than it asks for: 10 bytes ending in 0x23 ask for 3, get 2 and leave a
  // 1-byte file.
  for (size_t i = 0; i < steps && end >= 4; ++i) {
    end -= 4;
    const uint8_t* s = data + end;
    input.plan.push_back({uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16, s[3]});
  }
  // Points into the caller's data, which must outlive the result.
  input.file = data;
  input.fileSize = end;
  return input;
}

MemoryFile::MemoryFile() {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) FuzzFail("memfd_create failed");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

bool MemoryFile::Fill(const uint8_t* bytes, size_t size) {
  // Emptied first, or a shorter input would keep the tail of a longer one before it.
  if (ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint64_t StepPosition(const PlanStep& step, uint64_t length) {
  // The 1 added lets a step land on the end itself even when the length is under 8. A length of
  // 800 gives a span of 901, so positions run from 0 to 900.
  const uint64_t span = length + length / 8 + 1;
  return (span * step.where) >> 24;
}

uint32_t StepReadBytes(const PlanStep& step) {
  switch (step.how % 8) {
    case 0: return 0;
    case 1: return 1;  // less than a frame of anything but 8-bit mono
    case 2: return 3;
    case 7: return 300000 + step.how * 1000u;  // more than one decoder block
    default: return step.how * 97u + 4;
  }
}

void FuzzFail(const char* what, uint64_t a, uint64_t b) {
  fprintf(stderr, "fuzz invariant broken: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
          static_cast<unsigned long long>(b));
  abort();
}
