// AAC and Apple Lossless files as people have them: after a tag, beside a video, joined,
// and damaged. Each opens its audio or is refused with a code; one that opens keeps every
// promise of a sound stream, and none crashes or hangs the decoder.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

bool Ffmpeg(const std::string& arguments, const std::string& path) {
  return std::system(("ffmpeg -nostdin -v error -y " + arguments + " '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

HSTREAM Open(const std::string& path) { return BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE); }

std::vector<uint8_t> DecodeFile(const std::string& path) {
  const HSTREAM stream = Open(path);
  EXPECT_NE(stream, 0u) << path << ": " << BASS_ErrorText(BASS_ErrorGetCode());
  if (stream == 0) return {};
  std::vector<uint8_t> bytes = DecodeToEnd(stream);
  BASS_StreamFree(stream);
  return bytes;
}

// Where the first box of this type begins in an MP4 file's bytes (its size field), or 0.
size_t FindBox(const std::vector<uint8_t>& bytes, const char* type) {
  for (size_t i = 4; i + 4 <= bytes.size(); ++i)
    if (memcmp(&bytes[i], type, 4) == 0) return i - 4;
  return 0;
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
}

class LavcFilesTest : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    wav_ = dir_.file("source.wav");
    ASSERT_TRUE(WriteFixture(wav_, FixtureFormat::Wav16, 44100, 2, 3.0));
  }
  std::string Encoded(const std::string& name, const std::string& options) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(Ffmpeg("-i '" + wav_ + "' " + options, path)) << name;
    return path;
  }

  TempDir dir_;
  std::string wav_;
};

TEST_F(LavcFilesTest, BareAacAfterATagIsTheBareDecode) {
  const std::string bare = Encoded("bare", "-c:a aac -f adts");
  std::vector<uint8_t> bytes = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
  bytes.resize(bytes.size() + 20, 0);
  const std::vector<uint8_t> frames = ReadFileBytes(bare);
  bytes.insert(bytes.end(), frames.begin(), frames.end());
  const std::string tagged = dir_.file("tagged");
  ASSERT_TRUE(WriteFileBytes(tagged, bytes));
  const std::vector<uint8_t> expected = DecodeFile(bare);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(DecodeFile(tagged) == expected);
}

// An MP4 box of this type around the payload.
std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> box(8);
  Put32(box, 0, static_cast<uint32_t>(8 + payload.size()));
  memcpy(&box[4], type, 4);
  box.insert(box.end(), payload.begin(), payload.end());
  return box;
}

std::vector<uint8_t> Bytes(const std::string& text, size_t zeros = 0) {
  std::vector<uint8_t> bytes(zeros, 0);
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// The file with iTunes' gapless tag added to its index, which must be its last box.
std::vector<uint8_t> WithGaplessTag(std::vector<uint8_t> bytes, const std::string& value) {
  const size_t moov = FindBox(bytes, "moov");
  std::vector<uint8_t> tag = Box("mean", Bytes("com.apple.iTunes", 4));
  const std::vector<uint8_t> name = Box("name", Bytes("iTunSMPB", 4)), data = Box("data", Bytes(value, 8));
  tag.insert(tag.end(), name.begin(), name.end());
  tag.insert(tag.end(), data.begin(), data.end());
  std::vector<uint8_t> meta = Bytes("", 4), handler = Box("hdlr", Bytes("mdirappl", 8)), items = Box("ilst", Box("----", tag));
  handler.resize(handler.size() + 9, 0);
  Put32(handler, 0, static_cast<uint32_t>(handler.size()));
  meta.insert(meta.end(), handler.begin(), handler.end());
  meta.insert(meta.end(), items.begin(), items.end());
  const std::vector<uint8_t> udta = Box("udta", Box("meta", meta));
  const uint32_t moovSize = (uint32_t{bytes[moov]} << 24) | (bytes[moov + 1] << 16) | (bytes[moov + 2] << 8) | bytes[moov + 3];
  if (moov + moovSize != bytes.size()) return {};
  bytes.insert(bytes.end(), udta.begin(), udta.end());
  Put32(bytes, moov, static_cast<uint32_t>(moovSize + udta.size()));
  return bytes;
}

// Without an edit list, iTunes' gapless tag says what the encoder's delay and the sound's
// length are; a file that says neither keeps its priming, as bare ADTS does, and ends
// where its packets' durations do.
TEST_F(LavcFilesTest, TheGaplessTagTrimsAsTheEditListDoes) {
  const std::string edited = Encoded("edited.m4a", "-c:a aac -aac_pns 0 -f mp4");
  const std::string bare = Encoded("bare.m4a", "-c:a aac -aac_pns 0 -use_editlist 0 -f mp4");
  // 1,024 frames of priming, then 132,000 of sound: a little less than the 3 s that went
  // in, so that the tag's length is told from the packets' own.
  const std::vector<uint8_t> tagged = WithGaplessTag(
      ReadFileBytes(bare), " 00000000 00000400 00000460 00000000000203A0 00000000 00000000 00000000 00000000");
  ASSERT_FALSE(tagged.empty()) << "ffmpeg put its index elsewhere";
  const std::string gapless = dir_.file("gapless.m4a");
  ASSERT_TRUE(WriteFileBytes(gapless, tagged));
  std::vector<uint8_t> expected = DecodeFile(edited);
  EXPECT_EQ(expected.size(), 132300u * 4);
  expected.resize(132000u * 4);
  EXPECT_TRUE(DecodeFile(gapless) == expected);
  EXPECT_EQ(DecodeFile(bare).size(), (1024 + 132300u) * 4);
  // A count no file holds is no use: the length is the packets', less the priming the
  // tag states, which libavformat applies itself.
  const std::vector<uint8_t> absurd = WithGaplessTag(
      ReadFileBytes(bare), " 00000000 00000400 00000460 7FFFFFFFFFFFFFF0 00000000 00000000 00000000 00000000");
  const std::string untrimmed = dir_.file("absurd.m4a");
  ASSERT_TRUE(WriteFileBytes(untrimmed, absurd));
  EXPECT_TRUE(DecodeFile(untrimmed) == DecodeFile(edited));
}

// A video's sound is what a user wants cut: the same as the sound alone in an M4A.
TEST_F(LavcFilesTest, Mp4VideoOpensItsAudio) {
  const std::string video = dir_.file("video.mp4"), audio = dir_.file("audio.m4a");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -i '" + wav_ + "' -t 2 -c:v mpeg4 -c:a aac -f mp4", video));
  ASSERT_TRUE(Ffmpeg("-i '" + video + "' -vn -c:a copy -f mp4", audio));
  const HSTREAM stream = Open(video);
  ASSERT_NE(stream, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  BASS_CHANNELINFO info;
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_AAC));
  const std::vector<uint8_t> got = DecodeToEnd(stream);
  EXPECT_EQ(got.size(), 2u * 44100 * 4);
  EXPECT_TRUE(got == DecodeFile(audio));
}

// Bare frames joined with cat: the audio runs on while the second file's frames are of the
// first's kind, and ends, saying so, where they are not.
TEST_F(LavcFilesTest, JoinedAdtsEndsWhereTheFormatChanges) {
  const std::string stereo = Encoded("stereo", "-c:a aac -f adts"), mono = Encoded("mono", "-c:a aac -ac 1 -f adts");
  struct Case {
    const char* name;
    std::string second;
    bool endsEarly;
  };
  for (const Case& c : {Case{"same", stereo, false}, Case{"mono", mono, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = ReadFileBytes(stereo);
    const std::vector<uint8_t> more = ReadFileBytes(c.second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    const std::string joined = dir_.file(std::string("joined-") + c.name);
    ASSERT_TRUE(WriteFileBytes(joined, bytes));
    const HSTREAM stream = Open(joined);
    ASSERT_NE(stream, 0u);
    const QWORD first = DecodeFile(stereo).size();
    QWORD end = 0;
    EXPECT_EQ(BASS_StreamGetEarlyEnd(stream, &end), c.endsEarly ? TRUE : FALSE);
    EXPECT_EQ(BASS_StreamGetLength(stream), c.endsEarly ? first : 2 * first);
    if (c.endsEarly) {
      EXPECT_EQ(end, first);
    }
  }
}

// In MP4 too the audio ends, saying so, at a frame of another kind: mono frames, then
// stereo ones the decoder turns to two channels.
TEST_F(LavcFilesTest, Mp4EndsWhereTheFormatChanges) {
  const std::string mono = Encoded("mono", "-c:a aac -ac 1 -f adts"), stereo = Encoded("stereo", "-c:a aac -f adts");
  std::vector<uint8_t> bytes = ReadFileBytes(mono);
  const std::vector<uint8_t> more = ReadFileBytes(stereo);
  bytes.insert(bytes.end(), more.begin(), more.end());
  const std::string joined = dir_.file("joined"), remuxed = dir_.file("joined.m4a");
  ASSERT_TRUE(WriteFileBytes(joined, bytes));
  ASSERT_TRUE(Ffmpeg("-f aac -i '" + joined + "' -c copy -f mp4", remuxed));
  const HSTREAM stream = Open(remuxed);
  ASSERT_NE(stream, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  const QWORD first = DecodeFile(mono).size();
  QWORD end = 0;
  EXPECT_TRUE(BASS_StreamGetEarlyEnd(stream, &end));
  EXPECT_EQ(end, first);
  EXPECT_EQ(BASS_StreamGetLength(stream), first);
  const std::vector<uint8_t> got = DecodeToEnd(stream);
  EXPECT_EQ(got.size(), first);
  EXPECT_TRUE(got == DecodeFile(mono));
  BASS_StreamFree(stream);
}

// A packet the decoder refuses keeps its place: the length is the sound file's, and the
// audio a block away from it is the sound file's too.
TEST_F(LavcFilesTest, AnUndecodablePacketKeepsItsPlace) {
  const std::string sound = Encoded("sound.m4a", "-c:a aac -aac_pns 0 -f mp4");
  std::vector<uint8_t> bytes = ReadFileBytes(sound);
  const size_t mdat = FindBox(bytes, "mdat");
  ASSERT_GT(mdat, 0u);
  // Every bit set, in the middle of the audio: no valid AAC element starts so.
  const size_t middle = mdat + (bytes.size() - mdat) / 3;
  std::fill(bytes.begin() + middle, bytes.begin() + middle + 600, 0xFF);
  const std::string damaged = dir_.file("damaged.m4a");
  ASSERT_TRUE(WriteFileBytes(damaged, bytes));
  const std::vector<uint8_t> expected = DecodeFile(sound), got = DecodeFile(damaged);
  ASSERT_EQ(got.size(), expected.size());
  const std::vector<int16_t> a = Samples16(expected), b = Samples16(got);
  size_t firstOff = a.size(), lastOff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      firstOff = std::min(firstOff, i);
      lastOff = i;
    }
  }
  ASSERT_LT(firstOff, a.size()) << "the damage changed nothing";
  // Two blocks of 24 packets of 1,024 frames, stereo: what one damaged spot may reach.
  EXPECT_LT(lastOff - firstOff, 2u * 2 * 24 * 1024);
}

enum Outcome { kMayOpen, kOpens, kRefused };

struct Damage {
  const char* name;
  bool indexFirst;  // the moov box before the audio
  Outcome outcome;
  void (*apply)(std::vector<uint8_t>& bytes);
  bool afterOpen = false;  // done to the file while the stream is open
};

// Every sample's duration in the time-to-sample table times this.
void StretchDurations(std::vector<uint8_t>& b, uint32_t times) {
  const size_t stts = FindBox(b, "stts");
  const uint32_t entries = (uint32_t{b[stts + 12]} << 24) | (b[stts + 13] << 16) | (b[stts + 14] << 8) | b[stts + 15];
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = stts + 16 + 8 * i + 4;
    const uint32_t delta = (uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    Put32(b, at, delta * times);
  }
}

const Damage kDamages[] = {
    {"CutInTheIndexAtTheEnd", false, kMayOpen, [](std::vector<uint8_t>& b) { b.resize(b.size() - 200); }},
    {"CutInTheAudioIndexFirst", true, kOpens, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2 + 7); }},
    {"CutInTheIndex", true, kMayOpen, [](std::vector<uint8_t>& b) { b.resize(FindBox(b, "stsz") + 30); }},
    {"RandomInTheAudio", false, kOpens,
     [](std::vector<uint8_t>& b) {
       std::mt19937 random(5);
       for (size_t i = b.size() / 3; i < b.size() / 3 + 3000; ++i) b[i] = static_cast<uint8_t>(random());
     }},
    {"BitsFlippedInTheAudio", false, kOpens,
     [](std::vector<uint8_t>& b) {
       std::mt19937 random(9);
       const size_t from = FindBox(b, "mdat") + 16, to = FindBox(b, "moov");
       for (int i = 0; i < 200; ++i) b[from + random() % (to - from)] ^= static_cast<uint8_t>(1u << (random() % 8));
     }},
    {"SampleSizesHuge", false, kMayOpen,
     [](std::vector<uint8_t>& b) {
       const size_t stsz = FindBox(b, "stsz");
       for (int i = 0; i < 20; ++i) Put32(b, stsz + 20 + 4 * i, 0x7FFFFFF0);
     }},
    {"ChunkOffsetsPastTheEnd", false, kMayOpen,
     [](std::vector<uint8_t>& b) { Put32(b, FindBox(b, "stco") + 16, 0x7FFFFFF0); }},
    {"DurationsZero", false, kMayOpen,
     [](std::vector<uint8_t>& b) { Put32(b, FindBox(b, "stts") + 20, 0); }},
    {"EditListPastTheEnd", false, kMayOpen,
     [](std::vector<uint8_t>& b) {
       const size_t elst = FindBox(b, "elst");
       if (elst) Put32(b, elst + 20, 0x7FFFFFF0);
     }},
    {"TimescaleOne", false, kMayOpen,
     [](std::vector<uint8_t>& b) { Put32(b, FindBox(b, "mdhd") + 20, 1); }},
    {"SampleDescriptionZeroed", false, kMayOpen,
     [](std::vector<uint8_t>& b) {
       const size_t stsd = FindBox(b, "stsd");
       std::fill(b.begin() + stsd + 16, b.begin() + stsd + 60, 0);
     }},
    // The container claiming more frames than the packets hold: silence it would invent.
    {"DurationsSixteenTimes", false, kRefused, [](std::vector<uint8_t>& b) { StretchDurations(b, 16); }},
    // A file cut short while it is read: the rest fails, as no silence stands for it.
    {"CutAfterTheOpen", false, kOpens, [](std::vector<uint8_t>& b) { b.resize(b.size() / 3); }, true},
};

struct Subject {
  const char* name;
  const char* options;
};

const Subject kSubjects[] = {
    {"Aac", "-c:a aac -f mp4"},
    {"Alac", "-c:a alac -f mp4"},
};

class LavcDamageTest : public LavcFilesTest, public ::testing::WithParamInterface<Subject> {};

TEST_P(LavcDamageTest, IsRefusedOrKeepsItsPromises) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    const std::string sound =
        Encoded(std::string(damage.name) + ".sound", std::string(GetParam().options) + (damage.indexFirst ? " -movflags +faststart" : ""));
    std::vector<uint8_t> bytes = ReadFileBytes(sound);
    ASSERT_GT(bytes.size(), 1000u);
    const std::string path = dir_.file(damage.name);
    if (!damage.afterOpen) damage.apply(bytes);
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    const HSTREAM stream = Open(path);
    if (stream == 0) {
      EXPECT_NE(damage.outcome, kOpens) << BASS_ErrorText(BASS_ErrorGetCode());
      EXPECT_NE(BASS_ErrorGetCode(), BASS_OK);
      continue;
    }
    EXPECT_NE(damage.outcome, kRefused);
    if (damage.afterOpen) {
      damage.apply(bytes);
      ASSERT_TRUE(WriteFileBytes(path, bytes));
      std::vector<uint8_t> buffer(65536);
      while (BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size())) != static_cast<DWORD>(-1)) {
      }
      // Not the end of a whole stream.
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
      EXPECT_TRUE(BASS_StreamFree(stream));
      continue;
    }
    ExpectSeeksReadTheDecode(stream);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(BASS_StreamFree(stream));
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, LavcDamageTest, ::testing::ValuesIn(kSubjects), CaseName<Subject>);

}  // namespace
