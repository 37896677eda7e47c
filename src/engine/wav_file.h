// The WAV output file: a header describing the audio's format, then the sample data, with
// the size fields patched when the file is closed. 16-bit and 8-bit PCM get the plain
// 44-byte header (the dialog's files); wider integers WAVE_FORMAT_EXTENSIBLE, as readers
// expect for them; float has a fact chunk.
#pragma once

#include "decoder/bass.h"
#include "engine/slicing.h"

#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct WavFormat {
  uint16_t formatTag;  // 1: integer PCM, 3: IEEE float (the header may say so in its extensible form)
  uint16_t channels;
  uint32_t sampleRate;
  uint32_t byteRate;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
};
#pragma pack(pop)
static_assert(sizeof(WavFormat) == 16, "the format block is 16 bytes on disk");

constexpr int kWavHeaderBytes = 44;  // the plain PCM header

constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavFormatFloat = 3;

// Whether the format is written with WAVE_FORMAT_EXTENSIBLE: integers of more than 16
// bits. Float is WAVE_FORMAT_IEEE_FLOAT with its fact chunk, whatever the channel count
// (sox warns about float in the extensible form, as libsndfile writes it too), and 8- and
// 16-bit files keep the plain header of any channel count, as the dialog has always
// written them; sox, ffprobe and soundfile read each of these without a word.
bool WavIsExtensible(const WavFormat& format);
// The header's size for the format: 44 (plain PCM), 58 (float with its fact chunk), or 68
// (extensible).
int WavHeaderBytes(const WavFormat& format);
// The header of a finished file holding `dataBytes` of data in the format.
void WavHeaderFor(const WavFormat& format, uint64_t dataBytes, unsigned char* header);

// A file being written has no name until it is finished, where the file system allows
// (O_TMPFILE), and is then linked in under its final name; elsewhere it sits under its
// final name with this added and is renamed when finished. Either way a run that dies at
// any moment leaves no file under a final name whose header doesn't match its data. A
// leftover under this name is replaced by the next run of that name, which also passes
// through it when it writes over a file that exists.
constexpr char kWavPartSuffix[] = ".part";

// The format block for a stream of the given decoded format (float for a float stream).
WavFormat WavFormatFor(const BASS_CHANNELINFO& info);

enum class WavWrite {
  Written,  // every byte is in the file
  Full,     // the size fields can't count more: what fits in whole frames was written
  Failed    // the file system refused the data
};

// One output file and its state. The dialog's run keeps one; every worker of the
// command-line program has its own.
struct WavWriter {
  ErrorSink* errors = nullptr;  // where its failures go; set by CreateWav

  // After a failed write the file keeps the whole frames that reached it, under a true
  // header (the dialog); otherwise it is removed (a batch wants only complete slices).
  bool keepPartial = true;
  // The file being sliced, which must never be overwritten (see GuardSource).
  bool guarded = false;
  QWORD sourceDevice = 0, sourceInode = 0;

  WavFormat format = {};
  int headerBytes = kWavHeaderBytes;  // of this file's format
  std::string path;  // the final name
  std::string part;  // the name while it is written, when it has one
  int fd = -1;
  bool unnamed = false;  // fd is a file of no name yet, linked in when finished
  bool replacing = false;  // the final name was taken when the file was opened
  uint64_t dataBytes = 0;  // sample bytes appended so far
  bool failed = false;     // a write failed; the file has been dealt with and reported
  bool full = false;       // the size limit was reached; the file has been finished

  bool IsOpen() const { return fd >= 0; }
};

// Makes the writer refuse every name that leads to the file `stream` decodes.
void GuardSource(WavWriter& writer, HSTREAM stream);

// Creates `path` (unnamed, or under its part name) for audio in `format` and writes the header with
// both size fields 0. False when it can't, or when the name leads to the writer's source
// (reported to `errors` either way). The writer reports its later failures there too.
bool CreateWav(WavWriter& writer, const char* path, const WavFormat& format, ErrorSink& errors);

// The part of CreateWav that any output file needs: both names checked, the file opened
// for reading and writing (unnamed, or under the part name, never through a link, never
// the source) and left empty in writer.fd. For a file of another container, which writes
// through the descriptor itself.
bool OpenOutputFile(WavWriter& writer, const char* path, ErrorSink& errors);
// Gives such a file its final name, unless that has come to lead to the source; false
// with errno (not reported).
bool NameOutputFile(WavWriter& writer);

// Appends sample data. On Full and Failed the file has already been made truthful (or
// removed) and renamed or closed, before the problem was reported.
WavWrite AppendWav(WavWriter& writer, const void* bytes, DWORD count);

// Writes sample data at a frame offset of the data, for a file whose parts are written
// by several workers at once; the caller keeps within the size limit. False on failure
// (not reported: the caller says which file and why, once).
bool WriteWavAt(const WavWriter& writer, uint64_t dataOffset, const void* bytes, size_t count, int* error);

// For such a file, when parts of it are left out: moves `count` bytes of its data from
// offset `from` down to `to`, and cuts its data to `dataBytes`. False on failure, with
// errno in *error (not reported).
bool MoveWavData(const WavWriter& writer, uint64_t from, uint64_t to, uint64_t count, int* error);
bool CutWavData(const WavWriter& writer, uint64_t dataBytes, int* error);

// Patches the size fields (with a pad byte after odd data, as RIFF asks) and gives the
// file its final name: true when done. After a failed or full write it only reports how
// that ended: false after a failure, true after Full.
bool FinishWav(WavWriter& writer);

// Removes an unfinished file (closes it, if it has no name); its final name is left as it
// was.
void AbandonWav(WavWriter& writer);

// Lowers the most sample data one file may hold, so tests reach it without gigabytes;
// 0 restores the real limit.
void SetWavDataLimitForTesting(uint64_t bytes);

// The most sample bytes one file may hold: the RIFF size field's limit, in whole frames
// (of a plain header; WavDataLimitFor counts the format's own header).
uint64_t WavDataLimit(uint16_t blockAlign);
uint64_t WavDataLimitFor(const WavFormat& format);

// Turns unnamed files off (false), so tests reach the part-file path of a file system
// without them; true restores them.
void SetWavUnnamedFilesForTesting(bool allowed);

// Makes the kernel's link of an unnamed file fail (true), as a security module may make
// it, so tests reach the copy into the part file; false restores it and forgets that a
// link was refused.
void SetWavLinksRefusedForTesting(bool refused);

// Called before every system call that changes an output file, with its number in the
// process; tests end the process there to see what a kill leaves. nullptr: none.
void SetWavWriteHookForTesting(void (*hook)(long call));

// Whether `path` is a finished file as FinishWav leaves one for `format` and `dataBytes`
// of data: a plain file, its header exactly that, its size the header's.
bool WavFileHolds(const char* path, const WavFormat& format, uint64_t dataBytes);
