// MPEG is decoded in blocks, each by a fresh decoder that starts early enough to settle:
// the joins must not be heard. Checked against one unbroken libmpg123 decode of the file.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cstdlib>

namespace {

struct MpegCase {
  const char* name;
  int sndfileFormat;  // 0: layer II by twolame
  int rate;
  int channels;
  double compression;
};

const int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
const MpegCase kCases[] = {
    {"Mp3", kMp3, 44100, 2, -1},
    {"Mp3Mono22k", kMp3, 22050, 1, -1},
    // At the lowest bitrates the bit reservoir spans the most frames.
    {"Mp3LowBitrate", kMp3, 44100, 2, 1.0},
    {"Mp3Mono8kLowBitrate", kMp3, 8000, 1, 1.0},
    {"Mp2", 0, 48000, 2, -1},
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

class MpegBlocksTest : public DecoderTest, public ::testing::WithParamInterface<MpegCase> {};

TEST_P(MpegBlocksTest, JoinsAreWithinOneOfAnUnbrokenDecode) {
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
  const std::vector<int16_t> got = Samples16(DecodeToEnd(stream));
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::abs(got[i] - expected[i]) > worst) {
      worst = std::abs(got[i] - expected[i]);
      worstAt = i / c.channels;
    }
  }
  EXPECT_LE(worst, 1) << "at frame " << worstAt;
}

INSTANTIATE_TEST_SUITE_P(Mpeg, MpegBlocksTest, ::testing::ValuesIn(kCases),
                         CaseName<MpegCase>);

}  // namespace
