// The manifest: one row per slice, enough to find every slice in a decode of its source.
#include "cli/manifest.h"

#include <cinttypes>
#include <cstdio>

static const char* kColumns[] = {"file",   "source",   "slice", "first_frame", "frames",       "start_s",
                                 "length_s", "rate", "channels", "seed",      "fade_ms", "offset_frame"};

bool WantsJson(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

static std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

static std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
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
      snprintf(numbers, sizeof numbers, ",%d,%" PRId64 ",%" PRId64 ",%s,%s,%u,%d,%u,%d,%" PRId64 "\n", r.slice,
               r.firstFrame, r.frames, start.c_str(), length.c_str(), r.rate, r.channels, r.seed, r.fadeMs,
               r.offsetFrame);
      out += CsvField(r.file) + "," + CsvField(r.source) + numbers;
      continue;
    }
    snprintf(numbers, sizeof numbers,
             ", \"slice\": %d, \"first_frame\": %" PRId64 ", \"frames\": %" PRId64
             ", \"start_s\": %s, \"length_s\": %s, \"rate\": %u, \"channels\": %d, \"seed\": %u"
             ", \"fade_ms\": %d, \"offset_frame\": %" PRId64 "}",
             r.slice, r.firstFrame, r.frames, start.c_str(), length.c_str(), r.rate, r.channels, r.seed, r.fadeMs,
             r.offsetFrame);
    out += std::string(first ? "\n  " : ",\n  ") + "{\"file\": " + JsonString(r.file) +
           ", \"source\": " + JsonString(r.source) + numbers;
    first = false;
  }
  if (json) out += rows.empty() ? "]\n" : "\n]\n";
  return out;
}
