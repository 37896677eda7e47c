// A seek in MPEG starts a fresh decoder a few frames early, on the synthesis filter's
// phase: what it gives must be what one unbroken libmpg123 decode of the file gives there.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cstdlib>
#include <random>

namespace {

struct MpegCase {
  const char* name;
  int sndfileFormat;  // 0: layer II by twolame
  int rate;
  int channels;
  double compression;
  int tolerance;  // MPEG-2 and 2.5 layer III: a rare single sample can be 1 off after a seek
};

const int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
const MpegCase kCases[] = {
    {"Mp3", kMp3, 44100, 2, -1, 0},
    {"Mp3Mono", kMp3, 44100, 1, 0.3, 0},
    {"Mp3Mono22k", kMp3, 22050, 1, -1, 1},
    // At the lowest bitrates the bit reservoir spans the most frames.
    {"Mp3LowBitrate", kMp3, 44100, 2, 1.0, 0},
    {"Mp3Mono8kLowBitrate", kMp3, 8000, 1, 1.0, 1},
    {"Mp2", 0, 48000, 2, -1, 0},
};

void PrintTo(const MpegCase& c, std::ostream* out) { *out << c.name; }

// The whole file through one mpg123 handle, gapless, 16-bit, no seeks.
std::vector<int16_t> UnbrokenDecode(const std::string& path) {
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  mpg123_param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
  mpg123_format_none(handle);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i)
    mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  std::vector<int16_t> pcm;
  if (mpg123_open(handle, path.c_str()) == MPG123_OK) {
    std::vector<int16_t> buffer(8192);
    size_t done = 0;
    int result;
    do {
      result = mpg123_read(handle, buffer.data(), buffer.size() * 2, &done);
      pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + done / 2);
    } while (result == MPG123_OK || result == MPG123_NEW_FORMAT);
  }
  mpg123_delete(handle);
  return pcm;
}

class MpegSeekTest : public DecoderTest, public ::testing::WithParamInterface<MpegCase> {};

TEST_P(MpegSeekTest, ReadsAfterSeeksAreTheUnbrokenDecode) {
  const MpegCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("song");
  if (c.sndfileFormat == 0) {
    const std::string wav = dir.file("source");
    ASSERT_TRUE(WriteFixture(wav, FixtureFormat::Wav16, c.rate, c.channels, 8.0));
    ASSERT_TRUE(WriteMp2Fixture(wav, path));
  } else {
    ASSERT_TRUE(WriteSndfileFixture(path, c.sndfileFormat, c.rate, c.channels, 8.0, c.compression));
  }
  const std::vector<int16_t> expected = UnbrokenDecode(path);
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u);
  EXPECT_TRUE(Samples16(DecodeToEnd(stream)) == expected) << "the linear decode differs";

  const size_t frames = expected.size() / c.channels;
  ASSERT_GT(frames, 4000u);
  std::mt19937 random(3);
  std::vector<uint8_t> buffer(2 * c.channels * 2000);
  int worst = 0;
  int64_t worstAt = -1;
  for (int i = 0; i < 200; ++i) {
    const size_t at = random() % (frames - 2000);
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, at * 2 * c.channels));
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size())),
              buffer.size());
    const std::vector<int16_t> got = Samples16(buffer);
    for (size_t k = 0; k < got.size(); ++k) {
      const int off = std::abs(got[k] - expected[at * c.channels + k]);
      if (off > worst) {
        worst = off;
        worstAt = static_cast<int64_t>(at + k / c.channels);
      }
    }
  }
  EXPECT_LE(worst, c.tolerance) << "at frame " << worstAt;
}

INSTANTIATE_TEST_SUITE_P(Mpeg, MpegSeekTest, ::testing::ValuesIn(kCases), CaseName<MpegCase>);

}  // namespace
