// A long slice run, by hand and outside the suite: 100,000 slices of 10 ms into one folder.
// Prints resident memory and open descriptors as the run goes, so that growth shows;
// run it under valgrind or a LeakSanitizer build to see leaks (long_run.sh does both).
//   long_run [SLICES]
#include "decoder/bass.h"
#include "engine/slicing.h"
#include "platform/test_seams.h"
#include "support/fixtures.h"
#include "ui/dialog_run.h"
#include "ui/report_error.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Report prints at multiples of this number, so it must never be zero; main sets it to a tenth of
// the slice count before the run starts.
int g_every = 10000;

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count - 3;  // ".", ".." and the listing's own
}

// The second number in statm is the resident size in pages, so it is scaled by the page size: with
// 4096-byte pages, 500 pages read as 2000 KiB. A line that doesn't give two numbers reads as 0.
long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// RunSlicing gets this as its progress callback. Output to a pipe or a file is buffered in blocks,
// so the flush is what lets a long run be followed as it goes.
void Report(int slice) {
  if (slice % g_every == 0) printf("slice %7d  resident %6ld KiB  descriptors %d\n", slice, ResidentKiB(), OpenDescriptors());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int slices = argc > 1 ? atoi(argv[1]) : 100000;
  const std::string kind = argc > 2 ? argv[2] : "wav";
  FixtureFormat format = FixtureFormat::Wav16;
  if (kind == "mp3") {
    format = FixtureFormat::Mp3;
  } else if (kind == "ogg") {
    format = FixtureFormat::OggVorbis;
  } else if (kind != "wav") {
    fprintf(stderr, "long_run: the source is wav, mp3 or ogg, not %s\n", kind.c_str());
    return 2;
  }
  // Below 10 slices the division would give 0, and the modulo in Report would divide by zero; 25
  // slices give 2.
  g_every = slices >= 10 ? slices / 10 : 1;
  TempDir dir;
  const std::string source = dir.file("source");
  std::string error;
  if (!WriteFixture(source, format, 44100, 2, 10.0, &error)) {
    fprintf(stderr, "long_run: can't write the source: %s\n", error.c_str());
    return 1;
  }
  std::vector<RecordedMessageBox> boxes;
  TestSeam_RecordMessageBoxes(&boxes);
  BASS_Init(BASS_DEVICE_NOSOUND, 44100, 0, nullptr, nullptr);
  // Taken before the source stream opens, so a descriptor that the stream or the slicing leaves
  // open makes the second count higher.
  const int before = OpenDescriptors();
  printf("before       resident %6ld KiB  descriptors %d\n", ResidentKiB(), before);
  SourceStream = BASS_StreamCreateFile(FALSE, source.c_str(), 0, 0, BASS_STREAM_DECODE);
  if (!SourceStream) {
    fprintf(stderr, "long_run: can't open the source: %s\n", BASS_ErrorText(BASS_ErrorGetCode()));
    return 1;
  }
  std::filesystem::create_directory(dir.file("out"));
  // The settings carry the bare name "s" and no folder, so the run starts inside the folder whose
  // files are counted afterwards.
  std::filesystem::current_path(dir.file("out"));
  SliceSettings settings = {slices, 10, 10, OutputMode::Slices, SliceOrder::Random, "s"};
  const RunOutcome outcome = RunSlicing(settings, Report, ErrorBox());
  // The source is released before the second count, or its own descriptor could pass for a leak.
  BASS_StreamFree(SourceStream);
  SourceStream = 0;
  BASS_Free();
  std::filesystem::current_path(dir.path());
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) files += entry.is_regular_file();
  const int after = OpenDescriptors();
  printf("after        resident %6ld KiB  descriptors %d  files %d  messages %zu  %s\n", ResidentKiB(), after,
         files, boxes.size(), outcome == RunOutcome::Completed ? "completed" : "STOPPED");
  TestSeam_RecordMessageBoxes(nullptr);
  // The whole && chain is the condition, so the exit code is 0 only when the run completed, left
  // one file per slice, kept the descriptor count and raised no message.
  return outcome == RunOutcome::Completed && files == slices && after == before && boxes.empty() ? 0 : 1;
}
