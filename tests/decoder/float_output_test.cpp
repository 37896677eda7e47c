// Integer sources read at their own resolution: each sample over 2^(bits - 1), against
// the integers another decoder (the flac tool, sox) gives for the file; and the 16-bit
// read of the same file as it always was.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const int kRate = 44100;
const int kChannels = 2;
const double kSeconds = 2.0;

enum class Maker {
  Sndfile,  // libsndfile writes the file
  FlacTool, // the flac tool encodes libsndfile's WAV of the same width
};

enum class Reference {
  OwnData,   // the file's own WAV data chunk
  FlacTool,  // the flac tool's decode to WAV
  Sox,       // sox's decode to a WAV of the same width
};

struct IntegerCase {
  const char* name;
  Maker maker;
  int sndfileFormat;  // what libsndfile writes: the file, or the WAV the flac tool encodes
  int bits;
  Reference reference;
};

const IntegerCase kIntegerCases[] = {
    {"Wav8", Maker::Sndfile, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, Reference::OwnData},
    {"Wav16", Maker::Sndfile, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, Reference::OwnData},
    {"Wav24", Maker::Sndfile, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, Reference::OwnData},
    {"Wav32", Maker::Sndfile, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32, Reference::OwnData},
    {"WavExtensible24", Maker::Sndfile, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 24, Reference::Sox},
    {"Aiff8", Maker::Sndfile, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8, Reference::Sox},
    {"Aiff24", Maker::Sndfile, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, Reference::Sox},
    {"Flac8", Maker::Sndfile, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 8, Reference::FlacTool},
    {"Flac16", Maker::Sndfile, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, Reference::FlacTool},
    {"Flac24", Maker::Sndfile, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, Reference::FlacTool},
    {"Flac24ByTheFlacTool", Maker::FlacTool, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, Reference::FlacTool},
    {"Flac32ByTheFlacTool", Maker::FlacTool, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32, Reference::FlacTool},
};

void PrintTo(const IntegerCase& c, std::ostream* out) { *out << c.name; }

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A WAV data chunk of `bits`-bit samples as integers: 8-bit ones unsigned, as WAV has them.
std::vector<int32_t> WavIntegers(const std::vector<uint8_t>& data, int bits) {
  const size_t width = static_cast<size_t>(bits / 8);
  std::vector<int32_t> samples;
  for (size_t at = 0; at + width <= data.size(); at += width) {
    uint32_t v = 0;
    for (size_t b = 0; b < width; ++b) v |= static_cast<uint32_t>(data[at + b]) << (8 * b);
    // Others sign-extended from their top byte.
    samples.push_back(bits == 8 ? static_cast<int32_t>(v) : static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
  }
  return samples;
}

class IntegerSourceTest : public DecoderTest, public ::testing::WithParamInterface<IntegerCase> {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    const IntegerCase& c = GetParam();
    path_ = dir_.file(c.name);
    std::string error;
    const std::string written = c.maker == Maker::FlacTool ? dir_.file("source.wav") : path_;
    ASSERT_TRUE(WriteSndfileFixture(written, c.sndfileFormat, kRate, kChannels, kSeconds, -1, &error)) << error;
    if (c.maker == Maker::FlacTool) {
      ASSERT_TRUE(RunQuietly("flac --silent -f -o '" + path_ + "' '" + written + "'"));
    }
    const std::string wav = dir_.file("reference.wav");
    switch (c.reference) {
      case Reference::OwnData: reference_ = WavIntegers(WavData(path_), c.bits); return;
      case Reference::FlacTool:
        ASSERT_TRUE(RunQuietly("flac --silent -d -f -o '" + wav + "' '" + path_ + "'"));
        break;
      case Reference::Sox:
        ASSERT_TRUE(RunQuietly("sox '" + path_ + "' -t wav -e " + (c.bits == 8 ? "unsigned" : "signed") +
                               "-integer -b " + std::to_string(c.bits) + " '" + wav + "'"));
        break;
    }
    reference_ = WavIntegers(WavData(wav), c.bits);
    ASSERT_EQ(reference_.size(), static_cast<size_t>(kSeconds * kRate * kChannels));
  }

  HSTREAM Open(DWORD flags) { return BASS_StreamCreateFile(FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | flags); }

  TempDir dir_;
  std::string path_;
  std::vector<int32_t> reference_;
};

TEST_P(IntegerSourceTest, FloatOutputIsEachIntegerOverFullScale) {
  const int bits = GetParam().bits;
  const HSTREAM stream = Open(BASS_SAMPLE_FLOAT);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.flags, static_cast<DWORD>(BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
  EXPECT_EQ(info.origres, static_cast<DWORD>(bits));
  const std::vector<float> got = SamplesFloat(DecodeToEnd(stream));
  ASSERT_EQ(got.size(), reference_.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // 8-bit WAV data is unsigned; up to 24 bits the quotient is exact, 32 bits round once.
    const int32_t v = bits == 8 ? reference_[i] - 128 : reference_[i];
    const float want = static_cast<float>(static_cast<double>(v) / std::ldexp(1.0, bits - 1));
    ASSERT_EQ(got[i], want) << "sample " << i << " of " << v;
  }
}

// The 16-bit read as it was before float came in: the top 16 bits (the rest dropped),
// and 8-bit output for 8-bit sources.
TEST_P(IntegerSourceTest, IntegerOutputIsTheTopBitsAsBefore) {
  const int bits = GetParam().bits;
  const HSTREAM stream = Open(0);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.origres, static_cast<DWORD>(bits));
  const std::vector<uint8_t> decoded = DecodeToEnd(stream);
  std::vector<uint8_t> expected;
  for (const int32_t v : reference_) {
    if (bits == 8) {
      expected.push_back(static_cast<uint8_t>(v));
    } else {
      const int32_t top = v >> (bits - 16);
      expected.push_back(static_cast<uint8_t>(top & 0xFF));
      expected.push_back(static_cast<uint8_t>((top >> 8) & 0xFF));
    }
  }
  EXPECT_TRUE(decoded == expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, IntegerSourceTest, ::testing::ValuesIn(kIntegerCases), CaseName<IntegerCase>);

// libvorbisfile's own 16-bit output is its float output times 32768, rounded to the
// nearest step (halfway to the even one) and clipped: the two reads of one file agree
// sample for sample, so neither has lost or moved anything against the other. The
// source swings to 1.5 times full scale, which the float output keeps.
TEST_F(DecoderTest, Vorbis16BitOutputIsItsFloatOutputRounded) {
  TempDir dir;
  const std::string path = dir.file("vorbis");
  SF_INFO format = {};
  format.samplerate = kRate;
  format.channels = kChannels;
  format.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &format);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  std::vector<double> loud(static_cast<size_t>(kSeconds * kRate) * kChannels);
  for (size_t i = 0; i < loud.size(); ++i)
    loud[i] = 1.5 * std::sin(2 * M_PI * (220.0 + 110.0 * static_cast<double>(i % kChannels)) * static_cast<double>(i / kChannels) / kRate);
  ASSERT_EQ(sf_writef_double(out, loud.data(), static_cast<sf_count_t>(loud.size() / kChannels)),
            static_cast<sf_count_t>(loud.size() / kChannels));
  ASSERT_EQ(sf_close(out), 0);

  const HSTREAM floats = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  const HSTREAM shorts = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(floats, 0u);
  ASSERT_NE(shorts, 0u);
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(floats, &info));
  EXPECT_EQ(info.origres, 0u);
  const std::vector<float> got = SamplesFloat(DecodeToEnd(floats));
  const std::vector<int16_t> sixteen = Samples16(DecodeToEnd(shorts));
  ASSERT_EQ(got.size(), sixteen.size());
  size_t beyondFullScale = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double rounded = std::nearbyint(got[i] * 32768.0);
    beyondFullScale += std::fabs(got[i]) > 1.0f;
    ASSERT_EQ(sixteen[i], static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, rounded))))
        << "sample " << i << " of " << got[i];
  }
  EXPECT_GT(beyondFullScale, got.size() / 10);
}

}  // namespace
