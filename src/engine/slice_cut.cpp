// Cutting a plan out of a stream: one slice after its own seek (the dialog's run), or a
// whole set of slices from one unbroken decode that hands each stretch to every slice
// holding it (the command-line program's workers).
#include "engine/slice_cut.h"

#include <algorithm>
#include <cmath>
#include <cstring>

bool CutSlice(HSTREAM stream, const PlannedSlice& slice, bool seek, WavWriter& output, unsigned char* buffer,
              DWORD bufferBytes) {
  const DWORD frame = output.format.blockAlign ? output.format.blockAlign : 1;
  if (seek) BASS_ChannelSetPosition(stream, static_cast<QWORD>(slice.firstFrame) * frame);
  // Pieces are whole frames, so a slice longer than the buffer keeps its full length; a
  // read that finds the end, or fails, ends the slice with what it has.
  const DWORD piece = bufferBytes - bufferBytes % frame;
  uint64_t remaining = static_cast<uint64_t>(slice.frames) * frame;
  while (remaining >= frame) {
    const DWORD wanted = remaining < piece ? static_cast<DWORD>(remaining) : piece;
    const DWORD got = BASS_ChannelGetData(stream, buffer, wanted);
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    if (AppendWav(output, buffer, got) != WavWrite::Written) return false;
    if (got < wanted) break;
    remaining -= got;
  }
  return true;
}

void ApplyFade(uint8_t* bytes, int64_t count, int64_t at, int64_t frames, int64_t fadeFrames, int channels,
               int bytesPerSample) {
  const int64_t fade = std::min(fadeFrames, frames / 2);
  if (fade <= 0) return;
  for (int64_t f = 0; f < count; ++f) {
    const int64_t j = at + f;
    const int64_t gain = std::min({fade, j, frames - 1 - j});
    if (gain >= fade) {
      // Past the fade-in: nothing to do until the fade-out starts.
      const int64_t fadeOutFrom = frames - 1 - fade;
      if (j < fadeOutFrom) f = std::min(count, fadeOutFrom - at) - 1;
      continue;
    }
    uint8_t* frame = bytes + f * channels * bytesPerSample;
    for (int c = 0; c < channels; ++c) {
      if (bytesPerSample == 1) {
        frame[c] = static_cast<uint8_t>((static_cast<int64_t>(frame[c]) - 128) * gain / fade + 128);
      } else if (bytesPerSample == 4) {
        float v;
        memcpy(&v, frame + 4 * c, sizeof v);
        v = static_cast<float>(v * static_cast<double>(gain) / static_cast<double>(fade));
        memcpy(frame + 4 * c, &v, sizeof v);
      } else {
        uint8_t* s = frame + 2 * c;
        const int64_t v = static_cast<int16_t>(static_cast<uint16_t>(s[0] | (s[1] << 8)));
        const uint16_t out = static_cast<uint16_t>(static_cast<int16_t>(v * gain / fade));
        s[0] = static_cast<uint8_t>(out);
        s[1] = static_cast<uint8_t>(out >> 8);
      }
    }
  }
}

namespace {

// Large enough that the calls cost nothing next to the decoding, small enough to stay in
// the cache; a stretch also ends where a slice begins.
const int64_t kStretchFrames = 16384;

struct OpenSlice {
  const PlannedSlice* slice;
  int64_t done;           // frames written
  double squares;         // sum of the squares of its samples so far, while not known loud
  bool loud;              // loud enough whatever the rest holds: no longer measured
};

// The sum of the squares of `samples` samples, 8-bit ones about their midpoint; float
// ones against their full scale of 1.0.
double SumOfSquares(const uint8_t* bytes, int64_t samples, int bytesPerSample) {
  if (bytesPerSample == 4) {
    double squares = 0;
    for (int64_t i = 0; i < samples; ++i) {
      float v;
      memcpy(&v, bytes + 4 * i, sizeof v);
      squares += static_cast<double>(v) * v;
    }
    return squares;
  }
  int64_t sum = 0;
  if (bytesPerSample == 1) {
    for (int64_t i = 0; i < samples; ++i) {
      const int32_t v = static_cast<int32_t>(bytes[i]) - 128;
      sum += v * v;
    }
  } else {
    for (int64_t i = 0; i < samples; ++i) {
      const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      sum += static_cast<int64_t>(v * v);
    }
  }
  return static_cast<double>(sum);
}

class Sweep {
 public:
  Sweep(HSTREAM stream, int frameBytes, int bytesPerSample, SliceSink& sink, const SweepOptions& options)
      : stream_(stream), frameBytes_(frameBytes), bytesPerSample_(bytesPerSample), sink_(sink), options_(options),
        buffer_(static_cast<size_t>(kStretchFrames * frameBytes)),
        faded_(options.fadeFrames > 0 ? buffer_.size() : 0) {
    const double fullScale = bytesPerSample == 1 ? 128.0 : bytesPerSample == 4 ? 1.0 : 32768.0;
    const double rms = std::pow(10.0, options.silentBelowDbfs / 20.0) * fullScale;
    quietSquare_ = rms * rms;  // a sample's mean square below which a slice is silent
    measure_ = quietSquare_ > 0;
  }

  SweepOutcome Run(std::vector<const PlannedSlice*> pending, int* decodeError) {
    while (!pending.empty()) {
      std::vector<const PlannedSlice*> deferred;
      const SweepOutcome outcome = Pass(pending, &deferred);
      if (outcome != SweepOutcome::Done) {
        for (const OpenSlice& a : active_) sink_.Abandon(*a.slice);
        active_.clear();
        *decodeError = decodeError_;
        return outcome;
      }
      pending.swap(deferred);
    }
    return SweepOutcome::Done;
  }

 private:
  bool Stopped() const { return options_.stop && options_.stop->load(std::memory_order_relaxed); }

  // Reads exactly `frames` frames at the position into the buffer.
  bool Read(int64_t frames) {
    const DWORD wanted = static_cast<DWORD>(frames * frameBytes_);
    const DWORD got = BASS_ChannelGetData(stream_, buffer_.data(), wanted);
    if (got != wanted) {
      decodeError_ = got == static_cast<DWORD>(-1) ? BASS_ErrorGetCode() : BASS_ERROR_FILEFORM;
      return false;
    }
    position_ += frames;
    return true;
  }

  // Moves the stream to `frame`: by decoding through a short gap, else by a seek.
  bool MoveTo(int64_t frame) {
    if (position_ >= 0 && frame >= position_ && frame - position_ <= options_.seekGapFrames) {
      while (position_ < frame) {
        if (Stopped()) return true;
        if (!Read(std::min(kStretchFrames, frame - position_))) return false;
      }
      return true;
    }
    if (!BASS_ChannelSetPosition(stream_, static_cast<QWORD>(frame) * frameBytes_)) {
      decodeError_ = BASS_ErrorGetCode();
      return false;
    }
    position_ = frame;
    return true;
  }

  SweepOutcome Pass(const std::vector<const PlannedSlice*>& pending, std::vector<const PlannedSlice*>* deferred) {
    size_t next = 0;
    for (;;) {
      if (Stopped()) return SweepOutcome::Stopped;
      if (active_.empty()) {
        // Zero-length slices need no audio; the others start where the stream must go.
        while (next < pending.size() && pending[next]->frames == 0) {
          if (!sink_.Begin(*pending[next]) || !EndSlice(*pending[next], 0)) return SweepOutcome::SinkFailed;
          ++next;
        }
        if (next == pending.size()) return SweepOutcome::Done;
        if (!MoveTo(pending[next]->firstFrame)) return SweepOutcome::DecodeFailed;
        if (Stopped()) return SweepOutcome::Stopped;
      }
      while (next < pending.size() && pending[next]->firstFrame == position_) {
        const PlannedSlice* s = pending[next++];
        if (active_.size() >= options_.maxOpen) {
          deferred->push_back(s);
          continue;
        }
        if (!sink_.Begin(*s)) return SweepOutcome::SinkFailed;
        if (s->frames == 0) {
          if (!EndSlice(*s, 0)) return SweepOutcome::SinkFailed;
          continue;
        }
        active_.push_back({s, 0, 0.0, !measure_});
      }
      if (active_.empty()) continue;
      // A stretch ends where the next slice begins, and goes no further than the active
      // slices need.
      int64_t needed = 0;
      for (const OpenSlice& a : active_) needed = std::max(needed, a.slice->firstFrame + a.slice->frames - position_);
      int64_t stretch = std::min(kStretchFrames, needed);
      if (next < pending.size()) stretch = std::min(stretch, pending[next]->firstFrame - position_);
      if (!Read(stretch)) return SweepOutcome::DecodeFailed;
      if (!HandOutStretch(stretch)) return SweepOutcome::SinkFailed;
    }
  }

  // Gives the stretch just read to every active slice, and ends those it completes.
  bool HandOutStretch(int64_t stretch) {
    for (size_t k = 0; k < active_.size();) {
      OpenSlice& a = active_[k];
      const int64_t n = std::min(stretch, a.slice->frames - a.done);
      const uint8_t* bytes = buffer_.data();
      if (!a.loud) {
        // Once the sum reaches what the whole slice needs, the rest can't make it silent.
        const int channels = frameBytes_ / bytesPerSample_;
        a.squares += SumOfSquares(bytes, n * channels, bytesPerSample_);
        a.loud = a.squares >= quietSquare_ * static_cast<double>(a.slice->frames * channels);
      }
      if (options_.fadeFrames > 0) {
        memcpy(faded_.data(), bytes, static_cast<size_t>(n * frameBytes_));
        ApplyFade(faded_.data(), n, a.done, a.slice->frames, options_.fadeFrames, frameBytes_ / bytesPerSample_,
                  bytesPerSample_);
        bytes = faded_.data();
      }
      if (!sink_.Write(*a.slice, a.done, bytes, n)) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
        return false;
      }
      a.done += n;
      if (a.done == a.slice->frames) {
        const PlannedSlice* finished = a.slice;
        const bool loud = a.loud;
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
        if (!EndSlice(*finished, loud)) return false;
        continue;
      }
      ++k;
    }
    return true;
  }

  // A slice with no audio is silent too.
  bool EndSlice(const PlannedSlice& slice, bool loud) {
    if (!measure_ || loud) return sink_.End(slice);
    sink_.Silent(slice);
    return true;
  }

  HSTREAM stream_;
  int frameBytes_;
  int bytesPerSample_;
  SliceSink& sink_;
  SweepOptions options_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> faded_;
  std::vector<OpenSlice> active_;
  int64_t position_ = -1;  // unknown until the first seek
  double quietSquare_ = 0;
  bool measure_ = false;
  int decodeError_ = BASS_OK;
};

}  // namespace

SweepOutcome CutBySweep(HSTREAM stream, int frameBytes, int bytesPerSample, const std::vector<PlannedSlice>& slices,
                        SliceSink& sink, const SweepOptions& options, int* decodeError) {
  std::vector<const PlannedSlice*> order;
  order.reserve(slices.size());
  for (const PlannedSlice& s : slices) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const PlannedSlice* a, const PlannedSlice* b) {
    return a->firstFrame < b->firstFrame;
  });
  Sweep sweep(stream, frameBytes, bytesPerSample, sink, options);
  return sweep.Run(std::move(order), decodeError);
}
