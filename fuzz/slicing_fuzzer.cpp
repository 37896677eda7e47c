// A small slice run over a stream opened on arbitrary bytes, the settings taken from the
// input's plan. The run must complete (the output folder has room), and every file it
// writes must be a WAV file whose header tells the truth about its length.
#include "decoder/bass.h"
#include "engine/slicing.h"
#include "fuzz_input.h"
#include "platform/test_seams.h"
#include "ui/dialog_run.h"
#include "ui/report_error.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<RecordedMessageBox> g_boxes;
std::string g_folder;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

std::vector<uint8_t> ReadAll(const char* name) {
  std::vector<uint8_t> bytes;
  if (FILE* f = fopen(name, "rb")) {
    uint8_t block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    fclose(f);
  }
  return bytes;
}

// Checks and removes every file the run left; returns how many there were.
int CheckAndClearOutput() {
  int files = 0;
  DIR* dir = opendir(".");
  if (!dir) FuzzFail("output folder vanished");
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::vector<uint8_t> b = ReadAll(name.c_str());
    if (b.size() < 44 || memcmp(&b[0], "RIFF", 4) != 0 || memcmp(&b[8], "WAVEfmt ", 8) != 0 ||
        memcmp(&b[36], "data", 4) != 0)
      FuzzFail("output is not a WAV file", b.size());
    // Odd-sized data is followed by a pad byte that the RIFF size counts.
    const uint32_t data = Le32(b, 40);
    if (Le32(b, 4) != b.size() - 8 || b.size() != 44 + data + (data & 1))
      FuzzFail("output header does not match its length", data, b.size());
    const uint32_t blockAlign = b[32] | b[33] << 8;
    if (blockAlign == 0 || data % blockAlign != 0) FuzzFail("output holds a partial frame", blockAlign);
    unlink(name.c_str());
    ++files;
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr)) FuzzFail("BASS_Init failed");
  const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(shm) + "/jadeotter-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) FuzzFail("no output folder");
  g_folder = pattern;
  atexit([] {
    CheckAndClearOutput();
    if (chdir("/") == 0) rmdir(g_folder.c_str());
  });
  TestSeam_RecordMessageBoxes(&g_boxes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  const FuzzInput input = SplitInput(data, size);
  if (input.plan.size() < 2 || !file.Fill(input.file, input.fileSize)) return 0;
  SourceStream = BASS_StreamCreateFile(FALSE, file.path().c_str(), 0, 0, BASS_STREAM_DECODE);
  if (!SourceStream) return 0;

  const PlanStep& a = input.plan[0];
  const PlanStep& b = input.plan[1];
  SliceSettings settings = {};
  settings.count = 1 + a.how % 6;
  settings.minMs = static_cast<int32_t>(a.where % 400) - 20;  // a negative minimum passes validation
  settings.maxMs = settings.minMs + static_cast<int32_t>(b.where % 1200);
  settings.mode = (b.how & 1) ? OutputMode::Song : OutputMode::Slices;
  settings.order = (b.how & 2) ? SliceOrder::Continuous : SliceOrder::Random;
  strcpy(settings.baseName, "slice");
  TestSeam_FixTickCount(a.where ^ b.where);

  g_boxes.clear();
  const RunOutcome outcome = RunSlicing(settings, nullptr, ErrorBox());
  if (outcome != RunOutcome::Completed)
    FuzzFail("run over an open source stopped", g_boxes.size());
  const int files = CheckAndClearOutput();
  const int expected = settings.mode == OutputMode::Song ? 1 : settings.count;
  if (files != expected) FuzzFail("run wrote the wrong number of files", files, expected);
  BASS_StreamFree(SourceStream);
  SourceStream = 0;
  return 0;
}
