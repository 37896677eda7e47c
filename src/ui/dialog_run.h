// The dialog's run: the open source, the one slice buffer, the one output file, and the
// run that cuts the plan in order over them, as the GO command starts it.
#pragma once

#include "decoder/bass.h"
#include "engine/slicing.h"
#include "engine/wav_file.h"

constexpr DWORD kSliceBufferBytes = 2000000;

enum class RunOutcome { Completed, Stopped };

typedef void (*SliceProgress)(int slice);

// The current decoded source; 0 while there is none.
extern HSTREAM SourceStream;

// The format block of the output file opened last.
extern WavFormat WavFormatBlock;

// Opens the dialog's output file for audio in SourceStream's format: 0 when the file is
// open and its header written, 1 when it can't be created or would replace the source
// being sliced (reported to `errors`, which the file's later failures go to as well).
int OpenWavFile(const char* path, ErrorSink& errors);

// Patches the size fields and closes the file: 0 when done, 1 when finishing failed or
// a write had failed (reported).
int CloseWavFile();

// Cuts settings.count slices out of SourceStream; progress(i) follows each finished slice.
// Stopped when an output file can't be created or written (reported to `errors`), or
// when there is no source.
RunOutcome RunSlicing(const SliceSettings& settings, SliceProgress progress, ErrorSink& errors);
