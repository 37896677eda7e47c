// The length and position formulas and the validation rules, against reference figures.
#include "engine/slice_plan.h"
#include "engine/slicing.h"

#include <gtest/gtest.h>

#include <cstring>

// Runs tables of known inputs through the length, position and validation functions, and covers
// the draws by sweeping their range and repeating a seed. Length and position rows use EXPECT with
// their inputs in the message, so one wrong row doesn't hide those after it.
struct LengthCase {
  int minMs, maxMs, r, expected;
};

TEST(SliceLength, MatchesReferenceFigures) {
  // The top draw, 32767, lands one below the maximum (1999 for 500 to 2000), but equal limits give
  // that limit itself. A negative minimum is taken as it is.
  const LengthCase cases[] = {
      {500, 2000, 0, 500},     {500, 2000, 10000, 957},  {500, 2000, 16384, 1249},
      {500, 2000, 32767, 1999}, {1000, 1000, 32767, 1000}, {0, 0, 12345, 0},
      {0, 9999, 32767, 9998},  {-300, 100, 0, -300},     {-300, 100, 32767, 99},
      {0, 1, 32767, 0},
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(SliceLengthMs(c.minMs, c.maxMs, c.r), c.expected)
        << "min " << c.minMs << " max " << c.maxMs << " r " << c.r;
  }
}

TEST(SliceLength, StaysBelowMaximumForEveryDraw) {
  for (int r = 0; r < kDrawRange; ++r) {
    const int32_t length = SliceLengthMs(100, 5000, r);
    ASSERT_GE(length, 100);
    ASSERT_LE(length, 4999) << "r " << r;
  }
}

struct PositionCase {
  int r2;
  DWORD byteRate, channels;
  QWORD length, expected;
};

TEST(SlicePosition, WrapsAt32BitsThenDividesByChannels) {
  // The figures fit a remainder by length × channels: 30000 × 176400 = 5292000000 wraps to
  // 997032704, which leaves 2136704 over 21168000, and half of that is 1068352.
  const PositionCase cases[] = {
      {30000, 176400, 2, 10584000, 1068352},  // the product wraps past 2^32
      {0, 176400, 2, 10584000, 0},
      {100, 176400, 2, 10584000, 8820000},    // no wrap, below the length
      {30000, 176400, 2, 0, 0},               // a silent source must not divide by zero
      {7, 22050, 1, 100, 50},                 // 154350 % 100
      {1, 44100, 2, 1ull << 40, 22050},
  };
  for (const PositionCase& c : cases) {
    EXPECT_EQ(SlicePosition(c.r2, c.byteRate, c.channels, c.length), c.expected) << "r2 " << c.r2;
  }
}

TEST(Draws, FifteenBitsAndRepeatableFromOneSeed) {
  DialogDraws draws(99);
  int first[64];
  for (int& d : first) {
    d = draws.Next();
    ASSERT_GE(d, 0);
    ASSERT_LT(d, kDrawRange);
  }
  // A fresh object, because the first has already moved on by 64 draws.
  DialogDraws again(99);
  for (int d : first) EXPECT_EQ(again.Next(), d);
}

struct ValidationCase {
  int minMs, maxMs;
  const char* expected;  // nullptr: accepted
};

TEST(ValidateSettings, RejectsInOrderAndPassesTheRest) {
  // 20000/3000 breaks both rules and must get the minimum's message, which pins the order of the
  // checks.
  const ValidationCase cases[] = {
      {2000, 1000, "minimum slice is bigger than maximum slice"},
      {0, 10000, "maximum slice is bigger than 9999 ms"},
      {3000, 20000, "maximum slice is bigger than 9999 ms"},
      {20000, 3000, "minimum slice is bigger than maximum slice"},
      {1000, 1000, nullptr},
      {0, 9999, nullptr},
      {-50, 100, nullptr},
  };
  for (const ValidationCase& c : cases) {
    SliceSettings s = {};
    s.count = -3;  // the count is not checked
    s.minMs = c.minMs;
    s.maxMs = c.maxMs;
    const char* got = ValidateSettings(s);
    if (!c.expected) {
      EXPECT_EQ(got, nullptr) << c.minMs << "/" << c.maxMs;
    } else {
      ASSERT_NE(got, nullptr) << c.minMs << "/" << c.maxMs;
      EXPECT_STREQ(got, c.expected);
    }
  }
}
