// The decoding library's operations, under their own names: decode-only streams from
// files, read as interleaved PCM, over libmpg123, libvorbisfile, libopusfile, libFLAC and
// libsndfile.
//
// Every call sets the code that BASS_ErrorGetCode returns: BASS_OK on success, one of
// the BASS_ERROR_* codes below on failure. BASS_ErrorText turns a code into a sentence;
// neither it nor BASS_ErrorGetCode changes the code. The code is kept per thread.
//
// Threads: streams may be opened, read and freed on several threads at once, as long as
// each stream is used by one thread at a time; so may the streams of one file made by
// BASS_StreamCreateTwin. BASS_Init and BASS_Free are for when no stream is in use.
//
// A stream's format is chosen from the file's content, never its name: MPEG audio
// (layers I-III, after any ID3v2 tags or junk) goes to libmpg123, Ogg Vorbis to
// libvorbisfile, Ogg Opus to libopusfile, FLAC (after any ID3v2 tags, or cut at a frame)
// to libFLAC, AAC in MP4 or bare ADTS frames and Apple Lossless in MP4 to libavformat and
// libavcodec, everything
// else to libsndfile (WAV, AIFF, ...). A file that isn't audio is refused; so is one in a
// format the layer knows but doesn't decode (with a code that names it), and one whose
// decode gives nothing. A damaged one opens as far as it decodes, or is refused.
//
// A stream's output is interleaved PCM in one of two forms, chosen when it is created:
// 16-bit signed little-endian (8-bit unsigned for sources of up to 8 bits), or with
// BASS_SAMPLE_FLOAT 32-bit float at the source's own resolution. Lengths and positions
// count bytes of that output, and are exact: a read after any seek gives the same bytes
// as a decode from the start holds at that offset. Both forms give the same frames.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

typedef uint64_t QWORD;
typedef DWORD HSTREAM;  // 0 means no stream

// The version this layer reports: low word 2, high word 1 (2.1).
#define BASS_VERSION 0x00010002

// BASS_Init devices. Streams are decode-only, so neither needs sound hardware.
#define BASS_DEVICE_NOSOUND 0
#define BASS_DEVICE_DEFAULT 1

// BASS_SetConfig options; accepted and kept, they change nothing for decoding.
#define BASS_CONFIG_BUFFER 0        // playback buffer length, ms
#define BASS_CONFIG_UPDATEPERIOD 1  // playback update period, ms (0 = off)

// Stream and channel flags
#define BASS_SAMPLE_8BITS 1          // output is 8-bit unsigned (reported for 8-bit PCM sources)
#define BASS_SAMPLE_FLOAT 0x100      // output is 32-bit float (asked for at creation; see there)
#define BASS_STREAM_DECODE 0x200000  // decode-only stream (the only kind this layer makes)

// Error codes
#define BASS_OK 0                 // no error
#define BASS_ERROR_MEM 1          // out of memory
#define BASS_ERROR_FILEOPEN 2     // the file can't be opened: missing, unreadable, or a folder
                                  // (or any other thing that isn't a regular file)
#define BASS_ERROR_INIT 8         // BASS_Init has not been called successfully
#define BASS_ERROR_ALREADY 14     // already initialised (never returned: BASS_Init may repeat)
#define BASS_ERROR_ILLPARAM 20    // an argument is invalid (null path, unknown option, ...)
#define BASS_ERROR_POSITION 7     // the position is beyond the end of the stream
#define BASS_ERROR_HANDLE 5       // the handle is not an open stream
#define BASS_ERROR_FORMAT 6       // the file's content is not audio in a format the layer decodes
                                  // (also Ogg with no stream it knows, and empty files)
#define BASS_ERROR_FILEFORM 41    // the file looks like a known format but its data is broken
#define BASS_ERROR_DEVICE 23      // the device number is not one of BASS_DEVICE_*
#define BASS_ERROR_NOTAVAIL 37    // the operation is not available (streams are decode-only)
#define BASS_ERROR_ENDED 45       // the stream is at its end: no more data to read
#define BASS_ERROR_NOAUDIO 46     // the file is in a format the layer decodes, but its decode
                                  // gives nothing (a header and no samples)
// The file is in a format the layer recognises and doesn't decode; the code names it.
#define BASS_ERROR_OPUS 100       // Opus audio in Ogg: no longer returned, as Opus is decoded
#define BASS_ERROR_SPEEX 101      // Speex audio in Ogg
#define BASS_ERROR_OGGFLAC 102    // FLAC audio in Ogg
#define BASS_ERROR_OGGVIDEO 103   // Ogg video (Theora, VP8, Dirac) with no audio the layer decodes
#define BASS_ERROR_AAC 104        // no longer returned: AAC in MP4 is decoded
#define BASS_ERROR_ALAC 105       // no longer returned: Apple Lossless in MP4 is decoded
#define BASS_ERROR_MP4 106        // MP4 or QuickTime whose audio is neither AAC nor Apple
                                  // Lossless (MP3, Opus, AC-3, ...), or that has no audio
#define BASS_ERROR_ADTS 107       // no longer returned: bare AAC frames (ADTS) are decoded
#define BASS_ERROR_ASF 108        // Windows Media (WMA, WMV)
#define BASS_ERROR_APE 109        // Monkey's Audio
#define BASS_ERROR_WAVPACK 110    // WavPack
#define BASS_ERROR_MATROSKA 111   // Matroska or WebM (MKA, MKV, WEBM)
#define BASS_ERROR_MIDI 112       // MIDI: notes to play, not recorded sound
#define BASS_ERROR_UNKNOWN (-1)   // a codec library failed in a way it did not explain

// The first three words are what callers rely on; ctype says which decoder serves it,
// origres what the source itself holds.
typedef struct {
  DWORD freq;     // sample rate, Hz
  DWORD chans;    // channel count
  DWORD flags;    // BASS_STREAM_DECODE, plus BASS_SAMPLE_8BITS or BASS_SAMPLE_FLOAT for that output
  DWORD ctype;    // BASS_CTYPE_* below
  DWORD origres;  // the source's bits per sample, whatever the output: 8, 16, 24 or 32 for
                  // integers (other widths rounded up to one of these: 12-bit FLAC is 16,
                  // 20-bit is 24; A-law and mu-law 16, the width they expand to); 32 or 64
                  // | BASS_ORIGRES_FLOAT for float samples; 0 for lossy codecs (MPEG,
                  // Vorbis, Opus, ADPCM, GSM), whose decoder makes the samples up
} BASS_CHANNELINFO;

#define BASS_ORIGRES_FLOAT 0x10000  // in origres: the source stores float samples

#define BASS_CTYPE_STREAM_MPEG 1    // MPEG audio layer I, II or III (libmpg123)
#define BASS_CTYPE_STREAM_VORBIS 2  // Ogg Vorbis (libvorbisfile); 3 to 8 channels come in WAV order
#define BASS_CTYPE_STREAM_SNDFILE 3 // WAV, AIFF and the other containers libsndfile reads
#define BASS_CTYPE_STREAM_FLAC 4    // FLAC (libFLAC), 4 to 32 bits: 16-bit output, the low bits
                                    // of wider sources dropped; 8-bit output up to 8 bits
#define BASS_CTYPE_STREAM_OPUS 5    // Ogg Opus (libopusfile), always 48 kHz; 3 to 8 channels of
                                    // the surround mapping come in WAV order
#define BASS_CTYPE_STREAM_AAC 6     // AAC (LC, HE-AAC) in MP4/M4A or bare ADTS frames (libavcodec);
                                    // origres 0
#define BASS_CTYPE_STREAM_ALAC 7    // Apple Lossless in MP4/M4A (libavcodec): 16-bit output, the
                                    // low bits of wider sources dropped; origres 16, 24 or 32

DWORD BASS_GetVersion(void);
// device is BASS_DEVICE_NOSOUND or BASS_DEVICE_DEFAULT, else BASS_ERROR_DEVICE; the other
// arguments are ignored. Calling it again while initialised succeeds and changes nothing.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, HWND win, const void* clsid);
// Any other option: BASS_ERROR_ILLPARAM. Needs no BASS_Init.
BOOL BASS_SetConfig(DWORD option, DWORD value);
// Releases every stream; their handles stay invalid, also after a new BASS_Init.
// BASS_ERROR_INIT when not initialised.
BOOL BASS_Free(void);

// mem must be FALSE (streams come from files), file a path, offset and length 0, and
// flags BASS_STREAM_DECODE, alone or with BASS_SAMPLE_FLOAT; otherwise BASS_ERROR_ILLPARAM
// (BASS_ERROR_NOTAVAIL when BASS_STREAM_DECODE is missing). BASS_ERROR_INIT before
// BASS_Init. The file stays open while the stream lives. Handles are never 0 and are not
// reused soon.
//
// Without BASS_SAMPLE_FLOAT the output is 16-bit: wider integer sources keep their top 16
// bits (the rest dropped, not rounded), float sources are multiplied by 32768, rounded
// to the nearest step (halfway up) and clipped, NaN becoming 0; sources of up to 8 bits
// give 8-bit unsigned output (BASS_SAMPLE_8BITS).
//
// With BASS_SAMPLE_FLOAT the output is 32-bit IEEE float, little-endian, 4 bytes a sample,
// full scale ±1.0, whatever the source: an integer sample v of N bits is v / 2^(N-1)
// (exact up to 24 bits; 32-bit samples are rounded to the nearest float, ties to even),
// an 8-bit unsigned one u is (u - 128) / 128; float samples are the file's values,
// unclipped (beyond ±1.0 as they are; doubles rounded to the nearest float, beyond its
// range to infinity); MPEG, Vorbis, Opus and AAC are their decoder's own float output
// (libmpg123's, ov_read_float's, op_read_float's, libavcodec's), also unclipped. No sample is NaN: 0 takes its place. The same frames
// as the 16-bit output: the same length in frames, and the same exact seeks.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags);
BOOL BASS_StreamFree(HSTREAM handle);  // the handle is invalid afterwards

// A second stream of the file `handle` decodes, on the file it holds open (no path is
// looked up again, no descriptor taken). What the first stream's open found is shared,
// read-only, by both, and nothing is scanned or measured again: the file itself, read by
// offset; the exact length and the format; where the audio ends early; the frame index
// and the layout the decoder keeps. The new stream has its own position, starting at 0,
// and its own decoder: its reads, after any seeks, give the bytes the first stream's
// decode from the start gives there, whatever the first stream does. Where a codec
// library can't be handed what it read at open (Vorbis, and the formats libsndfile
// reads), the new stream opens that library on the file again, at the cost of reading
// its headers; the scans are still shared.
// Streams of one file may be read on different threads at once, each by one thread at a
// time; this call only reads what the open fixed, so it may be made while `handle` is in
// use, or being freed, on another thread. Freeing either stream leaves the other working,
// and a twin's twin is one more of the same; the file is closed with the last.
// BASS_ERROR_HANDLE when `handle` is not an open stream, BASS_ERROR_INIT when BASS_Free
// ran meanwhile, BASS_ERROR_MEM; and where the codec library fails on a file that opened
// before (read errors, or bytes changed under the stream), the code an open would give:
// BASS_ERROR_FILEOPEN, BASS_ERROR_FORMAT, BASS_ERROR_FILEFORM or BASS_ERROR_UNKNOWN.
HSTREAM BASS_StreamCreateTwin(HSTREAM handle);

// Exact decoded length in bytes of output, or (QWORD)-1 on failure.
QWORD BASS_StreamGetLength(HSTREAM handle);
// Fills every word of *info (null: BASS_ERROR_ILLPARAM).
BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info);

// pos is rounded down to a whole frame; a position past the end fails with
// BASS_ERROR_POSITION, the end itself is allowed. A failed call leaves the position as it was.
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos);
QWORD BASS_ChannelGetPosition(DWORD handle);

// Reads up to length bytes (rounded down to whole frames) from the current position.
// Returns the count placed in buffer, fewer only at the end; (DWORD)-1 with
// BASS_ERROR_ENDED when nothing is left, or with another code on failure. A length
// shorter than one frame reads nothing and returns 0.
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);

int BASS_ErrorGetCode(void);
const char* BASS_ErrorText(int code);

// Whether the stream's audio ends before its file does. Where the file goes on in
// another format: an MPEG file whose sample rate or layer changes midway is decoded up to
// the change (channel counts are converted, not ended on), FLAC files joined together up
// to the first stream of another rate, channel count or bit depth, bare AAC frames (ADTS)
// up to the first of another profile, rate or channel count. Where the file is damaged: Ogg Vorbis
// and Opus up to the first page lost or broken with sound pages after it, past which no
// sample can be placed. TRUE with *pos the byte position of that end, which is the
// stream's length; FALSE with BASS_OK when the audio runs to the file's end.
BOOL BASS_StreamGetEarlyEnd(HSTREAM handle, QWORD* pos);

// Why the stream's audio ends early: BASS_EARLYEND_NONE when it runs to the file's end.
#define BASS_EARLYEND_NONE 0
#define BASS_EARLYEND_FORMAT 1  // the file goes on in another format
#define BASS_EARLYEND_DAMAGE 2  // the file is damaged there
DWORD BASS_StreamGetEarlyEndCause(HSTREAM handle);

// Which file a stream decodes, by identity (device and inode), so that callers can
// tell whether a path they are about to write names the same file.
BOOL BASS_StreamGetFileIdentity(HSTREAM handle, QWORD* device, QWORD* inode);
