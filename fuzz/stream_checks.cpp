// The promises an open stream keeps, checked against a decode from its start.
#include "stream_checks.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace {

// A decode this long takes seconds under the sanitizers; longer streams are read, not compared.
const uint64_t kCompareLimit = 32u << 20;

// Filled by CheckStream and read by CheckSeeks, also for a later stream; stays empty when the
// length is over kCompareLimit.
std::vector<uint8_t> g_linear;
std::vector<uint8_t> g_buffer;

}  // namespace

uint64_t FrameBytesOf(const BASS_CHANNELINFO& info) {
  return info.chans * ((info.flags & BASS_SAMPLE_FLOAT) ? 4 : (info.flags & BASS_SAMPLE_8BITS) ? 1 : 2);
}

// Reads the library's last error code, so call it right after the failed open, before another call
// can replace that code.
void CheckRefusal() {
  switch (BASS_ErrorGetCode()) {
    case BASS_ERROR_MEM:
    case BASS_ERROR_FILEOPEN:
    case BASS_ERROR_FORMAT:
    case BASS_ERROR_FILEFORM:
    case BASS_ERROR_NOAUDIO:
    case BASS_ERROR_UNKNOWN: return;
  }
  // Formats recognised and not decoded
  if (BASS_ErrorGetCode() >= BASS_ERROR_OPUS && BASS_ErrorGetCode() <= BASS_ERROR_MIDI) return;
  FuzzFail("refused with an unexpected code", static_cast<uint64_t>(BASS_ErrorGetCode()));
}

void CheckStream(HSTREAM stream, const std::vector<PlanStep>& plan) {
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info)) FuzzFail("BASS_ChannelGetInfo failed");
  if (info.freq == 0 || info.chans == 0) FuzzFail("format without rate or channels", info.freq, info.chans);
  if ((info.flags & BASS_SAMPLE_FLOAT) && (info.flags & BASS_SAMPLE_8BITS)) FuzzFail("float and 8-bit at once");
  const uint64_t frame = FrameBytesOf(info);
  const QWORD length = BASS_StreamGetLength(stream);
  if (length == static_cast<QWORD>(-1) || length % frame != 0) FuzzFail("bad length", length, frame);
  const bool compare = length <= kCompareLimit;

  // The decode from the start, in reads of an odd size.
  g_linear.clear();
  // 65537 is prime, so no frame of 2 or more bytes (up to that size) divides it: with 4-byte
  // frames a full read must stop at 65536.
  g_buffer.resize(65537);
  for (;;) {
    const DWORD got = BASS_ChannelGetData(stream, g_buffer.data(), 65537);
    // The end must come as -1 with BASS_ERROR_ENDED. A count of 0 is a failure, which also keeps
    // this loop from spinning on a stream that gives nothing.
    if (got == static_cast<DWORD>(-1)) {
      if (BASS_ErrorGetCode() != BASS_ERROR_ENDED) FuzzFail("linear read failed", BASS_ErrorGetCode());
      break;
    }
    if (got == 0 || got % frame != 0) FuzzFail("linear read of a partial frame", got, frame);
    if (compare) g_linear.insert(g_linear.end(), g_buffer.begin(), g_buffer.begin() + got);
  }
  if (compare && g_linear.size() != length) FuzzFail("decode differs from length", g_linear.size(), length);
  CheckSeeks(stream, plan);
}

void CheckSeeks(HSTREAM stream, const std::vector<PlanStep>& plan) {
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info)) FuzzFail("BASS_ChannelGetInfo failed");
  const uint64_t frame = FrameBytesOf(info);
  const QWORD length = BASS_StreamGetLength(stream);
  const bool compare = length <= kCompareLimit;
  // Catches a stream whose length is not that of the last CheckStream decode, before g_linear is
  // indexed by its positions.
  if (compare && g_linear.size() != length) FuzzFail("length differs from the decode checked", length, g_linear.size());
  for (const PlanStep& step : plan) {
    const QWORD position = StepPosition(step, length);
    const BOOL moved = BASS_ChannelSetPosition(stream, position);
    // The position is rounded down to a frame before it is judged. With 4-byte frames and a length
    // of 800, 803 becomes 800 and must be accepted, while 804 must be refused.
    if (position / frame * frame > length) {
      if (moved || BASS_ErrorGetCode() != BASS_ERROR_POSITION) FuzzFail("seek past the end accepted", position, length);
      continue;
    }
    if (!moved) FuzzFail("seek within the stream failed", position, BASS_ErrorGetCode());
    const QWORD at = position / frame * frame;
    if (BASS_ChannelGetPosition(stream) != at) FuzzFail("position not rounded to a frame", position, at);
    const DWORD ask = StepReadBytes(step);
    // At least one byte, so that a step asking for nothing still passes a real buffer.
    g_buffer.resize(std::max<size_t>(ask, 1));
    const DWORD got = BASS_ChannelGetData(stream, g_buffer.data(), ask);
    // Whole frames only, cut at the end: with 4-byte frames, asking 295 bytes at 796 of 800 gives
    // min(292, 4) = 4. Asking 3 bytes before the end expects 0, not an error.
    const QWORD expected = std::min<QWORD>(ask / frame * frame, length - at);
    // At the end even a request for 0 bytes must report BASS_ERROR_ENDED. Leaving here also keeps
    // the comparison below from indexing g_linear at its size.
    if (at == length) {
      if (got != static_cast<DWORD>(-1) || BASS_ErrorGetCode() != BASS_ERROR_ENDED)
        FuzzFail("read at the end did not report it", got);
      continue;
    }
    if (got != expected) FuzzFail("read gave the wrong count", got, expected);
    if (compare && memcmp(g_buffer.data(), &g_linear[at], got) != 0)
      FuzzFail("read after a seek differs from the decode from the start", at, got);
    if (BASS_ChannelGetPosition(stream) != at + got) FuzzFail("position did not follow the read", at, got);
  }
}

// The count takes in the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything. It is 0 when the folder can't be opened.
int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}
