// The decoder follows a file's content, never its name: what isn't audio is refused with
// a code, and MPEG frames are found past tags and junk.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A valid MPEG-1 layer III header: 128 kbit/s, 44.1 kHz, stereo, frames of 417 bytes.
const uint8_t kMpegHeader[4] = {0xFF, 0xFB, 0x90, 0x64};
const size_t kMpegFrameBytes = 417;

std::vector<uint8_t> RandomBytes(uint32_t seed, size_t count) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Random bytes with MPEG headers strewn over them, none where the one before ends.
std::vector<uint8_t> RandomWithStraySyncs(uint32_t seed) {
  std::vector<uint8_t> bytes = RandomBytes(seed, 64 * 1024);
  for (size_t at = 100 + seed; at + 4 < bytes.size(); at += 997) memcpy(&bytes[at], kMpegHeader, 4);
  return bytes;
}

// Random bytes holding `frames` headers in a row, each where the one before ends.
std::vector<uint8_t> RandomWithChainedSyncs(int frames) {
  std::vector<uint8_t> bytes = RandomBytes(99, 16 * 1024);
  for (int i = 0; i < frames; ++i) memcpy(&bytes[1000 + i * kMpegFrameBytes], kMpegHeader, 4);
  return bytes;
}

// An ID3v2.4 tag whose body is `body`; its size is stored 7 bits to a byte.
std::vector<uint8_t> Id3v2Tag(const std::vector<uint8_t>& body) {
  const size_t n = body.size();
  std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<uint8_t>((n >> shift) & 0x7F));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> PngImage() {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',  // signature
                              0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 64, 0, 0, 0, 64,
                              8, 6, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  png = Concat(png, {0, 0, 0x10, 0, 'I', 'D', 'A', 'T'});
  png = Concat(png, RandomBytes(5, 4096));
  return Concat(png, {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
}

struct NotAudioCase {
  const char* name;
  const char* fileName;  // names that promise audio: only the content counts
  std::function<std::vector<uint8_t>()> content;
};

const std::string kProse =
    "This is a letter, not a song. It has sentences and full stops, and a few numbers: "
    "44100, 128, 2. Nothing in it should ever come out of a speaker.\n";

const NotAudioCase kNotAudio[] = {
    {"PlainText", "letter.mp3", [] { std::string s; for (int i = 0; i < 60; ++i) s += kProse; return Text(s); }},
    {"PngImage", "picture.wav", PngImage},
    {"PngImageNamedMp3", "picture.mp3", PngImage},
    {"RandomBytes1", "noise.mp3", [] { return RandomWithStraySyncs(1); }},
    {"RandomBytes2", "noise.mp2", [] { return RandomWithStraySyncs(2); }},
    {"RandomBytes3", "noise.ogg", [] { return RandomWithStraySyncs(3); }},
    {"RandomBytes4", "noise.wav", [] { return RandomWithStraySyncs(4); }},
    {"ThreeChainedMpegHeaders", "short.mp3", [] { return RandomWithChainedSyncs(3); }},
    {"Empty", "empty.wav", [] { return std::vector<uint8_t>(); }},
    {"Id3TagOnly", "tag.mp3", [] { return Id3v2Tag(std::vector<uint8_t>(1000, 0)); }},
    {"Id3TagThenText", "tagged.mp3", [] { return Concat(Id3v2Tag(Text("TIT2 title")), Text(kProse)); }},
    {"RiffButNotWave", "movie.wav", [] { return Concat(Text("RIFF\x10\x27\0\0AVI LIST"), RandomBytes(6, 10000)); }},
};

void PrintTo(const NotAudioCase& c, std::ostream* out) { *out << c.name; }

class NotAudioTest : public DecoderTest, public ::testing::WithParamInterface<NotAudioCase> {};

TEST_P(NotAudioTest, IsRefusedAsNotAudio) {
  TempDir dir;
  const std::string path = dir.file(GetParam().fileName);
  ASSERT_TRUE(WriteFileBytes(path, GetParam().content()));
  EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
}

INSTANTIATE_TEST_SUITE_P(Content, NotAudioTest, ::testing::ValuesIn(kNotAudio),
                         CaseName<NotAudioCase>);

class ContentTest : public DecoderTest {
 protected:
  void ExpectRefused(const std::string& path, int code) {
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u) << path;
    EXPECT_EQ(BASS_ErrorGetCode(), code) << path;
  }
  TempDir dir_;
};

TEST_F(ContentTest, PathsThatNameNoReadableFileAreRefused) {
  ExpectRefused(dir_.file("missing.wav"), BASS_ERROR_FILEOPEN);
  ExpectRefused(dir_.path(), BASS_ERROR_FILEOPEN);
  // A pipe would block an open that waited for a writer.
  const std::string pipe = dir_.file("pipe.wav");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ExpectRefused(pipe, BASS_ERROR_FILEOPEN);
}

TEST_F(ContentTest, UnreadableFileIsRefused) {
  const std::string path = dir_.file("locked.wav");
  ASSERT_TRUE(WriteFixture(path, FixtureFormat::Wav16, 8000, 1, 0.1));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  if (geteuid() != 0) {
    ExpectRefused(path, BASS_ERROR_FILEOPEN);
    return;
  }
  // Root reads anything, so the open is tried by a child that has given root up.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    _exit(stream == 0 && BASS_ErrorGetCode() == BASS_ERROR_FILEOPEN ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not give up root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused with BASS_ERROR_FILEOPEN";
}

// Refusals hold on to nothing and disturb no stream already open.
TEST_F(ContentTest, RefusalsLeaveOpenStreamsAndDescriptorsAlone) {
  const std::string song = dir_.file("song");
  ASSERT_TRUE(WriteFixture(song, FixtureFormat::Wav16, 44100, 2, 1.0));
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, song.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u);
  std::vector<uint8_t> before(4000), after(4000);
  ASSERT_EQ(BASS_ChannelGetData(stream, before.data(), 4000), 4000u);

  const int descriptors = OpenDescriptorCount();
  for (const NotAudioCase& c : kNotAudio) {
    const std::string path = dir_.file(c.fileName);
    ASSERT_TRUE(WriteFileBytes(path, c.content()));
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u) << c.name;
  }
  ExpectRefused(dir_.file("missing"), BASS_ERROR_FILEOPEN);
  ExpectRefused(dir_.path(), BASS_ERROR_FILEOPEN);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);

  ASSERT_TRUE(BASS_ChannelSetPosition(stream, 0));
  ASSERT_EQ(BASS_ChannelGetData(stream, after.data(), 4000), 4000u);
  EXPECT_TRUE(before == after);
}

// Audio under a name that promises another format opens with the decoder its content needs.
TEST_F(ContentTest, NamesDoNotChooseTheDecoder) {
  struct Misnamed {
    const char* name;
    FixtureFormat format;
    DWORD ctype;
  };
  const Misnamed cases[] = {{"mp3-named.wav", FixtureFormat::Mp3, BASS_CTYPE_STREAM_MPEG},
                            {"wav-named.mp3", FixtureFormat::Wav16, BASS_CTYPE_STREAM_SNDFILE},
                            {"ogg-named.mp2", FixtureFormat::OggVorbis, BASS_CTYPE_STREAM_VORBIS},
                            {"flac-named.ogg", FixtureFormat::Flac16, BASS_CTYPE_STREAM_FLAC}};
  for (const Misnamed& c : cases) {
    const std::string path = dir_.file(c.name);
    ASSERT_TRUE(WriteFixture(path, c.format, 44100, 2, 0.5));
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u) << c.name;
    BASS_CHANNELINFO info = {};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.ctype, c.ctype) << c.name;
  }
}

// No encoder here writes layer I, so the file is made by hand: frames whose bit
// allocation is all zero are valid and decode to silence.
TEST_F(ContentTest, MpegLayerOneOpens) {
  // MPEG-1 layer I, no CRC, 192 kbit/s, 44.1 kHz, stereo: (12 * 192000 / 44100) * 4 bytes.
  const uint8_t header[4] = {0xFF, 0xFF, 0x60, 0x00};
  const size_t frameBytes = 208, frames = 200;
  std::vector<uint8_t> bytes(frameBytes * frames, 0);
  for (size_t f = 0; f < frames; ++f) memcpy(&bytes[f * frameBytes], header, 4);
  const std::string path = dir_.file("layer1.mp3");
  ASSERT_TRUE(WriteFileBytes(path, bytes));

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_MPEG));
  EXPECT_EQ(info.freq, 44100u);
  EXPECT_EQ(info.chans, 2u);
  EXPECT_EQ(BASS_StreamGetLength(stream), frames * 384 * 4);  // 384 samples a frame
  const std::vector<uint8_t> pcm = DecodeToEnd(stream);
  EXPECT_EQ(pcm.size(), frames * 384 * 4);
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](uint8_t b) { return b == 0; }));
}

// Ogg Opus goes to libopusfile, never to libsndfile, whose Ogg seeking is not to be
// trusted (with Vorbis it isn't sample-exact), whatever the file is called.
TEST_F(ContentTest, OggOpusIsDecodedByItsContent) {
  const std::string path = dir_.file("opus.wav");
  std::string error;
  const int opus = SF_FORMAT_OGG | SF_FORMAT_OPUS;
  ASSERT_TRUE(WriteSndfileFixture(path, opus, 48000, 2, 0.5, -1, &error)) << error;
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_OPUS));
  EXPECT_EQ(BASS_StreamGetLength(stream), 24000u * 4);
}

// Whatever comes before or after the audio, the samples are those of the bare file.
struct WrappingCase {
  const char* name;
  FixtureFormat format;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
};

std::vector<uint8_t> Id3v1Tag() {
  std::vector<uint8_t> tag = Text("TAGtitle");
  tag.resize(128, 0);
  return tag;
}

const WrappingCase kWrappings[] = {
    // The tag's body holds headers that would chain if it were read as frames.
    {"Mp3AfterId3v2", FixtureFormat::Mp3, Id3v2Tag(RandomWithChainedSyncs(6)), {}},
    {"Mp3AfterTwoId3v2Tags", FixtureFormat::Mp3,
     Concat(Id3v2Tag(Text("first")), Id3v2Tag(std::vector<uint8_t>(3000, 0))), {}},
    {"Mp3AfterJunk", FixtureFormat::Mp3, RandomWithStraySyncs(8), {}},
    {"Mp3BeforeId3v1", FixtureFormat::Mp3, {}, Id3v1Tag()},
    {"FlacAfterId3v2", FixtureFormat::Flac16, Id3v2Tag(Text("TIT2 title")), {}},
};

void PrintTo(const WrappingCase& c, std::ostream* out) { *out << c.name; }

class WrappingTest : public DecoderTest, public ::testing::WithParamInterface<WrappingCase> {
 protected:
  std::vector<uint8_t> Decode(const std::string& path, DWORD* ctype) {
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    if (!stream) return {};
    BASS_CHANNELINFO info = {};
    BASS_ChannelGetInfo(stream, &info);
    *ctype = info.ctype;
    const std::vector<uint8_t> pcm = DecodeToEnd(stream);
    EXPECT_EQ(pcm.size(), BASS_StreamGetLength(stream));
    return pcm;
  }
};

TEST_P(WrappingTest, DecodesLikeTheBareFile) {
  const WrappingCase& c = GetParam();
  TempDir dir;
  const std::string bare = dir.file("bare");
  ASSERT_TRUE(WriteFixture(bare, c.format, 44100, 2, 1.0));
  const std::string wrapped = dir.file("wrapped");
  ASSERT_TRUE(WriteFileBytes(wrapped, Concat(Concat(c.before, ReadFileBytes(bare)), c.after)));
  DWORD bareType = 0, wrappedType = 0;
  const std::vector<uint8_t> expected = Decode(bare, &bareType);
  const std::vector<uint8_t> got = Decode(wrapped, &wrappedType);
  EXPECT_EQ(wrappedType, bareType);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Content, WrappingTest, ::testing::ValuesIn(kWrappings),
                         CaseName<WrappingCase>);

}  // namespace
