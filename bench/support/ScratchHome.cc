#include "bench/support/ScratchHome.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tessera::bench {

std::string makeScratchHome(const std::string& prefix) {
  std::string folder = "/tmp/" + prefix + "XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::fprintf(stderr, "cannot make a home folder under /tmp: %s\n", std::strerror(errno));
    return "";
  }
  // The watcher holds the pipe's read end; the benchmark holds the only
  // write end, which closes when the benchmark's process ends.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(folder);
    return "";
  }
  const pid_t watcher = fork();
  if (watcher < 0) {
    close(ends[0]);
    close(ends[1]);
    std::filesystem::remove_all(folder);
    return "";
  }
  if (watcher == 0) {
    close(ends[1]);
    // Off the benchmark's output, whose reader waits for every writer.
    const int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, STDIN_FILENO);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    char byte;
    for (;;) {
      const ssize_t got = read(ends[0], &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    execl("/bin/rm", "rm", "-rf", "--", folder.c_str(), static_cast<char*>(nullptr));
    _exit(1);
  }
  close(ends[0]);
  setenv("TESSERA_HOME", folder.c_str(), 1);
  return folder;
}

}  // namespace tessera::bench
