// Audio fixtures made on the spot, and temporary folders that clean up after themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Containers and encodings libsndfile can write.
enum class FixtureFormat { Wav16, Wav8, Wav24, WavFloat, Aiff16, Flac16, OggVorbis, Mp3 };

// Writes `seconds` of deterministic music-like noise (a few sines plus noise, so that
// lossy encoders have something to code and no two frames are alike).
// Returns false and leaves a message in `error` when libsndfile refuses.
bool WriteFixture(const std::string& path, FixtureFormat format, int sampleRate, int channels,
                  double seconds, std::string* error = nullptr);

// The same music-like noise in any format libsndfile writes, named by its SF_FORMAT_*
// code (ADPCM, extensible WAV, 8-bit AIFF, ...). `compression` from 0 to 1 sets the
// lossy encoders' compression level (1 is smallest; MPEG then at a constant bitrate);
// below 0 leaves their default.
bool WriteSndfileFixture(const std::string& path, int sndfileFormat, int sampleRate, int channels,
                         double seconds, double compression = -1, std::string* error = nullptr);

// Encodes an MPEG layer II file from a 16-bit WAV with twolame; false when twolame fails.
bool WriteMp2Fixture(const std::string& wavSource, const std::string& mp2Path, int kbps = 192);

// Reads a whole file as bytes (empty when it can't be read).
std::vector<uint8_t> ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Little-endian reads for checking WAV headers.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at);
uint16_t Le16(const std::vector<uint8_t>& b, size_t at);

// The sample data of a 44-byte-header WAV file, as long as its data size says (never
// past the file's end): without the pad byte that follows odd-sized data.
std::vector<uint8_t> WavSampleBytes(const std::vector<uint8_t>& file);
