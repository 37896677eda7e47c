// The promises an open stream keeps, checked against a decode from its start.
#include "stream_checks.h"

#include <dirent.h>
#include <mpg123.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A decode this long takes seconds under the sanitizers; longer streams are read, not compared.
const uint64_t kCompareLimit = 32u << 20;

std::vector<uint8_t> g_linear;
std::vector<uint8_t> g_buffer;

}  // namespace

void CheckRefusal() {
  switch (BASS_ErrorGetCode()) {
    case BASS_ERROR_MEM:
    case BASS_ERROR_FILEOPEN:
    case BASS_ERROR_FORMAT:
    case BASS_ERROR_FILEFORM:
    case BASS_ERROR_UNKNOWN: return;
  }
  FuzzFail("refused with an unexpected code", static_cast<uint64_t>(BASS_ErrorGetCode()));
}

namespace {

// The bytes as a seekable stream: mpg123 resyncs differently on a fed one.
struct MemoryStream {
  const uint8_t* bytes;
  size_t size;
  size_t at;
};

mpg123_ssize_t ReadMemory(void* handle, void* buffer, size_t count) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  const size_t n = std::min(count, stream->size - stream->at);
  memcpy(buffer, stream->bytes + stream->at, n);
  stream->at += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t SeekMemory(void* handle, off_t offset, int whence) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(stream->at) : static_cast<off_t>(stream->size);
  if (base + offset < 0) return -1;
  stream->at = std::min(stream->size, static_cast<size_t>(base + offset));
  return static_cast<off_t>(stream->at);
}

}  // namespace

int MpegSeekTolerance(const uint8_t* bytes, size_t size, uint64_t frames) {
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  if (!handle) FuzzFail("mpg123_new failed");
  // Read as the stream reads it. (The frames of a gapless start are decoded unseen, with
  // no note, but every decoder of the stream decodes them alike.)
  mpg123_param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_SKIP_ID3V2 | MPG123_NO_FRANKENSTEIN, 0);
  mpg123_param(handle, MPG123_VERBOSE, 2, 0);
  mpg123_format_none(handle);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i)
    mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  uint64_t decoded = 0;
  MemoryStream stream = {bytes, size, 0};
  const int notes = memfd_create("mpg123-notes", MFD_CLOEXEC);
  const int saved = dup(2);
  if (notes < 0 || saved < 0) FuzzFail("can't take mpg123's diagnostics");
  fflush(stderr);
  dup2(notes, 2);
  if (mpg123_replace_reader_handle(handle, ReadMemory, SeekMemory, nullptr) == MPG123_OK &&
      mpg123_open_handle(handle, &stream) == MPG123_OK) {
    static unsigned char out[1 << 16];
    size_t done = 0;
    int result;
    do {
      result = mpg123_read(handle, out, sizeof out, &done);
      decoded += done;
    } while (result == MPG123_OK || result == MPG123_NEW_FORMAT);
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(handle, &rate, &channels, &encoding) == MPG123_OK && channels > 0)
      decoded /= 2 * static_cast<uint64_t>(channels);
  }
  mpg123_delete(handle);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(static_cast<size_t>(std::max<off_t>(0, lseek(notes, 0, SEEK_END))), '\0');
  if (pread(notes, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size())) FuzzFail("can't read mpg123's diagnostics");
  close(notes);
  // Where mpg123 alone finds other frames than the stream's decoders do (junk it resyncs
  // over differently), what it says is not about the stream's frames.
  if (decoded != frames) return kBrokenFrameTolerance;
  // Side information mpg123 refuses reaches it unmended only in a file decoded in blocks
  // (see mpeg_source.cpp), where no fresh start depends on the phase: mpg123 notes such a
  // frame as broken just after saying why.
  size_t line = 0, last = std::string::npos;
  while (line < text.size()) {
    const size_t end = std::min(text.find('\n', line), text.size());
    const std::string said = text.substr(line, end - line);
    if (said.find("broken frame") != std::string::npos &&
        (last == std::string::npos || text.substr(last, line - last).find("unable to get valid sideinfo") == std::string::npos))
      return kBrokenFrameTolerance;
    last = line;
    line = end + 1;
  }
  return 0;
}

void CheckStream(HSTREAM stream, const std::vector<PlanStep>& plan, int mpegTolerance) {
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info)) FuzzFail("BASS_ChannelGetInfo failed");
  if (info.freq == 0 || info.chans == 0) FuzzFail("format without rate or channels", info.freq, info.chans);
  const uint64_t frame = info.chans * ((info.flags & BASS_SAMPLE_8BITS) ? 1 : 2);
  const QWORD length = BASS_StreamGetLength(stream);
  if (length == static_cast<QWORD>(-1) || length % frame != 0) FuzzFail("bad length", length, frame);
  const bool compare = length <= kCompareLimit;
  const int tolerance = info.ctype == BASS_CTYPE_STREAM_MPEG ? mpegTolerance : 0;

  // The decode from the start, in reads of an odd size.
  g_linear.clear();
  g_buffer.resize(65537);
  for (;;) {
    const DWORD got = BASS_ChannelGetData(stream, g_buffer.data(), 65537);
    if (got == static_cast<DWORD>(-1)) {
      if (BASS_ErrorGetCode() != BASS_ERROR_ENDED) FuzzFail("linear read failed", BASS_ErrorGetCode());
      break;
    }
    if (got == 0 || got % frame != 0) FuzzFail("linear read of a partial frame", got, frame);
    if (compare) g_linear.insert(g_linear.end(), g_buffer.begin(), g_buffer.begin() + got);
  }
  if (compare && g_linear.size() != length) FuzzFail("decode differs from length", g_linear.size(), length);

  for (const PlanStep& step : plan) {
    const QWORD position = StepPosition(step, length);
    const BOOL moved = BASS_ChannelSetPosition(stream, position);
    if (position / frame * frame > length) {
      if (moved || BASS_ErrorGetCode() != BASS_ERROR_POSITION) FuzzFail("seek past the end accepted", position, length);
      continue;
    }
    if (!moved) FuzzFail("seek within the stream failed", position, BASS_ErrorGetCode());
    const QWORD at = position / frame * frame;
    if (BASS_ChannelGetPosition(stream) != at) FuzzFail("position not rounded to a frame", position, at);
    const DWORD ask = StepReadBytes(step);
    g_buffer.resize(std::max<size_t>(ask, 1));
    const DWORD got = BASS_ChannelGetData(stream, g_buffer.data(), ask);
    const QWORD expected = std::min<QWORD>(ask / frame * frame, length - at);
    if (at == length) {
      if (got != static_cast<DWORD>(-1) || BASS_ErrorGetCode() != BASS_ERROR_ENDED)
        FuzzFail("read at the end did not report it", got);
      continue;
    }
    if (got != expected) FuzzFail("read gave the wrong count", got, expected);
    if (compare && !SamplesMatch(g_buffer.data(), &g_linear[at], got, tolerance))
      FuzzFail("read after a seek differs from the decode from the start", at, got);
    if (BASS_ChannelGetPosition(stream) != at + got) FuzzFail("position did not follow the read", at, got);
  }
}

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}
