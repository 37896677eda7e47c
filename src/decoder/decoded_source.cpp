// The part every backend shares: making sure a stream's length is the one a decode yields.
#include "decoder/decoded_source.h"

#include <algorithm>
#include <vector>

// Frames decoded from the current position to the end. A library failure ends the count
// as it ends a linear decode: the stream is as long as what can be decoded.
static int64_t CountToEnd(DecodedSource& source) {
  const int64_t chunk = 8192;
  std::vector<uint8_t> scratch(static_cast<size_t>(chunk * source.format().FrameBytes()));
  int64_t total = 0;
  for (;;) {
    const int64_t n = source.Read(scratch.data(), chunk);
    if (n <= 0) return total;
    total += n;
  }
}

int64_t MeasureExactLength(DecodedSource& source) {
  // Long enough to reach back over any codec's warm-up, short enough to cost nothing.
  const int64_t tail = 65536;
  const int64_t announced = source.AnnouncedFrames();
  int64_t length = -1;
  if (announced >= 0) {
    const int64_t from = std::max<int64_t>(0, announced - tail);
    if (source.Seek(from) && CountToEnd(source) == announced - from) length = announced;
  }
  if (length < 0) {
    source.LengthDisagrees();
    if (!source.Seek(0)) return -1;
    length = CountToEnd(source);
  }
  if (!source.Seek(0)) return -1;
  source.LengthMeasured();
  return length;
}
