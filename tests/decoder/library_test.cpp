// The library's life and its handles: initialisation, release, stale and foreign handles,
// argument checks, error codes, and the file a stream holds.
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <cstdio>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace {

// The all-ones values the calls below return when they fail. Zero can't serve, since it is a
// proper length, position or byte count.
const QWORD kNoQword = static_cast<QWORD>(-1);
const DWORD kNoDword = static_cast<DWORD>(-1);

// Every call that takes a stream handle, with what it returns on failure.
struct HandleCall {
  const char* name;
  std::function<bool(HSTREAM)> failsOn;  // true when the call reported failure
};

// Failure looks different from call to call (FALSE, 0, all ones, BASS_EARLYEND_NONE), so each
// entry reduces its own kind to one bool. The other arguments are usable ones, such as a real
// 64-byte buffer and position 0, which leaves the handle as the only reason to refuse.
const HandleCall kHandleCalls[] = {
    {"StreamGetLength", [](HSTREAM h) { return BASS_StreamGetLength(h) == kNoQword; }},
    {"ChannelGetInfo", [](HSTREAM h) { BASS_CHANNELINFO i; return !BASS_ChannelGetInfo(h, &i); }},
    {"ChannelSetPosition", [](HSTREAM h) { return !BASS_ChannelSetPosition(h, 0); }},
    {"ChannelGetPosition", [](HSTREAM h) { return BASS_ChannelGetPosition(h) == kNoQword; }},
    {"ChannelGetData", [](HSTREAM h) { char b[64]; return BASS_ChannelGetData(h, b, 64) == kNoDword; }},
    {"StreamGetFileIdentity", [](HSTREAM h) { QWORD d, i; return !BASS_StreamGetFileIdentity(h, &d, &i); }},
    {"StreamGetEarlyEnd", [](HSTREAM h) { QWORD p; return !BASS_StreamGetEarlyEnd(h, &p); }},
    {"StreamGetEarlyEndCause", [](HSTREAM h) { return BASS_StreamGetEarlyEndCause(h) == BASS_EARLYEND_NONE; }},
    {"StreamCreateTwin", [](HSTREAM h) { return BASS_StreamCreateTwin(h) == 0; }},
    {"StreamFree", [](HSTREAM h) { return !BASS_StreamFree(h); }},
};

// Give this only handles that should be dead: on a live one the table would rewind it, read from
// it, twin it and free it. EXPECT rather than ASSERT lets the remaining calls be tried after one
// accepts the handle.
void ExpectEveryCallRefuses(HSTREAM handle) {
  for (const HandleCall& call : kHandleCalls) {
    EXPECT_TRUE(call.failsOn(handle)) << call.name << " accepted handle " << handle;
    // Read straight after the call, because the next call in the table overwrites the code.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE) << call.name;
  }
}

class LibraryTest : public ::testing::Test {
 protected:
  // Only the file is made here. BASS_Init is left to each test, so that some can run against a
  // library that isn't initialised.
  void SetUp() override {
    path_ = dir_.file("song");
    ASSERT_TRUE(WriteFixture(path_, FixtureFormat::Wav16, 44100, 2, 0.5));
  }
  // The library's state outlives the fixture object, so it is released here for the next test. The
  // result is ignored because BASS_Free fails in tests that never initialised.
  void TearDown() override { BASS_Free(); }

  // Gives 0 on failure, which callers have to check for themselves.
  HSTREAM Open() { return BASS_StreamCreateFile(FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE); }

  TempDir dir_;
  std::string path_;
};

// No BASS_Init comes first: the version can be had without one.
TEST_F(LibraryTest, ReportsItsVersion) { EXPECT_EQ(BASS_GetVersion(), 0x00010002u); }

// The cases run in order with no BASS_Free between them, so device 1 must also succeed on a
// library already initialised for device 0. The values -1 and 2 are the nearest on either side of
// the valid pair.
TEST_F(LibraryTest, InitialisesForTheTwoDevicesOnly) {
  const struct {
    int device;
    bool works;
  } cases[] = {{0, true}, {1, true}, {-1, false}, {2, false}, {99, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(BASS_Init(c.device, 44100, 0, nullptr, nullptr), c.works ? TRUE : FALSE) << c.device;
    EXPECT_EQ(BASS_ErrorGetCode(), c.works ? BASS_OK : BASS_ERROR_DEVICE) << c.device;
  }
}

// The program's own order: device 1, the two options, then device 0.
TEST_F(LibraryTest, TheProgramsStartUpSequenceSucceeds) {
  EXPECT_TRUE(BASS_Init(1, 44100, 0, nullptr, nullptr));
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 0));
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_BUFFER, 100000));
  EXPECT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  // Tells of the last BASS_Init alone, since each call sets its own code.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  EXPECT_NE(Open(), 0u);
}

TEST_F(LibraryTest, RefusesUnknownOptions) {
  // Asked without BASS_Init, so the expected code is the one for a bad argument and not
  // BASS_ERROR_INIT.
  EXPECT_FALSE(BASS_SetConfig(2, 0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

TEST_F(LibraryTest, NeedsInitialisingFirst) {
  EXPECT_EQ(Open(), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_FALSE(BASS_Free());
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
}

TEST_F(LibraryTest, RefusesHandlesItNeverGave) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  // 0 is what a failed open returns, so a caller that passes it on unchecked gets a handle error.
  ExpectEveryCallRefuses(0);
  ExpectEveryCallRefuses(0xDEADBEEF);
}

TEST_F(LibraryTest, AFreedStreamsHandleIsDead) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  const HSTREAM stream = Open();
  ASSERT_NE(stream, 0u);
  // Counted while the stream is open, so freeing it must lower the count by exactly one.
  const int descriptors = OpenDescriptorCount();
  ASSERT_TRUE(BASS_StreamFree(stream));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  EXPECT_EQ(OpenDescriptorCount(), descriptors - 1);
  // The table includes BASS_StreamFree, so this also covers freeing the same stream twice.
  ExpectEveryCallRefuses(stream);
}

// BASS_Free releases every stream, and handles from before it stay dead after a new Init.
TEST_F(LibraryTest, FreeReleasesEveryStream) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  // Counted before any stream is opened, so BASS_Free must bring the count back to this very
  // number.
  const int descriptors = OpenDescriptorCount();
  std::vector<HSTREAM> old;
  for (int i = 0; i < 3; ++i) old.push_back(Open());
  ASSERT_TRUE(BASS_Free());
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  // The library is uninitialised at this point, yet the stale handles must still give
  // BASS_ERROR_HANDLE, not BASS_ERROR_INIT.
  for (HSTREAM h : old) ExpectEveryCallRefuses(h);

  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  const HSTREAM fresh = Open();
  ASSERT_NE(fresh, 0u);
  for (HSTREAM h : old) {
    // Handle numbering has to carry on across BASS_Free and BASS_Init. If it began again, an old
    // handle could name the new stream.
    EXPECT_NE(fresh, h);
    ExpectEveryCallRefuses(h);
  }
}

TEST_F(LibraryTest, HandlesAreNotReusedSoon) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  std::set<HSTREAM> seen;
  // One stream is open at a time, so a handle made only from a free slot's number would come round
  // again on the second pass.
  for (int i = 0; i < 500; ++i) {
    const HSTREAM h = Open();
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " given twice";
    ASSERT_TRUE(BASS_StreamFree(h));
  }
}

TEST_F(LibraryTest, RefusesWhatItCannotMake) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  // The path, where given, names a readable file, so the arguments alone cause each refusal.
  // Leaving out BASS_STREAM_DECODE gives BASS_ERROR_NOTAVAIL; the other cases give
  // BASS_ERROR_ILLPARAM.
  const struct {
    const char* name;
    BOOL mem;
    const void* file;
    DWORD offset, length, flags;
    int code;
  } cases[] = {
      {"from memory", TRUE, path_.c_str(), 0, 0, BASS_STREAM_DECODE, BASS_ERROR_ILLPARAM},
      {"no path", FALSE, nullptr, 0, 0, BASS_STREAM_DECODE, BASS_ERROR_ILLPARAM},
      {"an offset", FALSE, path_.c_str(), 44, 0, BASS_STREAM_DECODE, BASS_ERROR_ILLPARAM},
      {"a length", FALSE, path_.c_str(), 0, 1000, BASS_STREAM_DECODE, BASS_ERROR_ILLPARAM},
      {"8-bit output", FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_8BITS,
       BASS_ERROR_ILLPARAM},
      {"a playing stream", FALSE, path_.c_str(), 0, 0, 0, BASS_ERROR_NOTAVAIL},
      {"float and 8-bit output", FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS,
       BASS_ERROR_ILLPARAM},
      {"float from memory", TRUE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, BASS_ERROR_ILLPARAM},
      {"float with an unknown flag", FALSE, path_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | 0x80,
       BASS_ERROR_ILLPARAM},
      {"a playing float stream", FALSE, path_.c_str(), 0, 0, BASS_SAMPLE_FLOAT, BASS_ERROR_NOTAVAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BASS_StreamCreateFile(c.mem, c.file, c.offset, c.length, c.flags), 0u) << c.name;
    EXPECT_EQ(BASS_ErrorGetCode(), c.code) << c.name;
  }
}

// A failure's code stays until the next call, which sets its own.
TEST_F(LibraryTest, EveryCallSetsTheCode) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  const HSTREAM stream = Open();
  ASSERT_NE(stream, 0u);
  // 1u << 30 is 1,073,741,824 bytes, far past the fixture's end: 0.5 s at 44100 Hz is 22050 frames
  // of 4 bytes, about 88,200 bytes.
  EXPECT_FALSE(BASS_ChannelSetPosition(stream, 1u << 30));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
  // Asked twice because reading the code must not clear it.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
  EXPECT_NE(BASS_StreamGetLength(stream), static_cast<QWORD>(-1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
}

TEST_F(LibraryTest, ReadsSmallerThanAFrameGiveNothing) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  const HSTREAM stream = Open();
  ASSERT_NE(stream, 0u);
  char buffer[8];
  // A 16-bit stereo frame is 4 bytes, so 3 is the longest read that holds no whole frame. Such a
  // read succeeds with 0 bytes and leaves the position alone.
  for (DWORD length : {0u, 1u, 3u}) {
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer, length), 0u) << length;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_ChannelGetPosition(stream), 0u);
  }
  // 8 bytes would hold two frames, so the null buffer is what gets refused.
  EXPECT_EQ(BASS_ChannelGetData(stream, nullptr, 8), static_cast<DWORD>(-1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

TEST_F(LibraryTest, EveryCodeHasItsOwnSentence) {
  // Kept by hand: a new error code is tested only once it is added here.
  const int codes[] = {BASS_OK,           BASS_ERROR_MEM,     BASS_ERROR_FILEOPEN,
                       BASS_ERROR_INIT,   BASS_ERROR_ALREADY, BASS_ERROR_ILLPARAM,
                       BASS_ERROR_POSITION, BASS_ERROR_HANDLE, BASS_ERROR_FORMAT,
                       BASS_ERROR_FILEFORM, BASS_ERROR_DEVICE, BASS_ERROR_NOTAVAIL,
                       BASS_ERROR_ENDED,  BASS_ERROR_UNKNOWN};
  // The text for a code that doesn't exist. A listed code that gives the same text has no sentence
  // of its own.
  const std::string unknown = BASS_ErrorText(12345);
  std::set<std::string> texts;
  for (int code : codes) {
    const std::string text = BASS_ErrorText(code);
    EXPECT_NE(text, unknown) << code;
    EXPECT_TRUE(texts.insert(text).second) << code << " shares its sentence";
  }
}

// The stream holds its file open: it names the file it was opened on and reads on after
// the path is gone or names another file.
TEST_F(LibraryTest, AStreamKeepsItsFile) {
  ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  struct stat before;
  // Taken before the file is removed, while the path still leads to the file the stream will open.
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  const HSTREAM stream = Open();
  ASSERT_NE(stream, 0u);
  const std::vector<uint8_t> expected = DecodeToEnd(stream);
  // Decoding left the stream at its end, so it is rewound for the second decode to cover the same
  // bytes.
  ASSERT_TRUE(BASS_ChannelSetPosition(stream, 0));

  ASSERT_EQ(std::remove(path_.c_str()), 0);
  // The new file differs in rate, channels and length, so a stream that went back to the path
  // would decode to other bytes. The open stream keeps the removed file's inode in use, so the new
  // file can't be given the same number.
  ASSERT_TRUE(WriteFixture(path_, FixtureFormat::Wav16, 22050, 1, 0.2));
  QWORD device = 0, inode = 0;
  ASSERT_TRUE(BASS_StreamGetFileIdentity(stream, &device, &inode));
  EXPECT_EQ(device, static_cast<QWORD>(before.st_dev));
  EXPECT_EQ(inode, static_cast<QWORD>(before.st_ino));
  // The comparison sits inside EXPECT_TRUE so that a mismatch doesn't print the contents of both
  // vectors.
  EXPECT_TRUE(DecodeToEnd(stream) == expected);
}

}  // namespace
