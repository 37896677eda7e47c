// Decoded frames into the command line's output formats: the channel matrix, then every
// sample to the output's bits, by one rule, in this one place.
#include "engine/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Carries audio from a stream's sample bytes to an output format by way of doubles of full scale
// 1.0. FrameConverter::Values decodes a block and, when the channel counts differ, mixes it;
// Samples then quantizes such values into bytes. Both hand back references to the converter's own
// buffers, which the next call overwrites, so a result has to be used before the same step runs
// again. PutOutputSample and Samples share RoundClip, which keeps their integer results equal.
double StreamSampleValue(const uint8_t* at, int bytesPerSample) {
  switch (bytesPerSample) {
    case 1: return (static_cast<int>(at[0]) - 128) / 128.0;
    case 2: return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8))) / 32768.0;
  }
  // Widths other than 1 and 2 are read as a 4-byte float; memcpy because `at` need not be aligned.
  float f;
  memcpy(&f, at, sizeof f);
  return f;
}

// round-half-up of `scaled`, clipped to [low, high]; NaN fails every comparison and is 0.
static inline int32_t RoundClip(double scaled, double low, double high) {
  // Clipping comes before the cast because converting an out-of-range double to int32_t is
  // undefined. At 16 bits, 1.0 scales to 32768 and ends as 32767.
  if (scaled >= high) return static_cast<int32_t>(high);
  if (scaled <= low) return static_cast<int32_t>(low);
  if (!(scaled == scaled)) return 0;
  const double up = scaled + 0.5;
  const int32_t t = static_cast<int32_t>(up);  // toward zero
  // The cast moves negatives up, so one is taken off: -2.7 gives up = -2.2, t = -2, result -3;
  // -2.5 gives exactly -2.
  return t - (up < t);                          // floor, without a call into libm
}

void PutOutputSample(double value, int bits, bool isFloat, uint8_t* at) {
  if (isFloat) {
    // Float output isn't clipped, so values beyond 1.0 survive.
    const float f = std::isnan(value) ? 0.0f : static_cast<float>(value);
    memcpy(at, &f, sizeof f);
    return;
  }
  const double top = std::ldexp(1.0, bits - 1);
  const int32_t v = RoundClip(value * top, -top, top - 1);
  if (bits == 8) {
    at[0] = static_cast<uint8_t>(v + 128);
    return;
  }
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < bits / 8; ++i) at[i] = static_cast<uint8_t>(u >> (8 * i));
}

const char* ChannelMixProblem(int from, int to) {
  // MixFrames doesn't check this itself: its last branch takes the input to be mono.
  if (to == from || to == 1 || from == 1) return nullptr;
  return "only a mix to 1 channel (their mean) or from 1 channel (a copy in each) is defined";
}

void MixFrames(const double* in, int64_t frames, int from, int to, double* out) {
  if (to == from) {
    std::copy(in, in + frames * from, out);
  } else if (to == 1) {
    for (int64_t f = 0; f < frames; ++f, in += from) {
      double sum = 0;
      for (int c = 0; c < from; ++c) sum += in[c];
      out[f] = sum / from;
    }
  } else {
    for (int64_t f = 0; f < frames; ++f, out += to) std::fill(out, out + to, in[f]);
  }
}

void FadeValues(double* values, int64_t count, int64_t at, int64_t frames, int64_t fadeFrames, int channels) {
  // With 10 frames and a fade of 8, fade is 5: the gains run 0 to 4, then 4 to 0, over 5.
  const int64_t fade = std::min(fadeFrames, frames / 2);
  if (fade <= 0) return;
  for (int64_t f = 0; f < count; ++f) {
    const int64_t j = at + f;
    const int64_t gain = std::min({fade, j, frames - 1 - j});
    if (gain >= fade) continue;
    for (int c = 0; c < channels; ++c) values[f * channels + c] *= static_cast<double>(gain) / static_cast<double>(fade);
  }
}

FrameConverter::FrameConverter(int streamChannels, int streamSampleBytes, const WavFormat& output)
    : inChannels_(streamChannels), inBytes_(streamSampleBytes), out_(output) {}

const std::vector<double>& FrameConverter::Values(const uint8_t* bytes, int64_t frames) {
  const size_t samples = static_cast<size_t>(frames * inChannels_);
  in_.resize(samples);
  if (inBytes_ == 4) {
    for (size_t i = 0; i < samples; ++i) {
      float f;
      memcpy(&f, bytes + 4 * i, sizeof f);
      in_[i] = f;
    }
  } else {
    for (size_t i = 0; i < samples; ++i) in_[i] = StreamSampleValue(bytes + i * static_cast<size_t>(inBytes_), inBytes_);
  }
  if (out_.channels == inChannels_) return in_;
  mixed_.resize(static_cast<size_t>(frames * out_.channels));
  MixFrames(in_.data(), frames, inChannels_, out_.channels, mixed_.data());
  return mixed_;
}

const std::vector<uint8_t>& FrameConverter::Samples(const double* values, int64_t frames) {
  const size_t samples = static_cast<size_t>(frames * out_.channels);
  const int width = out_.bitsPerSample / 8;
  bytes_.resize(samples * static_cast<size_t>(width));
  uint8_t* at = bytes_.data();
  if (out_.formatTag == kWavFormatFloat) {
    // The step of 4 relies on a float format having 32 bits per sample, since the buffer was sized
    // from that field.
    for (size_t i = 0; i < samples; ++i) PutOutputSample(values[i], 32, true, at + 4 * i);
    return bytes_;
  }
  // PutOutputSample's rule, with the scale worked out once.
  const double top = std::ldexp(1.0, out_.bitsPerSample - 1), low = -top, high = top - 1;
  for (size_t i = 0; i < samples; ++i, at += width) {
    const int32_t v = RoundClip(values[i] * top, low, high);
    if (width == 1) {
      at[0] = static_cast<uint8_t>(v + 128);
    } else {
      // Unsigned, so that the shifts give the two's complement bytes, lowest first.
      const uint32_t u = static_cast<uint32_t>(v);
      at[0] = static_cast<uint8_t>(u);
      at[1] = static_cast<uint8_t>(u >> 8);
      if (width == 3) at[2] = static_cast<uint8_t>(u >> 16);
    }
  }
  return bytes_;
}
