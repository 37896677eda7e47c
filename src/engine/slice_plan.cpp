// The plan of a run: every slice's place and length in frames, drawn before the first
// file is written, from the settings, a seed and the source's exact length and format.
#include "engine/slice_plan.h"

#include "engine/wav_file.h"

#include <algorithm>
#include <cstdio>
#include <string>

const char* ValidateSettings(const SliceSettings& settings) {
  static const std::string tooLong = "maximum slice is bigger than " + std::to_string(kMaxSliceMs) + " ms";
  if (settings.minMs > settings.maxMs) return "minimum slice is bigger than maximum slice";
  if (settings.maxMs > kMaxSliceMs) return tooLong.c_str();
  return nullptr;
}

int32_t SliceLengthMs(int32_t minMs, int32_t maxMs, int r) {
  if (minMs == maxMs) return minMs;
  const int32_t difference = maxMs - minMs;
  const long double step = 32768.0L / static_cast<long double>(difference);
  const long double offset = static_cast<long double>(r) / step;
  int32_t length = minMs + static_cast<int32_t>(offset);
  if (length > maxMs) length = maxMs;
  return length;
}

QWORD SlicePosition(int r2, DWORD byteRate, DWORD channels, QWORD sourceLength) {
  if (sourceLength == 0 || channels == 0) return 0;
  const uint32_t wrapped = static_cast<uint32_t>(r2) * byteRate;
  const uint32_t p = wrapped / channels;
  return static_cast<QWORD>(p) % sourceLength;
}

int DialogDraws::Next() {
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7fff);
}

uint64_t UniformDraws::Next() {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t UniformDraws::UpTo(uint64_t n) {
  if (n == UINT64_MAX) return Next();
  const uint64_t range = n + 1;
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % range + 1) % range;  // last value kept
  uint64_t x;
  do x = Next();
  while (x > limit);
  return x % range;
}

int64_t FramesForMs(int64_t ms, uint32_t rate) {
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
  if (shape->frameBytes <= 0) return false;
  shape->frames = static_cast<int64_t>(bytes / static_cast<QWORD>(shape->frameBytes));
  shape->rate = info.freq;
  shape->byteRate = format.byteRate;
  shape->channels = format.channels;
  return true;
}

// The dialog's draws, in its order: a length draw when min and max differ, then a
// position draw for every slice, used only in random order.
static void PlanDialogDraws(const PlanRequest& request, const SourceShape& source, SlicePlan* plan) {
  DialogDraws draws(request.seed);
  const QWORD lengthBytes = static_cast<QWORD>(source.frames) * static_cast<QWORD>(source.frameBytes);
  const bool continuous = request.order == SliceOrder::Continuous;
  int64_t position = 0;  // where the last read left the stream, in frames
  for (int32_t i = 1; i <= request.count; ++i) {
    int32_t lengthMs = request.minMs;
    if (request.minMs != request.maxMs) lengthMs = SliceLengthMs(request.minMs, request.maxMs, draws.Next());
    const int r2 = draws.Next();
    if (!continuous) {
      position = static_cast<int64_t>(SlicePosition(r2, source.byteRate, source.channels, lengthBytes) /
                                       static_cast<QWORD>(source.frameBytes));
    }
    const DWORD count = lengthMs > 0 ? (source.byteRate / 1000) * static_cast<DWORD>(lengthMs) : 0;
    const int64_t wanted = count / static_cast<DWORD>(source.frameBytes);
    PlannedSlice slice;
    slice.number = i;
    slice.firstFrame = position;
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

static void PlanUniform(const PlanRequest& request, const SourceShape& source, SlicePlan* plan) {
  UniformDraws draws(request.seed);
  const bool continuous = request.order == SliceOrder::Continuous;
  const int64_t longest = FramesForMs(request.maxMs, source.rate);
  if (!continuous && source.frames < longest) {
    plan->refusal = "the audio is " + SecondsText(source.frames, source.rate) +
                    " long, shorter than the longest slice (" + SecondsText(longest, source.rate) + ")";
    return;
  }
  int64_t position = 0;
  for (int32_t i = 1; i <= request.count; ++i) {
    int64_t ms = request.minMs;
    if (request.minMs != request.maxMs)
      ms = request.minMs + static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(request.maxMs - request.minMs)));
    int64_t frames = FramesForMs(ms, source.rate);
    bool reachedEnd = false;
    if (continuous) {
      if (position >= source.frames && frames > 0) {
        plan->endedEarly = true;
        break;
      }
      reachedEnd = frames >= source.frames - position;
      frames = std::min(frames, source.frames - position);
    } else {
      position = static_cast<int64_t>(draws.UpTo(static_cast<uint64_t>(source.frames - frames)));
    }
    PlannedSlice slice;
    slice.number = i;
    slice.firstFrame = position;
    slice.frames = frames;
    slice.songFrame = plan->songFrames;
    plan->songFrames += frames;
    plan->slices.push_back(slice);
    if (!continuous) continue;
    position += frames;
    if (reachedEnd && frames > 0) {
      plan->endedEarly = i < request.count;
      break;
    }
  }
}

SlicePlan PlanSlices(const PlanRequest& request, const SourceShape& source) {
  SlicePlan plan;
  if (request.placement == Placement::Dialog)
    PlanDialogDraws(request, source, &plan);
  else
    PlanUniform(request, source, &plan);
  return plan;
}
