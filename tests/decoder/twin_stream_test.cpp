// Twins: second streams of an open file, sharing what its open found. Each reads, after
// any seeks, what the first stream's decode from the start gives, on threads of their
// own too; each outlives the other; none opens the file again.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {

// Bytes overwritten: `count` from `at` (a fraction of the file) on, random or zero.
void Overwrite(std::vector<uint8_t>& bytes, double at, size_t count, bool zeros) {
  std::mt19937 random(static_cast<uint32_t>(count));
  for (size_t i = static_cast<size_t>(at * bytes.size()); i < bytes.size() && count > 0; ++i, --count)
    bytes[i] = zeros ? 0 : static_cast<uint8_t>(random());
}

struct TwinCase {
  const char* name;
  int sndfileFormat;  // of the sound file the case starts from
  // What is done to it; false when that fails.
  bool (*make)(const std::string& sound, const std::string& path);
  const char* dataFile;  // or the file is this one, a damaged file the fuzzers found
};

bool AsItIs(const std::string& sound, const std::string& path) {
  return WriteFileBytes(path, ReadFileBytes(sound));
}

// Random bytes in the middle: MPEG frames then decode in blocks, FLAC by libFLAC's walk.
bool RandomInMiddle(const std::string& sound, const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(sound);
  Overwrite(bytes, 0.4, 2000, false);
  return WriteFileBytes(path, bytes);
}

// A page lost to zeros: the decode ends at the gap, which only the open's decode finds.
bool ZerosInMiddle(const std::string& sound, const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(sound);
  Overwrite(bytes, 0.5, 8000, true);
  return WriteFileBytes(path, bytes);
}

// Cut inside a block, which the open leaves out.
bool CutShort(const std::string& sound, const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(sound);
  bytes.resize(bytes.size() - 301);
  return WriteFileBytes(path, bytes);
}

// ffmpeg's encoding of the sound, with these options.
bool Ffmpeg(const std::string& sound, const std::string& path, const std::string& options) {
  return std::system(("ffmpeg -nostdin -v error -y -i '" + sound + "' " + options + " '" + path + "'").c_str()) == 0;
}
bool AacInM4a(const std::string& sound, const std::string& path) { return Ffmpeg(sound, path, "-c:a aac -f mp4"); }
bool AlacInM4a(const std::string& sound, const std::string& path) { return Ffmpeg(sound, path, "-c:a alac -f mp4"); }
// Bare AAC frames with random bytes in the middle, which libavcodec refuses in places.
bool AdtsDamaged(const std::string& sound, const std::string& path) {
  return Ffmpeg(sound, path, "-c:a aac -f adts") && RandomInMiddle(path, path);
}

const int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
const int kOgg = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
const int kFlac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
const int kOpus = SF_FORMAT_OGG | SF_FORMAT_OPUS;  // at 48 kHz, the one rate Opus has

const TwinCase kTwinCases[] = {
    {"Mp3", kMp3, AsItIs, nullptr},
    {"Mp3Damaged", kMp3, RandomInMiddle, nullptr},
    // Its end, as mpg123 gives it, moves with the size of the reads.
    {"Mp2EndDependsOnReadSize", 0, nullptr, "end_depends_on_read_size.mp2"},
    {"OggVorbis", kOgg, AsItIs, nullptr},
    {"OggGap", kOgg, ZerosInMiddle, nullptr},
    {"OggChopped", kOgg, WriteChoppedOgg, nullptr},
    {"OggTangled", kOgg, WriteTangledOgg, nullptr},
    // Where the pages' sample positions mislead vorbisfile's seek, which the open learns
    // only by decoding.
    {"OggDecodesPastItsLastSamplePosition", 0, nullptr, "decodes_past_last_sample_position.ogg"},
    {"OggSeekFailsPastAHole", 0, nullptr, "seek_fails_past_a_hole.ogg"},
    {"OggSamplePositionsRunPastTheDecode", 0, nullptr, "sample_positions_run_past_the_decode.ogg"},
    {"OggDecodeAfterOpenDiffersFromAfterSeek", 0, nullptr, "decode_after_open_differs_from_after_seek.ogg"},
    {"OggOpus", kOpus, AsItIs, nullptr},
    {"OggOpusGap", kOpus, ZerosInMiddle, nullptr},
    {"Flac", kFlac, AsItIs, nullptr},
    {"FlacDamaged", kFlac, RandomInMiddle, nullptr},
    {"AacInM4a", SF_FORMAT_WAV | SF_FORMAT_PCM_16, AacInM4a, nullptr},
    {"AdtsDamaged", SF_FORMAT_WAV | SF_FORMAT_PCM_16, AdtsDamaged, nullptr},
    {"AlacInM4a", SF_FORMAT_WAV | SF_FORMAT_PCM_16, AlacInM4a, nullptr},
    {"Wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, AsItIs, nullptr},
    {"WavImaAdpcmCutShort", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, CutShort, nullptr},
    {"W64GsmBlocksPromisedFarPastTheFile", 0, nullptr, "gsm_blocks_promised_far_past_the_file.w64"},
};

void PrintTo(const TwinCase& c, std::ostream* out) { *out << c.name; }

class TwinStreamTest : public DecoderTest, public ::testing::WithParamInterface<TwinCase> {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    path_ = dir_.file("case");
    if (GetParam().dataFile) {
      ASSERT_TRUE(AsItIs(std::string(JO_HOSTILE_DATA) + "/" + GetParam().dataFile, path_));
      return;
    }
    const std::string sound = dir_.file("sound");
    ASSERT_TRUE(WriteSndfileFixture(sound, GetParam().sndfileFormat, GetParam().sndfileFormat == kOpus ? 48000 : 44100, 2,
                                    4.0));
    ASSERT_TRUE(GetParam().make(sound, path_));
  }

  HSTREAM Open() const { return BASS_StreamCreateFile(FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE); }

  TempDir dir_;
  std::string path_;
};

// Seeks anywhere, forward and back, each followed by a read of up to `frames` frames,
// checked against `linear`.
void ExpectReadsAfterSeeks(HSTREAM stream, const std::vector<uint8_t>& linear, uint32_t seed, int seeks = 40,
                           size_t frames = 3000) {
  const DWORD frameBytes = FrameBytes(stream);
  ASSERT_GT(frameBytes, 0u);
  const size_t total = linear.size() / frameBytes;
  std::mt19937 random(seed);
  std::vector<uint8_t> buffer(frames * frameBytes);
  for (int i = 0; i < seeks; ++i) {
    const size_t target = random() % total;
    const size_t offset = target * frameBytes;
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, offset)) << "error " << BASS_ErrorGetCode();
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_EQ(got, std::min(buffer.size(), linear.size() - offset)) << "at frame " << target;
    ASSERT_EQ(memcmp(buffer.data(), &linear[offset], got), 0) << "at frame " << target;
  }
}

// A twin made after the first stream has decoded everything starts at 0, reads the
// first's decode straight through, and after any seeks; so does a twin of the twin.
TEST_P(TwinStreamTest, ReadsWhatTheFirstStreamsDecodeGives) {
  const HSTREAM first = Open();
  ASSERT_NE(first, 0u) << "error " << BASS_ErrorGetCode();
  const std::vector<uint8_t> linear = DecodeToEnd(first);
  ASSERT_EQ(linear.size(), BASS_StreamGetLength(first));

  const HSTREAM twin = BASS_StreamCreateTwin(first);
  ASSERT_NE(twin, 0u) << "error " << BASS_ErrorGetCode();
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  EXPECT_NE(twin, first);
  EXPECT_EQ(BASS_ChannelGetPosition(twin), 0u);
  EXPECT_EQ(BASS_StreamGetLength(twin), BASS_StreamGetLength(first));
  BASS_CHANNELINFO a = {}, b = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(first, &a) && BASS_ChannelGetInfo(twin, &b));
  EXPECT_TRUE(a.freq == b.freq && a.chans == b.chans && a.flags == b.flags && a.ctype == b.ctype);
  QWORD firstEnd = 0, twinEnd = 0;
  EXPECT_EQ(BASS_StreamGetEarlyEnd(first, &firstEnd), BASS_StreamGetEarlyEnd(twin, &twinEnd));
  EXPECT_EQ(firstEnd, twinEnd);

  EXPECT_TRUE(DecodeToEnd(twin, 7777) == linear);
  ExpectReadsAfterSeeks(twin, linear, 1);

  const HSTREAM twinOfTwin = BASS_StreamCreateTwin(twin);
  ASSERT_NE(twinOfTwin, 0u) << "error " << BASS_ErrorGetCode();
  ExpectReadsAfterSeeks(twinOfTwin, linear, 2);
  ASSERT_TRUE(BASS_ChannelSetPosition(twinOfTwin, 0));
  EXPECT_TRUE(DecodeToEnd(twinOfTwin) == linear);
}

// Freed in either order, the other reads on; the last one closes the file. A twin needs
// no path: it is made after the file's name is gone, and opens no descriptor.
TEST_P(TwinStreamTest, EachOutlivesTheOther) {
  const int descriptors = OpenDescriptorCount();
  const HSTREAM first = Open();
  ASSERT_NE(first, 0u) << "error " << BASS_ErrorGetCode();
  const std::vector<uint8_t> linear = DecodeToEnd(first);
  ASSERT_EQ(std::remove(path_.c_str()), 0);

  const HSTREAM twin = BASS_StreamCreateTwin(first);
  ASSERT_NE(twin, 0u) << "error " << BASS_ErrorGetCode();
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);
  ASSERT_TRUE(BASS_StreamFree(first));
  EXPECT_EQ(BASS_StreamCreateTwin(first), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  ExpectReadsAfterSeeks(twin, linear, 3, 10);

  const HSTREAM later = BASS_StreamCreateTwin(twin);
  ASSERT_NE(later, 0u) << "error " << BASS_ErrorGetCode();
  ASSERT_TRUE(BASS_StreamFree(twin));
  EXPECT_TRUE(DecodeToEnd(later) == linear);
  ASSERT_TRUE(BASS_StreamFree(later));
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Formats, TwinStreamTest, ::testing::ValuesIn(kTwinCases), CaseName<TwinCase>);

// Twins read on threads of their own at once, the first stream on the test's, each its
// own seeks; and a thread that makes twins of a stream while another frees it. Run under
// the sanitizers, this is where a decoder that wrote to what it shares would show.
TEST_F(DecoderTest, TwinsOnThreadsReadTheFirstStreamsDecode) {
  TempDir dir;
  for (const int format : {kMp3, kOgg, kFlac}) {
    SCOPED_TRACE(format);
    const std::string path = dir.file("sound");
    ASSERT_TRUE(WriteSndfileFixture(path, format, 44100, 2, 4.0));
    const HSTREAM first = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(first, 0u) << "error " << BASS_ErrorGetCode();
    const std::vector<uint8_t> linear = DecodeToEnd(first);

    std::vector<HSTREAM> twins;
    for (int i = 0; i < 4; ++i) twins.push_back(BASS_StreamCreateTwin(first));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < twins.size(); ++i) {
      threads.emplace_back([&, i] {
        ASSERT_NE(twins[i], 0u);
        ExpectReadsAfterSeeks(twins[i], linear, static_cast<uint32_t>(10 + i), 25);
        ASSERT_TRUE(BASS_StreamFree(twins[i]));
      });
    }
    ExpectReadsAfterSeeks(first, linear, 9, 25);
    for (std::thread& t : threads) t.join();

    std::vector<HSTREAM> made;
    std::atomic<int> madeCount{0};
    std::thread maker([&] {
      for (HSTREAM twin; (twin = BASS_StreamCreateTwin(first)) != 0; ++madeCount) made.push_back(twin);
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    });
    while (madeCount.load() < 2) std::this_thread::yield();
    ASSERT_TRUE(BASS_StreamFree(first));
    maker.join();
    ASSERT_FALSE(made.empty());
    ExpectReadsAfterSeeks(made.back(), linear, 20, 5);
    for (HSTREAM twin : made) EXPECT_TRUE(BASS_StreamFree(twin));
  }
}

}  // namespace
