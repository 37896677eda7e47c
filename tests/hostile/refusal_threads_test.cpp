// Streams refused on one thread while other threads open sound files: each refusal keeps
// its own reason. libsndfile keeps the reason a file failed to open in one global, which
// every open resets.
#include "decoder/bass.h"
#include "support/fixtures.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class RefusalThreadsTest : public DecoderTest {
 protected:
  TempDir dir;
};

TEST_F(RefusalThreadsTest, ARefusalSaysWhyWhateverOtherThreadsOpen) {
  const std::string text = dir.file("notes.txt"), sound = dir.file("sound.wav");
  ASSERT_TRUE(WriteFileBytes(text, std::vector<uint8_t>(4000, 'a')));
  ASSERT_TRUE(WriteFixture(sound, FixtureFormat::Wav16, 44100, 2, 0.1));
  const HSTREAM alone = BASS_StreamCreateFile(FALSE, text.c_str(), 0, 0, BASS_STREAM_DECODE);
  ASSERT_EQ(alone, 0u);
  const int reason = BASS_ErrorGetCode();
  ASSERT_EQ(reason, BASS_ERROR_FORMAT);

  std::atomic<bool> stop{false};
  std::atomic<int> soundFailures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; ++t) {
    openers.emplace_back([&] {
      while (!stop) {
        const HSTREAM stream = BASS_StreamCreateFile(FALSE, sound.c_str(), 0, 0, BASS_STREAM_DECODE);
        if (!stream || !BASS_StreamFree(stream)) ++soundFailures;
      }
    });
  }
  int otherReasons = 0;
  for (int i = 0; i < 2000; ++i) {
    if (BASS_StreamCreateFile(FALSE, text.c_str(), 0, 0, BASS_STREAM_DECODE) != 0 || BASS_ErrorGetCode() != reason)
      ++otherReasons;
  }
  stop = true;
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(otherReasons, 0) << "of 2000 refusals";
  EXPECT_EQ(soundFailures.load(), 0);
}

}  // namespace
