// Every format the layer decodes: its info, an exact length, and seeks that land on the
// very bytes a decode from the start holds there, in 16-bit and in float output.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

namespace {

const double kSeconds = 3.0;

enum class Reference {
  None,
  OwnData,  // a WAV file's own data chunk
  Wav16,    // the data chunk of a 16-bit WAV made from the same signal
  Wav8,     // the same, 8-bit
};

enum class Shape {
  Whole,
  Truncated,  // the last 40% of the file's bytes gone
  Chopped,    // Ogg only: the second half as a stream of its own
  Chained,    // Ogg only: the whole file, then its second half as another link
  Tangled,    // Ogg only: the whole file with a page of a stream it never began inside
};

struct FormatCase {
  const char* name;
  int sndfileFormat;   // 0: MPEG layer II, by twolame from a 16-bit WAV
  int rate;
  int channels;
  double compression;  // lossy encoders' level, -1 for their default
  Shape shape;
  DWORD ctype;
  bool eightBit;
  bool gapless;        // decodes to exactly the frames that were encoded
  Reference reference;
};

const DWORD kSnd = BASS_CTYPE_STREAM_SNDFILE;
const DWORD kOgg = BASS_CTYPE_STREAM_VORBIS;
const DWORD kMpeg = BASS_CTYPE_STREAM_MPEG;
const DWORD kFlac = BASS_CTYPE_STREAM_FLAC;
const int kWav = SF_FORMAT_WAV;
const int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
const int kVorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
const Shape kWhole = Shape::Whole;
const Shape kCutShort = Shape::Truncated;
const Shape kChopped = Shape::Chopped;

const FormatCase kFormats[] = {
    {"Wav16", kWav | SF_FORMAT_PCM_16, 44100, 2, -1, kWhole, kSnd, false, true, Reference::OwnData},
    {"Wav16Mono48k", kWav | SF_FORMAT_PCM_16, 48000, 1, -1, kWhole, kSnd, false, true, Reference::OwnData},
    {"Wav16SixChannels", kWav | SF_FORMAT_PCM_16, 48000, 6, -1, kWhole, kSnd, false, true, Reference::OwnData},
    {"Wav8Mono", kWav | SF_FORMAT_PCM_U8, 22050, 1, -1, kWhole, kSnd, true, true, Reference::OwnData},
    {"Wav8Stereo", kWav | SF_FORMAT_PCM_U8, 44100, 2, -1, kWhole, kSnd, true, true, Reference::OwnData},
    {"Wav24", kWav | SF_FORMAT_PCM_24, 44100, 2, -1, kWhole, kSnd, false, true, Reference::None},
    {"Wav32", kWav | SF_FORMAT_PCM_32, 44100, 2, -1, kWhole, kSnd, false, true, Reference::None},
    {"WavFloat", kWav | SF_FORMAT_FLOAT, 44100, 2, -1, kWhole, kSnd, false, true, Reference::None},
    // ADPCM decodes in whole blocks, the padding of the last one included.
    {"WavImaAdpcm", kWav | SF_FORMAT_IMA_ADPCM, 44100, 2, -1, kWhole, kSnd, false, false, Reference::None},
    {"WavMsAdpcm", kWav | SF_FORMAT_MS_ADPCM, 22050, 1, -1, kWhole, kSnd, false, false, Reference::None},
    {"WavGsm610", kWav | SF_FORMAT_GSM610, 8000, 1, -1, kWhole, kSnd, false, false, Reference::None},
    {"WavExtensible", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 6, -1, kWhole, kSnd, false, true, Reference::Wav16},
    {"Aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2, -1, kWhole, kSnd, false, true, Reference::Wav16},
    {"Aiff8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 22050, 1, -1, kWhole, kSnd, true, true, Reference::Wav8},
    {"Flac16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, -1, kWhole, kFlac, false, true, Reference::Wav16},
    {"Flac24SixChannels", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 6, -1, kWhole, kFlac, false, true, Reference::None},
    {"OggVorbis", kVorbis, 44100, 2, -1, kWhole, kOgg, false, true, Reference::None},
    {"OggVorbisMono22k", kVorbis, 22050, 1, -1, kWhole, kOgg, false, true, Reference::None},
    {"OggVorbisSixChannels", kVorbis, 48000, 6, -1, kWhole, kOgg, false, true, Reference::None},
    {"Mp3", kMp3, 44100, 2, -1, kWhole, kMpeg, false, true, Reference::None},
    {"Mp3Mono22k", kMp3, 22050, 1, -1, kWhole, kMpeg, false, true, Reference::None},
    // The smallest frames, whose bit reservoir reaches back over the most of them. At a
    // constant bitrate libsndfile writes no info frame, so there is nothing to trim.
    {"Mp3LowBitrate", kMp3, 44100, 2, 1.0, kWhole, kMpeg, false, false, Reference::None},
    {"Mp3Mono8kLowBitrate", kMp3, 8000, 1, 1.0, kWhole, kMpeg, false, false, Reference::None},
    // twolame writes no gapless information: the length is whole frames of 1152.
    {"Mp2", 0, 44100, 2, -1, kWhole, kMpeg, false, false, Reference::None},
    {"Mp2Mono48k", 0, 48000, 1, -1, kWhole, kMpeg, false, false, Reference::None},
    // Cut short: whatever the header promised, the file decodes to a shorter end.
    {"Wav16Truncated", kWav | SF_FORMAT_PCM_16, 44100, 2, -1, kCutShort, kSnd, false, false, Reference::OwnData},
    {"WavImaAdpcmTruncated", kWav | SF_FORMAT_IMA_ADPCM, 44100, 2, -1, kCutShort, kSnd, false, false, Reference::None},
    {"WavMsAdpcmTruncated", kWav | SF_FORMAT_MS_ADPCM, 22050, 1, -1, kCutShort, kSnd, false, false, Reference::None},
    {"WavGsm610Truncated", kWav | SF_FORMAT_GSM610, 8000, 1, -1, kCutShort, kSnd, false, false, Reference::None},
    {"Flac16Truncated", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, -1, kCutShort, kFlac, false, false, Reference::None},
    {"OggVorbisTruncated", kVorbis, 44100, 2, -1, kCutShort, kOgg, false, false, Reference::None},
    // Its sample positions start mid-way, where vorbisfile's own seeking stumbles.
    {"OggVorbisChopped", kVorbis, 44100, 2, -1, kChopped, kOgg, false, false, Reference::None},
    {"OggVorbisChained", kVorbis, 44100, 2, -1, Shape::Chained, kOgg, false, false, Reference::None},
    // Seeks in it go by a fresh open and decoding forward, never by the pages.
    {"OggVorbisTangled", kVorbis, 44100, 2, -1, Shape::Tangled, kOgg, false, true, Reference::None},
    {"Mp3Truncated", kMp3, 44100, 2, -1, kCutShort, kMpeg, false, false, Reference::None},
    {"Mp2Truncated", 0, 44100, 2, -1, kCutShort, kMpeg, false, false, Reference::None},
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

// Fixtures are made once per process, on first use, with no name extension: the layer
// has only the content to go by.
std::string FixtureFor(const std::string& name, int sndfileFormat, int rate, int channels,
                       double compression) {
  static TempDir dir;
  static std::map<std::string, std::string> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::string path = dir.file(name);
  std::string error;
  bool ok;
  if (sndfileFormat == 0) {
    const std::string source = "wav16-" + std::to_string(rate) + "-" + std::to_string(channels);
    const std::string wav = FixtureFor(source, kWav | SF_FORMAT_PCM_16, rate, channels, -1);
    ok = WriteMp2Fixture(wav, path);
  } else {
    ok = WriteSndfileFixture(path, sndfileFormat, rate, channels, kSeconds, compression, &error);
  }
  if (!ok) {
    ADD_FAILURE() << "can't make the fixture " << name << ": " << error;
    return "";
  }
  made[name] = path;
  return path;
}

std::string FixtureFor(const FormatCase& c) {
  const std::string whole = FixtureFor(std::string(c.name) + "-whole", c.sndfileFormat, c.rate,
                                       c.channels, c.compression);
  if (c.shape == Shape::Whole || whole.empty()) return whole;
  const std::string shaped = whole + "-shaped";
  if (std::filesystem::exists(shaped)) return shaped;
  switch (c.shape) {
    case Shape::Whole: break;
    case Shape::Truncated: {
      std::filesystem::copy_file(whole, shaped);
      const double size = static_cast<double>(std::filesystem::file_size(whole));
      std::filesystem::resize_file(shaped, static_cast<uintmax_t>(size * 0.6));
      break;
    }
    case Shape::Chopped:
      if (!WriteChoppedOgg(whole, shaped)) ADD_FAILURE() << "can't chop " << whole;
      break;
    case Shape::Tangled:
      if (!WriteTangledOgg(whole, shaped)) ADD_FAILURE() << "can't tangle " << whole;
      break;
    case Shape::Chained: {
      const std::string half = whole + "-half";
      if (!WriteChoppedOgg(whole, half)) ADD_FAILURE() << "can't chop " << whole;
      std::vector<uint8_t> bytes = ReadFileBytes(whole);
      const std::vector<uint8_t> tail = ReadFileBytes(half);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      WriteFileBytes(shaped, bytes);
      break;
    }
  }
  return shaped;
}

std::vector<uint8_t> ReferenceFor(const FormatCase& c, const std::string& path) {
  switch (c.reference) {
    case Reference::None: return {};
    case Reference::OwnData: return WavData(path);
    case Reference::Wav16:
    case Reference::Wav8: {
      const bool wide = c.reference == Reference::Wav16;
      const std::string name = std::string(wide ? "wav16-" : "wav8-") + std::to_string(c.rate) +
                               "-" + std::to_string(c.channels);
      return WavData(FixtureFor(name, kWav | (wide ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_U8), c.rate,
                                c.channels, -1));
    }
  }
  return {};
}

class StreamFormatTest : public DecoderTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    path_ = FixtureFor(GetParam());
    ASSERT_FALSE(path_.empty());
    stream_ = BASS_StreamCreateFile(FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream_, 0u) << "error " << BASS_ErrorGetCode();
    frameBytes_ = FrameBytes(stream_);
  }

  std::string path_;
  HSTREAM stream_ = 0;
  DWORD frameBytes_ = 0;
};

TEST_P(StreamFormatTest, DecodesToItsExactLength) {
  const FormatCase& c = GetParam();
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream_, &info));
  EXPECT_EQ(info.freq, static_cast<DWORD>(c.rate));
  EXPECT_EQ(info.chans, static_cast<DWORD>(c.channels));
  EXPECT_EQ(info.flags & BASS_SAMPLE_8BITS, c.eightBit ? BASS_SAMPLE_8BITS : 0u);
  EXPECT_EQ(info.ctype, c.ctype);

  const QWORD length = BASS_StreamGetLength(stream_);
  const std::vector<uint8_t> decoded = DecodeToEnd(stream_);
  EXPECT_EQ(decoded.size(), length);
  const QWORD encoded = static_cast<QWORD>(kSeconds * c.rate) * frameBytes_;
  if (c.gapless) {
    EXPECT_EQ(length, encoded);
  }
  if (c.shape == Shape::Truncated || c.shape == Shape::Chopped) {
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, encoded);
  }
  if (c.shape == Shape::Chained) {
    EXPECT_GT(length, encoded);
  }

  std::vector<uint8_t> expected = ReferenceFor(c, path_);
  if (!expected.empty()) {
    if (c.shape == Shape::Truncated) expected.resize(expected.size() / frameBytes_ * frameBytes_);
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected) << "the samples differ from the reference";
  }
}

// Seek-and-read pairs of every kind, each read compared with the linear decode, which
// leaves the stream at its end.
void ExpectEverySeekOnTheLinearDecode(HSTREAM stream, const FormatCase& c) {
  const DWORD frameBytes = FrameBytes(stream);
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  const int64_t frames = static_cast<int64_t>(linear.size() / frameBytes);
  ASSERT_GT(frames, 0);
  const int64_t fewMs = c.rate / 200;  // 5 ms
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>()(c.name)));
  auto below = [&](int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(random() % n); };

  enum Kind { Back, FarForward, ShortForward, NearEnd, End, PastEnd, kKinds };
  const char* kKindNames[] = {"back",         "far forward", "short forward",
                              "near the end", "the end",     "past the end"};
  int64_t at = frames;  // the linear decode left the stream at its end
  std::vector<uint8_t> buffer;
  int wrong = 0;
  std::string firstWrong;
  for (int i = 0; i < 300; ++i) {
    const Kind kind = static_cast<Kind>(random() % kKinds);
    int64_t target = at;
    switch (kind) {
      case Back: target = below(at + 1); break;
      case FarForward: target = at + below(frames - at + 1); break;
      case ShortForward: target = std::min(frames, at + 1 + below(fewMs)); break;
      case NearEnd: target = frames - 1 - below(std::min<int64_t>(frames, 3 * fewMs)); break;
      case End: target = frames; break;
      case PastEnd: target = frames + 1 + below(100); break;
      case kKinds: break;
    }
    // Anywhere inside the frame: positions round down.
    const QWORD pos = static_cast<QWORD>(target) * frameBytes + below(frameBytes);
    if (kind == PastEnd) {
      EXPECT_FALSE(BASS_ChannelSetPosition(stream, pos));
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
      target = at;  // the next read carries on from where the stream was
    } else {
      ASSERT_TRUE(BASS_ChannelSetPosition(stream, pos)) << "error " << BASS_ErrorGetCode();
    }
    ASSERT_EQ(BASS_ChannelGetPosition(stream), static_cast<QWORD>(target) * frameBytes);

    const DWORD ask = static_cast<DWORD>(1 + below(8 * fewMs * frameBytes));
    buffer.assign(ask, 0);
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), ask);
    if (target == frames) {
      EXPECT_EQ(got, static_cast<DWORD>(-1));
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
      at = frames;
      continue;
    }
    const size_t offset = static_cast<size_t>(target) * frameBytes;
    const size_t whole = ask / frameBytes * frameBytes;
    const DWORD expected = static_cast<DWORD>(std::min(whole, linear.size() - offset));
    ASSERT_EQ(got, expected) << "asked " << ask << " at frame " << target;
    if (memcmp(buffer.data(), &linear[offset], got) != 0) {
      if (wrong++ == 0)
        firstWrong = std::string("after a seek ") + kKindNames[kind] + " from frame " +
                     std::to_string(at) + " to frame " + std::to_string(target);
    }
    at = target + got / frameBytes;
  }
  EXPECT_EQ(wrong, 0) << "reads that differ from the linear decode; the first " << firstWrong;
}

TEST_P(StreamFormatTest, EverySeekLandsOnTheLinearDecode) { ExpectEverySeekOnTheLinearDecode(stream_, GetParam()); }

// What the source itself holds, whichever output is read.
DWORD ExpectedOrigres(const FormatCase& c) {
  if (c.ctype == kOgg || c.ctype == kMpeg) return 0;
  switch (c.sndfileFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    case SF_FORMAT_FLOAT: return 32 | BASS_ORIGRES_FLOAT;
  }
  return 0;  // ADPCM, GSM 6.10
}

// At the source's own resolution: the same frames as the 16-bit output, 4 bytes a sample,
// and seeks as exact.
TEST_P(StreamFormatTest, FloatOutputIsTheSameFramesAndSeeksExactly) {
  const FormatCase& c = GetParam();
  const HSTREAM floats = BASS_StreamCreateFile(FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  ASSERT_NE(floats, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info = {}, floatInfo = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream_, &info));
  ASSERT_TRUE(BASS_ChannelGetInfo(floats, &floatInfo));
  EXPECT_EQ(info.flags & BASS_SAMPLE_FLOAT, 0u);
  EXPECT_EQ(floatInfo.flags, static_cast<DWORD>(BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
  EXPECT_EQ(floatInfo.freq, info.freq);
  EXPECT_EQ(floatInfo.chans, info.chans);
  EXPECT_EQ(floatInfo.ctype, info.ctype);
  EXPECT_EQ(info.origres, ExpectedOrigres(c));
  EXPECT_EQ(floatInfo.origres, info.origres);
  ASSERT_EQ(FrameBytes(floats), 4 * info.chans);
  EXPECT_EQ(BASS_StreamGetLength(floats) / FrameBytes(floats), BASS_StreamGetLength(stream_) / frameBytes_);
  ExpectEverySeekOnTheLinearDecode(floats, c);
  // A twin reads the same floats.
  ASSERT_TRUE(BASS_ChannelSetPosition(floats, 0));
  const std::vector<uint8_t> linear = DecodeToEnd(floats);
  const HSTREAM twin = BASS_StreamCreateTwin(floats);
  ASSERT_NE(twin, 0u) << "error " << BASS_ErrorGetCode();
  EXPECT_TRUE(BASS_StreamFree(floats));
  EXPECT_TRUE(DecodeToEnd(twin) == linear);
  EXPECT_TRUE(BASS_StreamFree(twin));
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamFormatTest, ::testing::ValuesIn(kFormats),
                         CaseName<FormatCase>);

}  // namespace
