// Broken files, each with the outcome it must have: refused with a code, or opened as a
// stream that decodes to a shorter end and keeps every promise on the way. And a source
// cut short by another process while it is open: reads end early, a run over it
// completes, and every file it writes is a WAV file whose header tells the truth.
#include "decoder/bass.h"
#include "decoder/decoded_source.h"
#include "engine/slicing.h"
#include "platform/test_seams.h"
#include "support/fixtures.h"
#include "support/library_fixture.h"
#include "ui/dialog_run.h"
#include "ui/report_error.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class HostileInputTest : public DecoderTest {
 protected:
  TempDir dir;
};

DWORD FrameBytesOf(HSTREAM stream) {
  BASS_CHANNELINFO info = {};
  BASS_ChannelGetInfo(stream, &info);
  return info.chans * ((info.flags & BASS_SAMPLE_8BITS) ? 1 : 2);
}

// Reads from the current position in pieces of `chunk` bytes until the stream fails or ends.
std::vector<uint8_t> ReadAll(HSTREAM stream, DWORD chunk, int* lastError = nullptr) {
  std::vector<uint8_t> all, buffer(chunk);
  for (;;) {
    const DWORD n = BASS_ChannelGetData(stream, buffer.data(), chunk);
    if (n == static_cast<DWORD>(-1) || n == 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
  if (lastError) *lastError = BASS_ErrorGetCode();
  return all;
}

// A stream keeps its promises: its length is what a decode yields, in large reads or
// frame by frame, and a read after any seek gives what that decode holds there.
void ExpectKeepsItsPromises(HSTREAM stream, const std::vector<uint8_t>& linear) {
  const DWORD frame = FrameBytesOf(stream);
  ASSERT_EQ(linear.size(), BASS_StreamGetLength(stream));
  ASSERT_TRUE(BASS_ChannelSetPosition(stream, 0));
  EXPECT_TRUE(ReadAll(stream, frame) == linear) << "a decode frame by frame differs";
  const size_t frames = linear.size() / frame;
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(3000 * frame);
  for (int i = 0; i < 40 && frames > 0; ++i) {
    const size_t at = (random() % frames) * frame;
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, at)) << "error " << BASS_ErrorGetCode();
    const DWORD got = BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_EQ(got, std::min(buffer.size(), linear.size() - at)) << "at byte " << at;
    ASSERT_EQ(memcmp(buffer.data(), &linear[at], got), 0) << "at byte " << at;
  }
}

size_t AfterId3v2(const std::vector<uint8_t>& b) {
  if (b.size() < 10 || memcmp(b.data(), "ID3", 3) != 0) return 0;
  return 10 + ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]);
}

// The size of the Ogg page at `at`: its header, segment table and body.
size_t OggPageSize(const std::vector<uint8_t>& b, size_t at) {
  size_t size = 27 + b[at + 26];
  for (int i = 0; i < b[at + 26]; ++i) size += b[at + 27 + i];
  return size;
}

// Where the first Ogg page whose sample position isn't 0 (the first audio page) starts.
size_t FirstOggAudioPage(const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at + 27 <= b.size() && memcmp(&b[at], "OggS", 4) == 0) {
    if (Le32(b, at + 6) != 0 || Le32(b, at + 10) != 0) return at;
    at += OggPageSize(b, at);
  }
  return at;
}

// The file without its page number `index` (counting from 0): a page lost, every checksum good.
std::vector<uint8_t> WithoutOggPage(const std::vector<uint8_t>& b, int index) {
  std::vector<uint8_t> out;
  size_t at = 0;
  for (int page = 0; at + 27 <= b.size() && memcmp(&b[at], "OggS", 4) == 0; ++page) {
    const size_t size = OggPageSize(b, at);
    if (page != index) out.insert(out.end(), b.begin() + at, b.begin() + std::min(at + size, b.size()));
    at += size;
  }
  return out;
}

// Where FLAC's first audio frame starts: after "fLaC" and the metadata blocks.
size_t FirstFlacFrame(const std::vector<uint8_t>& b) {
  size_t at = 4;
  for (bool last = false; !last && at + 4 <= b.size(); at += 4 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]))
    last = b[at] & 0x80;
  return at;
}

// The FLAC file's metadata, then its first frame `copies` times over: every frame's header
// gives frame number 0.
std::vector<uint8_t> WithFirstFlacFrameOnly(const std::vector<uint8_t>& b, int copies) {
  const size_t first = FirstFlacFrame(b);
  // The second frame starts with the first one's sync and format bytes, then number 1.
  size_t second = first + 1;
  while (second + 5 <= b.size() && !(memcmp(&b[second], &b[first], 4) == 0 && b[second + 4] == 1)) ++second;
  std::vector<uint8_t> out(b.begin(), b.begin() + first);
  for (int i = 0; i < copies; ++i) out.insert(out.end(), b.begin() + first, b.begin() + second);
  return out;
}

enum class Kind { Wav, Flac, Ogg, OggLong, Mp3, Mp2 };

// Two seconds of a format, as the test fixtures write it; OggLong is four, so that more
// than the last stretch a length is checked on follows a damage early on.
std::vector<uint8_t> Whole(const TempDir& dir, Kind kind) {
  const std::string path = dir.file("whole");
  switch (kind) {
    case Kind::Wav: WriteFixture(path, FixtureFormat::Wav16, 44100, 2, 2.0); break;
    case Kind::Flac: WriteFixture(path, FixtureFormat::Flac16, 44100, 2, 2.0); break;
    case Kind::Ogg: WriteFixture(path, FixtureFormat::OggVorbis, 44100, 2, 2.0); break;
    case Kind::OggLong: WriteFixture(path, FixtureFormat::OggVorbis, 44100, 2, 4.0); break;
    case Kind::Mp3: WriteFixture(path, FixtureFormat::Mp3, 44100, 2, 2.0); break;
    case Kind::Mp2:
      WriteFixture(dir.file("pcm.wav"), FixtureFormat::Wav16, 44100, 2, 2.0);
      WriteMp2Fixture(dir.file("pcm.wav"), path);
      break;
  }
  return ReadFileBytes(path);
}

std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t keep) {
  b.resize(std::min(keep, b.size()));
  return b;
}

std::vector<uint8_t> WithLe(std::vector<uint8_t> b, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

std::vector<uint8_t> DataFile(const std::string& name) {
  return ReadFileBytes(std::string(JO_HOSTILE_DATA) + "/" + name);
}

enum class Outcome {
  Refused,     // no stream, and the code given
  Shorter,     // opens; decodes to a shorter end than the whole file, which it starts like
  ShorterLossy,  // the same, but a lossy decoder's last frames before the cut may differ
  Opens,       // opens and keeps its promises (nothing to compare it with)
};

struct BrokenCase {
  const char* name;
  Kind kind;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& whole)> make;
  Outcome outcome;
  int code;  // for Refused
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

const BrokenCase kBroken[] = {
    // Cut short: inside the header, inside the first frame, mid-stream. Where not one whole
    // frame is left, the file is refused: as holding no audio where its header is whole.
    {"WavCutInHeader", Kind::Wav, [](auto& b) { return Cut(b, 30); }, Outcome::Refused, BASS_ERROR_FILEFORM},
    {"WavCutInFirstFrame", Kind::Wav, [](auto& b) { return Cut(b, 46); }, Outcome::Refused, BASS_ERROR_NOAUDIO},
    {"WavCutMidStream", Kind::Wav, [](auto& b) { return Cut(b, b.size() / 2 + 1); }, Outcome::Shorter, 0},
    {"FlacCutInHeader", Kind::Flac, [](auto& b) { return Cut(b, 20); }, Outcome::Refused, BASS_ERROR_FILEFORM},
    {"FlacCutInFirstFrame", Kind::Flac, [](auto& b) { return Cut(b, FirstFlacFrame(b) + 10); }, Outcome::Refused, BASS_ERROR_FILEFORM},
    {"FlacCutMidStream", Kind::Flac, [](auto& b) { return Cut(b, b.size() / 2); }, Outcome::Shorter, 0},
    {"OggCutInHeader", Kind::Ogg, [](auto& b) { return Cut(b, 20); }, Outcome::Refused, BASS_ERROR_FORMAT},
    {"OggCutInFirstAudioPage", Kind::Ogg, [](auto& b) { return Cut(b, FirstOggAudioPage(b) + 40); }, Outcome::Refused, BASS_ERROR_NOAUDIO},
    {"OggCutMidStream", Kind::Ogg, [](auto& b) { return Cut(b, b.size() / 2); }, Outcome::ShorterLossy, 0},
    // The second audio page lost: the decode stops at the hole, long before the end that the
    // pages after it give.
    {"OggPageLostEarly", Kind::OggLong, [](auto& b) { return WithoutOggPage(b, 3); }, Outcome::ShorterLossy, 0},
    {"Mp3CutInHeader", Kind::Mp3, [](auto& b) { return Cut(b, AfterId3v2(b) + 2); }, Outcome::Refused, BASS_ERROR_FORMAT},
    {"Mp3CutInFirstFrame", Kind::Mp3, [](auto& b) { return Cut(b, AfterId3v2(b) + 100); }, Outcome::Refused, BASS_ERROR_FORMAT},
    {"Mp3CutMidStream", Kind::Mp3, [](auto& b) { return Cut(b, b.size() / 2); }, Outcome::ShorterLossy, 0},
    {"Mp2CutInHeader", Kind::Mp2, [](auto& b) { return Cut(b, 2); }, Outcome::Refused, BASS_ERROR_FORMAT},
    {"Mp2CutInFirstFrame", Kind::Mp2, [](auto& b) { return Cut(b, 100); }, Outcome::Refused, BASS_ERROR_FORMAT},
    {"Mp2CutMidStream", Kind::Mp2, [](auto& b) { return Cut(b, b.size() / 2); }, Outcome::ShorterLossy, 0},
    // Headers that lie or say nothing usable.
    {"WavDataSizeBeyondTheFile", Kind::Wav, [](auto& b) { return WithLe(Cut(b, b.size() / 3), 40, 0x7FFFFF00, 4); },
     Outcome::Shorter, 0},
    // FLAC frames whose headers all say they are the first: libFLAC's seeks, which go by
    // those numbers, fail past the first frame (found by the fuzzers).
    {"FlacFramesAllNumberedFirst", Kind::Flac, [](auto& b) { return WithFirstFlacFrameOnly(b, 5); },
     Outcome::Opens, 0},
    {"WavZeroChannels", Kind::Wav, [](auto& b) { return WithLe(b, 22, 0, 2); }, Outcome::Refused, BASS_ERROR_FILEFORM},
    {"WavZeroSampleRate", Kind::Wav, [](auto& b) { return WithLe(b, 24, 0, 4); }, Outcome::Refused, BASS_ERROR_FILEFORM},
    {"OggHeadersOnly", Kind::Ogg, [](auto& b) { return Cut(b, FirstOggAudioPage(b)); }, Outcome::Refused, BASS_ERROR_NOAUDIO},
    // Found by the fuzzers. A setup header that made libvorbis divide by zero:
    {"OggResidueBookWithoutDimension", Kind::Ogg,
     [](auto&) { return DataFile("residue_book_without_dimension.ogg"); }, Outcome::Refused, BASS_ERROR_FILEFORM},
    // Damaged MPEG whose end, as mpg123 gave it, moved with the size of the reads:
    {"MpegEndDependsOnReadSize", Kind::Mp2, [](auto&) { return DataFile("end_depends_on_read_size.mp2"); },
     Outcome::Opens, 0},
    // A second link under the first one's serial number, cut off: vorbisfile's length, from
    // the sample positions, ends before the audio a decode yields.
    {"OggDecodesPastItsLastSamplePosition", Kind::Ogg,
     [](auto&) { return DataFile("decodes_past_last_sample_position.ogg"); }, Outcome::Opens, 0},
    // A page numbered out of sequence after the first audio page: vorbisfile's seeks went by
    // the pages past the hole, which a decode from the start never reaches.
    {"OggSeekFailsPastAHole", Kind::Ogg, [](auto&) { return DataFile("seek_fails_past_a_hole.ogg"); },
     Outcome::Opens, 0},
    // A last sample position far beyond the audio a decode yields, and no gap to tell:
    {"OggSamplePositionsRunPastTheDecode", Kind::Ogg,
     [](auto&) { return DataFile("sample_positions_run_past_the_decode.ogg"); }, Outcome::Opens, 0},
    // Pages of a stream never begun, overlapping the audio pages: vorbisfile's seek to the
    // start handed libogg a page it had read before its buffer moved, and libogg wrote
    // past the page's body (seen by the sanitizers and valgrind). It decodes to nothing.
    {"OggSeekReadsAPageVorbisfileLeftStale", Kind::Ogg,
     [](auto&) { return DataFile("seek_reads_a_page_vorbisfile_left_stale.ogg"); }, Outcome::Refused,
     BASS_ERROR_NOAUDIO},
    // A W64 header promising 465 billion frames of GSM 6.10 in 170 bytes: libsndfile makes
    // up every block past the end, and the open, looking for the last whole one, decoded
    // them all.
    {"W64GsmBlocksPromisedFarPastTheFile", Kind::Wav,
     [](auto&) { return DataFile("gsm_blocks_promised_far_past_the_file.w64"); }, Outcome::Opens, 0},
};

class BrokenInputTest : public HostileInputTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInputTest, HasItsOutcome) {
  const BrokenCase& c = GetParam();
  const std::vector<uint8_t> whole = Whole(dir, c.kind);
  ASSERT_FALSE(whole.empty());
  const std::string path = dir.file("broken");
  ASSERT_TRUE(WriteFileBytes(path, c.make(whole)));
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  if (c.outcome == Outcome::Refused) {
    EXPECT_EQ(stream, 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), c.code);
    return;
  }
  ASSERT_NE(stream, 0u) << "refused with code " << BASS_ErrorGetCode();
  const std::vector<uint8_t> linear = ReadAll(stream, 65536);
  ExpectKeepsItsPromises(stream, linear);
  if (c.outcome == Outcome::Opens) return;

  const HSTREAM full = BASS_StreamCreateFile(FALSE, dir.file("whole").c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_NE(full, 0u);
  const std::vector<uint8_t> expected = ReadAll(full, 65536);
  EXPECT_LT(linear.size(), expected.size());
  // A lossy decoder's frame before the cut lacks what the next one would overlap it with.
  const size_t compared = c.outcome == Outcome::Shorter ? linear.size()
                                                        : linear.size() - std::min<size_t>(linear.size(), 16384);
  EXPECT_TRUE(std::equal(linear.begin(), linear.begin() + compared, expected.begin()))
      << "the stream does not start like the whole file";
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenInputTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// The stream table reads no further than the measured length, which would hide a decoder
// that goes on past it; the decoder itself must end where it measured.
struct DecoderCase {
  const char* name;
  const char* file;
};

void PrintTo(const DecoderCase& c, std::ostream* out) { *out << c.name; }

const DecoderCase kDecoderCases[] = {
    // Damaged links that decode further after a seek to the start than straight after opening:
    {"OggDecodeAfterOpenDiffersFromAfterSeek", "decode_after_open_differs_from_after_seek.ogg"},
    // A second link whose setup libvorbis fails to build, and takes, half built, the next time:
    {"OggSecondDecodePassesALinkTheFirstFailedOn", "second_decode_passes_a_link_the_first_failed_on.ogg"},
};

class BrokenInputDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(BrokenInputDecoderTest, EndsWhereItMeasured) {
  int error = BASS_OK;
  const std::string path = std::string(JO_HOSTILE_DATA) + "/" + GetParam().file;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(path.c_str(), &error);
  ASSERT_TRUE(file) << "error " << error;
  const std::unique_ptr<DecodedSource> source = OpenVorbisSource(*file, 0, PcmOutput::Integer, &error);
  ASSERT_TRUE(source) << "error " << error;
  const int64_t length = MeasureExactLength(*source);
  ASSERT_GE(length, 0);
  std::vector<uint8_t> buffer(4096 * source->format().FrameBytes());
  int64_t decoded = 0;
  for (int64_t n; (n = source->Read(buffer.data(), 4096)) > 0;) decoded += n;
  EXPECT_EQ(decoded, length);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenInputDecoderTest, ::testing::ValuesIn(kDecoderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Cuts a file to `bytes` from another process, as a download manager or a sync tool would.
void TruncateFromAnotherProcess(const std::string& path, off_t bytes) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(truncate(path.c_str(), bytes) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void ExpectTruthfulWav(const std::string& path) {
  const std::vector<uint8_t> b = ReadFileBytes(path);
  ASSERT_GE(b.size(), 44u) << path;
  EXPECT_EQ(memcmp(b.data(), "RIFF", 4), 0) << path;
  const uint32_t data = Le32(b, 40);
  EXPECT_EQ(Le32(b, 4), b.size() - 8) << path;
  EXPECT_EQ(b.size(), 44u + data + (data & 1)) << path << ": odd data is followed by a pad byte";
  EXPECT_EQ(data % Le16(b, 32), 0u) << path;
}

TEST_F(HostileInputTest, ASourceCutShortWhileOpenEndsReadsEarlyAndARunOverItCompletes) {
  const struct {
    const char* name;
    FixtureFormat format;
  } sources[] = {{"wav", FixtureFormat::Wav16},
                 {"flac", FixtureFormat::Flac16},
                 {"ogg", FixtureFormat::OggVorbis},
                 {"mp3", FixtureFormat::Mp3}};
  std::vector<RecordedMessageBox> boxes;
  TestSeam_RecordMessageBoxes(&boxes);
  TestSeam_FixTickCount(77);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string path = dir.file(std::string("source.") + s.name);
    // Longer than the decoder reads ahead, so that the cut reaches data not yet read.
    ASSERT_TRUE(WriteFixture(path, s.format, 44100, 2, 12.0));
    SourceStream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(SourceStream, 0u);
    const QWORD length = BASS_StreamGetLength(SourceStream);
    TruncateFromAnotherProcess(path, static_cast<off_t>(ReadFileBytes(path).size() / 3));

    int error = BASS_OK;
    ASSERT_TRUE(BASS_ChannelSetPosition(SourceStream, 0));
    const std::vector<uint8_t> left = ReadAll(SourceStream, 100000, &error);
    EXPECT_LT(left.size(), length);
    EXPECT_NE(error, BASS_OK) << "the early end is reported";

    SliceSettings settings = {};
    settings.count = 12;
    settings.minMs = 100;
    settings.maxMs = 900;
    settings.mode = OutputMode::Slices;
    settings.order = SliceOrder::Random;
    snprintf(settings.baseName, sizeof settings.baseName, "%s-", s.name);
    EXPECT_EQ(RunSlicing(settings, nullptr, ErrorBox()), RunOutcome::Completed);
    for (int i = 1; i <= settings.count; ++i) {
      char name[64];
      snprintf(name, sizeof name, "%s-%03d.wav", s.name, i);
      ExpectTruthfulWav(dir.file(name));
    }
    BASS_StreamFree(SourceStream);
    SourceStream = 0;
  }
  EXPECT_TRUE(boxes.empty()) << boxes.front().text;
  std::filesystem::current_path(previous);
  TestSeam_RecordMessageBoxes(nullptr);
  TestSeam_ReleaseTickCount();
}

}  // namespace
