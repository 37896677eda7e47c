// The kernel calls: the millisecond clock and its seam, the current folder, the module.
#include "platform/test_seams.h"
#include "platform/win_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

// Compares the kernel calls with real sleeps, the standard library's current path and fixed
// values, with no dialog involved. The clock test first uses wide bounds on real time, then pins
// the clock through the seam and releases it, so that later callers see time move again.
TEST(TickCount, CountsMillisecondsAndCanBeFixedForTests) {
  const DWORD before = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const DWORD elapsed = GetTickCount() - before;  // unsigned: right across a wrap too
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 1000u);

  TestSeam_FixTickCount(0xFFFFFFF0u);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  TestSeam_ReleaseTickCount();
  // The difference from the first reading is small again only if the real clock is back.
  EXPECT_LT(GetTickCount() - before, 1000u);
}

TEST(CurrentDirectory, CopiesWhenItFitsAndOtherwiseAsksForTheSizeWithTheNul) {
  const std::string cwd = std::filesystem::current_path().string();
  const DWORD length = static_cast<DWORD>(cwd.size());
  // The size asked for counts the NUL, the length returned on success does not: for a path of 10
  // characters, sizes 0 and 10 return 11 and copy nothing, while size 11 returns 10.
  struct Case {
    DWORD size;
    DWORD returns;
    bool copied;
  } const cases[] = {
      {0, length + 1, false}, {length, length + 1, false}, {length + 1, length, true}, {MAX_PATH * 4, length, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buffer(MAX_PATH * 4, '#');
    EXPECT_EQ(GetCurrentDirectoryA(c.size, buffer.data()), c.returns);
    if (c.copied) {
      EXPECT_STREQ(buffer.data(), cwd.c_str());
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
  // With size 0 the buffer may be null, which is how a caller asks for the size.
  EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), length + 1);
}

TEST(ModuleHandle, OnlyTheProgramItselfHasOne) {
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleA(nullptr));
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), nullptr);
}

}  // namespace
