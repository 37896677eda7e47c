// A source opened through the real decoder in a temporary folder that is the current one.
#pragma once

#include "decoder/bass.h"
#include "engine/slicing.h"
#include "engine/wav_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes a fixture file in the temporary folder and opens it as `stream`.
  std::string OpenSource(const std::string& name, FixtureFormat format, int rate, int channels,
                         double seconds);
  // Every byte a full decode of the source yields, from its start.
  std::vector<uint8_t> LinearDecode();
  // The sample data of a WAV file written by the run (after its 44-byte header).
  std::vector<uint8_t> WavData(const std::string& path);

  TempDir dir;
  std::filesystem::path previousFolder;
  HSTREAM stream = 0;
};

// Checks the 44-byte header of a finished file against its own length.
void ExpectConsistentHeader(const std::vector<uint8_t>& file);
