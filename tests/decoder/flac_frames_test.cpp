// FLAC as its frames hold it: every bit depth, block size and channel count the flac
// tool writes, and files whose STREAMINFO lies, that start at a frame, or that are cut
// short. Each decodes to exactly what the flac tool decodes (brought to the output's
// width by dropping low bits), and every seek lands on that decode.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

enum class Edit {
  None,
  TotalUnderstated,    // STREAMINFO's sample count a third of the frames'
  TotalOverstated,     // ten times the frames'
  TotalZero,           // "unknown"
  MaxBlockUnderstated,  // the largest block said to be 1,024 samples
  FrameStart,          // no "fLaC" and no metadata: a stream cut at a frame
  Id3v2,               // a 3,000-byte ID3v2 tag in front
  Truncated,           // the last 40% of the bytes gone, the last frame cut
  Damaged,             // 100 bytes of a frame mid-way overwritten
  VariableBlocks,      // blocks of 4,096 samples, then of 1,152, numbered by sample
};

struct FlacCase {
  const char* name;
  int bits;
  int channels;
  int rate;
  const char* options;  // the flac tool's
  Edit edit;
};

const FlacCase kCases[] = {
    {"Bits8Mono", 8, 1, 22050, "", Edit::None},
    {"Bits12Stereo", 12, 2, 44100, "", Edit::None},
    {"Bits16Stereo", 16, 2, 44100, "", Edit::None},
    {"Bits20Stereo", 20, 2, 48000, "", Edit::None},
    {"Bits24SixChannels", 24, 6, 48000, "--channel-map=none", Edit::None},
    {"Bits32Stereo", 32, 2, 96000, "", Edit::None},
    {"Bits4Mono", 4, 1, 8000, "", Edit::None},
    {"Bits16EightChannels", 16, 8, 44100, "--channel-map=none", Edit::None},
    {"Blocks65535", 16, 2, 44100, "-b 65535", Edit::None},
    {"Blocks16", 16, 1, 44100, "-b 16", Edit::None},
    {"Blocks192Bits24", 24, 2, 44100, "-b 192", Edit::None},
    {"TotalUnderstated", 16, 2, 44100, "", Edit::TotalUnderstated},
    {"TotalOverstated", 16, 2, 44100, "", Edit::TotalOverstated},
    {"TotalZero", 16, 2, 44100, "", Edit::TotalZero},
    {"MaxBlockUnderstated", 16, 2, 44100, "", Edit::MaxBlockUnderstated},
    {"MaxBlockUnderstatedBits24", 24, 2, 44100, "-b 8192", Edit::MaxBlockUnderstated},
    {"FrameStart", 16, 2, 44100, "", Edit::FrameStart},
    {"FrameStartBits20", 20, 1, 32000, "", Edit::FrameStart},
    {"AfterId3v2", 16, 2, 44100, "", Edit::Id3v2},
    {"Truncated", 16, 2, 44100, "", Edit::Truncated},
    {"TruncatedBits24Blocks65535", 24, 2, 48000, "-b 65535", Edit::Truncated},
    // libFLAC gives a frame that fails its checksum as silence, and fills with silence
    // where it loses frames after it: the flac tool's decode through errors, timed alike.
    {"DamagedFrame", 16, 2, 44100, "", Edit::Damaged},
    {"DamagedFrameBlocks576", 16, 1, 22050, "-b 576", Edit::Damaged},
    {"VariableBlocks", 16, 2, 44100, "", Edit::VariableBlocks},
    {"VariableBlocksBits24Mono", 24, 1, 48000, "", Edit::VariableBlocks},
};

void PrintTo(const FlacCase& c, std::ostream* out) { *out << c.name; }

const double kSeconds = 3.0;

void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Tones and noise at `bits`, every bit in use, as an extensible WAV (the flac tool reads
// 12 and 20 bits only from one): samples at the top of containers of whole bytes.
// `part` tells apart the parts of a join.
bool WriteWavAtBits(const std::string& path, int bits, int channels, int rate, int part = 0) {
  const int container = (bits + 7) / 8;
  const int64_t frames = static_cast<int64_t>(kSeconds * rate);
  std::vector<uint8_t> data;
  std::mt19937 random(static_cast<uint32_t>(bits * 100 + channels + part * 7919));
  const double top = std::ldexp(1.0, bits - 1) - 1;
  for (int64_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    for (int c = 0; c < channels; ++c) {
      const double tone =
          0.5 * std::sin(2 * M_PI * (220.0 + 70.0 * c + 110.0 * part) * t) + 0.2 * std::sin(2 * M_PI * 3001.0 * t);
      const double noise = (static_cast<double>(random()) / 4294967296.0 - 0.5) * 0.2;
      const int64_t v = std::llround((tone + noise) * top);
      if (bits <= 8)
        data.push_back(static_cast<uint8_t>(v * (1 << (8 - bits)) + 128));
      else
        PutLe(data, static_cast<uint64_t>(v) << (container * 8 - bits), container);
    }
  }
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
  PutLe(wav, 4 + 8 + 40 + 8 + data.size(), 4);
  for (char ch : std::string("WAVEfmt ")) wav.push_back(static_cast<uint8_t>(ch));
  PutLe(wav, 40, 4);
  PutLe(wav, 0xFFFE, 2);
  PutLe(wav, static_cast<uint64_t>(channels), 2);
  PutLe(wav, static_cast<uint64_t>(rate), 4);
  PutLe(wav, static_cast<uint64_t>(rate) * channels * container, 4);
  PutLe(wav, static_cast<uint64_t>(channels * container), 2);
  PutLe(wav, static_cast<uint64_t>(container * 8), 2);
  PutLe(wav, 22, 2);
  PutLe(wav, static_cast<uint64_t>(bits), 2);
  PutLe(wav, 0, 4);  // no channel mask
  const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  wav.insert(wav.end(), pcm, pcm + 16);
  for (char ch : std::string("data")) wav.push_back(static_cast<uint8_t>(ch));
  PutLe(wav, data.size(), 4);
  wav.insert(wav.end(), data.begin(), data.end());
  return WriteFileBytes(path, wav);
}

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Where the frames begin: after "fLaC" and the metadata blocks.
size_t FramesStart(const std::vector<uint8_t>& b) {
  size_t at = 4;
  for (bool last = false; !last && at + 4 <= b.size(); at += 4 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]))
    last = b[at] & 0x80;
  return at;
}

// STREAMINFO's total sample count: 36 bits from the low nibble of byte 21 on.
uint64_t TotalSamples(const std::vector<uint8_t>& b) {
  uint64_t total = b[21] & 15;
  for (int i = 22; i < 26; ++i) total = (total << 8) | b[i];
  return total;
}

std::vector<uint8_t> WithTotalSamples(std::vector<uint8_t> b, uint64_t total) {
  b[21] = static_cast<uint8_t>((b[21] & 0xF0) | ((total >> 32) & 15));
  for (int i = 0; i < 4; ++i) b[25 - i] = static_cast<uint8_t>(total >> (8 * i));
  return b;
}

uint8_t Crc8(const std::vector<uint8_t>& b, size_t from, size_t to) {
  uint8_t crc = 0;
  for (size_t i = from; i < to; ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint16_t Crc16(const std::vector<uint8_t>& b, size_t from, size_t to) {
  uint16_t crc = 0;
  for (size_t i = from; i < to; ++i) {
    crc ^= static_cast<uint16_t>(b[i] << 8);
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

struct AnalysedFrame {
  size_t offset, bytes;
  int64_t samples;
};

// Each frame's place and size, as the flac tool's analysis gives them.
std::vector<AnalysedFrame> AnalyseFrames(const TempDir& dir, const std::string& flac) {
  std::vector<AnalysedFrame> frames;
  if (!RunQuietly("cd '" + dir.path() + "' && flac -s -f -a -o analysis.ana '" + flac + "'")) return frames;
  const std::vector<uint8_t> text = ReadFileBytes(dir.file("analysis.ana"));
  const std::string all(text.begin(), text.end());
  for (size_t at = all.find("frame="); at != std::string::npos; at = all.find("\nframe=", at + 1)) {
    unsigned long long offset = 0, bits = 0, samples = 0;
    if (sscanf(all.c_str() + at + (all[at] == '\n'), "frame=%*u offset=%llu bits=%llu blocksize=%llu", &offset, &bits,
               &samples) == 3)
      frames.push_back({static_cast<size_t>(offset), static_cast<size_t>(bits / 8), static_cast<int64_t>(samples)});
  }
  return frames;
}

// A variable-blocksize stream, which the flac tool doesn't write: the frames of one
// encoding in blocks of 4,096 up to sample 36,864, then those of one in blocks of 1,152,
// each header rewritten to number its frame by its first sample.
std::vector<uint8_t> VariableBlockFlac(const TempDir& dir, const std::string& wav) {
  const std::string large = dir.file("large.flac"), small = dir.file("small.flac");
  if (!RunQuietly("flac -s -f -b 4096 '" + wav + "' -o '" + large + "'") ||
      !RunQuietly("flac -s -f -b 1152 '" + wav + "' -o '" + small + "'"))
    return {};
  const int64_t switchAt = 36864;
  std::vector<uint8_t> out = ReadFileBytes(large);
  out.resize(4 + 4 + 34);
  out[4] |= 0x80;  // STREAMINFO the only block
  out[8] = 1152 >> 8, out[9] = 1152 & 0xFF;
  for (const std::string& source : {large, small}) {
    const std::vector<uint8_t> b = ReadFileBytes(source);
    int64_t sample = 0;  // where the frame starts, in both encodings alike
    for (const AnalysedFrame& f : AnalyseFrames(dir, source)) {
      const bool take = source == large ? sample < switchAt : sample >= switchAt;
      if (source == small && !take) {
        sample += f.samples;
        continue;
      }
      if (!take) break;
      // The old number's bytes, UTF-8 style: its first byte's leading ones.
      size_t numberBytes = 1;
      for (uint8_t lead = b[f.offset + 4]; lead & 0x80; lead = static_cast<uint8_t>(lead << 1)) ++numberBytes;
      if (numberBytes > 1) --numberBytes;
      const size_t frameAt = out.size();
      out.insert(out.end(), {0xFF, 0xF9, b[f.offset + 2], b[f.offset + 3]});
      if (sample < 0x80) {
        out.push_back(static_cast<uint8_t>(sample));
      } else if (sample < 0x800) {
        out.push_back(static_cast<uint8_t>(0xC0 | (sample >> 6)));
        out.push_back(static_cast<uint8_t>(0x80 | (sample & 0x3F)));
      } else if (sample < 0x10000) {
        out.push_back(static_cast<uint8_t>(0xE0 | (sample >> 12)));
        out.push_back(static_cast<uint8_t>(0x80 | ((sample >> 6) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (sample & 0x3F)));
      } else {
        out.push_back(static_cast<uint8_t>(0xF0 | (sample >> 18)));
        out.push_back(static_cast<uint8_t>(0x80 | ((sample >> 12) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | ((sample >> 6) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (sample & 0x3F)));
      }
      // The block size and rate bytes after the number, then the header's checksum.
      const int blockCode = b[f.offset + 2] >> 4, rateCode = b[f.offset + 2] & 15;
      const size_t extra = (blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0) + (rateCode == 12 ? 1 : rateCode >= 13 ? 2 : 0);
      const size_t afterNumber = f.offset + 4 + numberBytes;
      out.insert(out.end(), b.begin() + afterNumber, b.begin() + afterNumber + extra);
      out.push_back(Crc8(out, frameAt, out.size()));
      // The subframes as they were, then the frame's checksum.
      out.insert(out.end(), b.begin() + afterNumber + extra + 1, b.begin() + f.offset + f.bytes - 2);
      const uint16_t crc = Crc16(out, frameAt, out.size());
      out.push_back(static_cast<uint8_t>(crc >> 8));
      out.push_back(static_cast<uint8_t>(crc & 0xFF));
      sample += f.samples;
    }
  }
  return out;
}

std::vector<uint8_t> Edited(std::vector<uint8_t> b, Edit edit) {
  switch (edit) {
    case Edit::None: break;
    case Edit::VariableBlocks: break;
    case Edit::TotalUnderstated: return WithTotalSamples(b, TotalSamples(b) / 3);
    case Edit::TotalOverstated: return WithTotalSamples(b, TotalSamples(b) * 10);
    case Edit::TotalZero: return WithTotalSamples(b, 0);
    case Edit::MaxBlockUnderstated:  // the smallest block too, so that the two agree
      for (int i : {8, 10}) b[i] = 0x04, b[i + 1] = 0x00;
      break;
    case Edit::FrameStart: b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(FramesStart(b))); break;
    case Edit::Id3v2: {
      std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 3000 >> 7, 3000 & 0x7F};
      tag.resize(10 + 3000, 0);
      b.insert(b.begin(), tag.begin(), tag.end());
      break;
    }
    case Edit::Truncated: b.resize(b.size() * 6 / 10); break;
    case Edit::Damaged: {
      std::mt19937 random(3);
      for (size_t i = b.size() / 2; i < b.size() / 2 + 100; ++i) b[i] = static_cast<uint8_t>(random());
      break;
    }
  }
  return b;
}

// The flac tool's decode at the output's width: 8-bit sources as they are, wider ones
// their top 16 bits. A file cut short, or promising more than its frames hold, it decodes
// only when told to go on through errors. It sizes the WAV's data chunk by STREAMINFO's
// count, and writes after it every sample the frames hold, to the end of the file.
std::vector<uint8_t> ReferenceDecode(const TempDir& dir, const std::string& flac, int bits, bool throughErrors) {
  const std::string wav = dir.file("reference.wav");
  if (!RunQuietly(std::string("flac -s -f -d ") + (throughErrors ? "-F '" : "'") + flac + "' -o '" + wav + "'"))
    return {};
  const std::vector<uint8_t> bytes = ReadFileBytes(wav);
  const size_t dataAt = 12 + 8 + Le32(bytes, 16) + 8;  // past "RIFF....WAVE" and "fmt "
  if (bytes.size() < dataAt || memcmp(&bytes[dataAt - 8], "data", 4) != 0) return {};
  const std::vector<uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(dataAt), bytes.end());
  if (bits <= 8) return data;
  const size_t container = static_cast<size_t>((bits + 7) / 8);
  std::vector<uint8_t> out;
  for (size_t at = 0; at + container <= data.size(); at += container) {
    out.push_back(data[at + container - 2]);
    out.push_back(data[at + container - 1]);
  }
  return out;
}

// 300 seek-and-read pairs, each against the linear decode: back, far forward, a few ms
// on, near the end.
void ExpectSeeksExact(HSTREAM stream, const std::vector<uint8_t>& linear, int rate, const std::string& name) {
  const DWORD frameBytes = FrameBytes(stream);
  const int64_t frames = static_cast<int64_t>(linear.size() / frameBytes);
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>()(name)));
  auto below = [&](int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(random() % n); };
  int64_t at = frames;
  int wrong = 0;
  std::string firstWrong;
  std::vector<uint8_t> buffer;
  for (int i = 0; i < 300; ++i) {
    int64_t target = at;
    switch (random() % 4) {
      case 0: target = below(at + 1); break;
      case 1: target = at + below(frames - at + 1); break;
      case 2: target = std::min(frames, at + 1 + below(rate / 200)); break;
      case 3: target = std::max<int64_t>(0, frames - 1 - below(rate / 50)); break;
    }
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, static_cast<QWORD>(target) * frameBytes)) << "at frame " << target;
    if (target == frames) continue;
    const DWORD ask = static_cast<DWORD>(frameBytes * (1 + below(rate / 20)));
    buffer.assign(ask, 0);
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), ask);
    const size_t offset = static_cast<size_t>(target) * frameBytes;
    ASSERT_EQ(got, std::min<size_t>(ask, linear.size() - offset)) << "at frame " << target;
    if (memcmp(buffer.data(), &linear[offset], got) != 0 && wrong++ == 0)
      firstWrong = "from frame " + std::to_string(at) + " to frame " + std::to_string(target);
    at = target + got / frameBytes;
  }
  EXPECT_EQ(wrong, 0) << "reads after a seek that differ from the linear decode; the first " << firstWrong;
}

class FlacFramesTest : public DecoderTest, public ::testing::WithParamInterface<FlacCase> {
 protected:
  TempDir dir;
};

TEST_P(FlacFramesTest, DecodesWhatTheFlacToolDecodesAndSeeksExactly) {
  const FlacCase& c = GetParam();
  const std::string wav = dir.file("source.wav"), encoded = dir.file("encoded.flac"), path = dir.file("file");
  ASSERT_TRUE(WriteWavAtBits(wav, c.bits, c.channels, c.rate));
  ASSERT_TRUE(RunQuietly(std::string("flac -s -f --lax ") + c.options + " '" + wav + "' -o '" + encoded + "'"));
  if (c.edit == Edit::VariableBlocks) {
    const std::vector<uint8_t> variable = VariableBlockFlac(dir, wav);
    ASSERT_GT(variable.size(), 42u);
    ASSERT_TRUE(WriteFileBytes(encoded, variable));
  }
  ASSERT_TRUE(WriteFileBytes(path, Edited(ReadFileBytes(encoded), c.edit)));
  // Of a stream without STREAMINFO the flac tool writes a WAV header that doesn't fit its
  // data; the frames are those of the file it was cut from.
  const std::vector<uint8_t> expected =
      ReferenceDecode(dir, c.edit == Edit::FrameStart ? encoded : path, c.bits,
                      c.edit == Edit::Truncated || c.edit == Edit::TotalOverstated || c.edit == Edit::Damaged);
  ASSERT_FALSE(expected.empty());
  const size_t encodedBytes = static_cast<size_t>(kSeconds * c.rate) * c.channels * (c.bits <= 8 ? 1 : 2);
  if (c.edit == Edit::Truncated)
    EXPECT_LT(expected.size(), encodedBytes);
  else
    EXPECT_EQ(expected.size(), encodedBytes);

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "refused with code " << BASS_ErrorGetCode();
  BASS_CHANNELINFO info = {};
  ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
  EXPECT_EQ(info.ctype, static_cast<DWORD>(BASS_CTYPE_STREAM_FLAC));
  EXPECT_EQ(info.freq, static_cast<DWORD>(c.rate));
  EXPECT_EQ(info.chans, static_cast<DWORD>(c.channels));
  EXPECT_EQ(info.flags & BASS_SAMPLE_8BITS, c.bits <= 8 ? BASS_SAMPLE_8BITS : 0u);
  EXPECT_EQ(BASS_StreamGetLength(stream), expected.size());
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  ASSERT_EQ(linear.size(), expected.size());
  size_t firstDiffering = 0;
  while (firstDiffering < linear.size() && linear[firstDiffering] == expected[firstDiffering]) ++firstDiffering;
  EXPECT_EQ(firstDiffering, linear.size()) << "the decode differs from the flac tool's from byte " << firstDiffering;

  ExpectSeeksExact(stream, linear, c.rate, c.name);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlacFramesTest, ::testing::ValuesIn(kCases), CaseName<FlacCase>);

// 24-bit FLAC went through libsndfile before: its 16-bit reads are what the output
// stays, byte for byte.
TEST_F(DecoderTest, TwentyFourBitFlacGivesWhatLibsndfileReads) {
  TempDir dir;
  const std::string path = dir.file("24.flac");
  ASSERT_TRUE(WriteSndfileFixture(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 2, 2.0));
  SF_INFO sfInfo = {};
  SNDFILE* sndfile = sf_open(path.c_str(), SFM_READ, &sfInfo);
  ASSERT_NE(sndfile, nullptr);
  std::vector<short> shorts(static_cast<size_t>(sfInfo.frames * sfInfo.channels));
  ASSERT_EQ(sf_readf_short(sndfile, shorts.data(), sfInfo.frames), sfInfo.frames);
  sf_close(sndfile);

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u);
  const std::vector<int16_t> ours = Samples16(DecodeToEnd(stream));
  ASSERT_EQ(ours.size(), shorts.size());
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), shorts.begin()));
}

// Files joined with `cat`: a stream of the first one's format decodes on, whichever walk
// finds the frames; one of another format ends the audio at the join, and says so.
struct JoinPart {
  int bits, channels, rate;
};

struct JoinCase {
  const char* name;
  std::vector<JoinPart> parts;
  bool id3v2OnSecond;  // a tag in front of the second part, as on a download
  bool damagedFirst;   // which sends the open to the walk that decodes every frame
};

const JoinCase kJoins[] = {
    {"TwoStreams", {{16, 2, 44100}, {16, 2, 44100}}, false, false},
    {"ThreeStreamsBits24Mono", {{24, 1, 48000}, {24, 1, 48000}, {24, 1, 48000}}, false, false},
    {"SecondAfterId3v2", {{16, 2, 44100}, {16, 2, 44100}}, true, false},
    {"ThreeStreamsFirstDamagedSecondAfterId3v2", {{16, 2, 44100}, {16, 2, 44100}, {16, 2, 44100}}, true, true},
    {"OtherRate", {{16, 2, 44100}, {16, 2, 48000}}, false, false},
    {"OtherChannels", {{16, 2, 44100}, {16, 1, 44100}}, false, false},
    {"OtherBits", {{16, 2, 44100}, {24, 2, 44100}}, false, false},
    {"OtherRateFirstDamaged", {{16, 2, 44100}, {16, 2, 22050}}, false, true},
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

class FlacJoinTest : public DecoderTest, public ::testing::WithParamInterface<JoinCase> {
 protected:
  TempDir dir;
};

TEST_P(FlacJoinTest, DecodesEveryStreamOfTheFirstsFormatAndEndsAtAnother) {
  const JoinCase& c = GetParam();
  const JoinPart& first = c.parts[0];
  std::vector<uint8_t> joined, expected;
  bool sameFormat = true;
  for (size_t i = 0; i < c.parts.size(); ++i) {
    const JoinPart& p = c.parts[i];
    const std::string wav = dir.file("part.wav"), flac = dir.file("part" + std::to_string(i) + ".flac");
    ASSERT_TRUE(WriteWavAtBits(wav, p.bits, p.channels, p.rate, static_cast<int>(i)));
    ASSERT_TRUE(RunQuietly("flac -s -f '" + wav + "' -o '" + flac + "'"));
    std::vector<uint8_t> bytes = ReadFileBytes(flac);
    if (i == 0 && c.damagedFirst) bytes = Edited(bytes, Edit::Damaged);
    if (i == 1 && c.id3v2OnSecond) bytes = Edited(bytes, Edit::Id3v2);
    ASSERT_TRUE(WriteFileBytes(flac, bytes));
    sameFormat = sameFormat && p.bits == first.bits && p.channels == first.channels && p.rate == first.rate;
    if (i == 0 || sameFormat) {
      const std::vector<uint8_t> part = ReferenceDecode(dir, flac, p.bits, i == 0 && c.damagedFirst);
      ASSERT_FALSE(part.empty());
      expected.insert(expected.end(), part.begin(), part.end());
    }
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  const std::string path = dir.file("joined.flac");
  ASSERT_TRUE(WriteFileBytes(path, joined));

  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(stream, 0u) << "refused with code " << BASS_ErrorGetCode();
  EXPECT_EQ(BASS_StreamGetLength(stream), expected.size());
  QWORD earlyEnd = 0;
  if (sameFormat) {
    EXPECT_FALSE(BASS_StreamGetEarlyEnd(stream, &earlyEnd));
  } else {
    EXPECT_TRUE(BASS_StreamGetEarlyEnd(stream, &earlyEnd));
    EXPECT_EQ(earlyEnd, expected.size());
  }
  const std::vector<uint8_t> linear = DecodeToEnd(stream);
  ASSERT_EQ(linear.size(), expected.size());
  size_t firstDiffering = 0;
  while (firstDiffering < linear.size() && linear[firstDiffering] == expected[firstDiffering]) ++firstDiffering;
  EXPECT_EQ(firstDiffering, linear.size()) << "the decode differs from the parts' from byte " << firstDiffering;
  ExpectSeeksExact(stream, linear, first.rate, c.name);
}

INSTANTIATE_TEST_SUITE_P(Joins, FlacJoinTest, ::testing::ValuesIn(kJoins), CaseName<JoinCase>);

}  // namespace
