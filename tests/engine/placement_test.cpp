// Where each placement rule puts its slices: against its description in slice_plan.h,
// drawn here from a SplitMix64 of the test's own; at the very ends of its range, on
// sources a few frames longer than a slice; its refusals; and its redraws.
#include "engine/slice_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

namespace {

// SplitMix64 and its uniform draw, written from the header's description.
struct Reference {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The first output below the largest multiple of n + 1 within 2^64, modulo n + 1.
  uint64_t UpTo(uint64_t n) {
    const unsigned __int128 range = static_cast<unsigned __int128>(n) + 1;
    const unsigned __int128 kept = ((static_cast<unsigned __int128>(1) << 64) / range) * range;
    for (;;) {
      const uint64_t x = Next();
      if (x < kept) return static_cast<uint64_t>(x % range);
    }
  }
};

int64_t Frames(int64_t ms, int64_t rate) { return (ms * rate + 500) / 1000; }

SourceShape Shape(int64_t frames, uint32_t rate) {
  SourceShape shape;
  shape.frames = frames;
  shape.frameBytes = 4;
  shape.rate = rate;
  shape.byteRate = rate * 4;
  shape.channels = 2;
  return shape;
}

PlanRequest Request(Placement placement, int count, int minMs, int maxMs, uint32_t seed,
                    SliceOrder order = SliceOrder::Random) {
  PlanRequest request;
  request.placement = placement;
  request.count = count;
  request.minMs = minMs;
  request.maxMs = maxMs;
  request.seed = seed;
  request.order = order;
  return request;
}

struct Span {
  int64_t first, frames;
  bool operator==(const Span& o) const { return first == o.first && frames == o.frames; }
};

std::vector<Span> Spans(const SlicePlan& plan) {
  std::vector<Span> spans;
  for (const PlannedSlice& s : plan.slices) spans.push_back({s.firstFrame, s.frames});
  return spans;
}

// What each rule's description says the plan is, slice by slice.
std::vector<Span> Described(const PlanRequest& r, const SourceShape& source) {
  Reference g{r.seed};
  auto length = [&] { return Frames(r.minMs == r.maxMs ? r.minMs : r.minMs + g.UpTo(r.maxMs - r.minMs), source.rate); };
  std::vector<Span> spans;
  if (r.order == SliceOrder::Continuous) {
    int64_t at = 0;
    for (int i = 0; i < r.count && at < source.frames; ++i) {
      const int64_t n = std::min(length(), source.frames - at);
      spans.push_back({at, n});
      at += n;
    }
  } else if (r.placement == Placement::Uniform) {
    for (int i = 0; i < r.count; ++i) {
      const int64_t n = length();
      spans.push_back({static_cast<int64_t>(g.UpTo(source.frames - n)), n});
    }
  } else if (r.placement == Placement::Spread) {
    for (int64_t i = 1; i <= r.count; ++i) {
      const int64_t from = (i - 1) * source.frames / r.count, to = i * source.frames / r.count;
      const int64_t n = length();
      spans.push_back({from + static_cast<int64_t>(g.UpTo(to - from - n)), n});
    }
  } else {
    std::vector<int64_t> lengths, offsets;
    for (int i = 0; i < r.count; ++i) lengths.push_back(length());
    const int64_t free = source.frames - std::accumulate(lengths.begin(), lengths.end(), int64_t{0});
    for (int i = 0; i < r.count; ++i) offsets.push_back(static_cast<int64_t>(g.UpTo(free)));
    for (int i = 0; i < r.count; ++i) {
      int64_t before = 0;  // lengths of the slices that lie before it
      for (int j = 0; j < r.count; ++j)
        if (offsets[j] < offsets[i] || (offsets[j] == offsets[i] && j < i)) before += lengths[j];
      spans.push_back({offsets[i] + before, lengths[i]});
    }
  }
  return spans;
}

}  // namespace

TEST(Placement, EachRuleDrawsAsItsDescriptionSays) {
  const SourceShape source = Shape(5 * 44100 + 17, 44100);
  const struct {
    const char* label;
    PlanRequest request;
  } cases[] = {
      {"uniform", Request(Placement::Uniform, 40, 10, 900, 11)},
      {"uniform, one length", Request(Placement::Uniform, 12, 250, 250, 12)},
      {"no overlap", Request(Placement::NoOverlap, 25, 10, 300, 13)},
      {"no overlap, one length", Request(Placement::NoOverlap, 9, 500, 500, 14)},
      {"spread", Request(Placement::Spread, 16, 10, 300, 15)},
      {"spread, one length", Request(Placement::Spread, 5, 1000, 1000, 16)},
      {"continuous", Request(Placement::Uniform, 30, 10, 400, 17, SliceOrder::Continuous)},
  };
  for (const auto& c : cases) {
    const SlicePlan plan = PlanSlices(c.request, source);
    ASSERT_TRUE(plan.refusal.empty()) << c.label << ": " << plan.refusal;
    EXPECT_TRUE(Spans(plan) == Described(c.request, source)) << c.label;
  }
  // The rules that keep slices apart do.
  for (const Placement placement : {Placement::NoOverlap, Placement::Spread}) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
      std::vector<Span> spans = Spans(PlanSlices(Request(placement, 12, 10, 400, seed), source));
      std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
      for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].first + spans[i - 1].frames, spans[i].first);
    }
  }
}

// A slice of 1,000 ms (44,100 frames) on sources a few frames longer: every start from
// the first frame to the last where the whole slice fits is drawn, and none beyond.
TEST(Placement, StartsReachBothEndsOfTheirRangeAndNoFurther) {
  const int64_t slice = 44100;
  struct Case {
    const char* label;
    Placement placement;
    int count;
    int64_t frames;
    std::vector<std::set<int64_t>> starts;  // per slice number, every start it may get
  };
  auto range = [](int64_t from, int64_t to) {
    std::set<int64_t> all;
    for (int64_t x = from; x <= to; ++x) all.insert(x);
    return all;
  };
  const Case cases[] = {
      {"uniform", Placement::Uniform, 1, slice + 2, {range(0, 2)}},
      {"no overlap, one slice", Placement::NoOverlap, 1, slice + 3, {range(0, 3)}},
      // Either slice may lie first: starts 0..2 first, or after the other, L..L+2.
      {"no overlap, two slices", Placement::NoOverlap, 2, 2 * slice + 2,
       {range(0, 2), range(0, 2)}},
      {"spread, two strata of L + 3", Placement::Spread, 2, 2 * slice + 6, {range(0, 3), range(slice + 3, slice + 6)}},
  };
  for (const Case& c : cases) {
    std::vector<std::set<int64_t>> seen(static_cast<size_t>(c.count));
    for (uint32_t seed = 0; seed < 400; ++seed) {
      const SlicePlan plan = PlanSlices(Request(c.placement, c.count, 1000, 1000, seed), Shape(c.frames, 44100));
      ASSERT_TRUE(plan.refusal.empty()) << c.label << ": " << plan.refusal;
      for (const PlannedSlice& s : plan.slices) {
        ASSERT_EQ(s.frames, slice);
        ASSERT_LE(s.firstFrame + s.frames, c.frames) << c.label << ": past the end";
        // Which slice lies second doesn't matter for where the first-lying one starts.
        const bool second = c.placement == Placement::NoOverlap && c.count == 2 && s.firstFrame >= slice;
        seen[static_cast<size_t>(s.number - 1)].insert(second ? s.firstFrame - slice : s.firstFrame);
      }
    }
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(seen[i], c.starts[i]) << c.label << ", slice " << i + 1;
  }

  // Continuous: the slices tile the audio, the last cut to end exactly where it ends.
  const SlicePlan tiled = PlanSlices(Request(Placement::Uniform, 5, 1000, 1000, 1, SliceOrder::Continuous),
                                     Shape(2 * slice + 3, 44100));
  EXPECT_TRUE(Spans(tiled) == (std::vector<Span>{{0, slice}, {slice, slice}, {2 * slice, 3}}));
  EXPECT_TRUE(tiled.endedEarly);

  // The dialog's draws: starts anywhere in the audio, the slice cut short by its end.
  // Its 1,000 ms are (byte rate / 1000) x 1000 bytes: 44,000 frames.
  const SourceShape dialogSource = Shape(44000 + 3, 44100);
  const SlicePlan dialog = PlanSlices(Request(Placement::Dialog, 3000, 1000, 1000, 77), dialogSource);
  int64_t latest = 0;
  for (const PlannedSlice& s : dialog.slices) {
    ASSERT_GE(s.firstFrame, 0);
    ASSERT_LT(s.firstFrame, dialogSource.frames);
    ASSERT_EQ(s.frames, std::min<int64_t>(44000, dialogSource.frames - s.firstFrame));
    latest = std::max(latest, s.firstFrame);
  }
  EXPECT_GT(latest, dialogSource.frames - 100) << "some slices start near the end";
}

// A source shorter than the longest slice draws lengths up to the longest whole
// millisecond that fits, and is refused only when the shortest doesn't.
TEST(Placement, AShortSourceGetsTheLengthsThatFit) {
  // 1,000 ms is 44,100 frames, 1,001 ms 44,144: both sources hold the first, not the second.
  for (const int64_t frames : {44100, 44143}) {
   for (const Placement placement : {Placement::Uniform, Placement::NoOverlap, Placement::Spread}) {
    std::set<int64_t> lengths;
    for (uint32_t seed = 0; seed < 300; ++seed) {
      const SourceShape source = Shape(frames, 44100);
      const SlicePlan plan = PlanSlices(Request(placement, 1, 995, 5000, seed), source);
      ASSERT_TRUE(plan.refusal.empty()) << plan.refusal;
      ASSERT_LE(plan.slices[0].firstFrame + plan.slices[0].frames, source.frames);
      lengths.insert(plan.slices[0].frames);
    }
    std::set<int64_t> expected;
    for (int ms = 995; ms <= 1000; ++ms) expected.insert(Frames(ms, 44100));
    EXPECT_EQ(lengths, expected) << frames;
   }
  }
  // Up to an hour, with the same draws as any other length.
  const SourceShape hour = Shape(3600LL * 48000 + 5, 48000);
  const PlanRequest longest = Request(Placement::Uniform, 30, 3599990, 3600000, 3);
  const SlicePlan plan = PlanSlices(longest, hour);
  ASSERT_TRUE(plan.refusal.empty()) << plan.refusal;
  EXPECT_TRUE(Spans(plan) == Described(longest, hour));

  const SlicePlan refused = PlanSlices(Request(Placement::Uniform, 3, 1001, 5000, 1), Shape(44143, 44100));
  EXPECT_EQ(refused.refusal, "the audio is 1.001 s long (44143 frames), shorter than the shortest slice, 1001 ms (44144 frames)");
  EXPECT_TRUE(refused.slices.empty());
}

// Counts that can't fit are refused with the count that does, and that count fits.
TEST(Placement, ACountThatCantFitIsRefusedWithTheCountThatDoes) {
  const SourceShape source = Shape(10 * 8000, 8000);  // 10 s
  const struct {
    Placement placement;
    int count, minMs, maxMs;
    const char* refusal;
    int fits;
  } cases[] = {
      {Placement::NoOverlap, 11, 1000, 1000, "11 slices that don't overlap need 11.000 s as drawn, and the audio is "
                                              "10.000 s long; 10 fit (--count 10)", 10},
      {Placement::NoOverlap, 30, 200, 900, nullptr, 0},  // the message's count as drawn, below
      {Placement::Spread, 5, 500, 2001, "5 strata of 2.000 s can't each hold a slice of 2.001 s; 4 fit (--count 4)", 4},
      {Placement::Spread, 11, 1000, 1000, "11 strata of 0.909 s can't each hold a slice of 1.000 s; 10 fit (--count 10)",
       10},
  };
  for (const auto& c : cases) {
    const SlicePlan plan = PlanSlices(Request(c.placement, c.count, c.minMs, c.maxMs, 8), source);
    ASSERT_FALSE(plan.refusal.empty()) << c.count;
    EXPECT_TRUE(plan.slices.empty());
    int fits = c.fits;
    if (c.refusal) {
      EXPECT_EQ(plan.refusal, c.refusal);
    } else {
      const size_t at = plan.refusal.find("(--count ");
      ASSERT_NE(at, std::string::npos) << plan.refusal;
      fits = std::stoi(plan.refusal.substr(at + 9));
    }
    EXPECT_TRUE(PlanSlices(Request(c.placement, fits, c.minMs, c.maxMs, 8), source).refusal.empty()) << plan.refusal;
    if (c.placement == Placement::Spread) {
      EXPECT_FALSE(PlanSlices(Request(c.placement, fits + 1, c.minMs, c.maxMs, 8), source).refusal.empty());
    }
  }
}

TEST(Placement, RedrawsComeFromTheirOwnGeneratorAndKeepToTheRule) {
  // Redraw j of slice k: the j-th output of SplitMix64 from S x 2^32 + k seeds it.
  Reference seeds{(uint64_t{7} << 32) | 5};
  seeds.Next();
  Reference second{seeds.Next()};
  UniformDraws drawn = RedrawDraws(7, 5, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(drawn.Next(), second.Next());

  const int64_t slice = 44100;
  struct Case {
    const char* label;
    Placement placement;
    int count;
    int64_t frames;
    std::vector<Span> others;   // present slices, numbered 2 on
    std::set<int64_t> starts;   // where slice 1 may go again
  };
  auto range = [](int64_t from, int64_t to) {
    std::set<int64_t> all;
    for (int64_t x = from; x <= to; ++x) all.insert(x);
    return all;
  };
  const Case cases[] = {
      {"uniform", Placement::Uniform, 2, slice + 3, {{1, slice}}, range(0, 3)},
      {"spread, the first stratum", Placement::Spread, 2, 2 * slice + 4, {{slice + 3, slice}}, range(0, 2)},
      // Free: 0..1 (too short for it) and slice + 2 .. 2 x slice + 5.
      {"no overlap, around another", Placement::NoOverlap, 2, 2 * slice + 5, {{2, slice}},
       range(slice + 2, slice + 5)},
      {"no overlap, between two", Placement::NoOverlap, 3, 3 * slice + 2, {{0, slice}, {2 * slice + 2, slice}},
       range(slice, slice + 2)},
  };
  for (const Case& c : cases) {
    std::set<int64_t> seen;
    for (int round = 1; round <= 300; ++round) {
      std::vector<PlannedSlice> slices(1 + c.others.size());
      slices[0].number = 1;
      slices[0].frames = slice;
      slices[0].firstFrame = -1;
      std::vector<char> present(slices.size(), 1);
      present[0] = 0;
      for (size_t i = 0; i < c.others.size(); ++i) {
        slices[i + 1].number = static_cast<int32_t>(i + 2);
        slices[i + 1].firstFrame = c.others[i].first;
        slices[i + 1].frames = c.others[i].frames;
      }
      const std::vector<bool> placed = RedrawSlices(Request(c.placement, c.count, 1000, 1000, 9), Shape(c.frames, 44100),
                                                    round, {0}, present, &slices);
      ASSERT_TRUE(placed[0]) << c.label;
      seen.insert(slices[0].firstFrame);
    }
    EXPECT_EQ(seen, c.starts) << c.label;
  }

  // No room left: no place; two redrawn in one round keep apart; continuous has none.
  std::vector<PlannedSlice> full(2);
  for (int i = 0; i < 2; ++i) full[i].number = i + 1, full[i].frames = slice, full[i].firstFrame = i * slice / 2;
  EXPECT_FALSE(RedrawSlices(Request(Placement::NoOverlap, 2, 1000, 1000, 1), Shape(2 * slice - 1, 44100), 1, {0}, {0, 1},
                            &full)[0]);
  int bothPlaced = 0;
  for (int round = 1; round < 50; ++round) {
    const std::vector<bool> both = RedrawSlices(Request(Placement::NoOverlap, 2, 1000, 1000, 1),
                                                Shape(3 * slice, 44100), round, {0, 1}, {0, 0}, &full);
    ASSERT_TRUE(both[0]) << "the first redrawn has the whole audio";
    if (!both[1]) continue;
    ++bothPlaced;
    ASSERT_GE(std::max(full[0].firstFrame, full[1].firstFrame) - std::min(full[0].firstFrame, full[1].firstFrame), slice);
  }
  EXPECT_GT(bothPlaced, 10);
  EXPECT_FALSE(RedrawSlices(Request(Placement::Uniform, 2, 1000, 1000, 1, SliceOrder::Continuous),
                            Shape(2 * slice + 1, 44100), 1, {0}, {0, 1}, &full)[0]);
}
