// The kernel calls: a millisecond clock, the current folder, the module handle.
#include "platform/kernel.h"
#include "platform/test_seams.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

std::atomic<bool> g_tickFixed{false};
std::atomic<DWORD> g_fixedTicks{0};

// Any nonzero value does: the program only hands it back to the layer.
HMODULE const kThisModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));

}  // namespace

void TestSeam_FixTickCount(DWORD ticks) {
  g_fixedTicks = ticks;
  g_tickFixed = true;
}

void TestSeam_ReleaseTickCount() { g_tickFixed = false; }

DWORD WINAPI GetTickCount(void) {
  if (g_tickFixed) return g_fixedTicks;
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // 32 bits of milliseconds: wraps after about 49.7 days, as on Windows.
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  std::error_code error;
  const std::string path = std::filesystem::current_path(error).string();
  if (error) return 0;
  const DWORD length = static_cast<DWORD>(path.size());
  // Too small a buffer gets nothing and learns the size it needs, NUL included.
  if (!lpBuffer || nBufferLength < length + 1) return length + 1;
  std::memcpy(lpBuffer, path.c_str(), length + 1);
  return length;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  // There is one module, the program itself.
  return lpModuleName ? nullptr : kThisModule;
}
