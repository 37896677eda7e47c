// The command line of jadeotter-cli: what it asks for, and how it is read.
#include "cli/options.h"

#include "cli/names.h"
#include "engine/slicing.h"
#include "version.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Fills a CliOptions from argv and refuses bad usage. ParseOptions binds the struct's fields to
// CLI11 options, so parsing writes straight into them, while the validators refuse a malformed
// word before it is converted. It then derives the fields that depend on whether an option was
// given, and only after that runs the checks on combinations, which read those fields. A refusal
// comes back as text and leaves through BadUsage, so the first problem found is the one reported.
static const char* kDescription =
    "Cuts audio files (MP3, MP2, MP1, Ogg Vorbis, Ogg Opus, AAC, Apple Lossless, WAV, AIFF, FLAC) into slices of random "
    "length and writes them as PCM WAV (or FLAC) files at the source's own resolution: one file per slice (NAME001.wav, ...) "
    "or all slices of a source in one file (--song). The same seed gives the same files, "
    "whatever the number of jobs.";

static const char* kFooter =
    "Exit codes: 0 all done; 1 some source or file failed; 2 bad usage; 130 stopped by Ctrl-C.";

// CLI11 gathers options under one help heading by comparing these strings, so the options of a
// group must share the same constant.
static const char* kWhatToCut = "What to cut";
static const char* kWhereToPutIt = "Where to put it";
static const char* kWhatToWrite = "What to write";
static const char* kHowToRun = "How to run";

// The message goes in as an argument, not as the format, so a percent sign in a file name or
// template is printed as it stands. FindSources reports through here too.
void PrintUsageError(const std::string& message) {
  fprintf(stderr, "jadeotter-cli: %s\nTry 'jadeotter-cli --help' for more information.\n", message.c_str());
}

// Returns the result as well as printing, so that a check can report and leave in a single return
// statement.
static ParseResult BadUsage(const std::string& message) {
  PrintUsageError(message);
  return ParseResult::BadUsage;
}

// 1234567 as "1,234,567": a limit as people write it.
static std::string Grouped(long long n) {
  // The sign is taken off first and put back at the end, so that the comma positions count digits
  // only.
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits from i on are a multiple of three. For 1234567
    // that is i = 1 (6 left) and i = 4 (3 left), giving 1,234,567; i > 0 keeps 384000 from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// A whole number from `low` to `high`, read from the text before CLI11 converts it, so
// that "0.3" and "-10" are told what is wanted in words: "a whole number of milliseconds
// from 0 to 9,999".
static CLI::Validator WholeNumber(long long low, long long high, const std::string& unit) {
  // Built once and captured by value below, because the validator runs during the parse, long
  // after this call has returned. Without a unit the " of " goes too: "a whole number from 0 to
  // 4,294,967,295".
  const std::string wanted =
      "a whole number" + (unit.empty() ? std::string() : " of " + unit) + " from " + Grouped(low) + " to " + Grouped(high);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would refuse a good number.
        errno = 0;
        char* end = nullptr;
        const long long value = strtoll(text.c_str(), &end, 10);
        // The end must be the terminator: "0.3" stops at the point and is refused. Empty text also
        // ends at its terminator, hence the separate test. errno catches a number too large for
        // long long, which strtoll would return clamped.
        const bool whole = !text.empty() && end && *end == '\0' && errno == 0;
        if (whole && value >= low && value <= high) return "";
        return text + " is not " + wanted;
      },
      "");
}

// One of the words listed, said in words otherwise.
static CLI::Validator OneOf(const std::vector<std::string>& words, const std::string& wanted) {
  // The comparison is exact, so "WAV" is refused where "wav" is taken. ParseOptions relies on this
  // when it translates the words without checking them again.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        for (const std::string& w : words)
          if (text == w) return "";
        return text + " is not " + wanted;
      },
      "");
}

// Which slices are cut: their lengths, the silent ones left out, how they lie.
static void AddSliceChoiceOptions(CLI::App& app, CliOptions* o) {
  // No validator here: the level may be a fraction, so CLI11 converts it to a double and
  // CheckSliceChoices tests the range.
  app.add_option("--skip-silence", o->silentBelowDbfs,
                 "Leave out slices whose RMS level is below DBFS (e.g. -60) and draw them again elsewhere")
      ->type_name("DBFS")
      ->group(kWhatToCut);
  app.add_flag("--no-overlap", o->noOverlap, "Random slices that never share a frame")->group(kWhatToCut);
  app.add_flag("--spread", o->spread, "Cover the source evenly: one random slice in each of COUNT equal parts")
      ->group(kWhatToCut);
}

// Reads o.flac, which is set only once the parse is over, so it gives the right answer only after
// ParseOptions has translated --format.
const char* OutputExtension(const CliOptions& o) { return o.flac ? ".flac" : ".wav"; }

// What the files hold: bits, rate, channels, container.
static void AddOutputOptions(CLI::App& app, CliOptions* o, std::string* bits, std::string* format) {
  // CLI11 keeps references to *bits and *format and writes them during the parse, so the caller's
  // strings must live until then.
  app.add_option("--bits", *bits,
                 "Output samples: 8, 16, 24 (integer), 32f (float) or source (default: 24-bit sources give 24, "
                 "float ones float, 8-bit 8, the rest 16)")
      ->check(OneOf({"8", "16", "24", "32f", "source"}, "one of 8, 16, 24, 32f and source"))
      ->group(kWhatToWrite);
  // The range starts above 0, which leaves 0 free to mean "the source's rate"; --channels starts
  // at 1 for the same reason.
  app.add_option("--rate", o->rate, "Resample every slice to HZ (default: the source's rate)")
      ->check(WholeNumber(kCliMinRate, kCliMaxRate, "Hz"))
      ->group(kWhatToWrite);
  app.add_option("--channels", o->channels,
                 "Mix to N channels: 1 is the mean of the source's, from 1 a copy in each (default: the source's)")
      ->check(WholeNumber(1, kCliMaxChannels, "channels"))
      ->group(kWhatToWrite);
  app.add_option("--format", *format, "Container of every file: wav or flac (default wav)")
      ->check(OneOf({"wav", "flac"}, "wav or flac"))
      ->group(kWhatToWrite);
}

// Output choices that don't go together, in plain words; empty when all is well.
static std::string CheckOutputChoices(const CliOptions& o, const CLI::App& app) {
  // Asks whether the option was given, not what it holds, so even --format wav or --bits source is
  // refused with --dialog-draws.
  for (const char* name : {"--bits", "--rate", "--channels", "--format"})
    if (o.dialogDraws && app.count(name) > 0)
      return std::string(name) + ": --dialog-draws writes what the dialog writes (16-bit WAV, 8-bit for 8-bit "
             "sources, at the source's rate and channels); leave out " + name;
  // Sees only a 32f asked for on the command line. With --bits left at source, the sample format
  // isn't known yet and the choice passes.
  if (o.flac && o.floatBits) return "--bits 32f: FLAC holds integer samples (8, 16 or 24 bits)";
  if (o.rate && o.song)
    return "--rate: a song's slices would lie at places their resampled lengths move; cut slices, or resample the song";
  if (o.flac && o.song) return "--format flac: a song is written in parts side by side, which only WAV allows; use WAV";
  if (o.flac && o.resume)
    return "--resume judges a file by its size and header, which a FLAC file's compressed size doesn't allow; run anew";
  return "";
}

static std::string Ms(int ms) { return Grouped(ms) + " ms"; }

// Lengths and choices that can't make sense, in plain words; empty when all is well.
static std::string CheckSliceChoices(const CliOptions& o) {
  // The validators let 0 through, so it is refused here with a reason. --max comes first: with
  // --max 0 alone, the user hears about --max and not that the default --min is longer.
  if (o.maxMs < 1) return "--max " + Ms(o.maxMs) + ": a slice is at least 1 ms long";
  if (o.minMs < 1) return "--min " + Ms(o.minMs) + ": a slice is at least 1 ms long";
  if (o.maxMs > kCliMaxSliceMs) return "--max " + Ms(o.maxMs) + ": a slice is at most " + Ms(kCliMaxSliceMs) + " (an hour)";
  // Both default to 1000, so --max 500 alone ends here: "--min 1,000 ms is longer than --max 500
  // ms". A shorter maximum needs a --min as well.
  if (o.minMs > o.maxMs) return "--min " + Ms(o.minMs) + " is longer than --max " + Ms(o.maxMs);
  // Testing the maximum is enough, since the minimum is known by now not to exceed it.
  if (o.dialogDraws && o.maxMs > kMaxSliceMs)
    return "--max " + Ms(o.maxMs) + ": with --dialog-draws a slice is at most " + Ms(kMaxSliceMs) + ", as in the dialog";
  // Written as "not inside the range" so that a NaN, which fails every comparison, is refused too.
  if (o.skipSilence && !(o.silentBelowDbfs >= -200 && o.silentBelowDbfs < 0))
    return "--skip-silence: a level in dBFS from -200 up to (not including) 0, such as -60";
  // Picks one option to name in the message when several were given, in this order.
  const char* random = o.noOverlap ? "--no-overlap" : o.spread ? "--spread" : o.skipSilence ? "--skip-silence" : nullptr;
  if (random && o.dialogDraws) return std::string(random) + " draws with the program's own generator, not with --dialog-draws";
  // --skip-silence is not part of this test and may go with --continuous. --no-overlap and
  // --spread may also be given together.
  if ((o.noOverlap || o.spread) && o.continuous)
    return std::string(o.noOverlap ? "--no-overlap" : "--spread") + " places random slices; --continuous slices follow one another";
  return "";
}

// Options that are not given leave their fields alone, so *o should arrive with its defaults.
// After BadUsage it may be partly filled.
ParseResult ParseOptions(int argc, char** argv, CliOptions* o) {
  CLI::App app(kDescription, "jadeotter-cli");
  app.footer(kFooter);
  app.get_formatter()->column_width(24);
  // Removes the help flag CLI11 adds by itself; it is added again further down, so that it is
  // listed with the options on how to run.
  app.set_help_flag();

  app.add_option("-n,--count", o->count, "Slices per source, at most 1,000,000 (default 5)")
      ->check(WholeNumber(1, kCliMaxCount, "slices"))
      ->group(kWhatToCut);
  app.add_option("--min", o->minMs, "Shortest slice in milliseconds (default 1000)")
      ->check(WholeNumber(0, kCliMaxSliceMs, "milliseconds"))
      ->group(kWhatToCut);
  app.add_option("--max", o->maxMs,
                 "Longest slice in milliseconds, at most " + std::to_string(kCliMaxSliceMs) + ", an hour (default 1000)")
      ->check(WholeNumber(0, kCliMaxSliceMs, "milliseconds"))
      ->group(kWhatToCut);
  app.add_flag("--song", o->song, "All slices of a source into one file, NAME.wav")->group(kWhatToCut);
  app.add_flag("--continuous", o->continuous, "Slices follow one another from the start (default: random places)")
      ->group(kWhatToCut);
  app.add_option("--fade", o->fadeMs, "Linear fade-in and fade-out of MS milliseconds on every slice (default 0)")
      ->check(WholeNumber(0, 9999, "milliseconds"))
      ->group(kWhatToCut);
  // The upper limit is the largest uint32_t, so an accepted seed fits its field without wrapping.
  app.add_option("-s,--seed", o->seed, "Seed of the draws, 0 to 4294967295 (default: from the clock; always printed)")
      ->check(WholeNumber(0, 4294967295ll, ""))
      ->group(kWhatToCut);
  app.add_flag("--dialog-draws", o->dialogDraws, "The dialog's own draws, lengths, positions and names")
      ->group(kWhatToCut);
  app.add_flag("-r,--recursive", o->recursive,
               "Take the audio files in the folders named and in their sub-folders, in byte order of their paths")
      ->group(kWhatToCut);
  AddSliceChoiceOptions(app, o);
  // Start as the defaults, so that an option left out goes through the same translation after the
  // parse as one spelled out.
  std::string bits = "source", format = "wav";
  AddOutputOptions(app, o, &bits, &format);

  app.add_option("-o,--output", o->outputDir, "Folder for the output files, created if missing (default: the current folder)")
      ->group(kWhereToPutIt);
  app.add_option("-b,--base", o->base,
                 "Base name of the output files (default: jadeotter for one source, each source's file name "
                 "without its extension for several)")
      ->group(kWhereToPutIt);
  app.add_option("--name", o->nameTemplate,
                 "Output names from fields: {stem}, {folder} (under a folder named with -r), {n} (the slice "
                 "number), {seed}; .wav or .flac is added (e.g. '{folder}/{stem}_{n}')")
      ->group(kWhereToPutIt);
  app.add_option("--manifest", o->manifest, "Write one row per slice to FILE: CSV, or JSON when FILE ends in .json")
      ->group(kWhereToPutIt);
  app.add_flag("--overwrite", o->overwrite, "Replace output files that exist (default: refuse before writing anything)")
      ->group(kWhereToPutIt);
  app.add_flag("--resume", o->resume,
               "Finish a run that was stopped: keep the files it completed, cut the rest (the same options and --seed)")
      ->group(kWhereToPutIt);

  // 0 can't be typed, so it still means "not given" when the number of workers is settled after
  // the parse.
  app.add_option("-j,--jobs", o->jobs, "Parallel workers (default: one per core)")
      ->check(WholeNumber(1, 1024, "workers"))
      ->group(kHowToRun);
  app.add_flag("--dry-run", o->dryRun, "Print the manifest of the plan on standard output; write no audio")
      ->group(kHowToRun);
  app.add_flag("-q,--quiet", o->quiet, "Print only errors")->group(kHowToRun);
  app.set_help_flag("-h,--help", "Print this help and exit")->group(kHowToRun);
  app.set_version_flag("--version", std::string("jadeotter-cli ") + kVersion, "Print the version and exit")->group(kHowToRun);
  app.add_option("FILE", o->sources, "Audio files to slice, and folders with -r")->required();

  // Option names read the same in every message, whatever the locale.
  for (CLI::Option* option : app.get_options()) option->type_name("");
  // These must follow the loop, which clears the type name of each option, the one given to
  // --skip-silence included. get_option throws on an unknown name, so renaming an option means
  // changing its line here as well.
  app.get_option("--count")->type_name("N");
  app.get_option("--min")->type_name("MS");
  app.get_option("--max")->type_name("MS");
  app.get_option("--base")->type_name("NAME");
  app.get_option("--name")->type_name("TEMPLATE");
  app.get_option("--output")->type_name("DIR");
  app.get_option("--seed")->type_name("N");
  app.get_option("--jobs")->type_name("N");
  app.get_option("--manifest")->type_name("FILE");
  app.get_option("--fade")->type_name("MS");
  app.get_option("--skip-silence")->type_name("DBFS");
  app.get_option("--bits")->type_name("BITS");
  app.get_option("--rate")->type_name("HZ");
  app.get_option("--channels")->type_name("N");
  app.get_option("--format")->type_name("FORMAT");
  app.get_option("FILE")->type_name("");

  try {
    // CLI11 reports help and version by throwing, and both exceptions derive from ParseError.
    // Their handlers must stay ahead of the general one, or --help would end as bad usage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fputs(app.help().c_str(), stdout);
    return ParseResult::ExitOk;
  } catch (const CLI::CallForVersion&) {
    printf("jadeotter-cli %s\n", kVersion);
    return ParseResult::ExitOk;
  } catch (const CLI::ParseError& e) {
    return BadUsage(e.what());
  }
  // Counted, because 0 is a valid seed and the value alone can't tell whether one was given.
  o->seedGiven = app.count("--seed") > 0;
  // hardware_concurrency may return 0 when the number of cores can't be told; max then still gives
  // one worker.
  if (o->jobs == 0) o->jobs = std::max(1u, std::thread::hardware_concurrency());

  // Must be set before CheckSliceChoices, which tests the level only when this is true. The level
  // itself can't tell, since its default is a valid one.
  o->skipSilence = app.count("--skip-silence") > 0;
  o->floatBits = bits == "32f";
  // OneOf has let through only the listed words, so atoi sees 8, 16 or 24 here: "24" gives 24,
  // while "32f" gives 32 with floatBits set.
  o->bits = bits == "source" ? 0 : o->floatBits ? 32 : std::atoi(bits.c_str());
  o->flac = format == "flac";
  const std::string refusal = CheckSliceChoices(*o);
  if (!refusal.empty()) return BadUsage(refusal);
  const std::string outputRefusal = CheckOutputChoices(*o, app);
  if (!outputRefusal.empty()) return BadUsage(outputRefusal);
  if (!o->base.empty() && !o->nameTemplate.empty())
    return BadUsage("--base and --name both say how the files are named; give one of them");
  // Any ".." part is refused, even in "a/../b", which would not leave the folder. A sub-folder
  // such as "takes/drum" is fine.
  if (const std::string problem = BaseProblem(o->base); !problem.empty()) return BadUsage("--base " + o->base + ": " + problem);
  if (!o->nameTemplate.empty()) {
    // MakeOutputNames ignores the result of expanding the template, so unknown fields and stray
    // braces must be caught here. With the default count of 5, "{stem}" is refused for lack of
    // {n}; with --count 1 it passes.
    const std::string problem = TemplateProblem(o->nameTemplate, o->song, o->count);
    if (!problem.empty()) return BadUsage("--name " + o->nameTemplate + ": " + problem);
  }
  if (o->resume && o->overwrite)
    return BadUsage("--resume keeps the files a run completed and --overwrite replaces them; give one of them");
  // A kept file can't tell whether the stopped run found its first place silent and cut
  // it at a redrawn one, so the two together would keep files the manifest misplaces.
  if (o->resume && o->skipSilence)
    return BadUsage("--resume can't tell which places a stopped --skip-silence run drew again; run it anew");
  // Without --seed the draws would be seeded from the clock, and the kept files would not belong
  // to the slices now planned.
  if (o->resume && !o->seedGiven)
    return BadUsage("--resume needs the seed of the run it finishes (--seed; a run prints its seed when it ends)");
  // The sources have not been looked at yet: a folder named without -r is refused later, by
  // FindSources.
  return ParseResult::Run;
}
