// The most sample data one WAV file may hold.
#include "engine/wav_file.h"

#include <gtest/gtest.h>

// However large a file gets, its RIFF size (data, the header after its own 8 bytes and
// the pad of odd data) fits in 32 bits, and one frame more would not.
TEST(WavDataLimit, LeavesRoomForThePadInTheRiffSize) {
  for (uint16_t blockAlign : {1, 2, 3, 4, 5, 6, 12}) {
    const uint64_t data = WavDataLimit(blockAlign);
    const auto riffSize = [](uint64_t bytes) { return bytes + (bytes & 1) + 36; };
    EXPECT_EQ(data % blockAlign, 0u) << blockAlign;
    EXPECT_LE(riffSize(data), 0xFFFFFFFFull) << blockAlign;
    EXPECT_GT(riffSize(data + blockAlign), 0xFFFFFFFFull) << blockAlign;
  }
}
