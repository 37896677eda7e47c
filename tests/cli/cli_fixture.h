// Runs the real jadeotter-cli in a temporary folder and reads back what it wrote.
#pragma once

#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

struct CliResult {
  int code = -1;  // exit code; 128 + n after signal n
  std::string out, err;
};

struct CsvRow {
  std::string file, source;
  int slice = 0;
  int64_t firstFrame = 0, frames = 0;
  double startS = 0, lengthS = 0;
  uint32_t rate = 0;
  int channels = 0;
  uint32_t seed = 0;
  int fadeMs = 0;
  int64_t offsetFrame = 0;
  int silentSkipped = 0;
  uint32_t outRate = 0;
  int outChannels = 0;
  std::string outBits, outFormat;
};

// How the program makes its output files: unnamed until finished, as the test folder
// allows, or under their part name, as on a file system that has no unnamed files (FAT,
// exFAT, NFS), where what a stopped run leaves is there to be seen.
enum class FileWay { Unnamed, PartNames };
inline void PrintTo(FileWay way, std::ostream* os) { *os << (way == FileWay::Unnamed ? "unnamed" : "part names"); }

class CliTest : public ::testing::Test {
 protected:
  // Runs the program in the temporary folder. `whileRunning`, when given, is called with
  // the child's pid until it returns false or the child ends.
  CliResult Run(const std::vector<std::string>& args, const std::string& shellPrefix = "",
                const std::function<bool(int pid)>& whileRunning = nullptr);
  // Runs a python3 script (`python3 -c script args...`) in the temporary folder: a real
  // reader of what the program writes.
  CliResult RunPython(const std::string& script, const std::vector<std::string>& args);

  std::string MakeSource(const std::string& name, FixtureFormat format, int rate, int channels, double seconds);
  // Every byte a decode of the file from its start yields.
  static std::vector<uint8_t> Decode(const std::string& path);
  std::vector<CsvRow> ReadCsv(const std::string& text);
  std::string Slurp(const std::string& name) const;

  // Each row's file (or its part of the song) holds exactly the source's decoded audio
  // at the row's place, under a header that matches it.
  void ExpectRowsMatchSources(const std::vector<CsvRow>& rows);

  TempDir dir;
  // The way Run makes the program write: PartNames preloads a library that refuses it
  // unnamed files.
  FileWay way = FileWay::Unnamed;

 private:
  CliResult Spawn(std::vector<std::string> argv, const std::function<bool(int pid)>& whileRunning,
                  bool noUnnamedFiles);
};

// A test of what the program leaves behind, run both ways.
class BothWaysTest : public CliTest, public ::testing::WithParamInterface<FileWay> {
 protected:
  void SetUp() override { way = GetParam(); }
};

// The 44-byte header agrees with the file's length and its data is whole frames.
void ExpectTruthfulWav(const std::vector<uint8_t>& file, const std::string& label);

// Every plain file under `folder` (recursively, links left out) by its path relative to
// it, with its bytes.
std::map<std::string, std::vector<uint8_t>> TreeContents(const std::string& folder);

// The size of the largest file that process `pid` has open in `folder`: what it is
// writing, which may have no name there yet, or its part name. -1 when there is none.
int64_t SizeOfFileBeingWritten(int pid, const std::string& folder);

// The names (relative to `folder`) of the plain files that process `pid` has open there:
// an unnamed one shows as "#INODE (deleted)".
std::vector<std::string> FilesBeingWritten(int pid, const std::string& folder);

// The rows of one source, in order.
std::vector<CsvRow> RowsOf(const std::vector<CsvRow>& rows, const std::string& source);
