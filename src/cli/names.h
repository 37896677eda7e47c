// Output names: the base name and the slice number, or a --name template; and the rule
// that keeps every name inside the output folder.
#pragma once

#include "cli/options.h"

#include <cstdint>
#include <string>
#include <vector>

// What a source's names are made of.
struct NameFields {
  std::string stem;    // the file name without its extension
  std::string folder;  // the sub-folder it was found in under a folder named with -r; empty otherwise
  uint32_t seed = 0;   // the run's seed
  bool alone = false;  // the only source, named on its own: "jadeotter" by default
};

// Why a --name template can't be used, or empty: an unknown field or a stray brace, a
// name that starts at / or climbs out with "..", {n} missing where there are several
// slices to a source, or given where a song has no slice number.
std::string TemplateProblem(const std::string& pattern, bool song, int count);

// Why a base name can't be used (it starts at / or climbs out with ".."), or empty.
std::string BaseProblem(const std::string& base);

// Every output path of a source (slice i at i - 1, or the song alone), under the output
// folder. False, with the name in *refused, when a field's value would take a name out
// of that folder.
bool MakeOutputNames(const CliOptions& options, const NameFields& fields, std::vector<std::string>* names,
                     std::string* refused);
