// The slicing engine: a run's settings and their validation, the dialog's formulas for a
// slice's length and place, and the error sink the writer and the cutter report to.
// The plan (slice_plan.h), the cutter (slice_cut.h) and the WAV writer (wav_file.h) keep
// no globals: everything they use comes in as arguments or as members of what they get.
//
// Errors: nothing in the engine shows or prints anything, and each failure is said once.
//  - A call that fails on an output file reports {what, path, reason, code} to the
//    ErrorSink it was given (CreateWav keeps it in the writer for the later calls), after
//    the file has been made truthful or removed, and returns its failure: false, or
//    WavWrite::Full / WavWrite::Failed. Its caller reports nothing more about that file.
//  - WriteWavAt, for files written in parts by several workers, reports nothing and gives
//    errno through its out-parameter, so that the caller says once which file failed.
//  - A decode that fails during a sweep is returned (SweepOutcome::DecodeFailed with the
//    decoder's code through the out-parameter); a sweep's SliceSink says why it failed.
//  - Refusals that depend on the input are words for the caller to show: ValidateSettings'
//    text, SlicePlan::refusal.
//  - ReadSourceShape returns false and leaves the decoder's code (BASS_ErrorGetCode).
#pragma once

#include "decoder/bass.h"

#include <cstdint>

constexpr int32_t kMaxSliceMs = 9999;  // the longest slice the dialog takes
constexpr int kBaseNameChars = 29;     // the dialog's base name field, in bytes

enum class OutputMode { Slices, Song };
enum class SliceOrder { Random, Continuous };

struct SliceSettings {
  int32_t count;
  int32_t minMs;
  int32_t maxMs;
  OutputMode mode;
  SliceOrder order;
  char baseName[kBaseNameChars + 1];
};

// A failure on an output file, as the engine reports it.
struct EngineError {
  const char* what;    // what failed: "Can't create file", "Can't write file", ...
  const char* path;    // the file's final name
  const char* reason;  // why, in words: the system's (strerror) or the engine's own
  int code;            // the decoding library's code when it was reported (BASS_ErrorGetCode)
};

// Where the engine's failures go: the dialog shows a box, the command-line program a line
// on standard error. Report may be called from the worker threads of the command-line
// program, each with its own files.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void Report(const EngineError& error) = 0;
};

// nullptr when the settings are accepted, otherwise the text that says why not.
const char* ValidateSettings(const SliceSettings& settings);

// The length of a slice in ms for draw r, in 80-bit extended precision in exactly this
// shape, so that every run agrees with the reference figures to the millisecond.
int32_t SliceLengthMs(int32_t minMs, int32_t maxMs, int r);

// The byte position of a slice for draw r2: the product wraps at 32 bits before the
// division by the channel count; a source of length 0 gives 0.
QWORD SlicePosition(int r2, DWORD byteRate, DWORD channels, QWORD sourceLength);
