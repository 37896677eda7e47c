// The file a stream decodes, held open for the stream's whole life and read by offset,
// so that each codec library keeps its own position in it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class SourceFile {
 public:
  // Opens path for reading. Returns nullptr and sets *error to BASS_ERROR_FILEOPEN when
  // the path is missing, unreadable, or not a regular file (a folder, a pipe, a device).
  static std::unique_ptr<SourceFile> Open(const char* path, int* error);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  int64_t size() const { return size_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }

  // Reads up to count bytes at offset: the count read (short only at the end of the
  // file), or -1 when the system reports an error.
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) const;

 private:
  SourceFile(int fd, int64_t size, uint64_t device, uint64_t inode)
      : fd_(fd), size_(size), device_(device), inode_(inode) {}

  int fd_;
  int64_t size_;
  uint64_t device_;
  uint64_t inode_;
};

// A read position over part of a SourceFile, for codec libraries that read through
// callbacks. `base` hides what comes before the audio (an ID3v2 tag, junk): the codec
// library sees a file that starts there. Small reads are served from a read-ahead
// block: libmpg123 reads each frame header and body apart, two system calls a frame.
struct FileCursor {
  FileCursor() = default;
  FileCursor(const SourceFile* file, int64_t base) : file(file), base(base) {}

  const SourceFile* file = nullptr;
  int64_t base = 0;
  int64_t position = 0;  // relative to base
  std::vector<char> ahead;  // the file's bytes from aheadFrom on (relative to base)
  int64_t aheadFrom = 0;

  int64_t Length() const { return file->size() - base; }
  // Like read(2): the count read, 0 at the end, -1 on error; advances the position.
  int64_t Read(void* buffer, int64_t count);
  // Like lseek(2) with SEEK_SET, SEEK_CUR or SEEK_END: the new position, or -1 when it
  // would be negative (the position is then unchanged).
  int64_t Seek(int64_t offset, int whence);
};
