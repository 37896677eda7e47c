// The kernel calls jade otter makes (a millisecond clock, the current folder, the
// module handle), which need no toolkit: implemented in kernel.cpp, library jo_kernel.
#pragma once

#include "platform/win_types.h"

DWORD WINAPI GetTickCount(void);
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
