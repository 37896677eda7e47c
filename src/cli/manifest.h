// The manifest: one row per slice, enough to find every slice in a decode of its source;
// and its file, written under a temporary name and renamed, as the slices are.
#pragma once

#include <cstdint>
#include <sys/stat.h>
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
  int silentPlaces = 0;     // with --skip-silence: silent places skipped before this one
  // The file's own format; rate and channels above are the source's, as the frames are.
  uint32_t outRate = 0;
  int outChannels = 0;
  std::string outBits;      // 8, 16, 24 or 32f (float), as --bits spells it
  std::string outFormat;    // wav or flac
};

// CSV with a header line, or JSON (an array of objects with the same names) when json.
// CSV holds names byte for byte, a field with a comma, a quote or a line break quoted.
// JSON is UTF-8 whatever the names: a byte that is not part of well-formed UTF-8 is
// written as the escape of the lone surrogate U+DC80 + byte (\udcXX), as Python's
// surrogateescape decodes it, so that the name's bytes can always be had back.
std::string FormatManifest(const std::vector<ManifestRow>& rows, bool json);

// True when the name asks for JSON.
bool WantsJson(const std::string& name);

// The manifest's file while the run goes on: created under `part` (the final name with
// ".part" added) before any audio is cut, so that a name that can't be written stops the
// run early; renamed over the final name when the text is in it.
struct ManifestFile {
  std::string path;  // the final name
  std::string part;  // the name while it is written
  int fd = -1;
};

// The temporary name of the manifest `path`.
std::string ManifestPartName(const std::string& path);

// Creates the part file (or takes over a leftover plain file there), never through a
// link and never into one of the `untouchable` files, and leaves it empty and open.
// False with errno's code in *error.
bool OpenManifestFile(ManifestFile& file, const std::string& path, const std::vector<struct stat>& untouchable,
                      int* error);

// Writes the text into the part file and renames it to the final name. False with errno's
// code in *error; the part file is then removed.
bool CommitManifestFile(ManifestFile& file, const std::string& text, int* error);
