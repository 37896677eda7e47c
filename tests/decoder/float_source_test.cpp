// Float sources decode to their audio: full scale 1.0 at 16 bits, rounded to the nearest
// step (halfway up), clipped beyond full scale; and integer sources keep their bytes.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

const int kRate = 44100;
const int kChannels = 2;
const double kSeconds = 2.0;

// Values whose conversion is decided at an edge: full scale, halfway between two steps,
// beyond full scale, and what isn't a number. They open the signal, one per sample.
const double kEdgeValues[] = {
    1.0,          -1.0,          0.5 / 32768,     -0.5 / 32768,  1.5 / 32768,
    -1.5 / 32768, 32766.5 / 32768, -32767.5 / 32768, 1.0001,     -1.0001,
    3.0,          -7.5,          std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::nan("")};
const size_t kEdgeSamples = sizeof kEdgeValues / sizeof kEdgeValues[0];
const size_t kEdgeFrames = (kEdgeSamples + kChannels - 1) / kChannels;

// The edge values, then music-like noise that swings to 1.6 times full scale, so that a
// good part of it clips.
std::vector<double> FloatSignal() {
  const size_t frames = static_cast<size_t>(kSeconds * kRate);
  std::vector<double> samples(frames * kChannels, 0.0);
  std::copy(std::begin(kEdgeValues), std::end(kEdgeValues), samples.begin());
  std::mt19937 random(7);
  std::uniform_real_distribution<double> hiss(-0.05, 0.05);
  for (size_t f = kEdgeFrames; f < frames; ++f) {
    const double t = static_cast<double>(f) / kRate;
    for (int c = 0; c < kChannels; ++c)
      samples[f * kChannels + c] = 1.6 * std::sin(2 * M_PI * (110.0 + 70.0 * c) * t) *
                                       std::sin(2 * M_PI * 0.7 * t) + hiss(random);
  }
  return samples;
}

// The conversion the README states, written out plainly.
int16_t Expected16(double value) {
  if (std::isnan(value)) return 0;
  const double scaled = std::floor(value * 32768.0 + 0.5);
  return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, scaled)));
}

std::vector<uint8_t> LittleEndian(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(samples[i]) >> 8) & 0xFF);
  }
  return bytes;
}

bool WriteFloatFile(const std::string& path, int format, const std::vector<double>& samples) {
  SF_INFO info = {};
  info.samplerate = kRate;
  info.channels = kChannels;
  info.format = format;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!out) return false;
  const sf_count_t frames = static_cast<sf_count_t>(samples.size() / kChannels);
  const bool written = sf_writef_double(out, samples.data(), frames) == frames;
  return sf_close(out) == 0 && written;
}

HSTREAM Open(const std::string& path) {
  return BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
}

bool RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Seek-and-read pairs in random order, each read compared with the linear decode.
void ExpectSeeksLandOnTheLinearDecode(HSTREAM stream, const std::vector<uint8_t>& linear) {
  const DWORD frameBytes = FrameBytes(stream);
  const int64_t frames = static_cast<int64_t>(linear.size() / frameBytes);
  std::mt19937 random(11);
  std::vector<uint8_t> buffer;
  for (int i = 0; i < 200; ++i) {
    const int64_t target = static_cast<int64_t>(random() % frames);
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * frameBytes));
    const DWORD ask = (1 + random() % 3000) * frameBytes;
    buffer.assign(ask, 0);
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), ask);
    const size_t offset = static_cast<size_t>(target) * frameBytes;
    ASSERT_EQ(got, std::min<size_t>(ask, linear.size() - offset)) << "at frame " << target;
    ASSERT_EQ(memcmp(buffer.data(), &linear[offset], got), 0) << "after a seek to frame " << target;
  }
}

struct FloatCase {
  const char* name;
  int sndfileFormat;
  // sox's own reader takes it: sox reads CAF and W64 through libsndfile, which it asks to
  // scale float to the file's peak, so there it is no reference.
  bool soxReads;
};

const FloatCase kFloatCases[] = {
    {"WavFloat32", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
    {"WavFloat64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, true},
    {"WavExtensibleFloat32", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, true},
    {"AiffFloat32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
    {"AiffFloat64", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, true},
    {"CafFloat32", SF_FORMAT_CAF | SF_FORMAT_FLOAT, false},
    {"AuFloat64", SF_FORMAT_AU | SF_FORMAT_DOUBLE, true},
    {"W64Float32", SF_FORMAT_W64 | SF_FORMAT_FLOAT, false},
};

void PrintTo(const FloatCase& c, std::ostream* out) { *out << c.name; }

class FloatSourceTest : public DecoderTest, public ::testing::WithParamInterface<FloatCase> {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    signal_ = FloatSignal();
    path_ = dir_.file(GetParam().name);
    ASSERT_TRUE(WriteFloatFile(path_, GetParam().sndfileFormat, signal_)) << sf_strerror(nullptr);
    stream_ = Open(path_);
    ASSERT_NE(stream_, 0u) << "error " << BASS_ErrorGetCode();
  }

  // What the file holds: a 32-bit file keeps each value as the nearest float.
  std::vector<uint8_t> ExpectedBytes() const {
    const bool single = (GetParam().sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    std::vector<int16_t> samples(signal_.size());
    for (size_t i = 0; i < signal_.size(); ++i)
      samples[i] = Expected16(single ? static_cast<float>(signal_[i]) : signal_[i]);
    return LittleEndian(samples);
  }

  TempDir dir_;
  std::vector<double> signal_;
  std::string path_;
  HSTREAM stream_ = 0;
};

TEST_P(FloatSourceTest, DecodesToItsValuesRoundedAndClipped) {
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream_, &info));
  EXPECT_EQ(info.freq, static_cast<DWORD>(kRate));
  EXPECT_EQ(info.chans, static_cast<DWORD>(kChannels));
  EXPECT_EQ(info.flags & BASS_SAMPLE_8BITS, 0u);
  const std::vector<uint8_t> decoded = DecodeToEnd(stream_);
  const std::vector<uint8_t> expected = ExpectedBytes();
  ASSERT_EQ(decoded.size(), expected.size());
  ASSERT_EQ(BASS_StreamGetLength(stream_), expected.size());
  const std::vector<int16_t> got = Samples16(decoded), want = Samples16(expected);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << "sample " << i << " of value " << signal_[i];
}

// sox (without dither) reads float the same way; it has no answer for NaN and infinity,
// so the comparison starts after the edge values. sox rounds twice, to 32 bits and then to
// 16, so a sample within 1/131072 of a step of halfway could differ; this signal has none.
TEST_P(FloatSourceTest, EqualsSoxsDecode) {
  if (!GetParam().soxReads) GTEST_SKIP() << "sox has no reader of its own for this container";
  const std::string reference = dir_.file("sox.wav");
  ASSERT_TRUE(RunQuietly("sox -D '" + path_ + "' -e signed-integer -b 16 '" + reference + "'"));
  const std::vector<uint8_t> sox = WavData(reference);
  const std::vector<uint8_t> decoded = DecodeToEnd(stream_);
  ASSERT_EQ(decoded.size(), sox.size());
  const size_t from = kEdgeFrames * kChannels * 2;
  EXPECT_TRUE(std::equal(decoded.begin() + from, decoded.end(), sox.begin() + from));
}

TEST_P(FloatSourceTest, EverySeekLandsOnTheLinearDecode) {
  const std::vector<uint8_t> linear = DecodeToEnd(stream_);
  ASSERT_FALSE(linear.empty());
  ExpectSeeksLandOnTheLinearDecode(stream_, linear);
}

// At the source's own resolution the values come back as stored: beyond full scale and
// infinities as they are, doubles rounded to the nearest float, NaN as 0.
TEST_P(FloatSourceTest, FloatOutputGivesTheStoredValues) {
  const bool single = (GetParam().sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.flags & (BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS), static_cast<DWORD>(BASS_SAMPLE_FLOAT));
  EXPECT_EQ(info.origres, (single ? 32u : 64u) | BASS_ORIGRES_FLOAT);
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  const std::vector<float> got = SamplesFloat(linear);
  ASSERT_EQ(got.size(), signal_.size());
  EXPECT_EQ(BASS_StreamGetLength(stream), signal_.size() * 4);
  for (size_t i = 0; i < got.size(); ++i) {
    const float want = std::isnan(signal_[i]) ? 0.0f : static_cast<float>(signal_[i]);
    ASSERT_EQ(memcmp(&got[i], &want, 4), 0) << "sample " << i << " of value " << signal_[i] << " is " << got[i];
  }
  ExpectSeeksLandOnTheLinearDecode(stream, linear);
}

INSTANTIATE_TEST_SUITE_P(Containers, FloatSourceTest, ::testing::ValuesIn(kFloatCases),
                         CaseName<FloatCase>);

class SampleDepthTest : public DecoderTest {};

// What a user makes with sox from a 16-bit file comes back bit for bit, at either width and
// in either container.
TEST_F(SampleDepthTest, FloatMadeFromSixteenBitsComesBackExactly) {
  TempDir dir;
  const std::string source = dir.file("s16.wav");
  ASSERT_TRUE(WriteFixture(source, FixtureFormat::Wav16, kRate, kChannels, kSeconds));
  const std::vector<uint8_t> original = WavData(source);
  for (const char* made : {"f32.wav", "f64.wav", "f32.aifc", "f64.aifc"}) {
    SCOPED_TRACE(made);
    const std::string path = dir.file(made);
    const std::string bits = std::strstr(made, "64") ? "64" : "32";
    ASSERT_TRUE(RunQuietly("sox '" + source + "' -e floating-point -b " + bits + " '" + path + "'"));
    const HSTREAM stream = Open(path);
    ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    EXPECT_TRUE(DecodeToEnd(stream) == original);
    BASS_StreamFree(stream);
  }
}

// Integer PCM wider than 16 bits keeps what it gave before float was converted here: the
// top 16 bits of each sample.
TEST_F(SampleDepthTest, WideIntegerWavKeepsItsTopSixteenBits) {
  TempDir dir;
  for (const int bytesPerSample : {3, 4}) {
    SCOPED_TRACE(bytesPerSample);
    const std::string path = dir.file("wide.wav");
    ASSERT_TRUE(WriteSndfileFixture(
        path, SF_FORMAT_WAV | (bytesPerSample == 3 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32), kRate,
        kChannels, kSeconds));
    const std::vector<uint8_t> data = WavData(path);
    std::vector<uint8_t> expected;
    for (size_t at = 0; at + bytesPerSample <= data.size(); at += bytesPerSample) {
      expected.push_back(data[at + bytesPerSample - 2]);
      expected.push_back(data[at + bytesPerSample - 1]);
    }
    const HSTREAM stream = Open(path);
    ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    EXPECT_TRUE(DecodeToEnd(stream) == expected);
    BASS_StreamFree(stream);
  }
}

}  // namespace
