// Ogg Opus: 48 kHz, the pre-skip and the end trimming applied, and every read after a
// seek what the decode from the start gives there, on the files opusenc and ffmpeg's
// libopus write in each of Opus's modes. That decode is fixed blocks, each from a fresh
// decoder a preroll early; where libopus's own unbroken decode converges on that within
// the preroll (CELT), the two are the same.
#include "decoder_testing.h"

#include "decoder/opus_source.h"
#include "support/fixtures.h"

#include <opusfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

namespace {

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

const int kSeconds = 25;  // three blocks and a half

struct OpusCase {
  const char* name;
  int channels;  // of the WAV the encoder is given
  const char* encode;  // the command, IN and OUT standing for the files
  // The most the decode may differ from libopus's unbroken one, in 16-bit steps: 0 where
  // the fresh decoder of each block equals the unbroken one by the block's start.
  int fromUnbroken;
  bool oddPreSkip = false;  // the header's pre-skip raised by one
};

const OpusCase kCases[] = {
    {"OpusencStereoMusic", 2, "opusenc --quiet IN OUT", 0},
    {"OpusencMono", 1, "opusenc --quiet IN OUT", 0},
    {"OpusencStereo24k", 2, "opusenc --quiet --bitrate 24 IN OUT", 0},
    {"OpusencMono8kSilk", 1, "opusenc --quiet --bitrate 8 IN OUT", 400},
    {"OpusencMono14k", 1, "opusenc --quiet --bitrate 14 IN OUT", 400},
    {"OpusencStereo256k", 2, "opusenc --quiet --bitrate 256 IN OUT", 0},
    {"FfmpegVoip16k", 1, "ffmpeg -v error -y -i IN -c:a libopus -application voip -b:a 16k OUT", 400},
    {"FfmpegVoipStereo32k", 2, "ffmpeg -v error -y -i IN -c:a libopus -application voip -b:a 32k OUT", 400},
    {"FfmpegSilkWideband20k", 1, "ffmpeg -v error -y -i IN -c:a libopus -application voip -b:a 20k -cutoff 8000 OUT", 400},
    {"FfmpegSilkMediumStereo24k", 2, "ffmpeg -v error -y -i IN -c:a libopus -application voip -b:a 24k -cutoff 6000 OUT",
     400},
    {"FfmpegAudio96k", 2, "ffmpeg -v error -y -i IN -c:a libopus -application audio -b:a 96k OUT", 0},
    {"FfmpegAudioMono48k", 1, "ffmpeg -v error -y -i IN -c:a libopus -application audio -b:a 48k OUT", 0},
    {"OddPreSkip", 2, "opusenc --quiet IN OUT", 0, true},
};

void PrintTo(const OpusCase& c, std::ostream* out) { *out << c.name; }

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

// The Opus header's pre-skip, a 16-bit field of its first page, raised by one.
bool RaisePreSkip(const std::string& path) {
  OggPageList pages = OggPages(ReadFileBytes(path));
  if (pages.empty()) return false;
  std::vector<uint8_t>& head = pages[0];
  const size_t body = 27 + head[26];
  if (head.size() < body + 12 || memcmp(&head[body], "OpusHead", 8) != 0) return false;
  const int skip = head[body + 10] | (head[body + 11] << 8);
  head[body + 10] = static_cast<uint8_t>(skip + 1);
  head[body + 11] = static_cast<uint8_t>((skip + 1) >> 8);
  SetOggChecksum(head);
  return WriteFileBytes(path, JoinOggPages(pages));
}

int16_t Step(float value) {
  const double scaled = value * 32768.0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<int16_t>(std::floor(scaled + 0.5));
}

// libopusfile's decode straight through, with no seek, in 16-bit steps; the header's
// pre-skip, from which the fixture's expected length follows.
std::vector<int16_t> Unbroken(const std::string& path, int* preSkip) {
  int error = 0;
  OggOpusFile* file = op_open_file(path.c_str(), &error);
  if (!file) return {};
  *preSkip = op_head(file, 0)->pre_skip;
  std::vector<int16_t> out;
  std::vector<float> buffer(11520 * 8);
  for (int n; (n = op_read_float(file, buffer.data(), static_cast<int>(buffer.size()), nullptr)) > 0;)
    for (int i = 0; i < n * op_channel_count(file, -1); ++i) out.push_back(Step(buffer[i]));
  op_free(file);
  return out;
}

// How many of the file's packets are in each mode, by their first byte: "SILK 12, CELT 3".
std::string Modes(const std::string& path) {
  int counts[5] = {};
  int packet = 0;
  bool inPacket = false;
  for (const std::vector<uint8_t>& page : OggPages(ReadFileBytes(path))) {
    size_t at = 27 + page[26];
    for (size_t s = 0; s < page[26]; ++s) {
      const uint8_t lace = page[27 + s];
      // The two header packets first; a packet begins where the last one ended.
      if (!inPacket && packet >= 2 && at < page.size()) {
        const int config = page[at] >> 3;
        ++counts[config < 4 ? 0 : config < 8 ? 1 : config < 12 ? 2 : config < 16 ? 3 : 4];
      }
      at += lace;
      inPacket = lace == 255;
      if (!inPacket) ++packet;
    }
  }
  const char* names[5] = {"SILK-NB", "SILK-MB", "SILK-WB", "hybrid", "CELT"};
  std::string text;
  for (int m = 0; m < 5; ++m)
    if (counts[m]) text += (text.empty() ? "" : ", ") + std::string(names[m]) + " " + std::to_string(counts[m]);
  return text;
}

// Of `pairs` seeks, each followed by a read of 0.1 to 1.5 s, how many give other bytes
// than `linear` holds there. The seeks go to random frames, or with `blockStarts` to the
// first second of a block other than the first, where a fresh decoder has had least time.
int DifferingPairs(HSTREAM stream, const std::vector<uint8_t>& linear, int pairs, uint32_t seed,
                   bool blockStarts = false) {
  const DWORD frameBytes = FrameBytes(stream);
  const size_t frames = linear.size() / frameBytes;
  const size_t block = 10 * 48000;
  std::mt19937 random(seed);
  std::vector<uint8_t> buffer(72000 * frameBytes);
  int differing = 0;
  for (int i = 0; i < pairs; ++i) {
    const size_t frame =
        blockStarts ? (1 + random() % ((frames - 1) / block)) * block + random() % 48000 : random() % frames;
    const size_t offset = std::min(frame, frames - 1) * frameBytes;
    const DWORD ask = static_cast<DWORD>((4800 + random() % 67200) * frameBytes);
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, offset)) << "error " << BASS_ErrorGetCode();
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), ask);
    EXPECT_EQ(got, std::min<size_t>(ask, linear.size() - offset));
    if (got > linear.size() - offset || memcmp(buffer.data(), &linear[offset], got) != 0) ++differing;
  }
  return differing;
}

class OpusSeekTest : public DecoderTest, public ::testing::WithParamInterface<OpusCase> {
 protected:
  void TearDown() override {
    SetOpusSeekPrerollForTesting(-1);
    DecoderTest::TearDown();
  }
};

// The case's file, encoded in `dir`; empty when that fails.
std::string Encoded(const OpusCase& c, const TempDir& dir) {
  const std::string wav = dir.file("source.wav"), opus = dir.file("coded.opus");
  if (!WriteFixture(wav, FixtureFormat::Wav16, 48000, c.channels, kSeconds) ||
      !RunQuietly(Replaced(Replaced(c.encode, "IN", "'" + wav + "'"), "OUT", "'" + opus + "'")) ||
      (c.oddPreSkip && !RaisePreSkip(opus)))
    return "";
  return opus;
}

TEST_P(OpusSeekTest, SeeksGiveTheDecodeFromTheStart) {
  const OpusCase& c = GetParam();
  TempDir dir;
  const std::string opus = Encoded(c, dir);
  ASSERT_FALSE(opus.empty());
  int preSkip = 0;
  const std::vector<int16_t> unbroken = Unbroken(opus, &preSkip);
  if (c.oddPreSkip) {
    ASSERT_EQ(preSkip % 2, 1);
  }

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, opus.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_OPUS));
  EXPECT_EQ(info.freq, 48000u);
  ASSERT_EQ(info.chans, static_cast<DWORD>(c.channels));
  // Every sample the encoder was given, less the one more the raised pre-skip drops.
  const size_t frames = size_t{kSeconds} * 48000 - (c.oddPreSkip ? 1 : 0);
  EXPECT_EQ(BASS_StreamGetLength(stream), frames * 2 * c.channels);
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  const std::vector<int16_t> samples = Samples16(linear);
  ASSERT_EQ(samples.size(), frames * c.channels);
  ASSERT_EQ(unbroken.size(), samples.size());
  int most = 0;
  for (size_t i = 0; i < samples.size(); ++i) most = std::max(most, std::abs(samples[i] - unbroken[i]));
  EXPECT_LE(most, c.fromUnbroken) << "the most a sample differs from libopus's unbroken decode";

  const int differing = DifferingPairs(stream, linear, 300, 7);
  EXPECT_EQ(differing, 0) << "of 300 seek-and-read pairs";
  const int nearStarts = DifferingPairs(stream, linear, 300, 8, true);
  EXPECT_EQ(nearStarts, 0) << "of 300 seek-and-read pairs near a block's start";
  // Seeks whose fresh decoder starts only 20 ms before the block give other samples.
  SetOpusSeekPrerollForTesting(960);
  const HSTREAM cut = BASS_StreamCreateFile(FALSE, opus.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(cut, 0u);
  const int differingCut = DifferingPairs(cut, linear, 300, 8, true);
  EXPECT_GT(differingCut, 0);
  std::printf("%-26s %s; most %d steps from unbroken; pairs differing: %d of 300, %d of 300 near block starts, %d "
              "with 20 ms of preroll\n", c.name, Modes(opus).c_str(), most, differing, nearStarts, differingCut);
}

INSTANTIATE_TEST_SUITE_P(Encoders, OpusSeekTest, ::testing::ValuesIn(kCases), CaseName<OpusCase>);

// With BASS_SAMPLE_FLOAT, op_read_float's values as they are, from the same blocks: every
// seek gives the float decode from the start, and rounded as the 16-bit output rounds them
// they are that output.
class OpusFloatTest : public DecoderTest, public ::testing::WithParamInterface<OpusCase> {};

TEST_P(OpusFloatTest, FloatSeeksGiveTheFloatDecodeFromTheStart) {
  const OpusCase& c = GetParam();
  TempDir dir;
  const std::string opus = Encoded(c, dir);
  ASSERT_FALSE(opus.empty());
  const HSTREAM integers = BASS_StreamCreateFile(FALSE, opus.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(integers, 0u) << "error " << BASS_ErrorGetCode();
  const std::vector<int16_t> samples = Samples16(DecodeToEnd(integers));
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, opus.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_TRUE(info.flags & BASS_SAMPLE_FLOAT);
  EXPECT_EQ(info.origres, 0u);
  EXPECT_EQ(BASS_StreamGetLength(stream), samples.size() * 4);
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  const std::vector<float> floats = SamplesFloat(linear);
  ASSERT_EQ(floats.size(), samples.size());
  size_t otherwise = 0;
  for (size_t i = 0; i < floats.size(); ++i) otherwise += Step(floats[i]) != samples[i];
  EXPECT_EQ(otherwise, 0u) << "samples whose 16-bit output is not their float rounded";
  const int differing = DifferingPairs(stream, linear, 300, 9);
  const int nearStarts = DifferingPairs(stream, linear, 300, 10, true);
  EXPECT_EQ(differing, 0) << "of 300 seek-and-read pairs";
  EXPECT_EQ(nearStarts, 0) << "of 300 seek-and-read pairs near a block's start";
  std::printf("%-26s float: pairs differing: %d of 300, %d of 300 near block starts\n", c.name, differing, nearStarts);
}

// A CELT file, one all hybrid, SILK wideband (which no preroll makes a fresh decoder
// agree on) and the odd pre-skip.
INSTANTIATE_TEST_SUITE_P(Encoders, OpusFloatTest,
                         ::testing::Values(kCases[0], kCases[6], kCases[8], kCases[12]), CaseName<OpusCase>);

// opusenc codes 3 to 8 channels in mapping family 1, which orders them as Vorbis does, and
// takes raw input as in that order; the output has them in WAV order.
struct ChannelCase {
  const char* name;
  int channels;
  int wavChannel;   // where the tone must come out
  int opusChannel;  // where family 1 has it
};

const ChannelCase kChannelCases[] = {
    {"ThreeCentre", 3, 2, 1},     // L R C -> L C R
    {"FiveFrontRight", 5, 1, 2},  // L R C RL RR -> L C R RL RR
    {"SixCentre", 6, 2, 1},       // L R C LFE RL RR -> L C R RL RR LFE
    {"SixRearLeft", 6, 4, 3},
    {"EightSideRight", 8, 7, 4},  // L R C LFE RL RR SL SR -> L C R SL SR RL RR LFE
    {"StereoRight", 2, 1, 1},
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

// The channel holding nearly all the energy, or -1.
int LoudChannel(const std::vector<int16_t>& interleaved, int channels) {
  std::vector<double> energy(static_cast<size_t>(channels), 0.0);
  for (size_t i = 0; i < interleaved.size(); ++i) energy[i % channels] += double(interleaved[i]) * interleaved[i];
  double total = 0;
  for (double e : energy) total += e;
  for (int c = 0; c < channels; ++c)
    if (energy[c] > 0.95 * total) return c;
  return -1;
}

class OpusChannelOrderTest : public DecoderTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(OpusChannelOrderTest, ComesOutInWavOrder) {
  const ChannelCase& c = GetParam();
  TempDir dir;
  const std::string wav = dir.file("tone.wav"), opus = dir.file("tone.opus");
  std::vector<uint8_t> pcm(size_t{48000} * c.channels * 2, 0);
  for (size_t f = 0; f < 48000; ++f) {
    const int16_t v = static_cast<int16_t>(12000 * std::sin(f * 2 * M_PI * 50 / 48000));  // low enough for LFE
    pcm[(f * c.channels + c.opusChannel) * 2] = static_cast<uint8_t>(v & 0xFF);
    pcm[(f * c.channels + c.opusChannel) * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
  ASSERT_TRUE(WriteFileBytes(dir.file("tone.raw"), pcm));
  ASSERT_TRUE(RunQuietly("opusenc --quiet --raw --raw-rate 48000 --raw-chan " + std::to_string(c.channels) + " '" +
                         dir.file("tone.raw") + "' '" + opus + "'"));
  int preSkip = 0;
  ASSERT_EQ(LoudChannel(Unbroken(opus, &preSkip), c.channels), c.opusChannel) << "the fixture is not as intended";

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, opus.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  EXPECT_EQ(LoudChannel(Samples16(DecodeToEnd(stream)), c.channels), c.wavChannel);
}

INSTANTIATE_TEST_SUITE_P(Channels, OpusChannelOrderTest, ::testing::ValuesIn(kChannelCases),
                         CaseName<ChannelCase>);

// Damaged Opus is refused, or opens as a stream whose length is what its decode gives
// and whose every seek gives that decode; never a crash or a hang. Where sound pages
// follow the damage, the stream runs on to the file's end or says that it ends early.
struct DamageCase {
  const char* name;
  std::function<std::vector<uint8_t>(const OggPageList&)> damage;
  bool soundFollows = false;
};

std::vector<uint8_t> FlipBits(const OggPageList& pages, bool mendChecksums) {
  OggPageList damaged = pages;
  std::mt19937 random(3);
  for (size_t p = 2; p < damaged.size(); p += 3) {
    std::vector<uint8_t>& page = damaged[p];
    const size_t body = 27 + page[26];
    for (int i = 0; i < 4 && page.size() > body; ++i) page[body + random() % (page.size() - body)] ^= 1 << (random() % 8);
    if (mendChecksums) SetOggChecksum(page);
  }
  return JoinOggPages(damaged);
}

const DamageCase kDamageCases[] = {
    {"CutInTheHeader", [](const OggPageList& p) { return std::vector<uint8_t>(p[0].begin(), p[0].begin() + 20); }},
    {"HeadersAlone", [](const OggPageList& p) { return JoinOggPages(OggPageList(p.begin(), p.begin() + 2)); }},
    {"CutInAPage",
     [](const OggPageList& p) {
       std::vector<uint8_t> b = JoinOggPages(p);
       b.resize(b.size() * 2 / 3);
       return b;
     }},
    {"BitsFlipped", [](const OggPageList& p) { return FlipBits(p, false); }, true},
    {"BitsFlippedChecksumsMended", [](const OggPageList& p) { return FlipBits(p, true); }},
    {"APageDropped",
     [](const OggPageList& p) {
       OggPageList q = p;
       q.erase(q.begin() + static_cast<std::ptrdiff_t>(q.size() / 2));
       return JoinOggPages(q);
     },
     true},
    {"AChecksumBroken",
     [](const OggPageList& p) {
       OggPageList q = p;
       q[q.size() / 3].back() ^= 0x55;
       return JoinOggPages(q);
     },
     true},
    {"CommentsBroken",
     [](const OggPageList& p) {
       OggPageList q = p;
       q[1][27 + q[1][26] + 8] = 0xFF;  // the vendor string's length
       SetOggChecksum(q[1]);
       return JoinOggPages(q);
     }},
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class OpusDamageTest : public DecoderTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(OpusDamageTest, IsRefusedOrDecodesAlike) {
  TempDir dir;
  const std::string wav = dir.file("source.wav"), opus = dir.file("whole.opus"), path = dir.file("damaged.opus");
  ASSERT_TRUE(WriteFixture(wav, FixtureFormat::Wav16, 48000, 2, 24));
  // Pages of a second, so that damage in one lands inside a block, not at its edge.
  ASSERT_TRUE(RunQuietly("opusenc --quiet --bitrate 32 --max-delay 1000 '" + wav + "' '" + opus + "'"));
  const OggPageList pages = OggPages(ReadFileBytes(opus));
  ASSERT_GT(pages.size(), 10u);
  ASSERT_TRUE(WriteFileBytes(path, GetParam().damage(pages)));
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  if (stream == 0) {
    EXPECT_NE(BASS_ErrorGetCode(), BASS_OK);
    return;
  }
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  ASSERT_EQ(linear.size(), BASS_StreamGetLength(stream));
  ASSERT_FALSE(linear.empty());
  EXPECT_EQ(DifferingPairs(stream, linear, 60, 5), 0);
  if (linear.size() > size_t{11} * 48000 * 4) {
    EXPECT_EQ(DifferingPairs(stream, linear, 60, 6, true), 0);
  }
  QWORD earlyEnd = 0;
  const BOOL endsEarly = BASS_StreamGetEarlyEnd(stream, &earlyEnd);
  // A page is a second: the decode may lose it, and no more, without saying so.
  if (GetParam().soundFollows && linear.size() < size_t{23} * 48000 * 4) {
    ASSERT_TRUE(endsEarly) << "the audio ends at " << linear.size() / 4 / 48000.0 << " s, unsaid";
    EXPECT_EQ(earlyEnd, linear.size());
    EXPECT_EQ(BASS_StreamGetEarlyEndCause(stream), static_cast<DWORD>(BASS_EARLYEND_DAMAGE));
  }
  if (!GetParam().soundFollows) {
    EXPECT_FALSE(endsEarly);
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, OpusDamageTest, ::testing::ValuesIn(kDamageCases), CaseName<DamageCase>);

// An Ogg video's Opus sound is what opens.
TEST_F(DecoderTest, AnOggVideoOpensForItsOpusSound) {
  TempDir dir;
  const std::string wav = dir.file("source.wav"), video = dir.file("clip.ogv");
  ASSERT_TRUE(WriteFixture(wav, FixtureFormat::Wav16, 48000, 2, 2));
  ASSERT_TRUE(RunQuietly("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=5:duration=2 -i '" + wav +
                         "' -c:v libtheora -c:a libopus -f ogg '" + video + "'"));
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, video.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_OPUS));
  EXPECT_EQ(BASS_StreamGetLength(stream), size_t{2} * 48000 * 4);
}

}  // namespace
