// The WAV output file: a 44-byte PCM header describing the source's decoded format,
// then the sample data, with the two size fields patched when the file is closed.
#include "engine/wav_file.h"

#include "decoder/bass.h"
#include "decoder/report_error.h"
#include "engine/slicing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

WavFormat WavFormatBlock;

// The RIFF size field counts everything after its own 8 bytes, so it runs out first;
// one byte is kept for the pad that odd-sized data needs.
static const uint64_t kWavDataLimit = 0xFFFFFFFFull - (WAV_HEADER_BYTES - 8) - 1;

static FILE* outputFile = nullptr;
static char outputPath[256];
static uint64_t dataBytes = 0;  // sample bytes known to be in the file
static bool writeFailed = false;
static uint64_t dataLimitForTesting = 0;

static const unsigned char kRiffHead[20] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A',
                                            'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
static const unsigned char kDataHead[8] = {'d', 'a', 't', 'a', 0, 0, 0, 0};

static void ReportFileProblem(const char* what, const char* detail) {
  char message[600];
  snprintf(message, sizeof message, "%s\n%s\n%s", what, outputPath, detail);
  ReportError(message);
}

static bool SameFileAsSource(const struct stat& st) {
  QWORD device = 0, inode = 0;
  if (!SourceStream || !BASS_StreamGetFileIdentity(SourceStream, &device, &inode)) return false;
  return static_cast<QWORD>(st.st_dev) == device && static_cast<QWORD>(st.st_ino) == inode;
}

static bool WriteLe32At(int fd, off_t offset, uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return pwrite(fd, bytes, 4, offset) == 4;
}

int OpenWavFile(const char* path) {
  snprintf(outputPath, sizeof outputPath, "%s", path);
  // Opened without truncation first: a name that leads back to the source must be
  // refused before a single byte of the user's audio is lost.
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ReportFileProblem("Can't create file", strerror(errno));
    return 1;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && SameFileAsSource(st)) {
    close(fd);
    ReportFileProblem("Can't create file", "That name leads to the file being sliced; choose another base name.");
    return 1;
  }
  // A new file is empty already, and truncating it anyway is dear on ext4: a file cut to
  // nothing is taken for one being replaced, and is pushed out to disk when it is closed.
  const bool empty = known && st.st_size == 0;
  FILE* file = (empty || ftruncate(fd, 0) == 0) ? fdopen(fd, "wb") : nullptr;
  if (!file) {
    const int error = errno;
    close(fd);
    ReportFileProblem("Can't create file", strerror(error));
    return 1;
  }
  // Unbuffered, so that every count fwrite reports is on disk and a failure is seen
  // at the write that caused it.
  setvbuf(file, nullptr, _IONBF, 0);

  BASS_CHANNELINFO info = {};
  BASS_ChannelGetInfo(SourceStream, &info);
  WavFormatBlock.formatTag = 1;
  WavFormatBlock.channels = static_cast<uint16_t>(info.chans);
  WavFormatBlock.bitsPerSample = (info.flags & BASS_SAMPLE_8BITS) ? 8 : 16;
  WavFormatBlock.blockAlign = static_cast<uint16_t>((WavFormatBlock.channels * WavFormatBlock.bitsPerSample) >> 3);
  WavFormatBlock.sampleRate = info.freq;
  WavFormatBlock.byteRate = WavFormatBlock.sampleRate * WavFormatBlock.blockAlign;

  if (fwrite(kRiffHead, 1, sizeof kRiffHead, file) != sizeof kRiffHead ||
      fwrite(&WavFormatBlock, 1, sizeof WavFormatBlock, file) != sizeof WavFormatBlock ||
      fwrite(kDataHead, 1, sizeof kDataHead, file) != sizeof kDataHead) {
    const int error = errno;
    fclose(file);
    unlink(path);  // a header cut short is no WAV file; nothing of value was in it
    ReportFileProblem("Can't write file", strerror(error));
    return 1;
  }
  outputFile = file;
  dataBytes = 0;
  writeFailed = false;
  return 0;
}

WavWrite WriteWavData(const void* bytes, DWORD count) {
  const uint64_t limit = dataLimitForTesting ? dataLimitForTesting : kWavDataLimit;
  const DWORD frame = WavFormatBlock.blockAlign ? WavFormatBlock.blockAlign : 1;
  DWORD accepted = count;
  if (dataBytes + count > limit) {
    const uint64_t room = limit - dataBytes;
    accepted = static_cast<DWORD>(room - room % frame);
  }
  const size_t written = fwrite(bytes, 1, accepted, outputFile);
  dataBytes += written;
  if (written != accepted) {
    writeFailed = true;
    ReportFileProblem("Can't write file", strerror(errno));
    return WavWrite::Failed;
  }
  if (accepted != count) {
    ReportFileProblem("The output file is full",
                      "A WAV file holds at most 4 GiB of audio, so the run stopped here; "
                      "the file is complete up to that point.");
    return WavWrite::Full;
  }
  return WavWrite::Written;
}

// RIFF pads a chunk of odd size with one zero byte, which the RIFF size counts and the
// data size does not. False when the pad can't be written.
static bool PadAndPatchSizes(int fd, uint64_t data) {
  static const unsigned char kPad = 0;
  const uint64_t pad = data & 1;
  return (!pad || pwrite(fd, &kPad, 1, static_cast<off_t>(WAV_HEADER_BYTES + data)) == 1) &&
         WriteLe32At(fd, 4, static_cast<uint32_t>(data + pad + WAV_HEADER_BYTES - 8)) &&
         WriteLe32At(fd, 40, static_cast<uint32_t>(data));
}

// After a failed write: keep the whole frames that reached the disk and make the
// header say exactly that. The size fields are overwritten in place, so this works on
// a full disk and under a file size limit; where even the pad byte finds no room, the
// last frame goes instead (odd data means odd frames, so one fewer is even).
static bool SalvageAfterFailedWrite(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const DWORD frame = WavFormatBlock.blockAlign ? WavFormatBlock.blockAlign : 1;
  uint64_t data = st.st_size > WAV_HEADER_BYTES ? static_cast<uint64_t>(st.st_size) - WAV_HEADER_BYTES : 0;
  data -= data % frame;
  if (ftruncate(fd, static_cast<off_t>(WAV_HEADER_BYTES + data)) != 0) return false;
  if (!PadAndPatchSizes(fd, data)) {
    if (!(data & 1)) return false;
    data -= frame;
    if (ftruncate(fd, static_cast<off_t>(WAV_HEADER_BYTES + data)) != 0 || !PadAndPatchSizes(fd, data))
      return false;
  }
  return fsync(fd) == 0;
}

int CloseWavFile() {
  FILE* file = outputFile;
  outputFile = nullptr;
  if (!file) return 1;
  const int fd = fileno(file);
  bool finished = false;
  if (!writeFailed) {
    const long length = (fflush(file) == 0) ? ftell(file) : -1;
    finished = length >= WAV_HEADER_BYTES && PadAndPatchSizes(fd, static_cast<uint64_t>(length - WAV_HEADER_BYTES));
  }
  if (!finished && !SalvageAfterFailedWrite(fd)) {
    fclose(file);
    unlink(outputPath);  // a file whose header can't be made true is worse than none
    ReportFileProblem("Can't finish file", "Its header could not be written, so the file was removed.");
    return 1;
  }
  if (fclose(file) != 0) {
    ReportFileProblem("Can't finish file", strerror(errno));
    return 1;
  }
  return writeFailed ? 1 : 0;
}

void SetWavDataLimitForTesting(uint64_t bytes) { dataLimitForTesting = bytes; }
