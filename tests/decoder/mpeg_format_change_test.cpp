// MPEG files whose frames change format midway, and files with a damaged frame header:
// frames of another channel count are converted into the first frames' format, a change
// of sample rate or layer ends the audio there and says so, a damaged header costs no
// more than the frames around it, and a stream opened on bytes that are no frame begins
// at the frames after them.
#include "decoder_testing.h"

#include "decoder/decoded_source.h"
#include "decoder/source_file.h"
#include "support/fixtures.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

namespace {

struct Part {
  int rate;
  int channels;
  const char* encoder;  // "lame OPTIONS" or "twolame OPTIONS"
};

// One file of a few seconds of the fixtures' music-like noise.
std::vector<uint8_t> EncodedPart(const TempDir& dir, const Part& part, double seconds) {
  static int made = 0;
  const std::string wav = dir.file("part" + std::to_string(++made) + ".wav");
  const std::string out = wav + ".mp";
  if (!WriteFixture(wav, FixtureFormat::Wav16, part.rate, part.channels, seconds)) return {};
  const std::string encoder = part.encoder;
  const bool ok = encoder.compare(0, 5, "lame ") == 0
                      ? LameEncode(wav, out, encoder.substr(5) + " --resample " + std::to_string(part.rate / 1000.0))
                      : std::system(("twolame --quiet " + encoder.substr(8) + " '" + wav + "' '" + out + "' >/dev/null 2>&1").c_str()) == 0;
  return ok ? ReadFileBytes(out) : std::vector<uint8_t>();
}

// The stream's whole decode, checked against its length, and a few reads after seeks
// against it.
std::vector<int16_t> DecodeAndSeek(HSTREAM stream) {
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  EXPECT_EQ(linear.size(), BASS_StreamGetLength(stream));
  const DWORD frameBytes = FrameBytes(stream);
  const size_t frames = linear.size() / frameBytes;
  std::mt19937 random(3);
  std::vector<uint8_t> buffer(3000 * frameBytes);
  for (int i = 0; i < 40 && frames > 0; ++i) {
    const size_t target = i < 10 ? frames - 1 - random() % std::min<size_t>(frames, 20000) : random() % frames;
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, target * frameBytes));
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size()));
    EXPECT_EQ(got, std::min<size_t>(buffer.size(), linear.size() - target * frameBytes));
    if (got == static_cast<DWORD>(-1) || memcmp(buffer.data(), &linear[target * frameBytes], got) != 0) {
      ADD_FAILURE() << "the read after a seek to frame " << target << " differs from the linear decode";
      break;
    }
  }
  return Samples16(linear);
}

enum class Between { Nothing, Id3Tag, Junk };

struct Joined {
  const char* name;
  Part first, second;
  bool endsAtTheJoin;  // another rate or layer: the audio ends where the second file begins
  Between between = Between::Nothing;  // 5,000 bytes between the two
};

// What stands between the two files: an ID3v2 tag, or bytes that are no frame but hold
// sync words of other rates and layers.
std::vector<uint8_t> BytesBetween(Between between) {
  std::vector<uint8_t> bytes;
  if (between == Between::Id3Tag) {
    bytes = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x27, 0x7E};  // 4,990 bytes of frames follow
    bytes.resize(5000, 0);
  } else if (between == Between::Junk) {
    std::mt19937 random(5);
    for (int i = 0; i < 5000; ++i) bytes.push_back(i % 97 == 0 ? 0xFF : static_cast<uint8_t>(random()));
  }
  return bytes;
}

const Joined kJoined[] = {
    {"StereoThenMono", {44100, 2, "lame -b 128"}, {44100, 1, "lame -b 64 -m m"}, false},
    {"MonoThenStereo", {22050, 1, "lame -b 32"}, {22050, 2, "lame -b 64 -m s"}, false},
    {"SameFormatTwice", {44100, 2, "lame -b 128"}, {44100, 2, "lame -V 4"}, false},
    {"RateChanges", {44100, 2, "lame -b 128"}, {48000, 2, "lame -b 128"}, true},
    {"VersionChanges", {44100, 2, "lame -b 128"}, {22050, 2, "lame -b 64"}, true},
    {"LayerChanges", {44100, 2, "twolame -b 192"}, {44100, 2, "lame -b 128"}, true},
    {"TagBetween", {44100, 2, "lame -b 128"}, {44100, 1, "lame -b 64 -m m"}, false, Between::Id3Tag},
    {"JunkBetween", {44100, 2, "lame -b 128"}, {44100, 1, "lame -b 64 -m m"}, false, Between::Junk},
};

// Two files joined with `cat`: every frame is decoded, in the first file's format, as
// libmpg123 decodes the join straight through; or, where the second file can't be turned
// into that format, the first file's audio exactly, and the stream says where it ends.
TEST_F(DecoderTest, MpegFilesJoinedAreDecodedWholeOrEndWhereTheFormatChanges) {
  TempDir dir;
  for (const Joined& c : kJoined) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> first = EncodedPart(dir, c.first, 3.0), second = EncodedPart(dir, c.second, 3.0);
    ASSERT_FALSE(first.empty() || second.empty());
    std::vector<uint8_t> plain = first, joined = first, between = BytesBetween(c.between);
    plain.insert(plain.end(), second.begin(), second.end());
    joined.insert(joined.end(), between.begin(), between.end());
    joined.insert(joined.end(), second.begin(), second.end());
    const std::string expectedPath = dir.file("expected.mp3"), path = dir.file(std::string(c.name) + ".mp3");
    ASSERT_TRUE(WriteFileBytes(expectedPath, c.endsAtTheJoin ? first : plain) && WriteFileBytes(path, joined));

    // What lies between the two is no audio: the join without it, as libmpg123 decodes it.
    long rate = 0;
    int channels = 0;
    const std::vector<int16_t> expected = MpegStraightThrough(expectedPath, nullptr, &rate, &channels);
    ASSERT_EQ(channels, c.first.channels);
    ASSERT_GT(expected.size(), static_cast<size_t>(c.endsAtTheJoin ? 2.9 : 5.9) * rate * channels);

    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info = {};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.freq, static_cast<DWORD>(rate));
    EXPECT_EQ(info.chans, static_cast<DWORD>(channels));
    const std::vector<int16_t> got = DecodeAndSeek(stream);
    EXPECT_EQ(got.size(), expected.size()) << "seconds: " << got.size() / channels / static_cast<double>(rate)
                                            << " of " << expected.size() / channels / static_cast<double>(rate);
    EXPECT_TRUE(got == expected) << "the decode differs from libmpg123's straight through";
    QWORD end = 0;
    EXPECT_EQ(BASS_StreamGetEarlyEnd(stream, &end), c.endsAtTheJoin ? TRUE : FALSE);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    if (c.endsAtTheJoin) {
      EXPECT_EQ(end, BASS_StreamGetLength(stream));
    }
    EXPECT_TRUE(BASS_StreamFree(stream));
  }
}

// The MPEG backend opened where no frame starts, on bytes in front of two files joined
// with junk between: the stream is the frames after those bytes, as when the stream
// table finds the frames after junk, and decodes as the file without them does. Left to
// resync on its own, libmpg123 takes a sync word of another rate in the junk between for
// a frame and stops there: the second file is lost, and nothing says so.
TEST_F(DecoderTest, MpegSourceOpenedWhereNoFrameStartsBeginsAtTheFramesAfterIt) {
  TempDir dir;
  const Part part = {22050, 2, "lame -b 64"};
  const std::vector<uint8_t> first = EncodedPart(dir, part, 3.0), second = EncodedPart(dir, part, 3.0);
  ASSERT_FALSE(first.empty() || second.empty());
  const std::vector<uint8_t> between = BytesBetween(Between::Junk);
  std::vector<uint8_t> joined = first;
  joined.insert(joined.end(), between.begin(), between.end());
  joined.insert(joined.end(), second.begin(), second.end());
  std::vector<uint8_t> behind(700, 'x');
  behind.insert(behind.end(), joined.begin(), joined.end());
  const std::string joinedPath = dir.file("joined.mp3"), path = dir.file("behind.mp3");
  ASSERT_TRUE(WriteFileBytes(joinedPath, joined) && WriteFileBytes(path, behind));
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, joinedPath.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  const std::vector<int16_t> expected = Samples16(DecodeToEnd(stream));
  const int channels = static_cast<int>(FrameBytes(stream) / 2);
  EXPECT_TRUE(BASS_StreamFree(stream));
  ASSERT_GT(expected.size(), static_cast<size_t>(5.9 * part.rate * channels));

  int error = BASS_OK;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(path.c_str(), &error);
  ASSERT_TRUE(file);
  const std::unique_ptr<DecodedSource> source = OpenMpegSource(*file, 0, PcmOutput::Integer, &error);
  ASSERT_TRUE(source) << "error " << error;
  const int64_t length = MeasureExactLength(*source);
  std::vector<int16_t> got, buffer(4099 * static_cast<size_t>(channels));
  uint8_t* const into = reinterpret_cast<uint8_t*>(buffer.data());
  for (int64_t n; (n = source->Read(into, 4099)) > 0;) got.insert(got.end(), buffer.begin(), buffer.begin() + n * channels);
  EXPECT_EQ(static_cast<int64_t>(got.size()) / channels, length) << "the decode from the start ends elsewhere";
  EXPECT_TRUE(got == expected) << "the decode differs from the file's without the bytes in front";
  for (const double where : {0.2, 0.55, 0.9}) {
    const int64_t frame = static_cast<int64_t>(where * static_cast<double>(length));
    ASSERT_TRUE(source->Seek(frame));
    int64_t read = 0;
    for (int64_t n; read < 1000 && (n = source->Read(into + read * 2 * channels, 1000 - read)) > 0;) read += n;
    ASSERT_EQ(read, 1000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1000 * channels, got.begin() + frame * channels))
        << "the read after a seek to frame " << frame << " differs from the decode from the start";
  }
}

// Free format: no bitrate in the header, every frame as long as the first. Layer III
// decodes as libmpg123 decodes it straight through (the seek table has its seeks).
// twolame's layer II of this kind libmpg123 decodes to noise: it reads the frames' bit
// allocation by another table than they were written by, and gives up on them partway,
// so the stream is decoded in blocks; it must still open, and keep its promises.
TEST_F(DecoderTest, MpegFreeFormatOpens) {
  TempDir dir;
  const Part kParts[] = {{44100, 2, "lame --freeformat -b 200"}, {32000, 1, "lame --freeformat -b 40"},
                         {44100, 2, "twolame --freeformat -b 200"}};
  for (const Part& part : kParts) {
    SCOPED_TRACE(part.encoder);
    const std::vector<uint8_t> bytes = EncodedPart(dir, part, 3.0);
    ASSERT_GT(bytes.size(), 4u);
    ASSERT_EQ(bytes[2] >> 4, 0) << "not free format";
    const std::string path = dir.file("free.mp3");
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    long rate = 0;
    int channels = 0;
    const std::vector<int16_t> expected = MpegStraightThrough(path, nullptr, &rate, &channels);
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info = {};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_MPEG));
    EXPECT_EQ(info.freq, static_cast<DWORD>(part.rate));
    const std::vector<int16_t> got = DecodeAndSeek(stream);
    EXPECT_EQ(got.size(), expected.size());
    if (strncmp(part.encoder, "lame", 4) == 0) {
      EXPECT_TRUE(got == expected);
    }
    EXPECT_TRUE(BASS_StreamFree(stream));
  }
}

// One bit of a frame header flipped, in each field that makes a frame's format or its
// length, in two frames of the file.
struct HeaderBit {
  const char* name;
  int bit;  // from the header's first bit, most significant first
};

const HeaderBit kHeaderBits[] = {
    {"sync", 5},        {"version", 12},     {"layer", 14},    {"bitrate high", 16},
    {"bitrate low", 19}, {"sample rate", 21}, {"padding", 22}, {"reserved emphasis", 30},
};

struct Subject {
  const char* name;
  Part part;
  int frameSamples;
};

const Subject kSubjects[] = {
    {"LameInfoFrame", {44100, 2, "lame -b 128"}, 1152},
    {"LameVbrMpeg2", {22050, 2, "lame -V 5"}, 576},
    {"TwoLame", {44100, 2, "twolame -b 192"}, 1152},
    {"LameMonoMpeg25", {11025, 1, "lame -b 16"}, 576},
};

// The file's decode is the undamaged file's, but for the samples of a few frames around
// each damaged header: libmpg123 stopped at such a header, or took a false header in the
// data after it for a frame of another rate.
TEST_F(DecoderTest, MpegDamagedFrameHeaderCostsAtMostTheFramesAroundIt) {
  TempDir dir;
  for (const Subject& subject : kSubjects) {
    SCOPED_TRACE(subject.name);
    const std::vector<uint8_t> sound = EncodedPart(dir, subject.part, 4.0);
    const std::vector<size_t> frames = MpegFrameOffsets(sound);
    ASSERT_GT(frames.size(), 60u);
    const std::string soundPath = dir.file("sound.mp3");
    ASSERT_TRUE(WriteFileBytes(soundPath, sound));
    const HSTREAM original = BASS_StreamCreateFile(FALSE, soundPath.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(original, 0u);
    const std::vector<int16_t> expected = Samples16(DecodeToEnd(original));
    const int channels = static_cast<int>(FrameBytes(original) / 2);
    ASSERT_TRUE(BASS_StreamFree(original));

    for (const HeaderBit& flip : kHeaderBits) {
      SCOPED_TRACE(flip.name);
      std::vector<uint8_t> bytes = sound;
      for (const double where : {0.3, 0.7}) {
        const size_t at = frames[static_cast<size_t>(where * frames.size())];
        bytes[at + flip.bit / 8] ^= static_cast<uint8_t>(0x80 >> (flip.bit % 8));
      }
      const std::string path = dir.file("damaged.mp3");
      ASSERT_TRUE(WriteFileBytes(path, bytes));
      const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
      ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
      const std::vector<int16_t> got = DecodeAndSeek(stream);
      EXPECT_TRUE(BASS_StreamFree(stream));
      EXPECT_EQ(got.size(), expected.size()) << "seconds: " << got.size() / channels / static_cast<double>(subject.part.rate);
      // The frames whose samples differ, in stretches of at most 4 frames, one for each header.
      std::vector<int64_t> stretches;  // first and last differing frame of each
      const int64_t span = 4 * subject.frameSamples;
      for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
        if (got[i] == expected[i]) continue;
        const int64_t frame = static_cast<int64_t>(i) / channels;
        if (stretches.empty() || frame - stretches.back() > span) stretches.insert(stretches.end(), {frame, frame});
        stretches.back() = frame;
      }
      EXPECT_LE(stretches.size(), 4u) << "samples differ in more places than the two damaged frames";
      for (size_t i = 0; i + 1 < stretches.size(); i += 2)
        EXPECT_LE(stretches[i + 1] - stretches[i], span) << "from frame " << stretches[i];
    }
  }
}

}  // namespace
