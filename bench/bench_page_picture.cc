// What the web view's page picture costs (platform/ui/internal/PagePicture):
// every draw of the page goes into the picture, the picture is painted where
// the page was drawn, and it is given to the display server again as the
// window's background. A page that animates is drawn many times a second,
// on the main thread, so its cost is taken on one: a 720 x 1280 view whose
// page moves a box and turns a counter on every frame, in a desktop window
// of its own on a private Xvfb server, for kSeconds, with the picture kept
// and without it (the baseline: the same view drawn by WebKit alone). Each
// run is a child process of its own; the two alternate, the one that goes
// first turning pair by pair.
//
// Per run: the draws of the page, the CPU time of this process (its main
// thread draws; WebKit's page process works the same in both) and of the
// display server over the run, and the display server's resident memory at
// the end of the run over that before the window was made.
//
// Prints `ratio page_picture_cpu_per_second = X` (this process and the
// display server, with the picture over without, per second of an animating
// page), `ratio page_picture_cpu_per_draw = X` (the same per draw) and
// `ratio page_picture_server_memory = X` (the server's growth with over
// without), then the raw figures (medians of the runs).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/Child.h"
#include "bench/support/Median.h"
#include "platform/ui/internal/PagePicture.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr double kWarmUpSeconds = 5.0;
constexpr double kSeconds = 6.0;
constexpr int kPairs = 4;

// A box that crosses the page and a counter, both changed on every frame the
// page's process shows.
constexpr const char* kAnimatingPage = R"(<!DOCTYPE html>
<html><head><style>
body { margin: 0; background: #f4f4f4; font: 20px sans-serif; }
#box { position: absolute; top: 200px; width: 160px; height: 160px; background: #3a7bd5; }
p { margin: 24px; }
</style></head><body>
<p>Help: taking a picture, recording a movie, the filters and their settings.</p>
<p id="count">0</p><div id="box"></div>
<script>
let n = 0;
function step() {
  n += 1;
  document.getElementById('count').textContent = n;
  document.getElementById('box').style.left = (n * 7 % 560) + 'px';
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)";

struct Run {
  double seconds = 0;
  double draws = 0;
  double ownCpu = 0;     // seconds
  double serverCpu = 0;  // seconds
  double serverGrowth = 0;  // bytes
  bool ok = false;
};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentBytesOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

int countDraw(GtkWidget*, cairo_t*, gpointer draws) {
  ++*static_cast<long*>(draws);
  return FALSE;  // the picture's handler, or WebKit's, draws
}

// Runs the main loop for that long, idle between events.
void turnFor(double seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(seconds * 1000), [](gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// One run, in a child: the page shown, with the picture kept or not.
Run runPage(bool withPicture, pid_t server) {
  Run run;
  const double serverBefore = residentBytesOf(server);
  if (!gtk_init_check(nullptr, nullptr)) return run;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  long draws = 0;
  // Before the picture's handler, which ends the draw.
  g_signal_connect(view, "draw", G_CALLBACK(countDraw), &draws);
  std::unique_ptr<ui::internal::PagePicture> picture;
  if (withPicture) picture = std::make_unique<ui::internal::PagePicture>(view, window);
  webkit_web_view_load_html(view, kAnimatingPage, "about:blank");
  gtk_widget_show_all(window);
  turnFor(kWarmUpSeconds);
  draws = 0;
  const double ownBefore = processCpuSeconds();
  const double serverCpuBefore = cpuSecondsOf(server);
  const auto start = std::chrono::steady_clock::now();
  turnFor(kSeconds);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ownCpu = processCpuSeconds() - ownBefore;
  run.serverCpu = cpuSecondsOf(server) - serverCpuBefore;
  run.draws = static_cast<double>(draws);
  run.serverGrowth = residentBytesOf(server) - serverBefore;
  run.ok = draws > 0;
  picture.reset();
  gtk_widget_destroy(window);
  return run;
}

// A private Xvfb server; its pid and display name, or pid 0.
pid_t startServer(std::string* display) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(kWidth + 100) + "x" + std::to_string(kHeight + 100) + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char number[16] = {};
  const ssize_t got = pid > 0 ? read(fds[0], number, sizeof number - 1) : -1;
  close(fds[0]);
  if (got <= 0) return 0;
  *display = ":" + std::to_string(std::atoi(number));
  return pid;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  std::string display;
  const pid_t server = startServer(&display);
  if (server == 0) {
    std::printf("page picture: no Xvfb, skipped\n");
    return 0;
  }
  setenv("DISPLAY", display.c_str(), 1);
  std::vector<double> perSecond[2], perDraw[2], drawsPerSecond[2], growth[2], ownPerDraw[2], serverPerDraw[2];
  bool failed = false;
  for (int pair = 0; pair < kPairs && !failed; ++pair) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool with = (pair + turn) % 2 == 0;
      const Run run = bench::answerFromChild<Run>([&] { return runPage(with, server); }, Run{});
      if (!run.ok) {
        failed = true;
        break;
      }
      const double cpu = run.ownCpu + run.serverCpu;
      perSecond[with].push_back(cpu / run.seconds);
      perDraw[with].push_back(cpu / run.draws);
      ownPerDraw[with].push_back(run.ownCpu / run.draws);
      serverPerDraw[with].push_back(run.serverCpu / run.draws);
      drawsPerSecond[with].push_back(run.draws / run.seconds);
      growth[with].push_back(run.serverGrowth);
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (failed) {
    std::printf("page picture: the page was never drawn, skipped\n");
    return 1;
  }
  auto m = [](const std::vector<double>& values) { return bench::median(values); };
  std::printf("ratio page_picture_cpu_per_second = %.2f\n", m(perSecond[1]) / m(perSecond[0]));
  std::printf("ratio page_picture_cpu_per_draw = %.2f\n", m(perDraw[1]) / m(perDraw[0]));
  std::printf("ratio page_picture_server_memory = %.2f\n",
              (m(growth[1]) + 1.0) / (m(growth[0]) + 1.0));
  for (int with = 1; with >= 0; --with) {
    std::printf(
        "%s: %.1f draws/s; this process and the server %.1f ms CPU per second of page, %.3f ms per draw "
        "(this process %.3f, the server %.3f); server resident memory grew %.1f MiB\n",
        with ? "with the picture" : "without it", m(drawsPerSecond[with]), m(perSecond[with]) * 1000.0,
        m(perDraw[with]) * 1000.0, m(ownPerDraw[with]) * 1000.0, m(serverPerDraw[with]) * 1000.0,
        m(growth[with]) / 1048576.0);
  }
  return 0;
}
