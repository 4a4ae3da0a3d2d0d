// Runs a piece of a benchmark in a child process of its own and hands its
// figures back: only the calling thread is copied into the child, so its
// figures (CPU time included) are its own work, and what it sets up (a GL
// arrangement, an encoder) goes with it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

namespace tessera::bench {

// `work`'s answer from a forked child; `failed` when the child could not be
// started or gave no answer. T must be trivially copyable.
template <typename T>
T answerFromChild(const std::function<T()>& work, T failed) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) return failed;
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return failed;
  }
  if (child == 0) {
    close(fds[0]);
    const T answer = work();
    const ssize_t written = write(fds[1], &answer, sizeof answer);
    _exit(written == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
  }
  close(fds[1]);
  T answer = failed;
  if (read(fds[0], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) answer = failed;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return answer;
}

}  // namespace tessera::bench
