// jadeotter-cli: cuts audio files into slices of random length and writes them as PCM
// WAV files, in batches, on every core, the same bytes again from the same seed.
#include "cli/batch.h"
#include "cli/options.h"

int main(int argc, char** argv) {
  CliOptions options;
  switch (ParseOptions(argc, argv, &options)) {
    case ParseResult::ExitOk: return 0;
    case ParseResult::BadUsage: return 2;
    case ParseResult::Run: break;
  }
  return RunBatch(options);
}
