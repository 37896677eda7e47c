// The WAV output file: a header describing the audio's format, then the sample data, with
// the size fields patched when the file is closed.
#include "engine/wav_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <vector>

// The RIFF size field counts everything after its own 8 bytes, so it runs out first;
// one byte of it is kept for the pad that odd-sized data gets.
static const uint64_t kWavDataLimit = 0xFFFFFFFFull - (kWavHeaderBytes - 8) - 1;
static std::atomic<uint64_t> dataLimitForTesting{0};
static std::atomic<void (*)(long)> writeHook{nullptr};
static std::atomic<long> writeCalls{0};
static std::atomic<bool> unnamedFilesAllowed{true};
// Set once the kernel has refused to link an unnamed file in: later files go under their
// part names at once.
static std::atomic<bool> linkingRefused{false};
static std::atomic<bool> refuseLinksForTesting{false};

static const unsigned char kRiffHead[20] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A',
                                            'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
static const int kWavMaxHeaderBytes = 80;  // the largest of the forms
static const unsigned char kDataHead[8] = {'d', 'a', 't', 'a', 0, 0, 0, 0};

static void BeforeChange() {
  const long call = ++writeCalls;
  if (void (*hook)(long) = writeHook.load()) hook(call);
}

bool WavIsExtensible(const WavFormat& format) {
  return format.formatTag == kWavFormatPcm && format.bitsPerSample > 16;
}

int WavHeaderBytes(const WavFormat& format) {
  const bool isFloat = format.formatTag == kWavFormatFloat;
  if (WavIsExtensible(format)) return isFloat ? 80 : 68;
  return isFloat ? 58 : kWavHeaderBytes;
}

// Where the fact chunk's frame count lies, or 0 for a format without one.
static int FactCountOffset(const WavFormat& format) {
  if (format.formatTag != kWavFormatFloat) return 0;
  return WavIsExtensible(format) ? 68 : 46;
}

static void PutLe16(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

static void PutLe32(unsigned char* at, uint64_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The speaker positions of the usual layouts (front left, right, centre, LFE, back, side),
// in the order the decoder gives such channels; others are left unassigned.
static uint32_t ChannelMask(int channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 3: return 0x7;
    case 4: return 0x33;
    case 5: return 0x37;
    case 6: return 0x3F;
    case 7: return 0x13F;
    case 8: return 0x63F;
  }
  return 0;
}

void WavHeaderFor(const WavFormat& format, uint64_t dataBytes, unsigned char* header) {
  const int size = WavHeaderBytes(format);
  const uint64_t pad = dataBytes % 2;
  memcpy(header, kRiffHead, sizeof kRiffHead);
  PutLe32(header + 4, dataBytes + pad + static_cast<uint64_t>(size - 8));
  if (!WavIsExtensible(format) && format.formatTag == kWavFormatPcm) {
    memcpy(header + sizeof kRiffHead, &format, sizeof format);
  } else if (!WavIsExtensible(format)) {
    // Float of one or two channels: the plain block and an empty extension, which every
    // reader takes without a word (sox warns about float in the extensible form).
    PutLe32(header + 16, 18);
    memcpy(header + sizeof kRiffHead, &format, sizeof format);
    PutLe16(header + 36, 0);
  } else {
    // WAVEFORMATEXTENSIBLE: the plain block with tag 0xFFFE, 22 bytes more, and the real
    // format as a GUID whose first two bytes are the tag.
    static const unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    unsigned char* f = header + 12;
    PutLe32(f + 4, 40);
    f += 8;
    PutLe16(f, 0xFFFE);
    PutLe16(f + 2, format.channels);
    PutLe32(f + 4, format.sampleRate);
    PutLe32(f + 8, format.byteRate);
    PutLe16(f + 12, format.blockAlign);
    PutLe16(f + 14, format.bitsPerSample);
    PutLe16(f + 16, 22);
    PutLe16(f + 18, format.bitsPerSample);  // every bit valid
    PutLe32(f + 20, ChannelMask(format.channels));
    PutLe16(f + 24, format.formatTag);
    memcpy(f + 26, kGuidTail, sizeof kGuidTail);
  }
  if (const int count = FactCountOffset(format)) {
    // Every format but integer PCM has a fact chunk: the frames the data holds.
    unsigned char* fact = header + count - 8;
    memcpy(fact, "fact", 4);
    PutLe32(fact + 4, 4);
    PutLe32(fact + 8, format.blockAlign ? dataBytes / format.blockAlign : 0);
  }
  memcpy(header + size - 8, kDataHead, 4);
  PutLe32(header + size - 4, dataBytes);
}

WavFormat WavFormatFor(const BASS_CHANNELINFO& info) {
  WavFormat format;
  const bool isFloat = (info.flags & BASS_SAMPLE_FLOAT) != 0;
  format.formatTag = isFloat ? kWavFormatFloat : kWavFormatPcm;
  format.channels = static_cast<uint16_t>(info.chans);
  format.bitsPerSample = isFloat ? 32 : (info.flags & BASS_SAMPLE_8BITS) ? 8 : 16;
  format.blockAlign = static_cast<uint16_t>((format.channels * format.bitsPerSample) >> 3);
  format.sampleRate = info.freq;
  format.byteRate = format.sampleRate * format.blockAlign;
  return format;
}

uint64_t WavDataLimitFor(const WavFormat& format) {
  const uint64_t frame = format.blockAlign ? format.blockAlign : 1;
  const uint64_t limit = WavDataLimit(format.blockAlign) - static_cast<uint64_t>(WavHeaderBytes(format) - kWavHeaderBytes);
  return limit - limit % frame;
}

uint64_t WavDataLimit(uint16_t blockAlign) {
  const uint64_t testing = dataLimitForTesting.load();
  const uint64_t limit = testing ? testing : kWavDataLimit;
  const uint64_t frame = blockAlign ? blockAlign : 1;
  return limit - limit % frame;
}

static const char kLeadsToSource[] = "That name leads to the file being sliced; choose another base name.";
static const char kPartNotAFile[] =
    "Its name with .part added, under which it is written, is taken by a link or by something else that is "
    "not a plain file; remove that or choose another base name.";

static void ReportFileProblem(const WavWriter& writer, const char* what, const char* detail) {
  writer.errors->Report({what, writer.path.c_str(), detail, BASS_ErrorGetCode()});
}

void GuardSource(WavWriter& writer, HSTREAM stream) {
  writer.guarded = stream && BASS_StreamGetFileIdentity(stream, &writer.sourceDevice, &writer.sourceInode);
}

static bool IsSource(const WavWriter& writer, const struct stat& st) {
  return writer.guarded && static_cast<QWORD>(st.st_dev) == writer.sourceDevice &&
         static_cast<QWORD>(st.st_ino) == writer.sourceInode;
}

// Whether a name, as it stands now, leads to the writer's source.
static bool NameLeadsToSource(const WavWriter& writer, const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && IsSource(writer, st);
}

static bool WriteAll(int fd, const void* bytes, size_t count, off_t offset) {
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    BeforeChange();
    const ssize_t n = pwrite(fd, at, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

static void CloseFd(WavWriter& writer) {
  if (writer.fd >= 0) close(writer.fd);
  writer.fd = -1;
}

// The folder a name is in, as open takes it.
static std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An unnamed file is given its name through /proc/self/fd, which a chroot or a container
// may lack; asked once.
static bool ProcFdUsable() {
  static const bool usable = [] {
    struct statfs fs;
    return statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }();
  return usable;
}

enum class Unnamed { Opened, Refused, Unavailable };

// An unnamed file in the final name's folder: no kill can leave it behind, and creating
// and naming it takes the folder's lock once instead of twice (open and rename), which is
// what many workers writing into one folder wait on. Unavailable where the file system or
// the kernel has none (FAT, NFS, old kernels); the caller then writes under the part name.
static Unnamed OpenUnnamed(WavWriter& writer) {
  if (!unnamedFilesAllowed.load() || linkingRefused.load() || !ProcFdUsable()) return Unnamed::Unavailable;
  // Should the final name be taken when the file is finished, the file is named under the
  // part name first, so that one is checked now, as the part file's open would check it.
  struct stat taken;
  const bool leftover = lstat(writer.part.c_str(), &taken) == 0;
  if (leftover && !S_ISREG(taken.st_mode)) {
    ReportFileProblem(writer, "Can't create file", kPartNotAFile);
    return Unnamed::Refused;
  }
  if (leftover && IsSource(writer, taken)) {
    ReportFileProblem(writer, "Can't create file", kLeadsToSource);
    return Unnamed::Refused;
  }
  BeforeChange();
  const int fd = open(FolderOf(writer.path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return Unnamed::Unavailable;
  // What an earlier run left there is replaced, as the part file would take it over.
  if (leftover) {
    BeforeChange();
    unlink(writer.part.c_str());
  }
  writer.fd = fd;
  writer.unnamed = true;
  return Unnamed::Opened;
}

bool OpenOutputFile(WavWriter& writer, const char* path, ErrorSink& errors) {
  writer.errors = &errors;
  writer.path = path;
  writer.part = writer.path + kWavPartSuffix;
  writer.dataBytes = 0;
  writer.failed = false;
  writer.full = false;
  CloseFd(writer);
  writer.unnamed = false;
  writer.replacing = false;
  // Both names are checked before a single byte of the user's audio could be lost: the
  // final one is replaced by the rename, the part one is written into.
  if (NameLeadsToSource(writer, writer.path)) {
    ReportFileProblem(writer, "Can't create file", kLeadsToSource);
    return false;
  }
  // The rename at the end replaces whatever has the final name: only ever a file.
  struct stat existing;
  writer.replacing = lstat(writer.path.c_str(), &existing) == 0;
  if (writer.replacing && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
    ReportFileProblem(writer, "Can't create file",
                      S_ISDIR(existing.st_mode) ? strerror(EISDIR) : "That name is taken by something that is not a file.");
    return false;
  }
  // A file written over one that exists goes under its part name from the start: that
  // name's entry is made now, while there is room for it, so that a disk filling up
  // midway still leaves the frames written, renamed over the old file.
  switch (writer.replacing ? Unnamed::Unavailable : OpenUnnamed(writer)) {
    case Unnamed::Opened: return true;
    case Unnamed::Refused: return false;
    case Unnamed::Unavailable: break;
  }
  BeforeChange();
  // Opened without truncation first, for the same reason. A part name is written into,
  // so it must be a plain file of its own: never followed as a link into another file,
  // never a pipe or a device that the open would wait on. Read as well as written, for
  // MoveWavData.
  const int fd = open(writer.part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int error = errno;
    struct stat taken;
    if (lstat(writer.part.c_str(), &taken) == 0 && !S_ISREG(taken.st_mode))
      ReportFileProblem(writer, "Can't create file", kPartNotAFile);
    else
      ReportFileProblem(writer, "Can't create file", strerror(error));
    return false;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && !S_ISREG(st.st_mode)) {
    close(fd);
    ReportFileProblem(writer, "Can't create file", kPartNotAFile);
    return false;
  }
  if (known && IsSource(writer, st)) {
    close(fd);
    ReportFileProblem(writer, "Can't create file", kLeadsToSource);
    return false;
  }
  // A new file is empty already, and truncating it anyway is dear on ext4: a file cut to
  // nothing is taken for one being replaced, and is pushed out to disk when it is closed.
  if (!(known && st.st_size == 0)) {
    BeforeChange();
    if (ftruncate(fd, 0) != 0) {
      const int error = errno;
      close(fd);
      ReportFileProblem(writer, "Can't create file", strerror(error));
      return false;
    }
  }
  writer.fd = fd;
  return true;
}

// Removes the part name again after naming an unnamed file failed, keeping errno.
static void UnlinkPartKeepingErrno(const WavWriter& writer) {
  const int error = errno;
  BeforeChange();
  unlink(writer.part.c_str());
  errno = error;
}

// A plain file at the part name is a leftover, ours to replace; anything else is left as
// it is (false, errno EEXIST), and the source is never removed.
static bool RemoveLeftoverPart(const WavWriter& writer) {
  struct stat st;
  if (lstat(writer.part.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || IsSource(writer, st)) {
      errno = EEXIST;
      return false;
    }
    BeforeChange();
    if (unlink(writer.part.c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

// Whether a failed link says the kernel won't link unnamed files in at all, rather than
// that this one can't be named now (a full disk or quota, a failing device).
static bool LinkingRefused(int error) {
  return error != EEXIST && error != ENOSPC && error != EDQUOT && error != EIO && error != ENOMEM &&
         error != EMLINK && error != ENAMETOOLONG;
}

static int LinkIn(const char* self, const std::string& name) {
  if (refuseLinksForTesting.load()) {
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Where the link is refused for another reason than a taken name (a security module, a
// file system that makes unnamed files but won't link them), the file's bytes are copied
// into a part file, which then takes the file's place: nothing written is lost for it.
static bool MoveIntoPartFile(WavWriter& writer) {
  linkingRefused = true;
  if (!RemoveLeftoverPart(writer)) return false;
  BeforeChange();
  const int fd = open(writer.part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  std::vector<unsigned char> piece(1 << 20);
  bool copied = true;
  for (off_t at = 0;;) {
    const ssize_t got = pread(writer.fd, piece.data(), piece.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) copied = false;
    if (got <= 0) break;
    if (!WriteAll(fd, piece.data(), static_cast<size_t>(got), at)) {
      copied = false;
      break;
    }
    at += got;
  }
  if (!copied) {
    const int error = errno;
    close(fd);
    BeforeChange();
    unlink(writer.part.c_str());
    errno = error;
    return false;
  }
  CloseFd(writer);
  writer.fd = fd;
  writer.unnamed = false;
  return true;
}

// Gives an unnamed file its final name. linkat never replaces, so a free name needs no
// check, and a name taken while the file was written gets the file under the part name
// first, renamed over it then, with the part file's guards (one taken when the file was
// opened is written under the part name from the start).
static bool NameUnnamed(WavWriter& writer) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", writer.fd);
  BeforeChange();
  if (LinkIn(self, writer.path) == 0) return true;
  if (errno != EEXIST) return LinkingRefused(errno) && MoveIntoPartFile(writer) && NameOutputFile(writer);
  if (NameLeadsToSource(writer, writer.path)) {
    errno = EEXIST;
    return false;
  }
  struct stat st;
  if (lstat(writer.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
    return false;
  }
  if (!RemoveLeftoverPart(writer)) return false;
  BeforeChange();
  if (LinkIn(self, writer.part) != 0) return LinkingRefused(errno) && MoveIntoPartFile(writer) && NameOutputFile(writer);
  if (NameLeadsToSource(writer, writer.path)) {
    errno = EEXIST;
    UnlinkPartKeepingErrno(writer);
    return false;
  }
  BeforeChange();
  if (rename(writer.part.c_str(), writer.path.c_str()) == 0) return true;
  UnlinkPartKeepingErrno(writer);
  return false;
}

bool NameOutputFile(WavWriter& writer) {
  if (writer.unnamed) return NameUnnamed(writer);
  if (NameLeadsToSource(writer, writer.path)) {
    errno = EEXIST;
    return false;
  }
  BeforeChange();
  return rename(writer.part.c_str(), writer.path.c_str()) == 0;
}

// Drops an unfinished file: an unnamed one goes with its descriptor, a part file by name.
static void RemoveUnfinished(WavWriter& writer) {
  CloseFd(writer);
  if (writer.unnamed) return;
  BeforeChange();
  unlink(writer.part.c_str());
}

bool CreateWav(WavWriter& writer, const char* path, const WavFormat& format, ErrorSink& errors) {
  writer.format = format;
  writer.headerBytes = WavHeaderBytes(format);
  if (!OpenOutputFile(writer, path, errors)) return false;
  const int fd = writer.fd;
  // The whole header in one write, its size fields zero while the data is written.
  unsigned char header[kWavMaxHeaderBytes];
  WavHeaderFor(format, 0, header);
  memset(header + 4, 0, 4);
  if (!WriteAll(fd, header, static_cast<size_t>(writer.headerBytes), 0)) {
    const int error = errno;
    RemoveUnfinished(writer);  // a header cut short is no WAV file; nothing of value was in it
    ReportFileProblem(writer, "Can't write file", strerror(error));
    return false;
  }
  return true;
}

// Makes the header say how much data there is (and pads odd data), then gives the file
// its final name, unless that name has come to lead to the source meanwhile.
static bool SealAndRename(WavWriter& writer, uint64_t data, bool padMayFail) {
  const uint64_t header = static_cast<uint64_t>(writer.headerBytes);
  if (data % 2 == 1) {
    static const unsigned char kPad = 0;
    if (!WriteAll(writer.fd, &kPad, 1, static_cast<off_t>(header + data))) {
      if (!padMayFail) return false;
      // No room for the pad byte: the last frame goes instead, so the file stays even.
      const uint64_t frame = writer.format.blockAlign ? writer.format.blockAlign : 1;
      data -= frame;
      BeforeChange();
      if (ftruncate(writer.fd, static_cast<off_t>(header + data)) != 0) return false;
      return SealAndRename(writer, data, false);
    }
  }
  // Every size field in one write, over bytes that are there already.
  unsigned char sized[kWavMaxHeaderBytes];
  WavHeaderFor(writer.format, data, sized);
  if (!WriteAll(writer.fd, sized + 4, static_cast<size_t>(header - 4), 4)) return false;
  return NameOutputFile(writer);
}

// After a failed write: keep the whole frames that reached the disk and make the header
// say exactly that, or remove the file. The size fields are overwritten in place, so
// this works on a full disk and under a file size limit.
static void DealWithFailedWrite(WavWriter& writer) {
  writer.failed = true;
  bool kept = false;
  if (writer.keepPartial) {
    struct stat st;
    if (fstat(writer.fd, &st) == 0) {
      const uint64_t frame = writer.format.blockAlign ? writer.format.blockAlign : 1;
      const off_t header = writer.headerBytes;
      uint64_t data = st.st_size > header ? static_cast<uint64_t>(st.st_size - header) : 0;
      data = std::min(data, writer.dataBytes);
      data -= data % frame;
      BeforeChange();
      kept = ftruncate(writer.fd, static_cast<off_t>(header + static_cast<off_t>(data))) == 0 &&
             SealAndRename(writer, data, true);
    }
  }
  if (kept)
    CloseFd(writer);
  else
    RemoveUnfinished(writer);
}

WavWrite AppendWav(WavWriter& writer, const void* bytes, DWORD count) {
  if (!writer.IsOpen()) return writer.full ? WavWrite::Full : WavWrite::Failed;
  const uint64_t limit = WavDataLimitFor(writer.format);
  DWORD accepted = count;
  if (writer.dataBytes + count > limit) accepted = static_cast<DWORD>(limit - writer.dataBytes);
  if (!WriteAll(writer.fd, bytes, accepted, static_cast<off_t>(writer.headerBytes + writer.dataBytes))) {
    const int error = errno;
    // What did reach the file is counted by the file's own size.
    writer.dataBytes += accepted;
    DealWithFailedWrite(writer);
    ReportFileProblem(writer, "Can't write file", strerror(error));
    return WavWrite::Failed;
  }
  writer.dataBytes += accepted;
  if (accepted != count) {
    writer.full = true;
    const bool finished = SealAndRename(writer, writer.dataBytes, true);
    const int error = errno;
    if (finished)
      CloseFd(writer);
    else
      RemoveUnfinished(writer);
    if (!finished) {
      writer.failed = true;
      ReportFileProblem(writer, "Can't finish file", strerror(error));
      return WavWrite::Failed;
    }
    ReportFileProblem(writer, "The output file is full",
                      "A WAV file holds at most 4 GiB of audio, so the run stopped here; "
                      "the file is complete up to that point.");
    return WavWrite::Full;
  }
  return WavWrite::Written;
}

bool WriteWavAt(const WavWriter& writer, uint64_t dataOffset, const void* bytes, size_t count, int* error) {
  if (WriteAll(writer.fd, bytes, count, static_cast<off_t>(writer.headerBytes + dataOffset))) return true;
  *error = errno;
  return false;
}

bool MoveWavData(const WavWriter& writer, uint64_t from, uint64_t to, uint64_t count, int* error) {
  const int in = writer.fd;
  std::vector<unsigned char> piece(1 << 20);
  // Piece by piece from the front, which never overwrites what is still to be read while
  // `to` lies below `from`.
  bool moved = to < from;
  if (!moved) errno = EINVAL;
  for (uint64_t done = 0; moved && done < count;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), count - done));
    const ssize_t got = pread(in, piece.data(), n, static_cast<off_t>(writer.headerBytes + from + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than what was written to it
      moved = false;
      break;
    }
    moved = WriteAll(writer.fd, piece.data(), static_cast<size_t>(got), static_cast<off_t>(writer.headerBytes + to + done));
    done += static_cast<uint64_t>(got);
  }
  if (!moved) *error = errno;
  return moved;
}

bool CutWavData(const WavWriter& writer, uint64_t dataBytes, int* error) {
  BeforeChange();
  if (ftruncate(writer.fd, static_cast<off_t>(writer.headerBytes + dataBytes)) == 0) return true;
  *error = errno;
  return false;
}

bool FinishWav(WavWriter& writer) {
  if (!writer.IsOpen()) return writer.full && !writer.failed;
  struct stat st;
  const bool sized = fstat(writer.fd, &st) == 0 && st.st_size >= writer.headerBytes;
  const uint64_t data = sized ? static_cast<uint64_t>(st.st_size - writer.headerBytes) : 0;
  if (sized && SealAndRename(writer, data, false)) {
    writer.dataBytes = data;
    CloseFd(writer);
    return true;
  }
  RemoveUnfinished(writer);  // a file whose header can't be made true is worse than none
  writer.failed = true;
  ReportFileProblem(writer, "Can't finish file", "Its header could not be written, so the file was removed.");
  return false;
}

void AbandonWav(WavWriter& writer) {
  if (writer.IsOpen()) RemoveUnfinished(writer);
}

void SetWavDataLimitForTesting(uint64_t bytes) { dataLimitForTesting = bytes; }

void SetWavUnnamedFilesForTesting(bool allowed) { unnamedFilesAllowed = allowed; }

void SetWavLinksRefusedForTesting(bool refused) {
  refuseLinksForTesting = refused;
  linkingRefused = false;
}

void SetWavWriteHookForTesting(void (*hook)(long call)) {
  writeCalls = 0;
  writeHook = hook;
}

bool WavFileHolds(const char* path, const WavFormat& format, uint64_t dataBytes) {
  const uint64_t pad = dataBytes % 2;
  const int size = WavHeaderBytes(format);
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(size) + dataBytes + pad)
    return false;
  unsigned char want[kWavMaxHeaderBytes], got[kWavMaxHeaderBytes];
  WavHeaderFor(format, dataBytes, want);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = pread(fd, got, static_cast<size_t>(size), 0) == static_cast<ssize_t>(size);
  close(fd);
  return read && memcmp(want, got, static_cast<size_t>(size)) == 0;
}
