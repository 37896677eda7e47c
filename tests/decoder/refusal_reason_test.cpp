// A refusal says what was found: audio in a format the layer knows and doesn't decode is
// named, a file whose decode gives nothing is refused as holding no audio, and a video
// whose sound is Vorbis opens for its sound.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

bool RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// ffmpeg, reading `inputs` and writing `path` with `options`.
bool Ffmpeg(const std::string& inputs, const std::string& options, const std::string& path) {
  return RunQuietly("ffmpeg -nostdin -y " + inputs + " " + options + " '" + path + "'");
}

const char* const kTestPicture = "-f lavfi -i testsrc=size=64x48:rate=10";

// Monkey's Audio: its descriptor, then bytes no decoder here reads.
std::vector<uint8_t> ApeFile() {
  std::vector<uint8_t> bytes = {'M', 'A', 'C', ' ', 0x96, 0x0F, 0, 0, 52, 0, 0, 0, 24, 0, 0, 0};
  std::mt19937 random(3);
  for (int i = 0; i < 8000; ++i) bytes.push_back(static_cast<uint8_t>(random()));
  return bytes;
}

// A MIDI file of one track: a note on and off.
std::vector<uint8_t> MidiFile() {
  return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
          'M', 'T', 'r', 'k', 0, 0, 0, 12, 0, 0x90, 60, 100, 96, 0x80, 60, 0, 0, 0xFF, 0x2F, 0};
}

struct UnsupportedCase {
  const char* name;
  const char* inputs;  // for ffmpeg, the source WAV being "SOURCE"; empty: `bytes` instead
  const char* options;
  std::vector<uint8_t> (*bytes)();
  int code;
};

const UnsupportedCase kUnsupported[] = {
    {"OggSpeex", "SOURCE", "-c:a libspeex -ar 16000 -f ogg", nullptr, BASS_ERROR_SPEEX},
    {"OggFlac", "SOURCE", "-c:a flac -f ogg", nullptr, BASS_ERROR_OGGFLAC},
    {"OggTheoraAlone", "VIDEO", "-t 1 -c:v libtheora -f ogg", nullptr, BASS_ERROR_OGGVIDEO},
    // The sound names the file, though the video's stream comes first.
    {"OggTheoraWithSpeex", "VIDEO SOURCE", "-t 1 -c:v libtheora -c:a libspeex -ar 16000 -f ogg", nullptr,
     BASS_ERROR_SPEEX},
    // MP4 opens AAC and Apple Lossless only.
    {"Mp4Ac3", "SOURCE", "-c:a ac3 -f mp4", nullptr, BASS_ERROR_MP4},
    {"Mp4Mp3", "SOURCE", "-c:a libmp3lame -f mp4", nullptr, BASS_ERROR_MP4},
    {"Mp4Opus", "SOURCE", "-c:a libopus -strict -2 -f mp4", nullptr, BASS_ERROR_MP4},
    {"Mp4VideoAlone", "VIDEO", "-t 1 -c:v mpeg4 -f mp4", nullptr, BASS_ERROR_MP4},
    {"Wma", "SOURCE", "-c:a wmav2 -f asf", nullptr, BASS_ERROR_ASF},
    {"WavPack", "SOURCE", "-c:a wavpack -f wv", nullptr, BASS_ERROR_WAVPACK},
    {"Matroska", "SOURCE", "-c:a pcm_s16le -f matroska", nullptr, BASS_ERROR_MATROSKA},
    {"WebmOpus", "SOURCE", "-c:a libopus -f webm", nullptr, BASS_ERROR_MATROSKA},
    {"MonkeysAudio", "", "", ApeFile, BASS_ERROR_APE},
    {"Midi", "", "", MidiFile, BASS_ERROR_MIDI},
};

void PrintTo(const UnsupportedCase& c, std::ostream* out) { *out << c.name; }

class RefusalReasonTest : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    source_ = dir_.file("source.wav");
    ASSERT_TRUE(WriteFixture(source_, FixtureFormat::Wav16, 44100, 2, 1.0));
  }

  // ffmpeg's inputs with SOURCE and VIDEO filled in.
  std::string Inputs(std::string inputs) const {
    for (size_t at; (at = inputs.find("SOURCE")) != std::string::npos;)
      inputs.replace(at, 6, "-i '" + source_ + "'");
    for (size_t at; (at = inputs.find("VIDEO")) != std::string::npos;) inputs.replace(at, 5, kTestPicture);
    return inputs;
  }

  void ExpectRefused(const std::string& path, int code) {
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), code) << BASS_ErrorText(BASS_ErrorGetCode());
  }

  TempDir dir_;
  std::string source_;
};

class UnsupportedFormatTest : public RefusalReasonTest,
                              public ::testing::WithParamInterface<UnsupportedCase> {};

// Named without an extension: only the content tells.
TEST_P(UnsupportedFormatTest, IsRefusedByName) {
  const UnsupportedCase& c = GetParam();
  const std::string path = dir_.file("file");
  if (c.bytes)
    ASSERT_TRUE(WriteFileBytes(path, c.bytes()));
  else
    ASSERT_TRUE(Ffmpeg(Inputs(c.inputs), c.options, path)) << "ffmpeg can't make " << c.name;
  ExpectRefused(path, c.code);
}

INSTANTIATE_TEST_SUITE_P(Formats, UnsupportedFormatTest, ::testing::ValuesIn(kUnsupported),
                         CaseName<UnsupportedCase>);

// Files in formats the layer decodes, with a header and not one sample.
TEST_F(RefusalReasonTest, AFileWhoseDecodeGivesNothingHoldsNoAudio) {
  const std::string silentSource = dir_.file("nothing.wav");
  ASSERT_TRUE(WriteSndfileFixture(silentSource, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0));
  struct Case {
    const char* name;
    std::string command;  // makes `name` in the folder; empty: libsndfile writes it
    int sndfileFormat;
  };
  const std::string in = "'" + silentSource + "'";
  const Case cases[] = {
      {"wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"wav8", "", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
      {"aiff", "", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"wavfloat", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      // lame writes only its info frame, which decodes to nothing.
      {"mp3", "lame --quiet " + in, 0},
      {"ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      // Headers and an end page, no audio packet: vorbisfile can't even seek to its start.
      {"ffmpeg-ogg", "ffmpeg -nostdin -y -f s16le -ar 44100 -ac 2 -i /dev/null -c:a libvorbis -f ogg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    if (c.command.empty())
      ASSERT_TRUE(WriteSndfileFixture(path, c.sndfileFormat, 44100, 2, 0));
    else
      ASSERT_TRUE(RunQuietly(c.command + " '" + path + "'"));
    ExpectRefused(path, BASS_ERROR_NOAUDIO);
  }
}

// A video whose sound is Vorbis gives the sound, exactly as the same packets alone in a file.
TEST_F(RefusalReasonTest, OggVideoWithVorbisSoundOpensForItsSound) {
  const std::string video = dir_.file("video"), sound = dir_.file("sound");
  ASSERT_TRUE(Ffmpeg(Inputs("VIDEO SOURCE"), "-t 1 -c:v libtheora -c:a libvorbis -f ogg", video));
  ASSERT_TRUE(Ffmpeg("-i '" + video + "'", "-vn -c:a copy -f ogg", sound));
  const HSTREAM fromVideo = BASS_StreamCreateFile(FALSE, video.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(fromVideo, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  const HSTREAM alone = BASS_StreamCreateFile(FALSE, sound.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(alone, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  const std::vector<uint8_t> expected = DecodeToEnd(alone);
  const std::vector<uint8_t> linear = DecodeToEnd(fromVideo);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(linear == expected);

  std::mt19937 random(5);
  std::vector<uint8_t> buffer(4000 * 4);
  for (int i = 0; i < 40; ++i) {
    const size_t frame = random() % (linear.size() / 4);
    ASSERT_TRUE(BASS_ChannelSetPosition(fromVideo, frame * 4));
    const DWORD got = BASS_ChannelGetData(fromVideo, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_EQ(got, std::min(buffer.size(), linear.size() - frame * 4));
    ASSERT_EQ(memcmp(buffer.data(), &linear[frame * 4], got), 0) << "after a seek to frame " << frame;
  }
}

}  // namespace
