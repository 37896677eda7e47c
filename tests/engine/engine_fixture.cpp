// A source opened through the real decoder in a temporary folder that is the current one.
#include "engine_fixture.h"

#include <cstring>
#include <filesystem>

// Runs write into the temporary folder by relative names: base names hold 29
// characters, fewer than a temporary folder's path.
void EngineTest::SetUp() {
  previousFolder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(BASS_Init(0, 44100, 0, 0, nullptr));
}

void EngineTest::TearDown() {
  std::filesystem::current_path(previousFolder);
  BASS_Free();
  stream = 0;
  SetWavDataLimitForTesting(0);
}

std::string EngineTest::OpenSource(const std::string& name, FixtureFormat format, int rate,
                                   int channels, double seconds) {
  const std::string path = dir.file(name);
  std::string error;
  EXPECT_TRUE(WriteFixture(path, format, rate, channels, seconds, &error)) << error;
  stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  EXPECT_NE(stream, 0u) << BASS_ErrorText(BASS_ErrorGetCode());
  return path;
}

std::vector<uint8_t> EngineTest::LinearDecode() {
  std::vector<uint8_t> all;
  std::vector<uint8_t> block(1 << 16);
  BASS_ChannelSetPosition(stream, 0);
  for (;;) {
    const DWORD got = BASS_ChannelGetData(stream, block.data(), static_cast<DWORD>(block.size()));
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    all.insert(all.end(), block.begin(), block.begin() + got);
  }
  return all;
}

std::vector<uint8_t> EngineTest::WavData(const std::string& path) {
  std::vector<uint8_t> file = ReadFileBytes(path);
  EXPECT_GE(file.size(), 44u) << path;
  return WavSampleBytes(file);
}

void ExpectConsistentHeader(const std::vector<uint8_t>& file) {
  ASSERT_GE(file.size(), 44u);
  EXPECT_EQ(0, memcmp(file.data(), "RIFF", 4));
  EXPECT_EQ(0, memcmp(file.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(Le32(file, 16), 16u);
  EXPECT_EQ(Le16(file, 20), 1u);
  EXPECT_EQ(0, memcmp(file.data() + 36, "data", 4));
  // Odd-sized data is followed by a zero pad byte that the RIFF size counts.
  const uint32_t data = Le32(file, 40);
  const size_t pad = data & 1;
  ASSERT_EQ(file.size(), 44u + data + pad) << "data size " << data;
  if (pad) {
    EXPECT_EQ(file.back(), 0u) << "the pad byte";
  }
  EXPECT_EQ(Le32(file, 4), file.size() - 8);
  const uint16_t blockAlign = Le16(file, 32);
  ASSERT_GT(blockAlign, 0u);
  EXPECT_EQ(data % blockAlign, 0u) << "sample data must be whole frames";
}
