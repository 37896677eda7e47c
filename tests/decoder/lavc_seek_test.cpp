// AAC and Apple Lossless through libavcodec: exact length, the encoder delay trimmed as
// the file states it, and reads after seeks that are the decode from the start, sample
// for sample. Without noise substitution that decode is libavcodec's unbroken one; with
// it, it is as close as the table below measures.
#include "decoder_testing.h"

#include "decoder/lavc_source.h"
#include "support/fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

namespace {

const double kSeconds = 6.0;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The same conversion as the float WAV path's: x 32768, halfway up, clipped.
int16_t From(float value) {
  if (std::isnan(value)) return 0;
  const double scaled = value * 32768.0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<int16_t>(std::floor(scaled + 0.5));
}

// What ffmpeg's own program decodes the file to, unbroken, as floats: libavcodec's decode
// with no seek. It trims an MP4's start, not its end.
std::vector<uint8_t> FfmpegFloats(const std::string& path, const std::string& raw) {
  if (!Shell("ffmpeg -v error -y -i '" + path + "' -f f32le -c:a pcm_f32le '" + raw + "'")) return {};
  return ReadFileBytes(raw);
}

// The same turned to 16-bit here.
std::vector<int16_t> FfmpegDecode(const std::string& path, const std::string& raw) {
  const std::vector<uint8_t> bytes = FfmpegFloats(path, raw);
  std::vector<int16_t> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    float v;
    memcpy(&v, bytes.data() + 4 * i, 4);
    out[i] = From(v);
  }
  return out;
}

struct LavcCase {
  const char* name;
  int rate;
  int channels;
  const char* options;  // ffmpeg's, after the input
  bool exact;           // the decode from the start is libavcodec's unbroken one
  bool lossless;        // and that is the source's samples
  bool adts;            // bare frames: the encoder's priming is kept
};

// ffmpeg's own AAC encoder codes noise substitution unless told not to; no encoder of
// HE-AAC is on the machine (libfdk-aac is not in Debian).
const LavcCase kCases[] = {
    {"AacPnsStereo128", 44100, 2, "-c:a aac -b:a 128k -f mp4", false, false, false},
    {"AacPnsMono64At32k", 32000, 1, "-c:a aac -b:a 64k -f mp4", false, false, false},
    {"AacPnsStereo96At48kAdts", 48000, 2, "-c:a aac -b:a 96k -f adts", false, false, true},
    {"AacStereo192NoPns", 44100, 2, "-c:a aac -b:a 192k -aac_pns 0 -f mp4", true, false, false},
    {"AacMono48At22kNoPns", 22050, 1, "-c:a aac -b:a 48k -aac_pns 0 -f mp4", true, false, false},
    {"AacStereo128NoPnsAdts", 44100, 2, "-c:a aac -b:a 128k -aac_pns 0 -f adts", true, false, true},
    {"AacStereo256At48kNoPnsIndexFirst", 48000, 2, "-c:a aac -b:a 256k -aac_pns 0 -movflags +faststart -f mp4",
     true, false, false},
    {"Alac16Stereo", 44100, 2, "-c:a alac -f ipod", true, true, false},
    {"Alac16MonoAt8k", 8000, 1, "-c:a alac -f mp4", true, true, false},
    {"Alac24StereoAt96k", 96000, 2, "-c:a alac -sample_fmt s32p -f mp4", true, true, false},
};

class LavcSeekTest : public DecoderTest, public ::testing::WithParamInterface<LavcCase> {
 protected:
  void TearDown() override {
    SetLavcPrerollForTesting(-1);
    DecoderTest::TearDown();
  }

  // The source WAV and the encoded file, made once per case.
  const std::string& Fixture(const LavcCase& c) {
    static TempDir dir;
    static std::map<std::string, std::string> made;
    if (made.count(c.name)) return made[c.name];
    const std::string wav = dir.file(std::string(c.name) + ".wav"), path = dir.file(c.name);
    const bool wide = strstr(c.options, "s32p") != nullptr;
    EXPECT_TRUE(WriteFixture(wav, wide ? FixtureFormat::Wav24 : FixtureFormat::Wav16, c.rate, c.channels, kSeconds));
    EXPECT_TRUE(Shell("ffmpeg -v error -y -i '" + wav + "' " + c.options + " '" + path + "'")) << c.name;
    made[std::string(c.name) + ".wav"] = wav;
    return made[c.name] = path;
  }
};

HSTREAM Open(const std::string& path) {
  return BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
}

struct Difference {
  int64_t samples = 0;
  int most = 0;
};

Difference Compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from = 0) {
  Difference d;
  for (size_t i = 0; i < a.size() && from + i < b.size(); ++i) {
    const int off = std::abs(a[i] - b[from + i]);
    d.samples += off != 0;
    d.most = std::max(d.most, off);
  }
  return d;
}

// Seek-and-read pairs of three kinds (far jumps, short hops forward, steps back), each
// read compared with `expected`; how many pairs differ.
int WrongPairs(HSTREAM stream, const std::vector<int16_t>& expected, int channels, int rate) {
  const int64_t frames = static_cast<int64_t>(BASS_StreamGetLength(stream) / (2 * channels));
  int wrong = 0;
  std::vector<uint8_t> buffer;
  for (const auto [target, want] : SeekPairs(frames, rate, 11)) {
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * 2 * channels));
    buffer.assign(static_cast<size_t>(want * 2 * channels), 0);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size())), buffer.size());
    wrong += Compare(Samples16(buffer), expected, static_cast<size_t>(target * channels)).samples > 0;
  }
  return wrong;
}

TEST_P(LavcSeekTest, ReadsAfterSeeksAreTheDecodeFromTheStart) {
  const LavcCase& c = GetParam();
  const std::string path = Fixture(c);
  TempDir scratch;
  const std::vector<int16_t> ffmpegDecode = FfmpegDecode(path, scratch.file("raw"));
  ASSERT_FALSE(ffmpegDecode.empty());

  const HSTREAM stream = Open(path);
  ASSERT_NE(stream, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.freq, static_cast<DWORD>(c.rate));
  EXPECT_EQ(info.chans, static_cast<DWORD>(c.channels));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(c.lossless ? BASS_CTYPE_STREAM_ALAC : BASS_CTYPE_STREAM_AAC));
  const std::vector<int16_t> linear = Samples16(DecodeToEnd(stream));
  const int64_t frames = static_cast<int64_t>(linear.size()) / c.channels;
  const int64_t sourceFrames = static_cast<int64_t>(std::lround(kSeconds * c.rate));
  if (c.adts) {
    // Nothing states the priming: every decoded frame is kept, as ffmpeg keeps them.
    EXPECT_EQ(linear.size(), ffmpegDecode.size());
    EXPECT_EQ(frames % 1024, 0);
    EXPECT_GE(frames, sourceFrames + 1024);
  } else {
    EXPECT_EQ(frames, sourceFrames) << "the edit list's length";
  }
  // Apple Lossless is checked against the source itself, the rest against ffmpeg.
  std::vector<int16_t> unbroken = ffmpegDecode;
  if (c.lossless) {
    const std::vector<uint8_t> data = WavData(Fixture(c) + ".wav");
    unbroken.clear();
    if (strstr(c.options, "s32p")) {
      // The top two of each sample's three bytes: the low bits dropped.
      for (size_t i = 0; i + 3 <= data.size(); i += 3) unbroken.push_back(static_cast<int16_t>(data[i + 1] | (data[i + 2] << 8)));
    } else {
      unbroken = Samples16(data);
    }
    EXPECT_TRUE(linear == unbroken) << "Apple Lossless gives back the source";
  }
  const Difference fromUnbroken = Compare(linear, unbroken);
  const double db = fromUnbroken.most == 0 ? -INFINITY : 20 * std::log10(fromUnbroken.most / 32768.0);
  if (c.exact) {
    EXPECT_EQ(fromUnbroken.samples, 0) << "up to " << fromUnbroken.most << " LSB";
  }
  const int wrong = WrongPairs(stream, linear, c.channels, c.rate);
  EXPECT_EQ(wrong, 0);
  const int wrongFromUnbroken = c.exact ? WrongPairs(stream, unbroken, c.channels, c.rate) : -1;
  EXPECT_TRUE(BASS_StreamFree(stream));

  // The preroll cut to nothing: each block then starts without the packet before it.
  SetLavcPrerollForTesting(0);
  const HSTREAM cut = Open(path);
  ASSERT_NE(cut, 0u);
  const Difference cutFromUnbroken = Compare(Samples16(DecodeToEnd(cut)), unbroken);
  const int cutWrong = WrongPairs(cut, unbroken, c.channels, c.rate);
  EXPECT_TRUE(BASS_StreamFree(cut));
  printf("seek table: %-34s 300 pairs; against the decode from the start %d differ, against the unbroken "
         "decode %d; linear decode off the unbroken one in %lld samples, by up to %d LSB (%.1f dBFS); "
         "preroll 0: %d pairs off the unbroken decode, up to %d LSB\n",
         c.name, wrong, wrongFromUnbroken,
         static_cast<long long>(fromUnbroken.samples), fromUnbroken.most, db, cutWrong, cutFromUnbroken.most);
  if (!c.lossless) {
    EXPECT_GT(cutWrong, 0) << "a preroll too short goes unnoticed";
    EXPECT_GT(cutFromUnbroken.most, fromUnbroken.most) << "a preroll too short goes unnoticed";
  }
}

// Seek-and-read pairs as above over any output, compared byte for byte; how many differ.
int WrongBytePairs(HSTREAM stream, const std::vector<uint8_t>& expected, int rate) {
  const DWORD frameBytes = FrameBytes(stream);
  const int64_t frames = static_cast<int64_t>(BASS_StreamGetLength(stream) / frameBytes);
  int wrong = 0;
  std::vector<uint8_t> buffer;
  for (const auto [target, want] : SeekPairs(frames, rate, 13)) {
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * frameBytes));
    buffer.assign(static_cast<size_t>(want) * frameBytes, 0);
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size())), buffer.size());
    wrong += memcmp(buffer.data(), expected.data() + target * frameBytes, buffer.size()) != 0;
  }
  return wrong;
}

// The float output: the same frames, libavcodec's own floats for AAC (its unbroken decode
// where that is exact), Apple Lossless's integers over 2^(bits - 1), and exact seeks.
TEST_P(LavcSeekTest, FloatReadsAreTheDecoderOwnAndSeekExactly) {
  const LavcCase& c = GetParam();
  const std::string path = Fixture(c);
  TempDir scratch;
  const HSTREAM integer = Open(path);
  ASSERT_NE(integer, 0u);
  const QWORD frames = BASS_StreamGetLength(integer) / (2 * c.channels);
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  ASSERT_NE(stream, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_TRUE(info.flags & BASS_SAMPLE_FLOAT);
  EXPECT_EQ(info.origres, c.lossless ? (strstr(c.options, "s32p") ? 24u : 16u) : 0u);
  EXPECT_EQ(BASS_StreamGetLength(stream), frames * 4 * c.channels);
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  std::vector<uint8_t> expected;
  if (c.lossless) {
    const std::vector<uint8_t> data = WavData(path + ".wav");
    const bool wide = strstr(c.options, "s32p") != nullptr;
    for (size_t i = 0; i + (wide ? 3 : 2) <= data.size(); i += wide ? 3 : 2) {
      const int32_t v = wide ? static_cast<int32_t>(static_cast<uint32_t>(data[i] << 8 | data[i + 1] << 16 | data[i + 2] << 24)) >> 8
                             : static_cast<int16_t>(data[i] | data[i + 1] << 8);
      const float f = static_cast<float>(v / (wide ? 8388608.0 : 32768.0));
      uint8_t b[4];
      memcpy(b, &f, 4);
      expected.insert(expected.end(), b, b + 4);
    }
  } else if (c.exact) {
    expected = FfmpegFloats(path, scratch.file("raw"));
    expected.resize(std::min(expected.size(), linear.size()));
  }
  if (!expected.empty()) {
    EXPECT_TRUE(linear == expected) << "not the decoder's own floats";
  }
  EXPECT_EQ(WrongBytePairs(stream, linear, c.rate), 0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, LavcSeekTest, ::testing::ValuesIn(kCases), CaseName<LavcCase>);

}  // namespace
