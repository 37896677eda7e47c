// Decoded frames into the command line's output formats: the channel matrix, then every
// sample to the output's bits, by one rule, in this one place.
#pragma once

#include "engine/wav_file.h"

#include <cstdint>
#include <vector>

// A decoded sample as a value of full scale 1.0: 8-bit unsigned u is (u - 128) / 128,
// 16-bit v is v / 32768, a 4-byte sample is the stream's float as it is.
double StreamSampleValue(const uint8_t* at, int bytesPerSample);

// A value of full scale 1.0 as a sample of `bits` (8, 16, 24) or float (`isFloat`):
// integers are value x 2^(bits - 1), rounded to the nearest step (halfway up), clipped
// to the range (8-bit: then offset by 128), NaN being 0; float is the value as it is.
// This is how the decoder turns float into 16-bit, so a 16-bit output of a float
// source is the same either way.
void PutOutputSample(double value, int bits, bool isFloat, uint8_t* at);

// Why `from` channels can't be mixed to `to`, or nullptr when they can: to 1 channel (the
// mean of them all), from 1 (a copy in each), or to as many as there are (as they are).
const char* ChannelMixProblem(int from, int to);

// Mixes interleaved frames of `from` channels into `to` channels by that matrix.
void MixFrames(const double* in, int64_t frames, int from, int to, double* out);

// The fade of ApplyFade, on values: frame `at` of `frames` is scaled by
// min(F, at, frames - 1 - at) / F, F being fadeFrames cut to half the slice.
void FadeValues(double* values, int64_t count, int64_t at, int64_t frames, int64_t fadeFrames, int channels);

// Turns a stream's frames into the output's: to values, mixed, then to output samples.
class FrameConverter {
 public:
  FrameConverter(int streamChannels, int streamSampleBytes, const WavFormat& output);

  // The frames as values of the output's channels (for a resampler in between).
  const std::vector<double>& Values(const uint8_t* bytes, int64_t frames);
  // Values of the output's channels as its samples; `values` may be Values' own.
  const std::vector<uint8_t>& Samples(const double* values, int64_t frames);
  // Both at once.
  const std::vector<uint8_t>& Convert(const uint8_t* bytes, int64_t frames) {
    const std::vector<double>& v = Values(bytes, frames);
    return Samples(v.data(), frames);
  }

 private:
  int inChannels_, inBytes_;
  WavFormat out_;
  std::vector<double> in_, mixed_;
  std::vector<uint8_t> bytes_;
};
