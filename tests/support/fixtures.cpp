// Audio fixtures made on the spot, and temporary folders that clean up after themselves.
#include "support/fixtures.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Synthesises audio and writes it through libsndfile, or has twolame encode a WAV, and reads files
// back as bytes for header and sample checks. WriteFixture only translates its enum and passes the
// work to WriteSndfileFixture, which opens the file, sets the compression and writes block by
// block. TempDir gives the files a home: mkdtemp replaces the X's in the string's own buffer, and
// a failure leaves the path empty.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jadeotter-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // An empty path means no folder was made. The error_code overload reports a failed removal
  // without throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

static int SndfileFormat(FixtureFormat format) {
  switch (format) {
    case FixtureFormat::Wav16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case FixtureFormat::Wav8: return SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    case FixtureFormat::Wav24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    case FixtureFormat::WavFloat: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    case FixtureFormat::Aiff16: return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    case FixtureFormat::Flac16: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case FixtureFormat::OggVorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case FixtureFormat::Mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  }
  // Reached only by a value outside the enum; 0 names no container, so sf_open refuses it.
  return 0;
}

bool WriteFixture(const std::string& path, FixtureFormat format, int sampleRate, int channels,
                  double seconds, std::string* error) {
  return WriteSndfileFixture(path, SndfileFormat(format), sampleRate, channels, seconds, -1, error);
}

bool WriteSndfileFixture(const std::string& path, int sndfileFormat, int sampleRate, int channels,
                         double seconds, double compression, std::string* error) {
  SF_INFO info = {};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = sndfileFormat;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!out) {
    // There is no handle to ask after a failed open, so the library's global error is read.
    if (error) *error = sf_strerror(nullptr);
    return false;
  }
  // libsndfile's MPEG encoder takes a compression level only once it has a bitrate mode.
  int constant = SF_BITRATE_MODE_CONSTANT;
  if (compression >= 0 && (sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
    sf_command(out, SFC_SET_BITRATE_MODE, &constant, sizeof constant);
  if (compression >= 0 &&
      !sf_command(out, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression)) {
    // The message must be fetched before sf_close releases the handle.
    if (error) *error = sf_strerror(out);
    sf_close(out);
    return false;
  }
  const sf_count_t frames = static_cast<sf_count_t>(seconds * sampleRate);
  // Interleaved samples, 4096 frames at a time: 10000 frames are written as 4096, 4096 and 1808.
  std::vector<float> block(4096 * channels);
  // The fixed seed makes the noise the same on every run.
  uint32_t noise = 12345;
  sf_count_t done = 0;
  while (done < frames) {
    const sf_count_t n = std::min<sf_count_t>(4096, frames - done);
    for (sf_count_t f = 0; f < n; ++f) {
      // Counted from the file's start, not the block's, so the tones run on without a jump between
      // blocks.
      const double t = static_cast<double>(done + f) / sampleRate;
      for (int c = 0; c < channels; ++c) {
        // Wraps modulo 2^32 by unsigned arithmetic, and steps once per sample, so each channel
        // gets its own noise.
        noise = noise * 1664525u + 1013904223u;
        // The upper 24 bits scaled to between -0.05 and 0.05. With tones of at most 0.3 and 0.2
        // the sum stays within 0.55, so nothing clips.
        const double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.1;
        const double tone = 0.3 * std::sin(2 * M_PI * (220.0 + 55.0 * c) * t) +
                            0.2 * std::sin(2 * M_PI * 331.0 * t * (1.0 + 0.1 * std::sin(t)));
        block[f * channels + c] = static_cast<float>(tone + hiss);
      }
    }
    if (sf_writef_float(out, block.data(), n) != n) {
      if (error) *error = sf_strerror(out);
      sf_close(out);
      return false;
    }
    done += n;
  }
  // Closing can still have data to write, so its result counts towards success.
  return sf_close(out) == 0;
}

bool WriteMp2Fixture(const std::string& wavSource, const std::string& mp2Path, int kbps) {
  const std::string command = "twolame --quiet -b " + std::to_string(kbps) + " '" + wavSource +
                              "' '" + mp2Path + "' >/dev/null 2>&1";
  // The output is discarded, so the exit status is the only sign; a missing twolame also gives
  // false.
  return std::system(command.c_str()) == 0;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // The caller ensures that at + 3 is inside the vector. The top byte is widened to unsigned
  // first, as shifting it by 24 in an int could reach the sign bit. Bytes 44 AC 00 00 give 44100.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<uint8_t> WavSampleBytes(const std::vector<uint8_t>& file) {
  // Also keeps the size read at 40 in bounds and the subtraction below from wrapping.
  if (file.size() < 44) return {};
  // In a 46-byte file, a data size of 1 gives 1 byte and a size of 100 gives the 2 that are there.
  const size_t data = std::min<size_t>(Le32(file, 40), file.size() - 44);
  return std::vector<uint8_t>(file.begin() + 44, file.begin() + 44 + static_cast<std::ptrdiff_t>(data));
}
