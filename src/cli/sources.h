// The sources of a batch: the files named on the command line and the audio files found
// in the folders named with -r, each with the path its seed and its names come from.
#pragma once

#include "cli/options.h"

#include <cstdint>
#include <string>
#include <vector>

struct FoundSource {
  std::string path;    // to open: as named, or the folder as named joined with `key`
  std::string key;     // as named (lexically normalised), or relative to the folder it was found in
  std::string folder;  // the sub-folder it was found in, relative to that folder; empty when named
  bool inFolder = false;
};

struct SourceList {
  std::vector<FoundSource> sources;
  int64_t skipped = 0;      // what the walks found that is not an audio file
  bool walkFailed = false;  // a folder could not be read (said so)
};

enum class FindOutcome { Found, BadUsage };

// Every source, in command-line order; a folder's files in byte order of their paths under
// it. The walk enters no folder behind a link (a loop, or a tree much larger than the
// one named) nor the output folder, takes regular files and links to them, and keeps
// those the decoder opens or refuses for a reason other than "not audio" or "no audio in
// it" (audio it doesn't decode, a broken file), which are reported when they are cut.
// BadUsage (said why) when a folder is named without -r. BASS_Init must have run.
FindOutcome FindSources(const CliOptions& options, SourceList* list);

// The seed of the uniform draws for a source: FNV-1a 64 of the key's bytes (offset basis
// 0xCBF29CE484222325, prime 0x100000001B3), exclusive-or the run's seed.
uint64_t SourceDrawSeed(uint32_t runSeed, const std::string& key);
