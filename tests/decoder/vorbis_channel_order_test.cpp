// Vorbis stores 3 to 8 channels centre-second and LFE-last; the output, fit for a WAV
// file, has them in WAV order.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <cmath>

namespace {

struct ChannelCase {
  const char* name;
  int channels;
  int streamChannel;  // where the tone is in the Vorbis stream
  int wavChannel;     // where it must come out
};

const ChannelCase kCases[] = {
    {"ThreeChannelCentre", 3, 1, 2},  // L C R -> L R C
    {"FiveChannelFrontRight", 5, 2, 1},  // L C R RL RR -> L R C RL RR
    {"SixChannelCentre", 6, 1, 2},     // L C R RL RR LFE -> L R C LFE RL RR
    {"SixChannelLfe", 6, 5, 3},
    {"EightChannelSideLeft", 8, 3, 6},  // L C R SL SR RL RR LFE -> L R C LFE RL RR SL SR
    {"StereoUntouched", 2, 1, 1},
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

// libsndfile stores channels in the order it is given them, so the tone written to
// channel n is in stream channel n (checked below with vorbisfile itself).
bool WriteToneOnOneChannel(const std::string& path, int channels, int channel) {
  SF_INFO info = {};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!out) return false;
  std::vector<float> pcm(static_cast<size_t>(24000 * channels), 0.0f);
  for (int f = 0; f < 24000; ++f)
    pcm[static_cast<size_t>(f * channels + channel)] = 0.5f * std::sin(f * 0.05f);
  const bool written = sf_writef_float(out, pcm.data(), 24000) == 24000;
  return sf_close(out) == 0 && written;
}

// The channel holding nearly all the energy, or -1.
int LoudChannel(const std::vector<int16_t>& interleaved, int channels) {
  std::vector<double> energy(static_cast<size_t>(channels), 0.0);
  for (size_t i = 0; i < interleaved.size(); ++i)
    energy[i % channels] += double(interleaved[i]) * interleaved[i];
  double total = 0;
  for (double e : energy) total += e;
  for (int c = 0; c < channels; ++c)
    if (energy[c] > 0.99 * total) return c;
  return -1;
}

class VorbisChannelOrderTest : public DecoderTest,
                               public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(VorbisChannelOrderTest, ComesOutInWavOrder) {
  const ChannelCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("tone");
  ASSERT_TRUE(WriteToneOnOneChannel(path, c.channels, c.streamChannel));

  OggVorbis_File raw;
  ASSERT_EQ(ov_fopen(path.c_str(), &raw), 0);
  std::vector<uint8_t> stream;
  char buffer[8192];
  int link = 0;
  for (long n; (n = ov_read(&raw, buffer, sizeof buffer, 0, 2, 1, &link)) > 0;)
    stream.insert(stream.end(), buffer, buffer + n);
  ov_clear(&raw);
  ASSERT_EQ(LoudChannel(Samples16(stream), c.channels), c.streamChannel)
      << "the fixture is not as intended";

  const HSTREAM decoded = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(decoded, 0u);
  EXPECT_EQ(LoudChannel(Samples16(DecodeToEnd(decoded)), c.channels), c.wavChannel);
}

INSTANTIATE_TEST_SUITE_P(Channels, VorbisChannelOrderTest, ::testing::ValuesIn(kCases),
                         CaseName<ChannelCase>);

}  // namespace
