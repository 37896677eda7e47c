// Streams opened on arbitrary bytes through the library's own calls, then seeked and read
// as the input's plan says. Whatever opens must keep the library's promises: an exact
// length, and reads after any seek that match a decode from the start, in a twin too.
#include "decoder/bass.h"
#include "stream_checks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr)) FuzzFail("BASS_Init failed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  const FuzzInput input = SplitInput(data, size);
  if (!file.Fill(input.file, input.fileSize)) return 0;
  const int descriptors = OpenDescriptorCount();
  // Inputs with an odd number of plan steps are decoded to float too: the same frames,
  // or the same refusal.
  const bool floatsToo = input.plan.size() % 2;
  QWORD frames = 0;
  int refusal = BASS_OK;
  for (const DWORD flags : {0u, static_cast<DWORD>(BASS_SAMPLE_FLOAT)}) {
    if (flags && !floatsToo) break;
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, file.path().c_str(), 0, 0, BASS_STREAM_DECODE | flags);
    if (flags && !stream != (refusal != BASS_OK))
      FuzzFail("the float stream opens where the 16-bit one doesn't, or not", stream, refusal);
    if (stream) {
      CheckStream(stream, input.plan);
      BASS_CHANNELINFO info = {};
      BASS_ChannelGetInfo(stream, &info);
      const QWORD length = BASS_StreamGetLength(stream) / FrameBytesOf(info);
      if (flags && length != frames) FuzzFail("the float stream's length differs", length, frames);
      frames = length;
      // A twin, made once the first has read everything and outliving it, reads the same.
      const HSTREAM twin = BASS_StreamCreateTwin(stream);
      if (!twin) FuzzFail("BASS_StreamCreateTwin failed", static_cast<uint64_t>(BASS_ErrorGetCode()));
      if (!BASS_StreamFree(stream)) FuzzFail("BASS_StreamFree failed");
      CheckSeeks(twin, input.plan);
      if (!BASS_StreamFree(twin)) FuzzFail("BASS_StreamFree failed");
    } else {
      CheckRefusal();
      if (flags && BASS_ErrorGetCode() != refusal)
        FuzzFail("the float stream is refused for another reason", BASS_ErrorGetCode(), refusal);
      refusal = BASS_ErrorGetCode();
    }
  }
  if (OpenDescriptorCount() != descriptors)
    FuzzFail("descriptor count changed", descriptors, OpenDescriptorCount());
  return 0;
}
