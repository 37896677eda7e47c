// Streams opened on arbitrary bytes through the library's own calls, then seeked and read
// as the input's plan says. Whatever opens must keep the library's promises: an exact
// length, and reads after any seek that match a decode from the start.
#include "decoder/bass.h"
#include "decoder/content_sniff.h"
#include "decoder/mpeg_source.h"
#include "decoder/source_file.h"
#include "stream_checks.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr)) FuzzFail("BASS_Init failed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  const FuzzInput input = SplitInput(data, size);
  if (!file.Fill(input.file, input.fileSize)) return 0;
  const int descriptors = OpenDescriptorCount();
  const HSTREAM stream = BASS_StreamCreateFile(FALSE, file.path().c_str(), 0, 0, BASS_STREAM_DECODE);
  if (stream) {
    BASS_CHANNELINFO info = {};
    int tolerance = 0;
    if (BASS_ChannelGetInfo(stream, &info) && info.ctype == BASS_CTYPE_STREAM_MPEG) {
      // mpg123 is to see what the stream's decoders see: the file from where its audio
      // starts, as they are handed it.
      int error = BASS_OK;
      const std::unique_ptr<SourceFile> source = SourceFile::Open(file.path().c_str(), &error);
      if (!source) FuzzFail("the memory file did not open");
      // Where the stream found its frames: as the stream table looks for them.
      const Content content = SniffContent(*source);
      const int64_t start = content.kind == ContentKind::Mpeg ? content.start : FindMpegAfterJunk(*source, content.start + 1);
      const std::vector<uint8_t> bytes = MpegStreamAsDecodedForTesting(*source, start);
      if (bytes.empty()) FuzzFail("the stream opened, its bytes as decoded did not");
      tolerance = MpegSeekTolerance(bytes.data(), bytes.size(), BASS_StreamGetLength(stream) / (2 * info.chans));
    }
    CheckStream(stream, input.plan, tolerance);
    if (!BASS_StreamFree(stream)) FuzzFail("BASS_StreamFree failed");
  } else {
    CheckRefusal();
  }
  if (OpenDescriptorCount() != descriptors)
    FuzzFail("descriptor count changed", descriptors, OpenDescriptorCount());
  return 0;
}
