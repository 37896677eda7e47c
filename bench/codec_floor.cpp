// The codec libraries read directly, without the decoding layer between: the floor under
// the layer's own linear decode, so that the layer's share of a run can be told apart.
#include "codec_floor.h"

#include <mpg123.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ctime>
#include <vector>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Case-sensitive, so "A.MP3" does not match ".mp3" and goes to libsndfile.
bool EndsWith(const char* text, const char* end) {
  const size_t n = strlen(text), m = strlen(end);
  return n >= m && strcmp(text + n - m, end) == 0;
}

// Each reader fills up to `bytes` of 16-bit output; 0 at the end, -1 on failure.
struct Reader {
  // Virtual because CodecLinearDecode deletes the readers through a Reader pointer.
  virtual ~Reader() = default;
  virtual long Read(unsigned char* out, long bytes) = 0;
  virtual bool Rewind() = 0;
};

struct MpegReader : Reader {
  mpg123_handle* handle = nullptr;
  ~MpegReader() override { mpg123_delete(handle); }
  bool Open(const char* path) {
    handle = mpg123_new(nullptr, nullptr);
    // MPG123_FORCE_ENDIAN without MPG123_BIG_ENDIAN asks for little-endian samples; MPG123_GAPLESS
    // drops the encoder's padding where the file records it.
    return handle &&
           mpg123_param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_ENDIAN, 0) == MPG123_OK &&
           mpg123_open(handle, path) == MPG123_OK;
  }
  long Read(unsigned char* out, long bytes) override {
    size_t done = 0;
    int result;
    // libmpg123 announces the stream's format with MPG123_NEW_FORMAT before any samples; that is
    // neither the end nor a failure, so read again.
    do result = mpg123_read(handle, out, static_cast<size_t>(bytes), &done);
    while (result == MPG123_NEW_FORMAT && done == 0);
    // Bytes that come along with an end or error status are handed over first.
    if (done > 0) return static_cast<long>(done);
    return result == MPG123_DONE ? 0 : -1;
  }
  bool Rewind() override { return mpg123_seek(handle, 0, SEEK_SET) == 0; }
};

struct VorbisReader : Reader {
  OggVorbis_File file;
  bool open = false;
  ~VorbisReader() override {
    // Until ov_fopen succeeds, file holds nothing that ov_clear may be given.
    if (open) ov_clear(&file);
  }
  bool Open(const char* path) { return open = ov_fopen(path, &file) == 0; }
  long Read(unsigned char* out, long bytes) override {
    int link = 0;
    long n;
    // The arguments 0, 2, 1 ask for little-endian, 16-bit, signed samples. The cap keeps the long
    // count within ov_read's int. OV_HOLE marks a gap in the data, after which reading can go on.
    do n = ov_read(&file, reinterpret_cast<char*>(out), static_cast<int>(std::min(bytes, 1L << 30)), 0, 2, 1, &link);
    while (n == OV_HOLE);
    return n;
  }
  bool Rewind() override { return ov_pcm_seek(&file, 0) == 0; }
};

struct SndfileReader : Reader {
  SNDFILE* file = nullptr;
  int channels = 0;
  ~SndfileReader() override {
    if (file) sf_close(file);
  }
  bool Open(const char* path) {
    SF_INFO info = {};
    file = sf_open(path, SFM_READ, &info);
    channels = info.channels;
    return file && channels > 0;
  }
  // Straight into the buffer: the host is little-endian, as the output is.
  long Read(unsigned char* out, long bytes) override {
    // libsndfile counts in frames: 4096 bytes of stereo are 4096 / (2 * 2) = 1024 frames, and the
    // result is turned back into bytes.
    const sf_count_t frames = bytes / (2 * channels);
    const sf_count_t n = sf_readf_short(file, reinterpret_cast<short*>(out), frames);
    return n < 0 ? -1 : static_cast<long>(n * 2 * channels);
  }
  bool Rewind() override { return sf_seek(file, 0, SEEK_SET) == 0; }
};

}  // namespace

double CodecLinearDecode(const char* path, uint64_t total, uint64_t chunk, uint64_t* decoded) {
  std::unique_ptr<Reader> reader;
  if (EndsWith(path, ".mp3")) {
    auto mpeg = std::make_unique<MpegReader>();
    // A reader that failed to open is not moved, so it is freed here and reader stays null.
    if (mpeg->Open(path)) reader = std::move(mpeg);
  } else if (EndsWith(path, ".ogg")) {
    auto vorbis = std::make_unique<VorbisReader>();
    if (vorbis->Open(path)) reader = std::move(vorbis);
  } else {
    auto sndfile = std::make_unique<SndfileReader>();
    if (sndfile->Open(path)) reader = std::move(sndfile);
  }
  *decoded = 0;
  if (!reader) return -1;
  std::vector<unsigned char> buffer(chunk);
  // The clock starts after the open and the buffer's allocation, so neither counts; rewinds do.
  const double start = Now();
  while (*decoded < total) {
    // The last read is cut to what is left: a total of 10000 in chunks of 4096 ends with a request
    // for 1808, if the earlier reads came back full.
    const long n = reader->Read(buffer.data(), static_cast<long>(std::min<uint64_t>(chunk, total - *decoded)));
    if (n < 0) return -1;
    // At the end n is 0, so a rewind adds nothing to the count and the loop reads on from the
    // start.
    if (n == 0 && !reader->Rewind()) return -1;
    *decoded += static_cast<uint64_t>(n);
  }
  return Now() - start;
}
