// A seek in MPEG starts a fresh decoder a few frames early, on the synthesis filter's
// phase: what it gives must be what one unbroken libmpg123 decode of the file gives there,
// sample for sample, on every kind of file, with every decoder libmpg123 may pick, in
// 16-bit and in float output.
#include "decoder_testing.h"

#include "decoder/content_sniff.h"
#include "decoder/mpeg_source.h"
#include "decoder/source_file.h"
#include "support/fixtures.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

namespace {

const double kSeconds = 4.0;

enum class Encoder {
  Lame,     // layer III
  TwoLame,  // layer II
  LayerI,   // layer I, written here: no encoder on the machine writes it
  Sndfile,  // layer III by libsndfile, which writes no info frame at a constant bitrate
  Joined,   // two lame files one after the other, as `cat` joins them
  ModeSwitch,  // runs of stereo and mono frames in one stream, from two lame files without a reservoir
};

struct MpegCase {
  const char* name;
  Encoder encoder;
  int rate;  // of the source; the file's own for lame (resampled to it) and twolame
  int channels;
  const char* options;  // lame's or twolame's; layer I: "KBPS" or "KBPS crc"; libsndfile: its compression level
  int delay = 0;        // lame: the encoder delay its info frame states, when not 0
  bool gaps = false;    // lame, twolame: stretches of digital silence in the source
  int thenChannels = 0;  // Joined: the second file's channel count, and its lame options
  const char* thenOptions = "";
};

// MPEG-1 at 32 to 48 kHz, MPEG-2 at 16 to 24, MPEG-2.5 at 8 to 12. The smallest frames
// are where the bit reservoir reaches back over the most of them; a checksum (-p) moves
// the data two bytes on; the half rates decode a frame of the gapless start at open.
const MpegCase kCases[] = {
    {"L3Mpeg1Stereo128", Encoder::Lame, 44100, 2, "-b 128"},
    {"L3Mpeg1Stereo320At48k", Encoder::Lame, 48000, 2, "-b 320"},
    {"L3Mpeg1Mono32At32k", Encoder::Lame, 32000, 1, "-b 32"},
    {"L3Mpeg1Mono64Crc", Encoder::Lame, 44100, 1, "-b 64 -p"},
    {"L3Mpeg1JointVbrCrcId3", Encoder::Lame, 44100, 2,
     "-V 4 -p --add-id3v2 --pad-id3v2-size 3000 --tt slice --ta otter"},
    {"L3Mpeg1StereoVbrV0NoInfoFrame", Encoder::Lame, 48000, 2, "-V 0 -m s -t"},
    {"L3Mpeg2Mono32At22k", Encoder::Lame, 22050, 1, "-b 32"},
    {"L3Mpeg2Joint48At22k", Encoder::Lame, 22050, 2, "-b 48 -m j"},
    {"L3Mpeg2Stereo160At24k", Encoder::Lame, 24000, 2, "-b 160 -m s"},
    {"L3Mpeg2Mono8At16k", Encoder::Lame, 16000, 1, "-b 8"},
    {"L3Mpeg2JointVbrCrcAt16k", Encoder::Lame, 16000, 2, "-V 6 -p"},
    {"L3Mpeg25Mono8At8k", Encoder::Lame, 8000, 1, "-b 8"},
    {"L3Mpeg25Mono16At8kCrc", Encoder::Lame, 8000, 1, "-b 16 -p"},
    {"L3Mpeg25JointVbrAt11k", Encoder::Lame, 11025, 2, "-V 5 --id3v1-only --tt slice"},
    {"L3Mpeg25Stereo64At12kCrcId3", Encoder::Lame, 12000, 2, "-b 64 -m s -p --add-id3v2"},
    // A gapless start of several frames, all of them decoded before the first sample.
    {"L3Mpeg1VbrDelayOfThreeFrames", Encoder::Lame, 44100, 2, "-V 3", 3500},
    {"L3Mpeg2StereoDelayOfSixFrames", Encoder::Lame, 22050, 2, "-b 64 -m s", 3000},
    // Stretches of digital silence: frames that end in silence, as those mpg123 gives up
    // on do, but code no values; a decode through them must stay the unbroken one.
    {"L3Mpeg1StereoSilences", Encoder::Lame, 44100, 2, "-b 128", 0, true},
    {"L3Mpeg2Mono32CrcSilences", Encoder::Lame, 22050, 1, "-b 32 -p", 0, true},
    {"L2Mpeg1StereoSilences", Encoder::TwoLame, 44100, 2, "-b 192", 0, true},
    {"L2Mpeg1Stereo192", Encoder::TwoLame, 44100, 2, "-b 192"},
    {"L2Mpeg1Mono32At32kCrc", Encoder::TwoLame, 32000, 1, "-b 32 -m m -p"},
    {"L2Mpeg1StereoVbrAt48k", Encoder::TwoLame, 48000, 2, "-m s -v -V 5"},
    {"L2Mpeg2Mono8At16k", Encoder::TwoLame, 16000, 1, "-b 8 -m m"},
    {"L2Mpeg2Stereo160At24kCrc", Encoder::TwoLame, 24000, 2, "-b 160 -m s -p"},
    {"L1Mpeg1Stereo384", Encoder::LayerI, 44100, 2, "384"},
    {"L1Mpeg1Mono32At32kCrc", Encoder::LayerI, 32000, 1, "32 crc"},
    {"L1Mpeg2Stereo256At22kCrc", Encoder::LayerI, 22050, 2, "256 crc"},
    {"L1Mpeg2Mono32At16k", Encoder::LayerI, 16000, 1, "32"},
    {"SndfileStereo", Encoder::Sndfile, 44100, 2, "-1"},
    {"SndfileMono", Encoder::Sndfile, 44100, 1, "0.3"},
    {"SndfileMono22k", Encoder::Sndfile, 22050, 1, "-1"},
    {"SndfileStereoLowBitrate", Encoder::Sndfile, 44100, 2, "1"},
    {"SndfileMono8kLowBitrate", Encoder::Sndfile, 8000, 1, "1"},
    // Free format: the bitrate index 0, every frame as long as the first.
    {"L3Mpeg1FreeFormat200", Encoder::Lame, 44100, 2, "--freeformat -b 200"},
    {"L3Mpeg2FreeFormatMono", Encoder::Lame, 22050, 1, "--freeformat -b 56"},
    // The channel count changes; the output keeps the first frames'.
    {"L3JoinedStereoThenMono", Encoder::Joined, 44100, 2, "-b 128", 0, false, 1, "-b 64 -m m"},
    {"L3JoinedMonoThenStereo", Encoder::Joined, 44100, 1, "-b 64 -m m", 0, false, 2, "-b 160 -m j"},
    {"L3ModeSwitchStereoFirst", Encoder::ModeSwitch, 44100, 2, "-t --nores -b 128"},
    {"L3ModeSwitchMonoFirstAt22k", Encoder::ModeSwitch, 22050, 1, "-t --nores -b 64"},
};

// Streams whose frames change channel count decode in blocks.
bool DecodedInBlocks(const MpegCase& c) { return c.encoder == Encoder::Joined || c.encoder == Encoder::ModeSwitch; }

void PrintTo(const MpegCase& c, std::ostream* out) { *out << c.name; }

// Writes bits most significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_->push_back(0);
      if ((value >> i) & 1) out_->back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }

 private:
  std::vector<uint8_t>* out_;
  size_t used_ = 0;
};

// CRC-16 (x^16 + x^15 + x^2 + 1, from all ones) over the `bits` first bits of `data`.
uint16_t MpegCrc(const std::vector<uint8_t>& data, size_t firstBit, size_t bits) {
  uint16_t crc = 0xFFFF;
  for (size_t i = firstBit; i < firstBit + bits; ++i) {
    const bool bit = (data[i / 8] >> (7 - i % 8)) & 1;
    const bool top = crc & 0x8000;
    crc = static_cast<uint16_t>(crc << 1);
    if (top != bit) crc ^= 0x8005;
  }
  return crc;
}

// Layer I frames of noise: in each frame, random allocations (more bits in the low
// subbands), scale factors and samples, all of them valid codes.
bool WriteLayerIFixture(const std::string& path, int rate, int channels, int kbps, bool crc) {
  const bool mpeg1 = rate >= 32000;
  const int rates1[] = {44100, 48000, 32000}, rates2[] = {22050, 24000, 16000};
  const int kbps1[] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
  const int kbps2[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
  int rateIndex = -1, kbpsIndex = -1;
  for (int i = 0; i < 3; ++i)
    if ((mpeg1 ? rates1 : rates2)[i] == rate) rateIndex = i;
  for (int i = 1; i < 15; ++i)
    if ((mpeg1 ? kbps1 : kbps2)[i] == kbps) kbpsIndex = i;
  if (rateIndex < 0 || kbpsIndex < 0) return false;
  std::mt19937 random(static_cast<uint32_t>(rate + kbps + channels));
  std::vector<uint8_t> file;
  const int frames = static_cast<int>(kSeconds * rate / 384);
  int64_t slots = 0;  // for padding: 4-byte slots owed so far, in 1/rate units
  for (int f = 0; f < frames; ++f) {
    const int64_t due = 12LL * kbps * 1000;
    const int whole = static_cast<int>((slots + due) / rate - slots / rate);
    const bool padding = whole > static_cast<int>(due / rate);
    slots += due;
    const size_t frameBytes = static_cast<size_t>(whole) * 4;
    std::vector<uint8_t> frame;
    BitWriter bits(&frame);
    bits.Put(0x7FF, 11);
    bits.Put(mpeg1 ? 3 : 2, 2);  // version
    bits.Put(3, 2);              // layer I
    bits.Put(crc ? 0 : 1, 1);
    bits.Put(static_cast<uint32_t>(kbpsIndex), 4);
    bits.Put(static_cast<uint32_t>(rateIndex), 2);
    bits.Put(padding, 1);
    bits.Put(0, 1);
    bits.Put(channels == 1 ? 3 : 0, 2);  // mono or plain stereo
    bits.Put(0, 6);
    if (crc) bits.Put(0, 16);  // filled in below
    int64_t budget = static_cast<int64_t>(frameBytes) * 8 - 32 - (crc ? 16 : 0) - 32 * channels * 4;
    int allocation[32][2] = {};
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < channels; ++ch) {
        const int want = static_cast<int>(random() % (sb < 8 ? 9 : sb < 20 ? 4 : 2));
        if (want > 0 && budget >= 6 + 12 * (want + 1)) {
          allocation[sb][ch] = want;
          budget -= 6 + 12 * (want + 1);
        }
        bits.Put(static_cast<uint32_t>(allocation[sb][ch]), 4);
      }
    }
    if (crc) {
      const uint16_t sum = MpegCrc(frame, 16, 16 + 32 * channels * 4);
      frame[4] = static_cast<uint8_t>(sum >> 8);
      frame[5] = static_cast<uint8_t>(sum);
    }
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < channels; ++ch)
        if (allocation[sb][ch]) bits.Put(8 + random() % 30, 6);
    for (int s = 0; s < 12; ++s)
      for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
          if (allocation[sb][ch]) {
            const int width = allocation[sb][ch] + 1;
            bits.Put(random() % ((1u << width) - 1), width);  // all ones is not a sample
          }
    frame.resize(frameBytes, 0);
    file.insert(file.end(), frame.begin(), frame.end());
  }
  return WriteFileBytes(path, file);
}

// Rewrites the encoder delay in the info frame lame writes first.
bool SetLameDelay(const std::string& path, int delay) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 4096));
  const size_t tag = text.find("LAME");
  if ((text.find("Info") == std::string::npos && text.find("Xing") == std::string::npos) ||
      tag == std::string::npos || tag + 24 > bytes.size())
    return false;
  bytes[tag + 21] = static_cast<uint8_t>(delay >> 4);
  bytes[tag + 22] = static_cast<uint8_t>((delay & 15) << 4 | (bytes[tag + 22] & 15));
  return WriteFileBytes(path, bytes);
}

// Zeroes 0.5 s from 0.7 s on and 0.2 s from 2.1 s on of a 16-bit WAV the fixtures wrote
// (a plain 44-byte header).
bool SilenceStretches(const std::string& wav, int rate, int channels) {
  std::vector<uint8_t> bytes = ReadFileBytes(wav);
  const size_t frameBytes = 2 * static_cast<size_t>(channels);
  for (const auto& [from, seconds] : {std::pair<double, double>{0.7, 0.5}, {2.1, 0.2}}) {
    const size_t begin = 44 + static_cast<size_t>(from * rate) * frameBytes;
    const size_t end = begin + static_cast<size_t>(seconds * rate) * frameBytes;
    if (end > bytes.size()) return false;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
  }
  return WriteFileBytes(wav, bytes);
}

// Each case's file, made once per process.
std::string FixtureFor(const MpegCase& c) {
  static TempDir dir;
  static std::map<std::string, std::string> made;
  const auto found = made.find(c.name);
  if (found != made.end()) return found->second;
  const std::string path = dir.file(c.name);
  bool ok = false;
  if (c.encoder == Encoder::LayerI) {
    int kbps = 0;
    char crc[8] = "";
    ok = sscanf(c.options, "%d %7s", &kbps, crc) >= 1 &&
         WriteLayerIFixture(path, c.rate, c.channels, kbps, std::string(crc) == "crc");
  } else if (c.encoder == Encoder::Sndfile) {
    std::string error;
    ok = WriteSndfileFixture(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, c.rate, c.channels,
                             kSeconds, atof(c.options), &error);
    if (!ok) ADD_FAILURE() << error;
  } else if (c.encoder == Encoder::Joined || c.encoder == Encoder::ModeSwitch) {
    // Two files of the same rate, of c.channels and the other channel count.
    const int channels[2] = {c.channels, c.encoder == Encoder::Joined ? c.thenChannels : 3 - c.channels};
    std::vector<uint8_t> parts[2];
    for (int i = 0; i < 2; ++i) {
      const std::string wav = dir.file(std::string(c.name) + std::to_string(i) + ".wav");
      const std::string mp3 = wav + ".mp3";
      std::string options = c.encoder == Encoder::Joined && i == 1 ? c.thenOptions : c.options;
      if (c.encoder == Encoder::ModeSwitch) options += channels[i] == 1 ? " -m m" : " -m s";
      options += " --resample " + std::to_string(c.rate / 1000.0);
      if (!WriteFixture(wav, FixtureFormat::Wav16, c.rate, channels[i], c.encoder == Encoder::Joined ? kSeconds / 2 : kSeconds)) {
        ADD_FAILURE() << "can't write " << wav;
        return "";
      }
      if (!LameEncode(wav, mp3, options)) break;
      parts[i] = ReadFileBytes(mp3);
    }
    std::vector<uint8_t> joined = parts[0];
    if (c.encoder == Encoder::Joined) {
      joined.insert(joined.end(), parts[1].begin(), parts[1].end());
    } else {
      // Runs of 3 to 9 frames from each file in turn, frame i always frame i of its file;
      // with no reservoir, each frame holds all its data and the two files' frames have
      // the same lengths.
      const std::vector<size_t> frames[2] = {MpegFrameOffsets(parts[0]), MpegFrameOffsets(parts[1])};
      joined.clear();
      bool alike = true;
      int from = 0, run = 3;
      for (size_t f = 0; f + 1 < std::min(frames[0].size(), frames[1].size()); ++f) {
        if (run-- == 0) {
          from = 1 - from;
          run = 3 + static_cast<int>(f % 7);
        }
        const std::vector<uint8_t>& part = parts[from];
        joined.insert(joined.end(), part.begin() + static_cast<std::ptrdiff_t>(frames[from][f]),
                      part.begin() + static_cast<std::ptrdiff_t>(frames[from][f + 1]));
        alike = alike && frames[0][f + 1] - frames[0][f] == frames[1][f + 1] - frames[1][f];
      }
      if (!alike) ADD_FAILURE() << "the two files' frames differ in length";
      if (!alike) joined.clear();
    }
    ok = !parts[0].empty() && !parts[1].empty() && !joined.empty() && WriteFileBytes(path, joined);
  } else {
    const std::string wav = dir.file(std::string(c.name) + ".wav");
    std::string error;
    if (!WriteFixture(wav, FixtureFormat::Wav16, c.rate, c.channels, kSeconds, &error)) {
      ADD_FAILURE() << error;
      return "";
    }
    if (c.gaps && !SilenceStretches(wav, c.rate, c.channels)) {
      ADD_FAILURE() << "can't write silence into " << wav;
      return "";
    }
    const std::string command =
        c.encoder == Encoder::Lame
            ? "lame --quiet --resample " + std::to_string(c.rate / 1000.0) + " " + c.options + " '" +
                  wav + "' '" + path + "'"
            : std::string("twolame --quiet ") + c.options + " '" + wav + "' '" + path + "'";
    ok = std::system((command + " >/dev/null 2>&1").c_str()) == 0 &&
         (c.delay == 0 || SetLameDelay(path, c.delay));
  }
  if (!ok) {
    ADD_FAILURE() << "can't make the fixture " << c.name;
    return "";
  }
  made[c.name] = path;
  return path;
}

// A stream decoded in blocks is exact by construction, whatever the phase rule does.
bool DecodesInBlocks(const std::string& path) {
  int error = 0;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(path.c_str(), &error);
  return file && MpegDecodesInBlocksForTesting(*file, SniffContent(*file).start);
}

// nullptr: the decoder libmpg123 picks for this processor; "generic": its portable C one.
using SeekParam = std::tuple<MpegCase, const char*>;

class MpegSeekTest : public DecoderTest, public ::testing::WithParamInterface<SeekParam> {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    SetMpegDecoderForTesting(std::get<1>(GetParam()));
  }
  void TearDown() override {
    SetMpegDecoderForTesting(nullptr);
    DecoderTest::TearDown();
  }
};

// Seek-and-read pairs of three kinds, each read compared with the unbroken decode: far
// jumps anywhere (a fresh decoder), short hops forward (decoding on) and steps back. In
// 16-bit, or with BASS_SAMPLE_FLOAT in libmpg123's float output.
void ExpectReadsAfterSeeksUnbroken(const MpegCase& c, const char* decoder, DWORD flags) {
  const bool floats = flags & BASS_SAMPLE_FLOAT;
  const size_t sampleBytes = floats ? 4 : 2;
  const std::string path = FixtureFor(c);
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(DecodesInBlocks(path), DecodedInBlocks(c)) << "a sound file taken for a damaged one proves nothing here";
  long rate = 0;
  int channels = 0;
  const std::vector<uint8_t> expected =
      MpegStraightThroughBytes(path, decoder, floats ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16, &rate, &channels);
  ASSERT_EQ(channels, c.channels);
  EXPECT_EQ(rate, c.rate);
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | flags);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  ASSERT_TRUE(DecodeToEnd(stream) == expected) << "the linear decode differs";

  const size_t frameBytes = sampleBytes * static_cast<size_t>(channels);
  const int64_t frames = static_cast<int64_t>(expected.size() / frameBytes);
  ASSERT_GT(frames, 8000);
  const int kPairs = 300;
  int wrongPairs = 0;
  int64_t wrongSamples = 0, firstWrong = -1;
  std::vector<uint8_t> buffer;
  for (const auto [target, want] : SeekPairs(frames, static_cast<int>(rate), 7, kPairs)) {
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * frameBytes));
    buffer.assign(static_cast<size_t>(want) * frameBytes, 0);
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size())),
              buffer.size());
    int64_t wrong = 0;
    const uint8_t* reference = &expected[static_cast<size_t>(target) * frameBytes];
    for (size_t k = 0; k < buffer.size(); k += sampleBytes)
      wrong += memcmp(&buffer[k], reference + k, sampleBytes) != 0;
    if (wrong > 0 && wrongPairs++ == 0) firstWrong = target;
    wrongSamples += wrong;
  }
  printf("seek table: %-32s %-8s %-5s %d pairs, %d differ, %lld samples differ\n", c.name,
         decoder ? decoder : "picked", floats ? "float" : "16", kPairs,
         wrongPairs, static_cast<long long>(wrongSamples));
  EXPECT_EQ(wrongSamples, 0) << wrongPairs << " of " << kPairs << " reads differ, the first at frame "
                             << firstWrong;
}

TEST_P(MpegSeekTest, ReadsAfterSeeksAreTheUnbrokenDecode) {
  ExpectReadsAfterSeeksUnbroken(std::get<0>(GetParam()), std::get<1>(GetParam()), 0);
}

TEST_P(MpegSeekTest, FloatReadsAfterSeeksAreTheUnbrokenFloatDecode) {
  ExpectReadsAfterSeeksUnbroken(std::get<0>(GetParam()), std::get<1>(GetParam()), BASS_SAMPLE_FLOAT);
}

// Reads just after each of the damaged frames, each after a far jump, are the stream's own
// decode from the start, sample for sample (libmpg123 alone decodes these frames otherwise).
void ExpectExactReadsAfter(const std::string& path, const std::vector<size_t>& damaged, int64_t frameSamples,
                           int channels) {
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  const std::vector<int16_t> linear = Samples16(DecodeToEnd(stream));
  const int64_t length = static_cast<int64_t>(linear.size()) / channels;
  const QWORD frameBytes = 2 * static_cast<QWORD>(channels);
  int wrongReads = 0, reads = 0;
  std::vector<uint8_t> buffer;
  for (const size_t f : damaged) {
    for (int64_t after = 1; after <= 5; ++after) {
      // Away first, so that the seek back starts a fresh decoder.
      ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(length / 2 + (f % 2 ? -1 : 1) * length / 3) * frameBytes));
      const int64_t target = static_cast<int64_t>(f + after) * frameSamples + 100;
      const int64_t want = std::min<int64_t>(1500, length - target);
      if (want <= 0) continue;
      ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * frameBytes));
      buffer.assign(static_cast<size_t>(want) * frameBytes, 0);
      ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size())), buffer.size());
      const std::vector<int16_t> got = Samples16(buffer);
      ++reads;
      int most = 0;
      for (size_t k = 0; k < got.size(); ++k) most = std::max(most, std::abs(got[k] - linear[static_cast<size_t>(target * channels) + k]));
      if (most > 0 && wrongReads++ == 0)
        ADD_FAILURE() << "the read at frame " << target << " differs by up to " << most;
    }
  }
  EXPECT_TRUE(BASS_StreamFree(stream));
  EXPECT_GT(reads, 20);
  EXPECT_EQ(wrongReads, 0) << "of " << reads;
}

// Sets `bits` bits from bit `first` on, most significant first.
void SetBits(uint8_t* bytes, int first, int bits, uint32_t value) {
  for (int i = 0; i < bits; ++i) {
    const int at = first + i;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (at % 8));
    bytes[at / 8] = static_cast<uint8_t>(((value >> (bits - 1 - i)) & 1) ? bytes[at / 8] | mask : bytes[at / 8] & ~mask);
  }
}

// Damage to layer III frames, each kind at frames 20, 33, 46, ... of an MPEG-2 stereo
// file. A main_data_begin too small leaves the next frame reaching before the reservoir
// libmpg123 holds, into bytes whichever frame used its other buffer left there; big_values
// past a granule's 288 pairs make libmpg123 read the Huffman data past the granule's end;
// so do Huffman codes garbled behind sound side information, which only decoding shows;
// scale factors that need more bits than the granule has make it give up before them.
// Each way libmpg123 gives up on some frames partway, and the filter's phase after them
// is not what a fresh decoder counts on.
struct FrameDamage {
  const char* name;
  void (*damage)(uint8_t* side, size_t frame);
  bool seenAtOpen;  // the stream decodes in blocks
};

const FrameDamage kFrameDamage[] = {
    {"main_data_begin too small", [](uint8_t* side, size_t frame) { side[0] = static_cast<uint8_t>(frame % 32); }, true},
    // Bits 22 to 30: after main_data_begin (8), the private bits (2), part2_3_length (12).
    {"big_values too large", [](uint8_t* side, size_t) { side[2] |= 0x03; side[3] = 0xFE; }, true},
    // After the 17 bytes of side information, the rest of the frame's bytes (data of this
    // frame or the next ones) zeroed: some of the Huffman codes this makes are long.
    {"Huffman data garbled", [](uint8_t* side, size_t) { memset(side + 17, 0, 105); }, false},
    // No big values in either channel; the first's part2_3_length 4 and scalefac_compress
    // 399 (74 bits of scale factors).
    {"scale factors past the granule",
     [](uint8_t* side, size_t) {
       SetBits(side, 10, 12, 4), SetBits(side, 22, 9, 0), SetBits(side, 39, 9, 399), SetBits(side, 10 + 63 + 12, 9, 0);
     },
     false},
};

TEST_F(DecoderTest, MpegSeeksPastDamagedLayerThreeFramesAreTheDecodeFromTheStart) {
  TempDir dir;
  const std::string clean = dir.file("clean.mp3");
  std::string error;
  // 22.05 kHz stereo at libsndfile's lowest bitrate: frames of under 255 bytes.
  ASSERT_TRUE(WriteSndfileFixture(clean, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 22050, 2, kSeconds, 0.8, &error))
      << error;
  const std::vector<uint8_t> sound = ReadFileBytes(clean);
  std::vector<size_t> frames;  // offsets of MPEG-2 layer III frames
  static const int kKbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  for (size_t at = 0; at + 4 <= sound.size();) {
    const uint8_t* h = &sound[at];
    const int kbps = kKbps[h[2] >> 4];
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xF2 || kbps == 0 || ((h[2] >> 2) & 3) != 0) {
      ++at;
      continue;
    }
    frames.push_back(at);
    at += static_cast<size_t>(72000 * kbps / 22050 + ((h[2] >> 1) & 1));
  }
  ASSERT_GT(frames.size(), 100u);
  ASSERT_LT(frames[21] - frames[20], 255u) << "the frames are too large to show the fault";

  for (const FrameDamage& kind : kFrameDamage) {
    SCOPED_TRACE(kind.name);
    std::vector<uint8_t> bytes = sound;
    std::vector<size_t> damaged;
    for (size_t f = 20; f + 8 < frames.size(); f += 13) {
      kind.damage(&bytes[frames[f] + ((bytes[frames[f] + 1] & 1) ? 4 : 6)], f);
      damaged.push_back(f);
    }
    const std::string path = dir.file("damaged.mp3");
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    ASSERT_EQ(DecodesInBlocks(path), kind.seenAtOpen);
    for (const char* decoder : {static_cast<const char*>(nullptr), "generic"}) {
      SCOPED_TRACE(decoder ? decoder : "picked");
      SetMpegDecoderForTesting(decoder);
      ExpectExactReadsAfter(path, damaged, 576, 2);
    }
    SetMpegDecoderForTesting(nullptr);
  }
}

// A twolame file with the bit allocation of every 13th frame from frame 20 on set to its
// largest values: each asks for several times the bits its frame holds.
TEST_F(DecoderTest, MpegSeeksPastLayerTwoFramesAskingForMoreThanTheyHoldAreTheDecodeFromTheStart) {
  const MpegCase c = {"L2Mpeg1Stereo192ForDamage", Encoder::TwoLame, 44100, 2, "-b 192"};
  std::vector<uint8_t> bytes = ReadFileBytes(FixtureFor(c));
  std::vector<size_t> frames;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    if (bytes[at] != 0xFF || bytes[at + 1] != 0xFD || (bytes[at + 2] >> 4) != 10) {  // layer II, 192 kbit/s
      ++at;
      continue;
    }
    frames.push_back(at);
    at += 144000 * 192 / 44100 + ((bytes[at + 2] >> 1) & 1);
  }
  ASSERT_GT(frames.size(), 100u);
  std::vector<size_t> damaged;
  for (size_t f = 20; f + 8 < frames.size(); f += 13) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(frames[f] + 4), bytes.begin() + static_cast<std::ptrdiff_t>(frames[f] + 12), 0xFF);
    damaged.push_back(f);
  }
  TempDir dir;
  const std::string path = dir.file("damaged.mp2");
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  // The generic decoder shows a filter out of phase far more often than the one picked.
  for (const char* decoder : {static_cast<const char*>(nullptr), "generic"}) {
    SCOPED_TRACE(decoder ? decoder : "picked");
    SetMpegDecoderForTesting(decoder);
    ExpectExactReadsAfter(path, damaged, 1152, 2);
  }
  SetMpegDecoderForTesting(nullptr);
}

std::string SeekName(const ::testing::TestParamInfo<SeekParam>& info) {
  const char* decoder = std::get<1>(info.param);
  return std::string(std::get<0>(info.param).name) + (decoder ? std::string("_") + decoder : "");
}

INSTANTIATE_TEST_SUITE_P(Mpeg, MpegSeekTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(static_cast<const char*>(nullptr), "generic")),
                         SeekName);

}  // namespace
