// Damaged files: cut short anywhere, or overwritten in places. Each is either refused with
// a code or opens as a stream that keeps every promise of a sound one; none crashes or
// hangs the decoder.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <cstring>
#include <random>

namespace {

struct Damage {
  const char* name;
  size_t keepBytes;  // the file is cut to this many bytes (0: left whole)
  double overwriteAt;  // where the overwritten region starts, as a fraction of the file
  size_t overwriteBytes;
  bool zeros;  // the region is zeroed (else random)
};

const Damage kDamages[] = {
    {"CutInHeader", 12, 0, 0, false},
    {"CutAfterHeader", 60, 0, 0, false},
    {"CutInFirstFrames", 700, 0, 0, false},
    {"CutEarly", 5000, 0, 0, false},
    {"RandomInHeader", 0, 0.0, 64, false},
    {"RandomInMiddle", 0, 0.4, 2000, false},
    {"ZerosInMiddle", 0, 0.5, 8000, true},
    {"RandomNearEnd", 0, 0.9, 3000, false},
};

struct Subject {
  const char* name;
  int sndfileFormat;  // 0: MPEG layer II, by twolame
};

const Subject kSubjects[] = {
    {"Wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"WavImaAdpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM},
    {"Flac16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"OggVorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"Mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"Mp2", 0},
};

std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes, const Damage& damage) {
  if (damage.keepBytes > 0 && damage.keepBytes < bytes.size()) bytes.resize(damage.keepBytes);
  std::mt19937 random(static_cast<uint32_t>(damage.overwriteBytes));
  const size_t from = static_cast<size_t>(damage.overwriteAt * bytes.size());
  for (size_t i = from; i < from + damage.overwriteBytes && i < bytes.size(); ++i)
    bytes[i] = damage.zeros ? 0 : static_cast<uint8_t>(random());
  return bytes;
}

class DamagedFileTest : public DecoderTest, public ::testing::WithParamInterface<Subject> {};

TEST_P(DamagedFileTest, IsRefusedOrKeepsItsPromises) {
  TempDir dir;
  const std::string whole = dir.file("whole");
  if (GetParam().sndfileFormat == 0) {
    const std::string wav = dir.file("source");
    ASSERT_TRUE(WriteFixture(wav, FixtureFormat::Wav16, 44100, 2, 2.0));
    ASSERT_TRUE(WriteMp2Fixture(wav, whole));
  } else {
    ASSERT_TRUE(WriteSndfileFixture(whole, GetParam().sndfileFormat, 44100, 2, 2.0));
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(whole);

  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    const std::string path = dir.file(damage.name);
    ASSERT_TRUE(WriteFileBytes(path, Damaged(bytes, damage)));
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (stream == 0) {
      EXPECT_NE(BASS_ErrorGetCode(), BASS_OK);
      continue;
    }
    ExpectSeeksReadTheDecode(stream);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedFileTest, ::testing::ValuesIn(kSubjects),
                         CaseName<Subject>);

// An Ogg file with a page lost midway decodes up to the hole, and its stream says that the
// audio ends there, at damage, as does a twin of it.
struct LostPageCase {
  const char* name;
  int sndfileFormat;
};

const LostPageCase kLostPageCases[] = {
    {"Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
};

class LostPageTest : public DecoderTest, public ::testing::WithParamInterface<LostPageCase> {};

TEST_P(LostPageTest, EndsAtTheHoleAndSaysSo) {
  TempDir dir;
  const std::string whole = dir.file("whole.ogg"), path = dir.file("lost.ogg");
  ASSERT_TRUE(WriteSndfileFixture(whole, GetParam().sndfileFormat, 48000, 2, 20.0));
  OggPageList pages = OggPages(ReadFileBytes(whole));
  ASSERT_GT(pages.size(), 6u);
  pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(pages.size() / 2));
  ASSERT_TRUE(WriteFileBytes(path, JoinOggPages(pages)));

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
  const QWORD length = BASS_StreamGetLength(stream);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, QWORD{15} * 48000 * 4) << "the fixture's hole is not midway";
  const HSTREAM twin = BASS_StreamCreateTwin(stream);
  ASSERT_NE(twin, 0u) << "error " << BASS_ErrorGetCode();
  for (const HSTREAM s : {stream, twin}) {
    QWORD end = 0;
    ASSERT_TRUE(BASS_StreamGetEarlyEnd(s, &end));
    EXPECT_EQ(end, length);
    EXPECT_EQ(BASS_StreamGetEarlyEndCause(s), static_cast<DWORD>(BASS_EARLYEND_DAMAGE));
  }
  // Undamaged, the same file runs to its end.
  const HSTREAM sound = BASS_StreamCreateFile(FALSE, whole.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(sound, 0u) << "error " << BASS_ErrorGetCode();
  QWORD end = 0;
  EXPECT_FALSE(BASS_StreamGetEarlyEnd(sound, &end));
  EXPECT_EQ(BASS_StreamGetEarlyEndCause(sound), static_cast<DWORD>(BASS_EARLYEND_NONE));
}

INSTANTIATE_TEST_SUITE_P(Formats, LostPageTest, ::testing::ValuesIn(kLostPageCases), CaseName<LostPageCase>);

}  // namespace
