// A slice resampled from its window equals the whole source resampled in one run, at its
// place: at the start, at the end, anywhere between, for rates up and down.
#include "output/resample.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// The whole source through one resampler of the same quality, in blocks as a decode gives them.
std::vector<double> ResampleWhole(const std::vector<double>& source, int channels, uint32_t from, uint32_t to) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(from, to, static_cast<unsigned>(channels), nullptr, &io, &quality, &runtime);
  const size_t frames = source.size() / static_cast<size_t>(channels);
  std::vector<double> out, block(65536 * static_cast<size_t>(channels));
  auto take = [&](size_t made) {
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(made * static_cast<size_t>(channels)));
  };
  for (size_t at = 0; at < frames; at += 4096) {
    size_t done = 0, made = 0;
    soxr_process(soxr, source.data() + at * static_cast<size_t>(channels), std::min<size_t>(4096, frames - at), &done,
                 block.data(), 65536, &made);
    take(made);
  }
  for (size_t made = 1; made > 0;) {
    soxr_process(soxr, nullptr, 0, nullptr, block.data(), 65536, &made);
    take(made);
  }
  soxr_delete(soxr);
  return out;
}

TEST(ResampleWindow, ASliceIsTheWholeResampleAtItsPlace) {
  // Rates whose ratio is a small fraction resample in double precision throughout; one
  // that isn't (44099/44100) goes through libsoxr's interpolated filter phases, whose
  // rounding depends on where a run starts: apart by at most 1e-5 there (measured 9.9e-6,
  // a third of a 16-bit step, so a 16-bit sample can come out 1 LSB otherwise).
  struct Rates {
    uint32_t from, to;
    double bound;
  } rates[] = {{44100, 16000, 1e-12}, {48000, 44100, 1e-12}, {22050, 48000, 1e-12}, {48000, 16000, 1e-12},
               {44100, 44099, 1e-5}};
  const int channels = 2;
  for (const Rates& r : rates) {
    const int64_t frames = static_cast<int64_t>(r.from) * 6;
    std::vector<double> source(static_cast<size_t>(frames * channels));
    std::mt19937 noise(3);
    std::normal_distribution<double> n(0, 0.1);
    for (int64_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        source[static_cast<size_t>(i * channels + c)] = 0.5 * std::sin(0.013 * i * (c + 1)) + n(noise);
    const std::vector<double> whole = ResampleWhole(source, channels, r.from, r.to);
    ASSERT_EQ(static_cast<int64_t>(whole.size()) / channels, ResampledLength(frames, r.from, r.to)) << r.from;

    std::mt19937 draw(7);
    double worst = 0;
    for (int k = 0; k < 60; ++k) {
      const int64_t length = 1 + static_cast<int64_t>(draw() % (r.from * 2));
      int64_t first = static_cast<int64_t>(draw() % static_cast<uint32_t>(frames - length + 1));
      if (k == 0) first = 0;
      if (k == 1) first = frames - length;
      const ResampleWindow w = ResampleWindowFor(first, length, frames, r.from, r.to);
      ASSERT_LE(w.inFirst, first);
      ASSERT_EQ(w.inFirst * r.to % r.from, 0) << "the window starts where both grids meet";
      SliceResampler resampler(w, r.from, r.to, channels);
      ASSERT_TRUE(resampler.Ready(nullptr));
      std::vector<double> out;
      // Fed in uneven pieces, as stretches of the sweep come.
      for (int64_t at = w.inFirst; at < w.inEnd;) {
        const int64_t n = std::min<int64_t>(1 + static_cast<int64_t>(draw() % 5000), w.inEnd - at);
        resampler.Feed(source.data() + at * channels, n, &out);
        at += n;
      }
      ASSERT_EQ(static_cast<int64_t>(out.size()) / channels, w.outFrames) << first << " " << length;
      for (size_t i = 0; i < out.size(); ++i)
        worst = std::max(worst, std::fabs(out[i] - whole[static_cast<size_t>(w.outFirst * channels) + i]));
    }
    EXPECT_LT(worst, r.bound) << r.from << " -> " << r.to;
    std::printf("%u -> %u: largest difference %.3g\n", r.from, r.to, worst);
  }
}

TEST(ResampleWindow, LengthsAreThoseOfTheSliceInMillisecondsAtTheNewRate) {
  const int64_t source = 44100 * 10;
  // 1000 ms and 1 ms, anywhere; a slice at the very end gets what the resample holds.
  EXPECT_EQ(ResampleWindowFor(12345, 44100, source, 44100, 16000).outFrames, 16000);
  EXPECT_EQ(ResampleWindowFor(12345, 44, source, 44100, 16000).outFrames, 16);
  EXPECT_EQ(ResampleWindowFor(12345, 44, source, 44100, 16000).outFirst, 4479);  // round(12345 × 16000 / 44100)
  const ResampleWindow end = ResampleWindowFor(source - 441, 441, source, 44100, 8000);
  EXPECT_EQ(end.outFirst + end.outFrames, ResampledLength(source, 44100, 8000));
  EXPECT_TRUE(end.toEnd);
}

}  // namespace
