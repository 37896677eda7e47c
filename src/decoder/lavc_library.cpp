// libavformat, libavcodec and libavutil, loaded on the first AAC or ALAC file.
#include "decoder/lavc_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// The versions the backend was built against: another major version may lay out its
// structures otherwise, so it is never taken for this one.
#define JO_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

LavcCalls g_calls;
const LavcCalls* g_loaded = nullptr;
std::once_flag g_once;

void Load() {
  // Never closed: the libraries keep state of their own (codec tables) for the process.
  const char* const kNames[] = {JO_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
                                JO_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
                                JO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)};
  void* handles[3];
  for (int i = 0; i < 3; ++i) {
    handles[i] = dlopen(kNames[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) return;
  }
  bool all = true;
  auto find = [&](const char* name) -> void* {
    for (void* handle : handles) {
      if (void* found = dlsym(handle, name)) return found;
    }
    all = false;
    return nullptr;
  };
#define JO_LAVC_CALL(name) g_calls.name = reinterpret_cast<decltype(&::name)>(find(#name));
#include "decoder/lavc_calls.inc"
#undef JO_LAVC_CALL
  if (!all) return;
  // Their warnings about damaged data would go to standard error on every read; the
  // layer reports what matters through its codes.
  g_calls.av_log_set_level(AV_LOG_QUIET);
  g_loaded = &g_calls;
}

}  // namespace

const LavcCalls* LavcLibrary() {
  std::call_once(g_once, Load);
  return g_loaded;
}
