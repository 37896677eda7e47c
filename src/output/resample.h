// A slice at another rate, with the samples that resampling the whole decoded source
// gives at its place: libsoxr fed from a point of the source where both rates' grids
// meet, with enough audio on either side that the filter sees what it sees in one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The quality every slice is resampled at: libsoxr's "very high quality" (28-bit
// precision, linear phase, 91% of the lower rate's band kept), which computes in double
// precision, so a slice's samples and the whole resample's differ by ~1e-15 at most; at
// its 20-bit "high quality", in single precision, 0.2% of 16-bit samples came out 1 LSB
// apart.
extern const char kResampleQualityName[];

// The audio fed on either side of a slice, in seconds of the source.
constexpr double kResampleContextSeconds = 0.05;

struct ResampleWindow {
  int64_t inFirst = 0;   // the first source frame fed (0, or on the grid of both rates)
  int64_t inEnd = 0;     // one past the last source frame fed
  bool toEnd = false;    // the window reaches the source's end: the resampler is flushed
  int64_t outFirst = 0;  // the slice's first frame at the new rate, in the whole resample
  int64_t outFrames = 0; // the slice's frames at the new rate
};

// The resampled length of a whole source of `frames` frames.
int64_t ResampledLength(int64_t frames, uint32_t from, uint32_t to);

// The window of the slice at source frames [first, first + frames), of a source of
// `sourceFrames`, from rate `from` to `to`: outFirst = round(first × to ÷ from), outFrames
// = round(L × to ÷ 1000) for a slice of L ms (L = round(frames × 1000 ÷ from)), less
// where the resampled source ends first.
ResampleWindow ResampleWindowFor(int64_t first, int64_t frames, int64_t sourceFrames, uint32_t from, uint32_t to);

// One slice's resampler: fed the window's frames in order, it gives the slice's frames.
class SliceResampler {
 public:
  SliceResampler(const ResampleWindow& window, uint32_t from, uint32_t to, int channels);
  ~SliceResampler();
  SliceResampler(const SliceResampler&) = delete;
  SliceResampler& operator=(const SliceResampler&) = delete;

  // False when libsoxr can't be set up (then *error says why).
  bool Ready(const char** error) const;
  // Feeds `frames` interleaved frames of the window; appends the slice's frames that come
  // out to *out. After the window's last frame, the rest comes out.
  void Feed(const double* in, int64_t frames, std::vector<double>* out);
  // The slice's frames given so far.
  int64_t Given() const { return given_; }

 private:
  void Take(const double* produced, size_t frames, std::vector<double>* out);

  ResampleWindow window_;
  int channels_;
  double ratio_;
  int64_t origin_ = 0;    // where the window's first frame lies on the new grid
  void* soxr_ = nullptr;
  const char* error_ = nullptr;
  int64_t fed_ = 0;       // window frames fed
  int64_t produced_ = 0;  // frames out of soxr, from the window's first
  int64_t given_ = 0;
  std::vector<double> buffer_;
};
