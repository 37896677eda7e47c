// The decoding library's operations: initialisation, the table of open streams, the
// last error code, and the calls that read a stream in bytes of its PCM output.
#include "decoder/bass.h"

#include "decoder/content_sniff.h"
#include "decoder/decoded_source.h"
#include "decoder/source_file.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// What an open found, shared read-only by every stream of the file: the streams made by
// BASS_StreamCreateTwin hold it as the first one does, and the last one frees it.
struct OpenedFile {
  std::unique_ptr<const SourceFile> file;
  std::shared_ptr<const SourceIndex> index;  // reads file: declared after it, so freed before it
  int frameBytes = 0;
  int64_t lengthFrames = 0;
};

// One open handle's own state. Only `opened` is shared with other streams; the decoder, position
// and flag belong to whichever thread is using the handle, so they are read and written without
// the table lock.
struct Stream {
  std::shared_ptr<const OpenedFile> opened;
  std::unique_ptr<DecodedSource> source;  // reads opened's file: declared after it, so freed before it
  int frameBytes = 0;       // opened's, at hand
  int64_t lengthFrames = 0;
  int64_t positionFrames = 0;
  bool sourceLost = false;  // the decoder is not at positionFrames: a seek failed, or was skipped
};

// Each thread sees only the outcome of its own calls, so a failure on one thread can't overwrite
// the code another is about to read.
thread_local int g_error = BASS_OK;
// Atomic because the create calls test it before taking the table lock. BASS_Free clears it under
// that lock, which lets BASS_StreamCreateTwin test it again there before adding a stream.
std::atomic<bool> g_initialised{false};
std::atomic<DWORD> g_configBuffer{500};
std::atomic<DWORD> g_configUpdatePeriod{100};
// Several threads may open, use and free streams at once, each stream used by one thread
// at a time. The lock guards only the table; a stream's own state is its user's.
std::mutex g_tableLock;
// The map holds pointers, so a Stream keeps its address when other entries are added or erased.
// Find relies on this to hand out a pointer that outlasts the lock.
std::unordered_map<DWORD, std::unique_ptr<Stream>> g_streams;
// Handles count up and are not reset by BASS_Free, so a stale handle stays invalid for
// the next four billion streams.
DWORD g_lastHandle = 0;

// The FALSE returned is 0, so the calls that return an HSTREAM can use it too, as "no stream".
// Calls that signal failure with -1 set g_error themselves instead.
BOOL Fail(int code) {
  g_error = code;
  return FALSE;
}

BOOL Succeed() {
  g_error = BASS_OK;
  return TRUE;
}

// The lock is gone by the time the caller uses the pointer, which stays valid only until the
// handle is freed. Hence the rule of one thread at a time per stream. On success g_error is left
// alone, so each caller must set it.
Stream* Find(DWORD handle) {
  std::lock_guard<std::mutex> lock(g_tableLock);
  const auto found = g_streams.find(handle);
  if (found == g_streams.end()) {
    g_error = BASS_ERROR_HANDLE;
    return nullptr;
  }
  return found->second.get();
}

// Call with g_tableLock held: it reads the table and changes g_lastHandle. When the count wraps,
// 0xFFFFFFFF is followed by 0, which is skipped because it means no stream, and then by 1, unless
// a long-lived stream still has that number.
DWORD NextHandle() {
  do {
    ++g_lastHandle;
  } while (g_lastHandle == 0 || g_streams.count(g_lastHandle) != 0);
  return g_lastHandle;
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// format. None leaves the switch and gets the general BASS_ERROR_FORMAT.
int UnsupportedCode(UnsupportedFormat format) {
  switch (format) {
    case UnsupportedFormat::None: break;
    case UnsupportedFormat::OggSpeex: return BASS_ERROR_SPEEX;
    case UnsupportedFormat::OggFlac: return BASS_ERROR_OGGFLAC;
    case UnsupportedFormat::OggVideo: return BASS_ERROR_OGGVIDEO;
    case UnsupportedFormat::Mp4Aac: return BASS_ERROR_AAC;
    case UnsupportedFormat::Mp4Alac: return BASS_ERROR_ALAC;
    case UnsupportedFormat::Mp4Other: return BASS_ERROR_MP4;
    case UnsupportedFormat::AdtsAac: return BASS_ERROR_ADTS;
    case UnsupportedFormat::Asf: return BASS_ERROR_ASF;
    case UnsupportedFormat::Ape: return BASS_ERROR_APE;
    case UnsupportedFormat::WavPack: return BASS_ERROR_WAVPACK;
    case UnsupportedFormat::Matroska: return BASS_ERROR_MATROSKA;
    case UnsupportedFormat::Midi: return BASS_ERROR_MIDI;
  }
  return BASS_ERROR_FORMAT;
}

// The decoder the content calls for; nullptr with *error set when there is none.
std::unique_ptr<DecodedSource> OpenDecoder(const SourceFile& file, PcmOutput output, int* error) {
  const Content content = SniffContent(file);
  switch (content.kind) {
    case ContentKind::ReadError: *error = BASS_ERROR_FILEOPEN; return nullptr;
    case ContentKind::Nothing:
    case ContentKind::OggOther: *error = BASS_ERROR_FORMAT; return nullptr;
    case ContentKind::Unsupported:
      // The sniffer files these three under Unsupported, yet libavcodec decodes them, so they are
      // taken out before UnsupportedCode would turn them into a refusal.
      if (content.unsupported == UnsupportedFormat::Mp4Aac || content.unsupported == UnsupportedFormat::Mp4Alac ||
          content.unsupported == UnsupportedFormat::AdtsAac)
        return OpenLavcSource(file, content.start, output, error);
      *error = UnsupportedCode(content.unsupported);
      return nullptr;
    case ContentKind::Mpeg: return OpenMpegSource(file, content.start, output, error);
    case ContentKind::OggVorbis: return OpenVorbisSource(file, content.start, output, error);
    case ContentKind::OggOpus: return OpenOpusSource(file, content.start, output, error);
    case ContentKind::Flac: return OpenFlacSource(file, content.start, output, error);
    case ContentKind::MpegLike:
      // No container libsndfile reads starts like this; its own MPEG decoding is not used.
      *error = BASS_ERROR_FORMAT;
      break;
    case ContentKind::Other: {
      auto source = OpenSndfileSource(file, content.start, output, error);
      if (source || *error != BASS_ERROR_FORMAT) return source;
      break;
    }
  }
  // Starts one byte on because SniffContent has already tested content.start itself for a run of
  // MPEG frames.
  const int64_t framesAt = FindMpegAfterJunk(file, content.start + 1);
  // *error needs no setting here: both ways of reaching this point, MpegLike and a refusal by
  // libsndfile, have left BASS_ERROR_FORMAT in it.
  if (framesAt < 0) return nullptr;
  return OpenMpegSource(file, framesAt, output, error);
}

// Fills a fresh OpenedFile step by step and returns it inside the file's first stream. The writes
// need no lock, because no other thread can reach either object until BASS_StreamCreateFile puts
// the stream in the table. On any failure the locals release the decoder and then the file.
std::unique_ptr<Stream> OpenStream(const char* path, PcmOutput output, int* error) {
  auto opened = std::make_shared<OpenedFile>();
  opened->file = SourceFile::Open(path, error);
  if (!opened->file) return nullptr;
  auto stream = std::make_unique<Stream>();
  stream->opened = opened;
  stream->source = OpenDecoder(*opened->file, output, error);
  if (!stream->source) return nullptr;
  opened->frameBytes = stream->source->format().FrameBytes();
  // Reads begin without a seek, as positionFrames starts at 0 and sourceLost at false. The decoder
  // must therefore stand at frame 0 again once the measuring is done.
  opened->lengthFrames = MeasureExactLength(*stream->source);
  if (opened->lengthFrames < 0) {
    *error = BASS_ERROR_FILEFORM;
    return nullptr;
  }
  // Nothing to cut: said here, rather than as slices of nothing.
  if (opened->lengthFrames == 0) {
    *error = BASS_ERROR_NOAUDIO;
    return nullptr;
  }
  // Taken last, so a file refused for its length never gets an index. Twins depend on it:
  // TwinStream makes their decoders from this index alone.
  opened->index = stream->source->Share();
  stream->frameBytes = opened->frameBytes;
  stream->lengthFrames = opened->lengthFrames;
  return stream;
}

// A stream at 0 over what another stream's open found.
std::unique_ptr<Stream> TwinStream(std::shared_ptr<const OpenedFile> opened, int* error) {
  auto stream = std::make_unique<Stream>();
  // The decoder comes from the index, so neither SniffContent nor MeasureExactLength runs again.
  // `opened` is moved into the stream only at the end, after its last use here.
  stream->source = opened->index->NewDecoder(error);
  if (!stream->source) return nullptr;
  stream->frameBytes = opened->frameBytes;
  stream->lengthFrames = opened->lengthFrames;
  stream->opened = std::move(opened);
  return stream;
}

}  // namespace

DWORD BASS_GetVersion(void) {
  g_error = BASS_OK;
  return BASS_VERSION;
}

BOOL BASS_Init(int device, DWORD, DWORD, HWND, const void*) {
  if (device != BASS_DEVICE_NOSOUND && device != BASS_DEVICE_DEFAULT)
    return Fail(BASS_ERROR_DEVICE);
  g_initialised = true;
  return Succeed();
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  switch (option) {
    case BASS_CONFIG_BUFFER: g_configBuffer = value; return Succeed();
    case BASS_CONFIG_UPDATEPERIOD: g_configUpdatePeriod = value; return Succeed();
  }
  return Fail(BASS_ERROR_ILLPARAM);
}

BOOL BASS_Free(void) {
  if (!g_initialised) return Fail(BASS_ERROR_INIT);
  // Declared outside the locked block so that the streams are destroyed after the lock is
  // released. Closing many decoders then doesn't hold up other threads' calls.
  std::unordered_map<DWORD, std::unique_ptr<Stream>> released;
  {
    std::lock_guard<std::mutex> lock(g_tableLock);
    released.swap(g_streams);
    // Cleared under the same lock as the swap, so a twin being made meanwhile either enters the
    // table before it is emptied or finds the flag down and gives up.
    g_initialised = false;
  }
  return Succeed();
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags) {
  if (!g_initialised) return Fail(BASS_ERROR_INIT);
  // Unknown flag bits are refused before the missing decode flag is looked at: 0x200001 gives
  // BASS_ERROR_ILLPARAM, while 0 or 0x100 gives BASS_ERROR_NOTAVAIL. 0x200100 asks for float
  // output.
  if (mem || !file || offset != 0 || length != 0 || (flags & ~(BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT)) != 0)
    return Fail(BASS_ERROR_ILLPARAM);
  if (!(flags & BASS_STREAM_DECODE)) return Fail(BASS_ERROR_NOTAVAIL);
  const PcmOutput output = (flags & BASS_SAMPLE_FLOAT) ? PcmOutput::Float : PcmOutput::Integer;
  try {
    int error = BASS_OK;
    // Runs without the table lock, since measuring the length can take long and other threads must
    // be able to go on using their streams.
    std::unique_ptr<Stream> stream = OpenStream(static_cast<const char*>(file), output, &error);
    if (!stream) return Fail(error);
    std::lock_guard<std::mutex> lock(g_tableLock);
    const DWORD handle = NextHandle();
    g_streams[handle] = std::move(stream);
    g_error = BASS_OK;
    return handle;
  } catch (const std::bad_alloc&) {
    // Exceptions stop here, so callers see an error code instead. Whatever had been opened by then
    // is released by its owners as the stack unwinds.
    return Fail(BASS_ERROR_MEM);
  }
}

HSTREAM BASS_StreamCreateTwin(HSTREAM handle) {
  try {
    std::shared_ptr<const OpenedFile> opened;
    {
      // Taken under the lock, so that the stream may be freed on another thread meanwhile.
      std::lock_guard<std::mutex> lock(g_tableLock);
      const auto found = g_streams.find(handle);
      if (found == g_streams.end()) return Fail(BASS_ERROR_HANDLE);
      opened = found->second->opened;
    }
    int error = BASS_OK;
    // Also runs unlocked. The reference taken above keeps the file and index alive even if the
    // first stream is freed while the new decoder is being made.
    std::unique_ptr<Stream> stream = TwinStream(std::move(opened), &error);
    if (!stream) return Fail(error);
    std::lock_guard<std::mutex> lock(g_tableLock);
    // BASS_Free ran meanwhile: the first stream is gone, and so is its twin.
    if (!g_initialised) return Fail(BASS_ERROR_INIT);
    const DWORD twin = NextHandle();
    g_streams[twin] = std::move(stream);
    g_error = BASS_OK;
    return twin;
  } catch (const std::bad_alloc&) {
    return Fail(BASS_ERROR_MEM);
  }
}

BOOL BASS_StreamFree(HSTREAM handle) {
  std::unique_ptr<Stream> released;
  {
    std::lock_guard<std::mutex> lock(g_tableLock);
    const auto found = g_streams.find(handle);
    if (found == g_streams.end()) return Fail(BASS_ERROR_HANDLE);
    // Moved out so that the decoder, and the file if this was its last stream, is closed after the
    // lock is released.
    released = std::move(found->second);
    g_streams.erase(found);
  }
  return Succeed();
}

QWORD BASS_StreamGetLength(HSTREAM handle) {
  const Stream* stream = Find(handle);
  if (!stream) return static_cast<QWORD>(-1);
  g_error = BASS_OK;
  // Never 0 for an open stream, as OpenStream refuses empty decodes. The product is worked out in
  // 64 bits: 1,000,000,000 frames of 4 bytes give 4,000,000,000, too much for a signed 32-bit
  // number.
  return static_cast<QWORD>(stream->lengthFrames) * stream->frameBytes;
}

BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info) {
  const Stream* stream = Find(handle);
  if (!stream) return FALSE;
  if (!info) return Fail(BASS_ERROR_ILLPARAM);
  const PcmFormat& format = stream->source->format();
  info->freq = static_cast<DWORD>(format.rate);
  info->chans = static_cast<DWORD>(format.channels);
  info->flags = BASS_STREAM_DECODE | (format.isFloat ? BASS_SAMPLE_FLOAT : 0) |
                (format.bytesPerSample == 1 ? BASS_SAMPLE_8BITS : 0);
  info->ctype = static_cast<DWORD>(format.ctype);
  info->origres = static_cast<DWORD>(format.sourceBits) | (format.sourceFloat ? BASS_ORIGRES_FLOAT : 0);
  return Succeed();
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos) {
  Stream* stream = Find(handle);
  if (!stream) return FALSE;
  // With 4-byte frames, pos 10 becomes frame 2, and BASS_ChannelGetPosition then reports 8.
  const QWORD frame = pos / static_cast<QWORD>(stream->frameBytes);
  // The comparison is made after rounding down: in a stream of 100 frames of 4 bytes, 403 still
  // means the end, while 404 is frame 101 and fails. It also comes before the decoder is touched,
  // so a refused position disturbs nothing.
  if (frame > static_cast<QWORD>(stream->lengthFrames)) return Fail(BASS_ERROR_POSITION);
  // Seeking to the end needs no decoder: there is nothing left to read from there.
  const int64_t target = static_cast<int64_t>(frame);
  if (target < stream->lengthFrames && !stream->source->Seek(target)) {
    // The decoder may now stand anywhere, but positionFrames keeps its old value. The flag makes
    // the next read seek back there first, so a failed call doesn't shift the data that follows.
    stream->sourceLost = true;
    return Fail(BASS_ERROR_FILEFORM);
  }
  // At the end the seek was skipped, so the decoder is marked as out of place. Anywhere else the
  // seek has just succeeded, which also clears a flag left by an earlier failure.
  stream->sourceLost = target == stream->lengthFrames;
  stream->positionFrames = target;
  return Succeed();
}

QWORD BASS_ChannelGetPosition(DWORD handle) {
  const Stream* stream = Find(handle);
  if (!stream) return static_cast<QWORD>(-1);
  g_error = BASS_OK;
  return static_cast<QWORD>(stream->positionFrames) * stream->frameBytes;
}

DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) {
  const DWORD failed = static_cast<DWORD>(-1);
  Stream* stream = Find(handle);
  if (!stream) return failed;
  const int64_t left = stream->lengthFrames - stream->positionFrames;
  // Tested before length and buffer, so at the end even a request for 0 bytes gives
  // BASS_ERROR_ENDED.
  if (left <= 0) {
    g_error = BASS_ERROR_ENDED;
    return failed;
  }
  // For example, a length of 10 with 4-byte frames asks for 2 frames, or 1 if only one is left. A
  // length under one frame gives 0, and then a null buffer is accepted.
  const int64_t wanted = std::min<int64_t>(length / stream->frameBytes, left);
  if (wanted > 0 && !buffer) {
    g_error = BASS_ERROR_ILLPARAM;
    return failed;
  }
  if (stream->sourceLost) {
    // If this fails the flag stays set and the position is unchanged, so a later read tries the
    // same seek again.
    if (!stream->source->Seek(stream->positionFrames)) {
      g_error = BASS_ERROR_FILEFORM;
      return failed;
    }
    stream->sourceLost = false;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  // A decoder may hand over fewer frames than asked, so reading goes on until the request is
  // filled or it gives nothing more.
  while (done < wanted) {
    const int64_t n = stream->source->Read(out + done * stream->frameBytes, wanted - done);
    if (n <= 0) break;
    done += n;
  }
  stream->positionFrames += done;
  // The length was measured by decoding, so a decoder can only come up short here by
  // failing; the stream then stays where it got to.
  if (done == 0 && wanted > 0) {
    g_error = BASS_ERROR_FILEFORM;
    return failed;
  }
  g_error = BASS_OK;
  // Can't overflow a DWORD, as the count is at most the length the caller passed. A read cut short
  // by a failure still returns what it got, with BASS_OK.
  return static_cast<DWORD>(done * stream->frameBytes);
}

int BASS_ErrorGetCode(void) { return g_error; }

// Returns string literals, which last as long as the program and must not be freed. The result is
// never null: an unknown code gets the sentence at the end.
const char* BASS_ErrorText(int code) {
  switch (code) {
    case BASS_OK: return "No error.";
    case BASS_ERROR_MEM: return "There is not enough memory.";
    case BASS_ERROR_FILEOPEN:
      return "The file can't be opened: it is missing, unreadable, or a folder.";
    case BASS_ERROR_INIT: return "The library has not been initialised.";
    case BASS_ERROR_ALREADY: return "The library is already initialised.";
    case BASS_ERROR_ILLPARAM: return "An argument is invalid.";
    case BASS_ERROR_POSITION: return "The position is beyond the end of the stream.";
    case BASS_ERROR_HANDLE: return "The handle is not an open stream.";
    case BASS_ERROR_FORMAT:
      return "The file's content is not audio in a format this library decodes.";
    case BASS_ERROR_FILEFORM: return "The file looks like audio, but its data is broken.";
    case BASS_ERROR_DEVICE: return "There is no such device.";
    case BASS_ERROR_NOTAVAIL: return "The operation is not available for this stream.";
    case BASS_ERROR_ENDED: return "The stream is at its end.";
    case BASS_ERROR_NOAUDIO:
      return "The file holds no audio: it is in a format this library decodes, but decoding it "
             "gives nothing.";
    case BASS_ERROR_OPUS: return "The file is Opus audio in Ogg, a format this library doesn't decode.";
    case BASS_ERROR_SPEEX: return "The file is Speex audio in Ogg, a format this library doesn't decode.";
    case BASS_ERROR_OGGFLAC: return "The file is FLAC audio in Ogg, a format this library doesn't decode.";
    case BASS_ERROR_OGGVIDEO:
      return "The file is an Ogg video with no audio in a format this library decodes.";
    case BASS_ERROR_AAC:
      return "The file is AAC audio in MP4 (M4A), a format this library doesn't decode.";
    case BASS_ERROR_ALAC:
      return "The file is Apple Lossless (ALAC) audio in MP4 (M4A), a format this library doesn't "
             "decode.";
    case BASS_ERROR_MP4:
      return "The file is an MP4 or QuickTime file with no audio in a format this library decodes.";
    case BASS_ERROR_ADTS: return "The file is AAC audio (ADTS), a format this library doesn't decode.";
    case BASS_ERROR_ASF:
      return "The file is Windows Media (WMA or WMV), a format this library doesn't decode.";
    case BASS_ERROR_APE: return "The file is Monkey's Audio (APE), a format this library doesn't decode.";
    case BASS_ERROR_WAVPACK: return "The file is WavPack audio, a format this library doesn't decode.";
    case BASS_ERROR_MATROSKA:
      return "The file is Matroska or WebM, a format this library doesn't decode.";
    case BASS_ERROR_MIDI:
      return "The file is MIDI: notes to play rather than recorded sound, which is all this library "
             "decodes.";
    case BASS_ERROR_UNKNOWN: return "A codec library failed without saying why.";
  }
  return "This is not an error code of this library.";
}

// Compare both values when matching files, since an inode number is unique only within its device.
BOOL BASS_StreamGetFileIdentity(HSTREAM handle, QWORD* device, QWORD* inode) {
  const Stream* stream = Find(handle);
  if (!stream) return FALSE;
  if (!device || !inode) return Fail(BASS_ERROR_ILLPARAM);
  *device = stream->opened->file->device();
  *inode = stream->opened->file->inode();
  return Succeed();
}

BOOL BASS_StreamGetEarlyEnd(HSTREAM handle, QWORD* pos) {
  const Stream* stream = Find(handle);
  if (!stream) return FALSE;
  if (!pos) return Fail(BASS_ERROR_ILLPARAM);
  g_error = BASS_OK;
  // FALSE has two meanings, told apart by the code: BASS_OK, set just above, when the audio runs
  // to the file's end, and an error code for a bad handle or null pointer. *pos is written only
  // with TRUE.
  if (!stream->source->EndsBeforeFile() && !stream->source->EndsAtDamage()) return FALSE;
  *pos = static_cast<QWORD>(stream->lengthFrames) * stream->frameBytes;
  return TRUE;
}

DWORD BASS_StreamGetEarlyEndCause(HSTREAM handle) {
  const Stream* stream = Find(handle);
  // An invalid handle also gives BASS_EARLYEND_NONE; only BASS_ErrorGetCode, with
  // BASS_ERROR_HANDLE, tells it from a stream that runs to its file's end.
  if (!stream) return BASS_EARLYEND_NONE;
  g_error = BASS_OK;
  // Damage is asked about first, so it is the cause reported should a source answer yes to both
  // questions.
  if (stream->source->EndsAtDamage()) return BASS_EARLYEND_DAMAGE;
  return stream->source->EndsBeforeFile() ? BASS_EARLYEND_FORMAT : BASS_EARLYEND_NONE;
}
