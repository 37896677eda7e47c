// The decoding library initialised around each test, and freed (with every stream) after.
#pragma once

#include "decoder/bass.h"

#include <gtest/gtest.h>

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr)); }
  void TearDown() override { BASS_Free(); }
};
