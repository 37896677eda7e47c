// A Vorbis stream that makes libvorbis divide by zero, decoded on one thread while other
// threads decode sound files: the fault ends only its own stream, in an error, and every
// other decode gives what it gives alone. A divide fault anywhere else still ends the
// process, as it would without the guard.
#include "decoder/bass.h"
#include "decoder/decoded_source.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The whole decode of a Vorbis file through its backend, after a seek into the middle and
// back; empty when it doesn't open.
std::vector<uint8_t> DecodeVorbis(const std::string& path) {
  int error = BASS_OK;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(path.c_str(), &error);
  if (!file) return {};
  const std::unique_ptr<DecodedSource> source = OpenVorbisSource(*file, 0, PcmOutput::Integer, &error);
  if (!source) return {};
  const int frameBytes = source->format().FrameBytes();
  std::vector<uint8_t> all, buffer(static_cast<size_t>(4096 * frameBytes));
  if (!source->Seek(30000) || source->Read(buffer.data(), 4096) <= 0 || !source->Seek(0)) return {};
  for (;;) {
    const int64_t n = source->Read(buffer.data(), 4096);
    if (n <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n * frameBytes);
  }
  return all;
}

// A sound link followed by the kept stream whose residue's partition book has no
// dimension (22.05 kHz stereo, as the first link). A seek into the second link, before
// any decode has failed on it, makes libvorbis divide by zero.
std::string WriteFaultingChain(const TempDir& dir, int64_t* firstLinkFrames) {
  const std::string first = dir.file("first.ogg"), chain = dir.file("chain.ogg");
  if (!WriteFixture(first, FixtureFormat::OggVorbis, 22050, 2, 2.0)) return "";
  *firstLinkFrames = static_cast<int64_t>(DecodeVorbis(first).size() / 4);
  std::vector<uint8_t> bytes = ReadFileBytes(first);
  const std::vector<uint8_t> broken = ReadFileBytes(JO_HOSTILE_DATA "/residue_book_without_dimension.ogg");
  bytes.insert(bytes.end(), broken.begin(), broken.end());
  return *firstLinkFrames > 0 && !broken.empty() && WriteFileBytes(chain, bytes) ? chain : "";
}

// Whether the seek into the broken link fails, and the stream is then done with.
bool FaultEndsTheStream(const std::string& chain, int64_t firstLinkFrames) {
  int error = BASS_OK;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(chain.c_str(), &error);
  const std::unique_ptr<DecodedSource> source = file ? OpenVorbisSource(*file, 0, PcmOutput::Integer, &error) : nullptr;
  if (!source) return false;
  uint8_t buffer[4096 * 4];
  return !source->Seek(firstLinkFrames + 2000) && source->Read(buffer, 4096) == -1 && !source->Seek(0);
}

TEST(DecoderFaultThreadsTest, AFaultOnOneThreadLeavesTheOthersDecoding) {
  TempDir dir;
  int64_t firstLinkFrames = 0;
  const std::string chain = WriteFaultingChain(dir, &firstLinkFrames);
  ASSERT_FALSE(chain.empty());
  ASSERT_TRUE(FaultEndsTheStream(chain, firstLinkFrames));

  const int kDecoders = 4;
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> alone;
  for (int i = 0; i < kDecoders; ++i) {
    paths.push_back(dir.file("sound" + std::to_string(i) + ".ogg"));
    ASSERT_TRUE(WriteFixture(paths.back(), FixtureFormat::OggVorbis, i % 2 ? 44100 : 22050, 1 + i / 2, 1.5));
    alone.push_back(DecodeVorbis(paths.back()));
    ASSERT_FALSE(alone.back().empty());
  }

  std::atomic<int> decodersLeft{kDecoders}, wrongDecodes{0}, faults{0}, faultsNotEnding{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDecoders; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round)
        if (DecodeVorbis(paths[i]) != alone[i]) ++wrongDecodes;
      --decodersLeft;
    });
  }
  // Faults until every decoder is done, so that they land in the middle of its calls.
  threads.emplace_back([&] {
    while (decodersLeft > 0 || faults < 20) {
      if (!FaultEndsTheStream(chain, firstLinkFrames)) ++faultsNotEnding;
      ++faults;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongDecodes, 0);
  EXPECT_EQ(faultsNotEnding, 0) << "of " << faults;
}

// A divide by zero outside the decoder, as a program's own fault.
volatile int g_dividend = 7, g_zero = 0, g_quotient = 0;
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() { g_quotient = g_dividend / g_zero; }

struct StrayFault {
  const char* name;
  void (*raise)();
};

void PrintTo(const StrayFault& c, std::ostream* out) { *out << c.name; }

const StrayFault kStrayFaults[] = {
    {"Divide", DivideByZero},
    {"SignalSent", [] { pthread_kill(pthread_self(), SIGFPE); }},
};

class StrayFaultTest : public ::testing::TestWithParam<StrayFault> {};

// Raised on one thread while another decodes, inside the guard nearly all the time.
void FaultWhileAnotherThreadDecodes(const std::string& path, void (*raise)()) {
  if (DecodeVorbis(path).empty()) _exit(2);  // the guard is installed from here on
  std::atomic<bool> decoding{false};
  std::thread decoder([&] {
    for (;;) {
      decoding = true;
      DecodeVorbis(path);
    }
  });
  while (!decoding) std::this_thread::yield();
  usleep(2000);
  raise();
  usleep(200000);
  _exit(0);  // the fault was swallowed
}

TEST_P(StrayFaultTest, EndsTheProcessAsWithoutTheGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.file("sound.ogg");
  ASSERT_TRUE(WriteFixture(path, FixtureFormat::OggVorbis, 44100, 2, 3.0));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's handler was there before the guard: it reports the fault and exits.
  EXPECT_EXIT(FaultWhileAnotherThreadDecodes(path, GetParam().raise),
              [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2; },
              "FPE");
#else
  EXPECT_EXIT(FaultWhileAnotherThreadDecodes(path, GetParam().raise), ::testing::KilledBySignal(SIGFPE), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Faults, StrayFaultTest, ::testing::ValuesIn(kStrayFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
