// The file a stream decodes, held open for the stream's whole life and read by offset.
#include "decoder/source_file.h"

#include "decoder/bass.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens a regular file once and reads it by absolute offset, with a moving position and a
// read-ahead block layered on top. ReadAt uses pread, which leaves the descriptor's own offset
// alone, so several cursors can share one SourceFile. FileCursor::Read adds base to its position
// and refills its block through ReadAt, while Seek moves only the position and keeps the block. A
// cursor doesn't own its file, which must outlive it.
std::unique_ptr<SourceFile> SourceFile::Open(const char* path, int* error) {
  // O_NONBLOCK so that a named pipe can't hold us up before we see that it isn't a file.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  struct stat st;
  // Setting the flags to 0 clears O_NONBLOCK, once the descriptor is known to be a regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    *error = BASS_ERROR_FILEOPEN;
    return nullptr;
  }
  return std::unique_ptr<SourceFile>(new SourceFile(fd, st.st_size, st.st_dev, st.st_ino));
}

SourceFile::~SourceFile() { close(fd_); }

int64_t SourceFile::ReadAt(int64_t offset, void* buffer, int64_t count) const {
  char* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    // An error discards the count so far, even if earlier passes filled part of the buffer.
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

static const int64_t kReadAheadBytes = 65536;

int64_t FileCursor::Read(void* buffer, int64_t count) {
  if (count <= 0 || position >= Length()) return 0;
  char* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // With aheadFrom 1000, 65536 bytes held and position 1500, 65036 remain. A position before the
    // block gives a positive count too, hence the separate test against aheadFrom.
    const int64_t inBlock = aheadFrom + static_cast<int64_t>(ahead.size()) - position;
    if (position >= aheadFrom && inBlock > 0) {
      const int64_t n = std::min(inBlock, count - done);
      memcpy(out + done, ahead.data() + (position - aheadFrom), static_cast<size_t>(n));
      done += n;
      position += n;
      continue;
    }
    if (count - done >= kReadAheadBytes) {  // large reads go straight through
      const int64_t n = file->ReadAt(base + position, out + done, count - done);
      if (n < 0) return done > 0 ? done : -1;
      done += n;
      position += n;
      break;
    }
    ahead.resize(static_cast<size_t>(kReadAheadBytes));
    const int64_t n = file->ReadAt(base + position, ahead.data(), kReadAheadBytes);
    // Trimmed to what arrived, so stale bytes are never served; an error or the end leaves the
    // block empty.
    ahead.resize(static_cast<size_t>(n > 0 ? n : 0));
    aheadFrom = position;
    // Bytes already copied are reported first, and position has moved past them, so a lasting
    // error surfaces on the next call.
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;  // the end
  }
  return done;
}

int64_t FileCursor::Seek(int64_t offset, int whence) {
  int64_t target = offset;
  if (whence == SEEK_CUR)
    target += position;
  else if (whence == SEEK_END)
    target += Length();
  else if (whence != SEEK_SET)
    return -1;
  if (target < 0) return -1;
  // A target past the end is accepted, and Read then gives 0.
  position = target;
  return position;
}
