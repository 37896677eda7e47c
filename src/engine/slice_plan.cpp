// The plan of a run: every slice's place and length in frames, drawn before the first
// file is written, from the settings, a seed and the source's exact length and format.
#include "engine/slice_plan.h"

#include "engine/wav_file.h"

#include <algorithm>
#include <cstdio>
#include <string>

// Works out where each slice of a run starts and how many frames it has, without reading any
// audio. ReadSourceShape measures the stream, then PlanSlices hands the request to one of three
// planners, which append slices and keep a running total in songFrames. Each planner seeds its own
// generator, so equal requests and sources give equal plans; adding, dropping or reordering a draw
// changes everything drawn after it. A random plan that can't fit gets a refusal text in place of
// slices. RedrawSlices later moves chosen slices of a finished plan, keeping their lengths.
const char* ValidateSettings(const SliceSettings& settings) {
  // Static, because the caller gets a pointer into this string.
  static const std::string tooLong = "maximum slice is bigger than " + std::to_string(kMaxSliceMs) + " ms";
  if (settings.minMs > settings.maxMs) return "minimum slice is bigger than maximum slice";
  if (settings.maxMs > kMaxSliceMs) return tooLong.c_str();
  return nullptr;
}

int32_t SliceLengthMs(int32_t minMs, int32_t maxMs, int r) {
  if (minMs == maxMs) return minMs;
  const int32_t difference = maxMs - minMs;
  // The number of draws that share one millisecond. For 100 to 300 ms it is 163.84, so r = 16384
  // gives 200 ms and the top draw, 32767, gives 299.
  const long double step = 32768.0L / static_cast<long double>(difference);
  const long double offset = static_cast<long double>(r) / step;
  int32_t length = minMs + static_cast<int32_t>(offset);
  if (length > maxMs) length = maxMs;
  return length;
}

QWORD SlicePosition(int r2, DWORD byteRate, DWORD channels, QWORD sourceLength) {
  if (sourceLength == 0 || channels == 0) return 0;
  // The product wraps at 32 bits, and the positions depend on that: 32767 x 176400 leaves
  // 1485131504, which for 2 channels becomes 742565752 before the remainder by the length. The
  // result is a byte offset that may fall inside a frame; PlanDialogDraws rounds it down to a
  // whole one.
  const uint32_t wrapped = static_cast<uint32_t>(r2) * byteRate;
  const uint32_t p = wrapped / channels;
  return static_cast<QWORD>(p) % sourceLength;
}

// The state wraps modulo 2^32 and bits 16 to 30 are the draw: from state 1 the next state is
// 2745024 and the draw 41.
int DialogDraws::Next() {
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7fff);
}

// SplitMix64: the state moves by a fixed odd step, and the mixing works on a copy, so the output
// never feeds back into the state.
uint64_t UniformDraws::Next() {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t UniformDraws::UpTo(uint64_t n) {
  // Here n + 1 would wrap to 0 and be used as a divisor.
  if (n == UINT64_MAX) return Next();
  const uint64_t range = n + 1;
  // Values past the last whole multiple of range are drawn again, or the low remainders would come
  // up more often. For n = 9, 2^64 leaves 6 over 10, so the top 6 values are rejected. One call
  // may therefore use several draws, and n = 0 still uses one.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % range + 1) % range;  // last value kept
  uint64_t x;
  do x = Next();
  while (x > limit);
  return x % range;
}

int64_t FramesForMs(int64_t ms, uint32_t rate) {
  // Halves round up: 5 ms at 44100 Hz is 220.5 frames and gives 221. LongestFittingMs inverts this
  // formula, so the two must change together.
  return ms <= 0 ? 0 : (ms * static_cast<int64_t>(rate) + 500) / 1000;
}

bool ReadSourceShape(HSTREAM stream, SourceShape* shape) {
  BASS_CHANNELINFO info = {};
  if (!BASS_ChannelGetInfo(stream, &info)) return false;
  const QWORD bytes = BASS_StreamGetLength(stream);
  if (bytes == static_cast<QWORD>(-1)) return false;
  const WavFormat format = WavFormatFor(info);
  shape->sampleBytes = format.bitsPerSample / 8;
  shape->frameBytes = format.blockAlign;
  // A frame size of 0 would be a divisor on the next line. The shape is already partly written
  // here, so it is usable only after a true return.
  if (shape->frameBytes <= 0) return false;
  // An incomplete frame at the end is dropped.
  shape->frames = static_cast<int64_t>(bytes / static_cast<QWORD>(shape->frameBytes));
  shape->rate = info.freq;
  shape->byteRate = format.byteRate;
  shape->channels = format.channels;
  return true;
}

// The dialog's draws, in its order: a length draw when min and max differ, then a
// position draw for every slice, used only in random order.
static void PlanDialogDraws(const PlanRequest& request, const SourceShape& source, SlicePlan* plan) {
  DialogDraws draws(static_cast<uint32_t>(request.seed));
  const QWORD lengthBytes = static_cast<QWORD>(source.frames) * static_cast<QWORD>(source.frameBytes);
  const bool continuous = request.order == SliceOrder::Continuous;
  int64_t position = 0;  // where the last read left the stream, in frames
  for (int32_t i = 1; i <= request.count; ++i) {
    int32_t lengthMs = request.minMs;
    if (request.minMs != request.maxMs) lengthMs = SliceLengthMs(request.minMs, request.maxMs, draws.Next());
    // Drawn in continuous order too, since leaving it out would shift every later length draw.
    const int r2 = draws.Next();
    if (!continuous) {
      position = static_cast<int64_t>(SlicePosition(r2, source.byteRate, source.channels, lengthBytes) /
                                       static_cast<QWORD>(source.frameBytes));
    }
    // The division comes first and drops the remainder: at 176400 bytes a second, 1000 ms is
    // 176000 bytes, or 44000 frames of 4 bytes, not 44100.
    const DWORD count = lengthMs > 0 ? (source.byteRate / 1000) * static_cast<DWORD>(lengthMs) : 0;
    const int64_t wanted = count / static_cast<DWORD>(source.frameBytes);
    PlannedSlice slice;
    slice.number = i;
    slice.firstFrame = position;
    // Cut at the end of the source; in continuous order, slices after that point come out with 0
    // frames.
    slice.frames = std::min<int64_t>(wanted, source.frames - position);
    slice.songFrame = plan->songFrames;
    plan->songFrames += slice.frames;
    plan->slices.push_back(slice);
    position += slice.frames;
  }
}

std::string SecondsText(int64_t frames, uint32_t rate) {
  char text[64];
  snprintf(text, sizeof text, "%.3f s", rate ? static_cast<double>(frames) / rate : 0.0);
  return text;
}

// The longest whole number of milliseconds whose frames fit in `frames`:
// round(L x rate / 1000) <= frames exactly when L x rate <= 1000 x frames + 499.
static int64_t LongestFittingMs(int64_t frames, uint32_t rate) {
  // Checks against FramesForMs: 221 frames at 44100 Hz give 221499 / 44100 = 5 ms, which is 221
  // frames again.
  return rate ? (1000 * frames + 499) / static_cast<int64_t>(rate) : 0;
}

// A length in frames, drawn as every random placement draws it.
static int64_t DrawFrames(UniformDraws& draws, int64_t minMs, int64_t maxMs, uint32_t rate) {
  int64_t ms = minMs;
  // Both bounds can come up. Equal bounds use no draw at all.
  if (minMs != maxMs) ms = minMs + static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(maxMs - minMs)));
  return FramesForMs(ms, rate);
}

static void AddSlice(SlicePlan* plan, int32_t number, int64_t firstFrame, int64_t frames) {
  PlannedSlice slice;
  slice.number = number;
  slice.firstFrame = firstFrame;
  slice.frames = frames;
  // The slice's start if the slices were laid end to end in the order they are added.
  slice.songFrame = plan->songFrames;
  plan->songFrames += frames;
  plan->slices.push_back(slice);
}

static void PlanContinuous(const PlanRequest& request, const SourceShape& source, SlicePlan* plan) {
  UniformDraws draws(request.seed);
  int64_t position = 0;
  for (int32_t i = 1; i <= request.count; ++i) {
    int64_t frames = DrawFrames(draws, request.minMs, request.maxMs, source.rate);
    // Nothing is left for a slice that needs audio. One drawn as 0 frames is still added.
    if (position >= source.frames && frames > 0) {
      plan->endedEarly = true;
      break;
    }
    const bool reachedEnd = frames >= source.frames - position;
    frames = std::min(frames, source.frames - position);
    AddSlice(plan, i, position, frames);
    position += frames;
    if (reachedEnd && frames > 0) {
      // Reaching the end on the last slice asked for isn't early. With 100 frames and slices of
      // 40, the third slice gets 20: a count of 3 is complete, a count of 5 ended early.
      plan->endedEarly = i < request.count;
      break;
    }
  }
}

// Stratum i (from 1) of n over the source: [first, end).
static void Stratum(int64_t frames, int32_t n, int32_t i, int64_t* first, int64_t* end) {
  *first = (i - 1) * frames / n;
  *end = i * frames / n;
}

static std::string CountFits(int64_t fit) {
  return std::to_string(fit) + (fit == 1 ? " fits" : " fit") + " (--count " + std::to_string(fit) + ")";
}

static void PlanRandom(const PlanRequest& request, const SourceShape& source, SlicePlan* plan) {
  UniformDraws draws(request.seed);
  // Capping the maximum here keeps every drawn length within the source, so the unsigned
  // differences passed to UpTo below can't wrap.
  const int64_t maxMs = std::min<int64_t>(request.maxMs, LongestFittingMs(source.frames, source.rate));
  if (request.minMs > maxMs) {
    plan->refusal = "the audio is " + SecondsText(source.frames, source.rate) + " long (" +
                    std::to_string(source.frames) + " frames), shorter than the shortest slice, " +
                    std::to_string(request.minMs) + " ms (" + std::to_string(FramesForMs(request.minMs, source.rate)) +
                    " frames)";
    return;
  }
  const int32_t n = request.count;
  if (request.placement == Placement::Uniform) {
    for (int32_t i = 1; i <= n; ++i) {
      const int64_t frames = DrawFrames(draws, request.minMs, maxMs, source.rate);
      // The last possible start is included: a slice of 4 frames in 10 can start at 0 to 6.
      AddSlice(plan, i, static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(source.frames - frames))), frames);
    }
    return;
  }
  if (request.placement == Placement::Spread) {
    const int64_t longest = FramesForMs(maxMs, source.rate);
    // Strata hold source.frames / n frames or one more, so testing the smaller size covers them
    // all. The longest possible length is tested, not the drawn ones, so the seed doesn't affect
    // the refusal. With 100 frames, 4 slices and a longest of 30, 25 is too small and 3 fit.
    if (source.frames / n < longest) {
      plan->refusal = std::to_string(n) + " strata of " + SecondsText(source.frames / n, source.rate) +
                      " can't each hold a slice of " + SecondsText(longest, source.rate) + "; " +
                      CountFits(source.frames / std::max<int64_t>(1, longest));
      return;
    }
    for (int32_t i = 1; i <= n; ++i) {
      int64_t first, end;
      Stratum(source.frames, n, i, &first, &end);
      const int64_t frames = DrawFrames(draws, request.minMs, maxMs, source.rate);
      AddSlice(plan, i, first + static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(end - first - frames))), frames);
    }
    return;
  }
  // No overlap: the lengths, then each slice's offset in what they leave free. Only the
  // lengths that fit are kept, so that a count far too large costs no memory.
  std::vector<int64_t> lengths;
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t frames = DrawFrames(draws, request.minMs, maxMs, source.rate);
    total += frames;
    // The total never falls, so what is kept is an unbroken run from the first slice. Drawing goes
    // on after it overflows because the refusal states the full total.
    if (total <= source.frames) lengths.push_back(frames);
  }
  const int64_t fit = static_cast<int64_t>(lengths.size());
  if (total > source.frames) {
    plan->refusal = std::to_string(n) + " slices that don't overlap need " + SecondsText(total, source.rate) +
                    " as drawn, and the audio is " + SecondsText(source.frames, source.rate) + " long; " +
                    CountFits(fit);
    return;
  }
  const uint64_t free = static_cast<uint64_t>(source.frames - total);
  std::vector<uint64_t> offsets(static_cast<size_t>(n));
  for (uint64_t& u : offsets) u = draws.UpTo(free);
  std::vector<int32_t> byPlace(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) byPlace[static_cast<size_t>(i)] = i;
  // Equal offsets are ordered by slice number, since std::sort alone leaves their order open.
  std::sort(byPlace.begin(), byPlace.end(), [&](int32_t a, int32_t b) {
    return offsets[static_cast<size_t>(a)] != offsets[static_cast<size_t>(b)]
               ? offsets[static_cast<size_t>(a)] < offsets[static_cast<size_t>(b)]
               : a < b;
  });
  std::vector<int64_t> starts(static_cast<size_t>(n));
  int64_t before = 0;  // the lengths of the slices placed so far
  for (const int32_t i : byPlace) {
    // Offsets count free frames only, so adding the lengths already placed keeps slices apart.
    // With 100 frames, lengths 30 and 20 and offsets 40 and 10, the second slice starts at 10 and
    // the first at 40 + 20 = 60, ending at 90.
    starts[static_cast<size_t>(i)] = static_cast<int64_t>(offsets[static_cast<size_t>(i)]) + before;
    before += lengths[static_cast<size_t>(i)];
  }
  // Added by number, not by place, so songFrame follows the numbering.
  for (int32_t i = 0; i < n; ++i) AddSlice(plan, i + 1, starts[static_cast<size_t>(i)], lengths[static_cast<size_t>(i)]);
}

// Seed and number fill separate halves of the 64-bit seed, and the round picks which output starts
// the new generator. A slice's draws thus don't depend on which others are redrawn. Rounds count
// from 1: round 0 would give every slice the same generator.
UniformDraws RedrawDraws(uint32_t seed, int32_t number, int round) {
  UniformDraws seeds((static_cast<uint64_t>(seed) << 32) | static_cast<uint32_t>(number));
  uint64_t next = 0;
  for (int j = 0; j < round; ++j) next = seeds.Next();
  return UniformDraws(next);
}

// The result runs parallel to `indexes`, and `present` to `slices`. False means the slice kept its
// old place, as it does throughout for continuous order and dialog placement.
std::vector<bool> RedrawSlices(const PlanRequest& request, const SourceShape& source, int round,
                               const std::vector<size_t>& indexes, const std::vector<char>& present,
                               std::vector<PlannedSlice>* slices) {
  std::vector<bool> placed(indexes.size(), false);
  if (request.order == SliceOrder::Continuous || request.placement == Placement::Dialog) return placed;
  // The frames held, as [first, end) in order of position, for NoOverlap.
  std::vector<std::pair<int64_t, int64_t>> held;
  if (request.placement == Placement::NoOverlap) {
    for (size_t i = 0; i < slices->size(); ++i)
      if (present[i]) held.emplace_back((*slices)[i].firstFrame, (*slices)[i].firstFrame + (*slices)[i].frames);
    std::sort(held.begin(), held.end());
  }
  // For NoOverlap the order of `indexes` matters, because each slice placed takes room from those
  // after it.
  for (size_t k = 0; k < indexes.size(); ++k) {
    PlannedSlice& slice = (*slices)[indexes[k]];
    UniformDraws draws = RedrawDraws(static_cast<uint32_t>(request.seed), slice.number, round);
    if (request.placement == Placement::Uniform) {
      slice.firstFrame = static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(source.frames - slice.frames)));
    } else if (request.placement == Placement::Spread) {
      int64_t first, end;
      Stratum(source.frames, request.count, slice.number, &first, &end);
      slice.firstFrame = first + static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(end - first - slice.frames)));
    } else {
      // Every start in every free run long enough, counted from the start of the audio.
      uint64_t starts = 0;
      int64_t from = 0;
      // The extra round at h == held.size() covers the run after the last held slice.
      for (size_t h = 0; h <= held.size(); ++h) {
        const int64_t to = h < held.size() ? held[h].first : source.frames;
        if (to - from >= slice.frames) starts += static_cast<uint64_t>(to - from - slice.frames + 1);
        if (h < held.size()) from = std::max(from, held[h].second);
      }
      // No run is long enough. Leaving here also keeps starts - 1 from wrapping.
      if (starts == 0) continue;
      uint64_t pick = draws.UpTo(starts - 1);
      from = 0;
      // Must walk the same runs as the count above. With 100 frames, [20, 50) and [70, 80) held
      // and a slice of 15, each of the three runs has 6 starts; pick 8 passes the first, leaving
      // 2, and lands on 50 + 2 = 52.
      for (size_t h = 0; h <= held.size(); ++h) {
        const int64_t to = h < held.size() ? held[h].first : source.frames;
        if (to - from >= slice.frames) {
          const uint64_t here = static_cast<uint64_t>(to - from - slice.frames + 1);
          if (pick < here) {
            slice.firstFrame = from + static_cast<int64_t>(pick);
            break;
          }
          pick -= here;
        }
        if (h < held.size()) from = std::max(from, held[h].second);
      }
      const std::pair<int64_t, int64_t> now(slice.firstFrame, slice.firstFrame + slice.frames);
      // Inserted in order, because both walks rely on held being sorted.
      held.insert(std::upper_bound(held.begin(), held.end(), now), now);
    }
    placed[k] = true;
  }
  return placed;
}

// Dialog placement is tested first because its planner handles both orders itself; for the other
// placements, continuous order overrides the placement.
SlicePlan PlanSlices(const PlanRequest& request, const SourceShape& source) {
  SlicePlan plan;
  if (request.placement == Placement::Dialog)
    PlanDialogDraws(request, source, &plan);
  else if (request.order == SliceOrder::Continuous)
    PlanContinuous(request, source, &plan);
  else
    PlanRandom(request, source, &plan);
  return plan;
}
