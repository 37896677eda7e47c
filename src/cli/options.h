// The command line of jadeotter-cli: what it asks for, and how it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CliOptions {
  int count = 5;
  int minMs = 1000;
  int maxMs = 1000;
  bool song = false;
  bool continuous = false;
  std::string base;        // empty: "jadeotter" for one source, each source's stem for several
  std::string nameTemplate;  // --name; empty: the base name and the slice number
  std::string outputDir;   // empty: the current folder
  bool seedGiven = false;
  uint32_t seed = 0;
  int jobs = 0;            // 0: one per core
  std::string manifest;    // empty: none
  bool dryRun = false;
  bool overwrite = false;
  int fadeMs = 0;
  bool dialogDraws = false;
  bool quiet = false;
  bool recursive = false;  // folders among the sources are walked
  bool resume = false;     // files of this run that are already complete are kept
  std::vector<std::string> sources;

  // Which slices are kept and where they lie (random order, the program's own draws).
  bool skipSilence = false;
  double silentBelowDbfs = -60;  // with skipSilence: the RMS level a kept slice reaches
  bool noOverlap = false;
  bool spread = false;

  // What is written (the decoded format unless asked otherwise).
  int bits = 0;              // --bits: 8, 16, 24 or 32 (float); 0: the source's
  bool floatBits = false;    // --bits 32f
  uint32_t rate = 0;         // --rate; 0: the source's
  int channels = 0;          // --channels; 0: the source's
  bool flac = false;         // --format flac
};

// The highest --rate and --channels taken.
constexpr uint32_t kCliMaxRate = 384000;
constexpr uint32_t kCliMinRate = 1000;
constexpr int kCliMaxChannels = 8;

// The extension of the output files: ".wav" or ".flac".
const char* OutputExtension(const CliOptions& options);

// The longest slice the command line cuts: an hour (the dialog's limit is kMaxSliceMs).
constexpr int kCliMaxSliceMs = 3600000;
// The most slices one source may ask for: the plan and the output names of every slice are
// held at once, and a billion of them would not fit in memory.
constexpr int kCliMaxCount = 1000000;

enum class ParseResult { Run, ExitOk, BadUsage };

// Reads argv into *options. ExitOk after --help or --version (printed); BadUsage after a
// one-line message and a hint to --help on standard error.
ParseResult ParseOptions(int argc, char** argv, CliOptions* options);

// The one-line message and the hint to --help that bad usage gets, on standard error.
void PrintUsageError(const std::string& message);
