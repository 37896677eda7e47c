// The progress line on a real terminal (a pseudo-terminal): it redraws in place within
// the terminal's width, and follows the width when the terminal is resized.
#include "cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

void SetColumns(int fd, int columns) {
  winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(fd, TIOCSWINSZ, &size);
}

}  // namespace

TEST_F(CliTest, TheProgressLineFitsTheTerminalAndFollowsItsWidth) {
  MakeSource("long.mp3", FixtureFormat::Mp3, 44100, 2, 20.0);
  int terminal = -1, child = -1;
  ASSERT_EQ(openpty(&terminal, &child, nullptr, nullptr, nullptr), 0) << strerror(errno);
  SetColumns(terminal, 40);
  const std::string program = JADEOTTER_CLI, folder = dir.path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(child, STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(127);
    execl(program.c_str(), program.c_str(), "-n", "20000", "--min", "5", "--max", "60", "-j", "1", "-s", "2", "-o",
          "out", "long.mp3", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(child);
  // Everything the program draws, and where the width changed in it.
  std::string shown;
  size_t resizedAt = std::string::npos, drawsAtResize = 0;
  bool interrupted = false;
  for (;;) {
    pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the program has ended
    shown.append(buffer, static_cast<size_t>(got));
    size_t draws = 0;
    for (size_t at = shown.find("\r\033[K"); at != std::string::npos; at = shown.find("\r\033[K", at + 1)) ++draws;
    if (resizedAt == std::string::npos && draws >= 3) {
      SetColumns(terminal, 30);
      resizedAt = shown.size();
      drawsAtResize = draws;
    }
    // Enough seen, however fast this machine cuts: Ctrl-C.
    if (resizedAt != std::string::npos && draws >= drawsAtResize + 4 && !interrupted) {
      kill(pid, SIGINT);
      interrupted = true;
    }
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);  // silent for 10 s: hung, and the test fails below
    waitpid(pid, &status, 0);
  }
  close(terminal);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (interrupted ? 130 : 0)) << shown;
  ASSERT_NE(resizedAt, std::string::npos) << "the run ended too soon to be resized: " << shown;

  // Each redraw is "\r\033[K" and the line; the messages at the end are lines of their own.
  int before = 0, after = 0;
  bool firstAfterResize = true;
  size_t at = 0;
  while ((at = shown.find("\r\033[K", at)) != std::string::npos) {
    const size_t from = at + 4;
    size_t to = shown.find_first_of("\r\n", from);
    if (to == std::string::npos) to = shown.size();
    const std::string line = shown.substr(from, to - from);
    at = to;
    if (line.empty() || line.rfind("jadeotter-cli:", 0) == 0) continue;
    EXPECT_NE(line.find(" of 20000 slices"), std::string::npos) << line;
    EXPECT_LE(line.size(), 39u) << line;
    if (from < resizedAt) {
      ++before;
    } else if (firstAfterResize) {
      firstAfterResize = false;  // it may have asked for the width just before the change
    } else {
      EXPECT_LE(line.size(), 29u) << "after the resize: " << line;
      ++after;
    }
  }
  EXPECT_GT(before, 0) << shown;
  EXPECT_GT(after, 0) << shown;
}
