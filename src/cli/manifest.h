// The manifest: one row per slice, enough to find every slice in a decode of its source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ManifestRow {
  std::string file;     // the output file
  std::string source;   // the source, as given on the command line
  int32_t slice = 0;    // the slice's number, from 1
  int64_t firstFrame = 0;
  int64_t frames = 0;   // fewer than drawn where the end of the audio cut the slice
  uint32_t rate = 0;
  int channels = 0;
  uint32_t seed = 0;    // the source's own seed: this one source alone, cut with it, gives the same
  int fadeMs = 0;
  int64_t offsetFrame = 0;  // where the slice starts in its file (0 for a file of its own)
};

// CSV with a header line, or JSON (an array of objects with the same names) when json.
std::string FormatManifest(const std::vector<ManifestRow>& rows, bool json);

// True when the name asks for JSON.
bool WantsJson(const std::string& name);
