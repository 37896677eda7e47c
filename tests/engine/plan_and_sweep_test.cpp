// The plan's generator and draws, the fade, and the sweep that cuts many slices from one
// decode: it must give each slice what a seek and a read give, however the slices
// overlap, however few may be open at once, and it must stop when asked.
#include "engine/slice_cut.h"
#include "engine/slice_plan.h"
#include "engine_fixture.h"

#include <atomic>
#include <map>

TEST(UniformDraws, AreSplitMix64) {
  // The published first outputs for the seed 0.
  UniformDraws draws(0);
  EXPECT_EQ(draws.Next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(draws.Next(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(draws.Next(), 0x06C45D188009454Full);
}

TEST(UniformDraws, StayWithinTheirRangeAndReachBothEnds) {
  for (const uint64_t n : {0ull, 1ull, 6ull, 1000ull, (1ull << 63) + 5}) {
    UniformDraws draws(n);
    bool low = false, high = false;
    for (int i = 0; i < 5000; ++i) {
      const uint64_t x = draws.UpTo(n);
      ASSERT_LE(x, n);
      low |= x == 0;
      high |= x == n;
    }
    EXPECT_TRUE(low || n > 1000) << n;
    EXPECT_TRUE(high || n > 1000) << n;
  }
}

TEST(FramesForMs, RoundsToTheNearestFrame) {
  EXPECT_EQ(FramesForMs(1000, 44100), 44100);
  EXPECT_EQ(FramesForMs(1, 44100), 44);   // 44.1
  EXPECT_EQ(FramesForMs(10, 22050), 221);  // 220.5 rounds up
  EXPECT_EQ(FramesForMs(0, 48000), 0);
  EXPECT_EQ(FramesForMs(9999, 8000), 79992);
}

TEST(Fade, RisesFromSilenceAndFallsBackToIt) {
  // 16-bit mono, full scale: a ramp of 4 frames in and out over 10 frames.
  std::vector<uint8_t> bytes(20);
  for (int i = 0; i < 10; ++i) bytes[2 * i] = 0xFF, bytes[2 * i + 1] = 0x7F;  // 32767
  ApplyFade(bytes.data(), 10, 0, 10, 4, 1, 2);
  const int expected[10] = {0, 8191, 16383, 24575, 32767, 32767, 24575, 16383, 8191, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8), expected[i]) << i;

  // In pieces, 8-bit stereo, about the midpoint; a fade longer than half the slice is cut.
  std::vector<uint8_t> whole(12, 0), pieces(12, 0);
  ApplyFade(whole.data(), 6, 0, 6, 50, 2, 1);
  ApplyFade(pieces.data(), 2, 0, 6, 50, 2, 1);
  ApplyFade(pieces.data() + 4, 4, 2, 6, 50, 2, 1);
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(whole[0], 128);
  EXPECT_EQ(whole[11], 128);
  EXPECT_EQ(whole[4], static_cast<uint8_t>(128 - 128 * 2 / 3));
}

namespace {

// Keeps every slice in memory.
class MemorySink : public SliceSink {
 public:
  explicit MemorySink(int frameBytes, int failAt = -1) : frameBytes_(frameBytes), failAt_(failAt) {}
  bool Begin(const PlannedSlice& s) override {
    EXPECT_EQ(begun.count(s.number), 0u) << "slice " << s.number << " begun twice";
    begun[s.number] = true;
    ++open;
    maxOpen = std::max(maxOpen, open);
    return true;
  }
  bool Write(const PlannedSlice& s, int64_t at, const uint8_t* bytes, int64_t frames) override {
    std::vector<uint8_t>& data = slices[s.number];
    EXPECT_EQ(static_cast<int64_t>(data.size()), at * frameBytes_) << "slice " << s.number << " written out of order";
    data.insert(data.end(), bytes, bytes + frames * frameBytes_);
    return s.number != failAt_;
  }
  bool End(const PlannedSlice& s) override {
    --open;
    ended[s.number] = true;
    return true;
  }
  void Abandon(const PlannedSlice& s) override {
    --open;
    abandoned[s.number] = true;
  }
  void Silent(const PlannedSlice& s) override {
    --open;
    silent[s.number] = true;
  }

  std::map<int, std::vector<uint8_t>> slices;
  std::map<int, bool> begun, ended, abandoned, silent;
  int open = 0, maxOpen = 0;

 private:
  int frameBytes_;
  int failAt_;
};

}  // namespace

class SweepTest : public EngineTest {};

TEST_F(SweepTest, EachSliceGetsWhatASeekAndAReadGive) {
  const struct {
    const char* name;
    FixtureFormat format;
    int rate, channels;
  } sources[] = {
      {"sweep.mp3", FixtureFormat::Mp3, 44100, 2},
      {"sweep.ogg", FixtureFormat::OggVorbis, 32000, 1},
      {"sweep.flac", FixtureFormat::Flac16, 48000, 2},
  };
  for (const auto& c : sources) {
    OpenSource(c.name, c.format, c.rate, c.channels, 5.0);
    const std::vector<uint8_t> decoded = LinearDecode();
    SourceShape shape;
    ASSERT_TRUE(ReadSourceShape(stream, &shape));
    PlanRequest request;
    request.count = 60;
    request.minMs = 0;
    request.maxMs = 1500;  // plenty of overlap, some empty slices, slices up to the end
    request.seed = 21;
    const SlicePlan plan = PlanSlices(request, shape);
    struct Options {
      int64_t gap;
      size_t maxOpen;
    } variants[] = {{0, 64}, {shape.frames, 64}, {4000, 3}, {0, 1}};
    for (const Options& v : variants) {
      SweepOptions options;
      options.seekGapFrames = v.gap;
      options.maxOpen = v.maxOpen;
      MemorySink sink(shape.frameBytes);
      int error = 0;
      ASSERT_EQ(CutBySweep(stream, shape.frameBytes, 2, plan.slices, sink, options, &error), SweepOutcome::Done)
          << c.name << " " << BASS_ErrorText(error);
      EXPECT_LE(sink.maxOpen, static_cast<int>(v.maxOpen));
      for (const PlannedSlice& s : plan.slices) {
        EXPECT_TRUE(sink.ended[s.number]) << c.name << " slice " << s.number;
        const std::vector<uint8_t>& got = sink.slices[s.number];
        ASSERT_EQ(static_cast<int64_t>(got.size()), s.frames * shape.frameBytes) << c.name << " slice " << s.number;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), decoded.begin() + s.firstFrame * shape.frameBytes))
            << c.name << " slice " << s.number << " gap " << v.gap << " open " << v.maxOpen;
      }
    }
    BASS_StreamFree(stream);
  }
}

TEST_F(SweepTest, StopsWhenAskedOrWhenASliceFails) {
  OpenSource("stop.wav", FixtureFormat::Wav16, 44100, 2, 3.0);
  SourceShape shape;
  ASSERT_TRUE(ReadSourceShape(stream, &shape));
  PlanRequest request;
  request.count = 20;
  request.minMs = 500;
  request.maxMs = 900;
  const SlicePlan plan = PlanSlices(request, shape);

  std::atomic<bool> stop{true};
  SweepOptions options;
  options.stop = &stop;
  MemorySink stopped(shape.frameBytes);
  int error = 0;
  EXPECT_EQ(CutBySweep(stream, shape.frameBytes, 2, plan.slices, stopped, options, &error), SweepOutcome::Stopped);
  EXPECT_TRUE(stopped.ended.empty());

  const int failing = plan.slices[3].number;
  MemorySink failed(shape.frameBytes, failing);
  options.stop = nullptr;
  EXPECT_EQ(CutBySweep(stream, shape.frameBytes, 2, plan.slices, failed, options, &error), SweepOutcome::SinkFailed);
  EXPECT_FALSE(failed.ended[failing]);
  EXPECT_EQ(failed.open, 1) << "every slice begun but the failed one is ended or abandoned";
  EXPECT_FALSE(failed.abandoned[failing]) << "the sink has dealt with its own failure";
}

namespace {

// A 44-byte-header PCM WAV of the given samples, mono.
void WriteMonoWav(const std::string& path, const std::vector<int>& samples, int bits, uint32_t rate) {
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * bits / 8);
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(rate, 4);
  le(rate * bits / 8, 4);
  le(bits / 8, 2);
  le(bits, 2);
  for (char c : {'d', 'a', 't', 'a'}) file.push_back(static_cast<uint8_t>(c));
  le(bytes, 4);
  for (int v : samples) le(bits == 8 ? static_cast<uint32_t>(v + 128) : static_cast<uint32_t>(v), bits / 8);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>((bytes + 36) >> (8 * i));
  ASSERT_TRUE(WriteFileBytes(path, file));
}

std::vector<int> Square(int amplitude, int frames) {
  std::vector<int> v(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = i % 2 ? -amplitude : amplitude;
  return v;
}

}  // namespace

// The RMS of a whole slice against the threshold: -60 dBFS is 32.77 in 16 bits, so a
// square of 33 is kept and one of 32 is not; a slice loud only at its end, past the
// first stretch, is measured to its end; a few clicks in silence don't make it loud.
TEST_F(SweepTest, SlicesBelowTheLevelGoToSilentAndTheRestAreEnded) {
  std::vector<int> samples = Square(33, 1000);
  for (int v : Square(32, 1000)) samples.push_back(v);
  samples.resize(36000, 0);
  for (int v : Square(10000, 4000)) samples.push_back(v);
  // Then 8,000 frames of nothing but three clicks at -30 dBFS: -64.5 dBFS as RMS.
  samples.resize(48000, 0);
  for (int at : {41000, 43000, 45000}) samples[static_cast<size_t>(at)] = 1036;
  WriteMonoWav(dir.file("levels.wav"), samples, 16, 8000);
  std::vector<int> low = Square(1, 2000);  // 8 bits: 1 of 128 is -42.1 dBFS
  WriteMonoWav(dir.file("low.wav"), low, 8, 8000);

  const struct {
    const char* source;
    double dbfs;
    std::vector<std::pair<int64_t, int64_t>> slices;  // first frame, frames
    std::vector<bool> kept;
  } cases[] = {
      {"levels.wav", -60,
       {{0, 1000}, {1000, 1000}, {2000, 1000}, {1500, 1500}, {2000, 34100}, {36000, 4000}, {0, 2000}, {30000, 10000},
        {40000, 8000}},
       {true, false, false, false, true, true, false, true, false}},
      {"levels.wav", -65, {{1000, 1000}, {2000, 1000}}, {true, false}},
      {"levels.wav", -std::numeric_limits<double>::infinity(), {{2000, 1000}}, {true}},  // off: even zeros are kept
      {"low.wav", -42, {{0, 2000}}, {false}},
      {"low.wav", -43, {{0, 2000}}, {true}},
  };
  for (const auto& c : cases) {
    stream = BASS_StreamCreateFile(0, dir.file(c.source).c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u);
    SourceShape shape;
    ASSERT_TRUE(ReadSourceShape(stream, &shape));
    std::vector<PlannedSlice> slices;
    for (const auto& [first, frames] : c.slices) {
      PlannedSlice s;
      s.number = static_cast<int32_t>(slices.size() + 1);
      s.firstFrame = first;
      s.frames = frames;
      slices.push_back(s);
    }
    SweepOptions options;
    options.silentBelowDbfs = c.dbfs;
    MemorySink sink(shape.frameBytes);
    int error = 0;
    ASSERT_EQ(CutBySweep(stream, shape.frameBytes, shape.frameBytes, slices, sink, options, &error),
              SweepOutcome::Done);
    for (size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(sink.ended[slices[i].number], c.kept[i]) << c.source << " " << c.dbfs << " slice " << i + 1;
      EXPECT_EQ(sink.silent[slices[i].number], !c.kept[i]) << c.source << " " << c.dbfs << " slice " << i + 1;
    }
    EXPECT_EQ(sink.open, 0);
    BASS_StreamFree(stream);
  }
}
