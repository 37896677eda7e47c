// The writer's header forms reach the disk whole: one write when a file is created and
// one when it is sealed, whatever the form, so no form costs a file more system calls.
#include "engine/wav_file.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

long changes = 0;
void CountChange(long call) { changes = call; }

class NoErrors : public ErrorSink {
 public:
  void Report(const EngineError& error) override { ADD_FAILURE() << error.what << ": " << error.reason; }
};

WavFormat Format(uint16_t tag, uint16_t channels, uint16_t bits) {
  WavFormat f;
  f.formatTag = tag;
  f.channels = channels;
  f.sampleRate = 48000;
  f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.byteRate = f.sampleRate * f.blockAlign;
  f.bitsPerSample = bits;
  return f;
}

TEST(WavHeader, EachFormIsWrittenInOneCallAtCreationAndOneAtSealing) {
  struct Case {
    const char* label;
    WavFormat format;
    int headerBytes;
  } cases[] = {
      {"16-bit stereo", Format(kWavFormatPcm, 2, 16), 44},
      {"24-bit stereo, extensible", Format(kWavFormatPcm, 2, 24), 68},
      {"float mono, with its fact chunk", Format(kWavFormatFloat, 1, 32), 58},
  };
  TempDir dir;
  NoErrors errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(WavHeaderBytes(c.format), c.headerBytes);
    // A new name each time: a file written over one is named in more steps.
    const std::string path = dir.file(std::to_string(c.headerBytes) + ".wav");
    const std::vector<uint8_t> data(4u * c.format.blockAlign, 0x11);
    WavWriter writer;
    SetWavWriteHookForTesting(CountChange);
    ASSERT_TRUE(CreateWav(writer, path.c_str(), c.format, errors));
    EXPECT_EQ(changes, 2) << "the file's open, then the header";
    SetWavWriteHookForTesting(nullptr);
    ASSERT_EQ(AppendWav(writer, data.data(), static_cast<DWORD>(data.size())), WavWrite::Written);
    SetWavWriteHookForTesting(CountChange);
    ASSERT_TRUE(FinishWav(writer));
    EXPECT_EQ(changes, 2) << "the size fields, then the name";
    SetWavWriteHookForTesting(nullptr);
    EXPECT_TRUE(WavFileHolds(path.c_str(), c.format, data.size()));
  }
}

}  // namespace
