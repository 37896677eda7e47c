// Runs the real jadeotter-cli in a temporary folder and reads back what it wrote.
#include "cli_fixture.h"

#include "decoder/bass.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Each test command is started as a child process inside the test's folder, and its exit code,
// output and errors come back as a CliResult. Run and RunPython both build an argument list for
// Spawn, which does the launching and waiting. The other helpers make sources, parse the manifest,
// and compare the files written with a fresh decode of their sources. Two more look into a running
// child's open files through /proc, for use from a whileRunning callback.
extern char** environ;

// With a prefix the command goes through a shell: "cd pack &&" becomes cd pack && exec 'CLI'
// 'sub/e.wav'. The exec replaces the shell, so the pid given to whileRunning is the CLI's own.
// Arguments are only wrapped in single quotes, so one that contains a single quote would break the
// command.
CliResult CliTest::Run(const std::vector<std::string>& args, const std::string& shellPrefix,
                       const std::function<bool(int)>& whileRunning) {
  std::vector<std::string> argv;
  if (shellPrefix.empty()) {
    argv.push_back(JADEOTTER_CLI);
    argv.insert(argv.end(), args.begin(), args.end());
  } else {
    std::string command = shellPrefix + " exec '" JADEOTTER_CLI "'";
    for (const std::string& a : args) command += " '" + a + "'";
    argv = {"/bin/sh", "-c", command};
  }
  return Spawn(argv, whileRunning, way == FileWay::PartNames);
}

// The script sees args as sys.argv[1:]; it runs in the test folder with the inherited environment,
// whichever FileWay is tested.
CliResult CliTest::RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PYTHON3, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, nullptr, false);
}

CliResult CliTest::Spawn(std::vector<std::string> argv, const std::function<bool(int)>& whileRunning,
                         bool noUnnamedFiles) {
  // These pointers lead into argv's strings, so argv must not change until the spawn is done; the
  // null ends the list.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Both variables are dropped here and added again below with the old value merged in, so that
    // the child never gets two entries of one name.
    const bool replaced = entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0;
    if (!noUnnamedFiles || !replaced) env.push_back(entry);
  }
  if (noUnnamedFiles) {
    const char* preload = getenv("LD_PRELOAD");
    const char* asan = getenv("ASAN_OPTIONS");
    // A library already preloaded stays in the list, after ours.
    env.push_back(std::string("LD_PRELOAD=" NO_UNNAMED_FILES) + (preload && *preload ? std::string(":") + preload : ""));
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime.
    env.push_back("ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) +
                  "verify_asan_link_order=0");
  }
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Output goes to files rather than pipes: the parent reads only after the child ends, and a full
  // pipe would block both.
  const std::string outPath = dir.file(".cli-stdout"), errPath = dir.file(".cli-stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order added, so the output files are opened before the folder changes.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t pid = 0;
  CliResult result;
  const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno.
  EXPECT_EQ(spawned, 0) << strerror(spawned);
  if (spawned != 0) return result;
  int status = 0;
  if (whileRunning) {
    // WNOHANG gives 0 while the child still runs. There is no pause in this loop, so the callback
    // sets the pace; once it returns false it isn't called again, but the child is still waited
    // for.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (!whileRunning(pid)) {
        waitpid(pid, &status, 0);
        break;
      }
    }
  } else {
    waitpid(pid, &status, 0);
  }
  // Death by a signal is reported as a shell does: signal 9 gives 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream out(outPath), err(errPath);
  std::stringstream o, e;
  o << out.rdbuf();
  e << err.rdbuf();
  result.out = o.str();
  result.err = e.str();
  // Removed so that a later look at the folder doesn't find them among the CLI's files.
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return result;
}

// Returns the name relative to the test folder, which is how the CLI, running there, can be given
// it.
std::string CliTest::MakeSource(const std::string& name, FixtureFormat format, int rate, int channels,
                                double seconds) {
  std::string error;
  EXPECT_TRUE(WriteFixture(dir.file(name), format, rate, channels, seconds, &error)) << error;
  return name;
}

// Gives the whole file as the decoder's raw sample bytes, gathered in blocks of up to 65536.
std::vector<uint8_t> CliTest::Decode(const std::string& path) {
  BASS_Init(0, 44100, 0, 0, nullptr);
  const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
  EXPECT_NE(stream, 0u) << path;
  std::vector<uint8_t> all, block(1 << 16);
  for (;;) {
    const DWORD got = BASS_ChannelGetData(stream, block.data(), static_cast<DWORD>(block.size()));
    // An error and the end of the audio both stop the loop, so a decode that breaks off gives a
    // shorter result, not a failure here.
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    all.insert(all.end(), block.begin(), block.begin() + got);
  }
  BASS_StreamFree(stream);
  return all;
}

std::string CliTest::Slurp(const std::string& name) const {
  std::ifstream in(dir.file(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at every comma and knows no quoting, so names in the rows must not contain one. A row
// without exactly 17 fields fails the test and is left out; an empty last field counts as missing,
// because getline yields nothing after a final comma. Text where a number belongs makes std::stoi
// and its kin throw.
std::vector<CsvRow> CliTest::ReadCsv(const std::string& text) {
  std::vector<CsvRow> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line,
            "file,source,slice,first_frame,frames,start_s,length_s,rate,channels,seed,fade_ms,offset_frame,silent_skipped,"
            "out_rate,out_channels,out_bits,out_format");
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    EXPECT_EQ(f.size(), 17u) << line;
    if (f.size() != 17) continue;
    CsvRow r;
    r.file = f[0];
    r.source = f[1];
    r.slice = std::stoi(f[2]);
    r.firstFrame = std::stoll(f[3]);
    r.frames = std::stoll(f[4]);
    r.startS = std::stod(f[5]);
    r.lengthS = std::stod(f[6]);
    r.rate = static_cast<uint32_t>(std::stoul(f[7]));
    r.channels = std::stoi(f[8]);
    r.seed = static_cast<uint32_t>(std::stoul(f[9]));
    r.fadeMs = std::stoi(f[10]);
    r.offsetFrame = std::stoll(f[11]);
    r.silentSkipped = std::stoi(f[12]);
    r.outRate = static_cast<uint32_t>(std::stoul(f[13]));
    r.outChannels = std::stoi(f[14]);
    r.outBits = f[15];
    r.outFormat = f[16];
    rows.push_back(r);
  }
  return rows;
}

// Expects the plain 44-byte header, with the data size at byte 40. Odd data has a padding byte
// that the data size leaves out but the RIFF size counts: 7 data bytes make a file of 52 and a
// RIFF size of 44.
void ExpectTruthfulWav(const std::vector<uint8_t>& file, const std::string& label) {
  ASSERT_GE(file.size(), 44u) << label;
  EXPECT_EQ(0, memcmp(file.data(), "RIFF", 4)) << label;
  EXPECT_EQ(0, memcmp(file.data() + 8, "WAVEfmt ", 8)) << label;
  EXPECT_EQ(0, memcmp(file.data() + 36, "data", 4)) << label;
  const uint32_t data = Le32(file, 40);
  EXPECT_EQ(file.size(), 44u + data + data % 2) << label;
  EXPECT_EQ(Le32(file, 4), file.size() - 8) << label;
  const uint16_t blockAlign = Le16(file, 32);
  // Must come before the remainder below, which would divide by zero.
  ASSERT_GT(blockAlign, 0u) << label;
  EXPECT_EQ(data % blockAlign, 0u) << label;
}

// Compares bytes exactly, so it suits only rows whose audio was written unaltered, without fades
// or conversion. Each source is decoded once and each WAV read once, however many rows name them.
// A failed ASSERT leaves the function, so later rows then go unchecked.
void CliTest::ExpectRowsMatchSources(const std::vector<CsvRow>& rows) {
  std::map<std::string, std::vector<uint8_t>> decoded, files;
  std::map<std::string, int> ownFile;  // rows per file
  for (const CsvRow& r : rows) ++ownFile[r.file];
  for (const CsvRow& r : rows) {
    if (!decoded.count(r.source)) decoded[r.source] = Decode(dir.file(r.source));
    const std::vector<uint8_t>& source = decoded[r.source];
    if (r.outFormat == "flac") {
      // Read back by the decoder, as 16-bit samples like the source's decode.
      const std::vector<uint8_t> file = Decode(dir.file(r.file));
      // Two bytes per sample: stereo has 4-byte frames, so first frame 100 starts at byte 400 of
      // the decode.
      const size_t frameBytes = static_cast<size_t>(r.outChannels) * 2;
      const size_t from = static_cast<size_t>(r.firstFrame) * frameBytes;
      ASSERT_LE(from + file.size(), source.size()) << r.file;
      EXPECT_EQ(file.size(), static_cast<size_t>(r.frames) * frameBytes) << r.file;
      EXPECT_TRUE(std::equal(file.begin(), file.end(), source.begin() + static_cast<std::ptrdiff_t>(from)))
          << r.file << " slice " << r.slice << " differs from the decode at frame " << r.firstFrame;
      continue;
    }
    if (!files.count(r.file)) {
      files[r.file] = ReadFileBytes(dir.file(r.file));
      ExpectTruthfulWav(files[r.file], r.file);
    }
    const std::vector<uint8_t>& file = files[r.file];
    const size_t frameBytes = static_cast<size_t>(Le16(file, 32));
    const size_t from = static_cast<size_t>(r.firstFrame) * frameBytes, count = static_cast<size_t>(r.frames) * frameBytes;
    // Several slices can share one file, each starting offsetFrame frames after the header: frame
    // 1000 at 4 bytes is byte 4044.
    const size_t at = 44 + static_cast<size_t>(r.offsetFrame) * frameBytes;
    // Both bounds are asserted first, since std::equal would otherwise read past the end of a
    // vector.
    ASSERT_LE(from + count, source.size()) << r.file;
    ASSERT_LE(at + count, file.size()) << r.file;
    // A file with a single slice must hold that slice and nothing more.
    if (r.offsetFrame == 0 && ownFile[r.file] == 1) {
      EXPECT_EQ(Le32(file, 40), count) << r.file;
    }
    EXPECT_TRUE(std::equal(source.begin() + static_cast<std::ptrdiff_t>(from),
                           source.begin() + static_cast<std::ptrdiff_t>(from + count),
                           file.begin() + static_cast<std::ptrdiff_t>(at)))
        << r.file << " slice " << r.slice << " differs from the decode at frame " << r.firstFrame;
  }
}

// Calls `each` with the name within `folder` and the size of every plain file `pid` has open there.
static void ForEachFileBeingWritten(int pid, const std::string& folder,
                                    const std::function<void(const std::string&, int64_t)>& each) {
  std::error_code error;
  // The links in /proc show resolved paths, so the folder is resolved too. The final slash keeps
  // "/t/out" from matching "/t/out2".
  const std::string within = std::filesystem::canonical(folder, error).string() + "/";
  if (error) return;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    // An unnamed file shows as "FOLDER/#INODE (deleted)": the folder is all that counts.
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    struct stat st;
    // A descriptor can close between the listing and this look; it is then skipped. stat goes
    // through the /proc link, so it reaches an open file that has no name.
    if (error || target.compare(0, within.size(), within) != 0 || stat(fd.path().c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    // The open mode isn't checked: a source being read in the folder counts too, as do the child's
    // own .cli-stdout and .cli-stderr if the test folder itself is given.
    each(target.substr(within.size()), st.st_size);
  }
}

// Gives -1 when no file is open there, which differs from 0 for one still empty.
int64_t SizeOfFileBeingWritten(int pid, const std::string& folder) {
  int64_t largest = -1;
  ForEachFileBeingWritten(pid, folder, [&](const std::string&, int64_t size) { largest = std::max(largest, size); });
  return largest;
}

std::vector<std::string> FilesBeingWritten(int pid, const std::string& folder) {
  std::vector<std::string> names;
  ForEachFileBeingWritten(pid, folder, [&](const std::string& name, int64_t) { names.push_back(name); });
  return names;
}

// Keys are paths relative to the folder, so two trees can be compared directly; a missing folder
// gives an empty map.
std::map<std::string, std::vector<uint8_t>> TreeContents(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<uint8_t>> all;
  if (!fs::exists(folder)) return all;
  // is_regular_file follows links, hence the second test, which leaves linked files out.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink())
      all[fs::relative(entry.path(), folder).string()] = ReadFileBytes(entry.path());
  return all;
}

// Runs every BothWaysTest case once for each FileWay, with a readable name in place of an index.
INSTANTIATE_TEST_SUITE_P(, BothWaysTest, ::testing::Values(FileWay::Unnamed, FileWay::PartNames),
                         [](const ::testing::TestParamInfo<FileWay>& info) {
                           return info.param == FileWay::Unnamed ? "Unnamed" : "PartNames";
                         });

// Matches the source text exactly, so "./a.wav" doesn't find rows of "a.wav"; row order is kept.
std::vector<CsvRow> RowsOf(const std::vector<CsvRow>& rows, const std::string& source) {
  std::vector<CsvRow> own;
  for (const CsvRow& r : rows)
    if (r.source == source) own.push_back(r);
  return own;
}
