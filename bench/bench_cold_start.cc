// A cold start to the first frame on screen, every service starting: the
// milliseconds from launch to that frame, against a goal, and against the
// least a program must do to put a first frame on screen, in the same run.
//
// Each start is a new process, timed by this program from just before it is
// spawned to the moment it says its first frame is there. Ours is this
// program again, launching the application as the entry point does
// (bench/support/LiveApp.h): the services configured (the measurement
// engine, the configuration database, installations, the crash reporter's
// handlers and files), the window and the GL context made, the camera
// screen's chain compiled and started on the built-in scene, until the
// screen has presented its first frame. It does so in a fresh home (a first
// launch: every database and file created) and in a warm home (the files of
// earlier launches there). The baseline is a small program of its own
// (first_frame_window, beside this one) that opens a window, makes the GL
// context and presents a first frame, linking SDL and the GL libraries
// alone: what a launch cannot do without. The services are pointed at a
// closed loopback port (http://127.0.0.1:1) unless TESSERA_SERVICES_BASE
// says otherwise. After the timing each launch of ours checks that every
// service came up and that the window shows a picture, then ends in order
// (untimed), so that the warm home holds what a real quit leaves. One
// untimed start of each kind comes first; then the three kinds take turns at
// going first, round by round; each ratio is the median of the rounds' own
// ratios.
//
// The goal is the first frame within 400 ms of the launch, the budget a
// launch is commonly held to. Loading ours (its libraries and their
// relocations, before main()) is part of what a user waits for, so it is
// counted; it is shown apart with the part inside main().
//
// Prints the warm and fresh launches' milliseconds with the goal, then
// `ratio cold_start_to_first_frame = X` (warm home over the baseline),
// `ratio cold_start_to_first_frame_fresh_home = X`, then the raw figures,
// with the part each process spent before its main() apart.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/LiveApp.h"
#include "support/Median.h"

extern char** environ;

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
// A start that has shown nothing after this long has failed.
constexpr double kFrameDeadlineSeconds = 60;
// How long a launch may take to end in order after its first frame.
constexpr int kEndDeadlineSeconds = 60;
// The launch's budget to its first frame on screen.
constexpr double kGoalMilliseconds = 400;

Clock::time_point mainEntered;

double millisecondsSinceMain() {
  return std::chrono::duration<double, std::milli>(Clock::now() - mainEntered).count();
}

// The child's report: milliseconds from its main() to the first frame.
void report(double milliseconds) {
  std::printf("%.3f\n", milliseconds);
  std::fflush(stdout);
}

int appSide() {
  auto app = bench::LiveApp::launch();
  if (!app) return 1;
  if (!app->waitForFrames(1, kFrameDeadlineSeconds)) {
    std::fprintf(stderr, "no frame reached the screen\n");
    return 1;
  }
  report(millisecondsSinceMain());
  // Outside the timing: the services came up and the screen shows the scene.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    started = app->servicesStarted();
    if (!started) app->run(0.1);
  }
  app->waitForFrames(app->presentedFrames() + 2, 10);
  if (!started || !app->windowShowsPicture()) {
    std::fprintf(stderr, "after the first frame: services %s, window %s\n", started ? "up" : "missing",
                 app->windowShowsPicture() ? "drawn" : "blank");
    app->quit();
    return 1;
  }
  app->quit();
  return 0;
}

// One start: milliseconds from the spawn to the first frame, and of them
// the child's own from its main(); negative when it failed.
struct Start {
  double total = -1;
  double inMain = -1;
};

// What the children say on stderr (the services' offline complaints, many
// lines a start) goes to this file, shown only when a start fails.
std::string childLog;

void showChildLog() {
  std::FILE* in = std::fopen(childLog.c_str(), "r");
  if (in == nullptr) return;
  char line[1024];
  while (std::fgets(line, sizeof line, in)) std::fputs(line, stderr);
  std::fclose(in);
}

// Starts `program` with `arguments` (after its name) in `home`; `side`
// names it in the lines of a failure.
Start spawnSide(const std::string& program, const std::vector<std::string>& arguments, const char* side,
                const std::string& home) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, childLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TESSERA_HOME=", 13) != 0) env.emplace_back(*e);
  }
  env.push_back("TESSERA_HOME=" + home);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return {};
  }
  Start result;
  std::string line;
  pollfd wait{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos &&
         poll(&wait, 1, static_cast<int>(kFrameDeadlineSeconds * 1000)) > 0) {
    char buffer[64];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (line.find('\n') != std::string::npos) result = {total, std::atof(line.c_str())};
  // Untimed: the child ends (in order, for ours) before the next start.
  bool ended = false;
  int status = 0;
  for (int i = 0; i < kEndDeadlineSeconds * 10 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(100000);
  }
  close(fds[0]);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    showChildLog();
    std::fprintf(stderr, "bench_cold_start: a %s start did not end within %d s\n", side, kEndDeadlineSeconds);
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.total < 0) {
    showChildLog();
    std::fprintf(stderr, "bench_cold_start: a %s start failed (status %d)\n", side, status);
    return {};
  }
  return result;
}

int run(const std::string& self) {
  const std::string window = (fs::path(self).parent_path() / "first_frame_window").string();
  if (access(window.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_cold_start: the baseline program %s is missing\n", window.c_str());
    return 1;
  }
  std::string base = (fs::temp_directory_path() / "tessera-bench-cold-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;
  childLog = base + "/child-stderr.log";
  const std::string warmHome = base + "/warm";
  fs::create_directories(warmHome);
  int freshHomes = 0;
  auto freshHome = [&] {
    const std::string home = base + "/fresh-" + std::to_string(freshHomes++);
    fs::create_directories(home);
    return home;
  };
  enum Kind { kWarm, kFresh, kWindow, kKinds };
  const char* kNames[kKinds] = {"warm home", "fresh home", "window"};
  auto startOf = [&](int kind) {
    switch (kind) {
      case kWarm: return spawnSide(self, {"--app"}, "warm home", warmHome);
      case kFresh: {
        const std::string home = freshHome();
        const Start start = spawnSide(self, {"--app"}, "fresh home", home);
        fs::remove_all(home);
        return start;
      }
      default: return spawnSide(window, {}, "window", base + "/window");
    }
  };
  std::vector<double> totals[kKinds], inMain[kKinds], warmRatios, freshRatios;
  bool failed = false;
  // One untimed start of each: the warm home gets its files, the binary and
  // its libraries are in the page cache.
  for (int kind = 0; kind < kKinds && !failed; ++kind) failed = startOf(kind).total < 0;
  for (int round = 0; round < kRounds && !failed; ++round) {
    Start starts[kKinds];
    for (int k = 0; k < kKinds && !failed; ++k) {
      const int kind = (round + k) % kKinds;
      starts[kind] = startOf(kind);
      failed = starts[kind].total < 0;
    }
    if (failed) break;
    for (int kind = 0; kind < kKinds; ++kind) {
      totals[kind].push_back(starts[kind].total);
      inMain[kind].push_back(starts[kind].inMain);
    }
    warmRatios.push_back(starts[kWarm].total / starts[kWindow].total);
    freshRatios.push_back(starts[kFresh].total / starts[kWindow].total);
  }
  fs::remove_all(base);
  if (failed) return 1;
  using bench::median;
  std::printf("cold start to the first frame on screen: %.0f ms in a warm home, %.0f ms in a fresh one "
              "(goal: %.0f ms)\n",
              median(totals[kWarm]), median(totals[kFresh]), kGoalMilliseconds);
  std::printf("ratio cold_start_to_first_frame = %.3f\n", median(warmRatios));
  std::printf("ratio cold_start_to_first_frame_fresh_home = %.3f\n", median(freshRatios));
  const char* kWhat[kKinds] = {"application, every service, warm home, to the first frame on screen",
                               "application, every service, fresh home, to the first frame on screen",
                               "a program of its own opening a window, making the GL context, presenting a frame"};
  for (int kind = 0; kind < kKinds; ++kind) {
    std::printf("  %-11s %8.1f ms (%.1f ms before main): %s\n", kNames[kind], median(totals[kind]),
                median(totals[kind]) - median(inMain[kind]), kWhat[kind]);
  }
  std::printf("rounds: %d starts of each after one untimed, a new process each, the first kind turning; medians "
              "shown\n",
              kRounds);
  return 0;
}

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
  tessera::mainEntered = tessera::Clock::now();
  if (argc == 2 && std::strcmp(argv[1], "--app") == 0) return tessera::appSide();
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  return tessera::run(self);
}
