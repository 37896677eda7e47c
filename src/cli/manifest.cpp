// The manifest: one row per slice, enough to find every slice in a decode of its source;
// and its file, written under a temporary name and renamed, as the slices are.
#include "cli/manifest.h"

#include "engine/wav_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* kColumns[] = {"file",   "source",   "slice", "first_frame", "frames",       "start_s",
                                 "length_s", "rate", "channels", "seed",      "fade_ms", "offset_frame", "silent_skipped",
                                 "out_rate", "out_channels", "out_bits", "out_format"};

bool WantsJson(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

static std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 where none does
// (a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF,
// a sequence cut short).
static size_t Utf8SequenceAt(const unsigned char* at, size_t left) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || at[1] < low || at[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  return length;
}

static std::string JsonString(const std::string& text) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out = "\"";
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const size_t length = Utf8SequenceAt(bytes + i, text.size() - i);
      if (length > 0) {
        out.append(text, i, length);
        i += length;
      } else {
        // A file name is bytes: one that isn't UTF-8 still gets a string that gives it back.
        snprintf(escape, sizeof escape, "\\u%04x", 0xDC00 + c);
        out += escape;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

static std::string Seconds(int64_t frames, uint32_t rate) {
  char text[40];
  snprintf(text, sizeof text, "%.6f", rate ? static_cast<double>(frames) / rate : 0.0);
  return text;
}

std::string FormatManifest(const std::vector<ManifestRow>& rows, bool json) {
  std::string out;
  char numbers[256];
  if (!json) {
    for (size_t i = 0; i < sizeof kColumns / sizeof *kColumns; ++i) out += (i ? "," : "") + std::string(kColumns[i]);
    out += "\n";
  } else {
    out += "[";
  }
  bool first = true;
  for (const ManifestRow& r : rows) {
    const std::string start = Seconds(r.firstFrame, r.rate), length = Seconds(r.frames, r.rate);
    if (!json) {
      snprintf(numbers, sizeof numbers, ",%d,%" PRId64 ",%" PRId64 ",%s,%s,%u,%d,%u,%d,%" PRId64 ",%d,%u,%d,", r.slice,
               r.firstFrame, r.frames, start.c_str(), length.c_str(), r.rate, r.channels, r.seed, r.fadeMs,
               r.offsetFrame, r.silentPlaces, r.outRate, r.outChannels);
      out += CsvField(r.file) + "," + CsvField(r.source) + numbers + r.outBits + "," + r.outFormat + "\n";
      continue;
    }
    snprintf(numbers, sizeof numbers,
             ", \"slice\": %d, \"first_frame\": %" PRId64 ", \"frames\": %" PRId64
             ", \"start_s\": %s, \"length_s\": %s, \"rate\": %u, \"channels\": %d, \"seed\": %u"
             ", \"fade_ms\": %d, \"offset_frame\": %" PRId64 ", \"silent_skipped\": %d"
             ", \"out_rate\": %u, \"out_channels\": %d, \"out_bits\": ",
             r.slice, r.firstFrame, r.frames, start.c_str(), length.c_str(), r.rate, r.channels, r.seed, r.fadeMs,
             r.offsetFrame, r.silentPlaces, r.outRate, r.outChannels);
    out += std::string(first ? "\n  " : ",\n  ") + "{\"file\": " + JsonString(r.file) +
           ", \"source\": " + JsonString(r.source) + numbers + JsonString(r.outBits) +
           ", \"out_format\": " + JsonString(r.outFormat) + "}";
    first = false;
  }
  if (json) out += rows.empty() ? "]\n" : "\n]\n";
  return out;
}

std::string ManifestPartName(const std::string& path) { return path + kWavPartSuffix; }

bool OpenManifestFile(ManifestFile& file, const std::string& path, const std::vector<struct stat>& untouchable,
                      int* error) {
  file.path = path;
  file.part = ManifestPartName(path);
  // Not truncated on open: what is found there must first be seen to be a plain file
  // that is none of the untouchable ones (the names were checked, but may have changed).
  const int fd = open(file.part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st;
  int problem = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EEXIST;
  for (const struct stat& other : untouchable)
    if (!problem && st.st_dev == other.st_dev && st.st_ino == other.st_ino) problem = EEXIST;
  if (!problem && st.st_size != 0 && ftruncate(fd, 0) != 0) problem = errno;
  if (problem) {
    close(fd);
    *error = problem;
    return false;
  }
  file.fd = fd;
  return true;
}

bool CommitManifestFile(ManifestFile& file, const std::string& text, int* error) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size();
  if (!ok) *error = errno;
  if (close(file.fd) != 0 && ok) {
    ok = false;
    *error = errno;
  }
  file.fd = -1;
  if (ok && rename(file.part.c_str(), file.path.c_str()) != 0) {
    ok = false;
    *error = errno;
  }
  if (!ok) unlink(file.part.c_str());
  return ok;
}
