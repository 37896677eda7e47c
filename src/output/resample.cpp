// A slice at another rate, with the samples that resampling the whole decoded source
// gives at its place: libsoxr fed from a point of the source where both rates' grids
// meet, with enough audio on either side that the filter sees what it sees in one run.
#include "output/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numeric>

const char kResampleQualityName[] = "libsoxr SOXR_VHQ";

namespace {

int64_t RoundedRatio(int64_t n, int64_t num, int64_t den) {
  // round(n × num ÷ den), halfway up, in integers (n × num stays far below 2^63).
  return (2 * n * num + den) / (2 * den);
}

}  // namespace

int64_t ResampledLength(int64_t frames, uint32_t from, uint32_t to) { return RoundedRatio(frames, to, from); }

ResampleWindow ResampleWindowFor(int64_t first, int64_t frames, int64_t sourceFrames, uint32_t from, uint32_t to) {
  ResampleWindow w;
  // Every `step` source frames the two grids meet: a resampler started there gives the
  // whole resample's own frames, from `step × to ÷ from` on.
  const int64_t step = from / std::gcd(from, to);
  const int64_t context = static_cast<int64_t>(std::ceil(kResampleContextSeconds * from));
  const int64_t start = std::max<int64_t>(0, first - context);
  w.inFirst = start - start % step;
  w.inEnd = std::min(sourceFrames, first + frames + context);
  w.toEnd = w.inEnd == sourceFrames;
  w.outFirst = RoundedRatio(first, to, from);
  const int64_t ms = RoundedRatio(frames, 1000, from);
  w.outFrames = std::max<int64_t>(0, std::min(RoundedRatio(ms, to, 1000), ResampledLength(sourceFrames, from, to) - w.outFirst));
  return w;
}

SliceResampler::SliceResampler(const ResampleWindow& window, uint32_t from, uint32_t to, int channels)
    : window_(window), channels_(channels), ratio_(static_cast<double>(to) / from) {
  origin_ = window.inFirst / static_cast<int64_t>(from / std::gcd(from, to)) * static_cast<int64_t>(to / std::gcd(from, to));
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: the workers are the program's parallelism, and the same bytes come out.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_ = soxr_create(from, to, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
  if (error) {
    error_ = error;
    soxr_ = nullptr;
  }
}

SliceResampler::~SliceResampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

bool SliceResampler::Ready(const char** error) const {
  if (error) *error = error_;
  return soxr_ != nullptr;
}

void SliceResampler::Take(const double* produced, size_t frames, std::vector<double>* out) {
  // The frames that fall in the slice, in one piece.
  const int64_t first = origin_ + produced_, end = first + static_cast<int64_t>(frames);
  produced_ += static_cast<int64_t>(frames);
  const int64_t from = std::max(first, window_.outFirst + given_);
  const int64_t to = std::min(end, window_.outFirst + window_.outFrames);
  if (from >= to) return;
  const size_t c = static_cast<size_t>(channels_);
  out->insert(out->end(), produced + static_cast<size_t>(from - first) * c, produced + static_cast<size_t>(to - first) * c);
  given_ += to - from;
}

void SliceResampler::Feed(const double* in, int64_t frames, std::vector<double>* out) {
  if (!soxr_) return;
  soxr_t soxr = static_cast<soxr_t>(soxr_);
  const size_t room = static_cast<size_t>(ratio_ * static_cast<double>(std::max<int64_t>(frames, 1024))) + 64;
  buffer_.resize(room * static_cast<size_t>(channels_));
  while (frames > 0) {
    size_t done = 0, made = 0;
    soxr_process(soxr, in, static_cast<size_t>(frames), &done, buffer_.data(), room, &made);
    Take(buffer_.data(), made, out);
    in += done * static_cast<size_t>(channels_);
    frames -= static_cast<int64_t>(done);
    fed_ += static_cast<int64_t>(done);
    if (done == 0 && made == 0) break;
  }
  if (fed_ < window_.inEnd - window_.inFirst) return;
  // The window's end: what soxr still holds. At the source's end that is what the whole
  // resample ends with; elsewhere the context is past what the slice needs.
  for (;;) {
    size_t made = 0;
    soxr_process(soxr, nullptr, 0, nullptr, buffer_.data(), room, &made);
    if (made == 0) break;
    Take(buffer_.data(), made, out);
  }
}
