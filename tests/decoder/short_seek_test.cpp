// Long lossy files under many short forward seeks, the case where a decoder that seeks
// by pages or frames and decodes on from there comes out a few samples wrong.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <cstring>
#include <random>

namespace {

struct LongCase {
  const char* name;
  FixtureFormat format;
};

const LongCase kLongCases[] = {{"OggVorbis", FixtureFormat::OggVorbis},
                               {"Mp3", FixtureFormat::Mp3}};

void PrintTo(const LongCase& c, std::ostream* out) { *out << c.name; }

class ShortSeekTest : public DecoderTest, public ::testing::WithParamInterface<LongCase> {};

TEST_P(ShortSeekTest, ThousandShortForwardSeeksOverHalfAMinute) {
  TempDir dir;
  const std::string path = dir.file("long");
  std::string error;
  ASSERT_TRUE(WriteFixture(path, GetParam().format, 44100, 2, 30.0, &error)) << error;
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  ASSERT_EQ(linear.size(), BASS_StreamGetLength(stream));
  const int64_t frames = static_cast<int64_t>(linear.size() / 4);

  // Each pair: a jump anywhere and a read, then a seek 0.02 to 10 ms past where that
  // read ended and a second read, both compared with the linear decode.
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(4 * 441);
  int wrong = 0;
  int64_t firstWrong = -1;
  for (int i = 0; i < 1000; ++i) {
    int64_t target = static_cast<int64_t>(random() % static_cast<uint32_t>(frames - 2000));
    for (int read = 0; read < 2; ++read) {
      ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * 4));
      const DWORD ask = static_cast<DWORD>(buffer.size());
      const DWORD got = BASS_ChannelGetData(stream, buffer.data(), ask);
      ASSERT_EQ(got, ask);
      if (memcmp(buffer.data(), &linear[static_cast<size_t>(target) * 4], got) != 0 && wrong++ == 0)
        firstWrong = target;
      target += got / 4 + 1 + static_cast<int64_t>(random() % 441);
    }
  }
  EXPECT_EQ(wrong, 0) << "reads unlike the linear decode, the first at frame " << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(LongFiles, ShortSeekTest, ::testing::ValuesIn(kLongCases),
                         CaseName<LongCase>);

}  // namespace
