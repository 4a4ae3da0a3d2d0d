// The camera's real recording path on two cores: the built-in camera at
// 30 frames a second through the cell-shape filter (first-launch settings)
// into the on-screen view, whose window is drawn 30 times a second on the
// main thread, and into a 720 x 1280 movie writer in live mode with the
// camera's sound, as the camera application records.
//
// Rounds of a few seconds each: the preview alone, the preview while
// recording, and the baseline, the order turning round by round. Each
// round's cost is the CPU time the process spent (every thread: camera,
// GL driver, writer, encoder). The recording's cost per frame is what the
// recording round spent beyond the preview round, over the frames the movie
// took. The baseline is FFmpeg's libraries as a competent engineer would use
// them to record the same frames: the same RGBA frames (taken from the
// chain before the timing) converted with swscale and encoded with libx264
// at the writer's preset into the same container, from memory, in a child
// process of its own (so the camera's threads do not count against it).
//
// Prints `ratio app_recording_vs_ffmpeg = X` (the median of the rounds'
// recording cost per frame over the baseline's), then the frames written
// over the frames the chain delivered while recording (the goal is all of
// them), the raw figures, the machine's load, and what 30 recordings in a
// row leave behind (resident memory and threads).
//
// Run with a file name as its only argument, it also writes the frames it
// took as raw RGBA (720 x 1280, 30 frames/s), for measuring encoder presets.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/PXImageToonCellsFilter.h"
#include "bench/support/BareDraw.h"
#include "bench/support/Child.h"
#include "bench/support/Median.h"
#include "bench/support/MovieFrames.h"
#include "bench/support/TwoCores.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/CaptureSession.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr double kRoundSeconds = 4.0;
constexpr int kRounds = 7;
constexpr int kCapturedFrames = 30;
constexpr int kRecordingsInARow = 30;
constexpr int64_t kFront = 2;

using Clock = std::chrono::steady_clock;
using bench::median;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Resident megabytes and threads of this process, from /proc.
std::pair<double, int> residentAndThreads() {
  std::ifstream status("/proc/self/status");
  double megabytes = 0;
  int threads = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) megabytes = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
  return {megabytes, threads};
}

struct App {
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<PXImageView> view;
  std::shared_ptr<PXImageVideoCamera> camera;
  std::shared_ptr<PXImageToonCellsFilter> cells;
  std::shared_ptr<bench::FrameProbe> probe = std::make_shared<bench::FrameProbe>();

  App() {
    ui::Screen::mainScreen();
    window = ui::Window::create();
    window->makeKeyAndVisible();
    view = PXImageView::create(window->bounds());
    view->setFillMode(PXImageViewFillAspectFill);
    window->addSubview(view);
    camera = PXImageVideoCamera::create(media::kCaptureSessionPreset1280x720, kFront);
    camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
    camera->setHorizontallyMirrorFrontFacingCamera(true);
    cells = PXImageToonCellsFilter::create();
    cells->setBlurRadiusInPixels(0.5);
    cells->setQuantizationLevels(20.5);
    cells->setThreshold(1.0);
    cells->setFractionalWidthOfAPixel(0.08);
    camera->addTarget(cells);
    cells->addTarget(view);
    cells->addTarget(probe);
    camera->startCameraCapture();
  }

  // The main thread's part: the window drawn 30 times a second.
  void preview(double seconds) {
    const auto start = Clock::now();
    for (int tick = 0; tick < static_cast<int>(seconds * 30); ++tick) {
      window->scheduleRender();
      window->renderIfNeeded();
      std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(tick + 1) * 1000000 / 30));
    }
  }
};

struct Recorded {
  double cpu = 0;          // seconds, the whole process
  int64_t chainFrames = 0;  // frames through the chain meanwhile
  uint64_t written = 0;     // frames the movie took
};

Recorded record(App& app, const std::string& path, double seconds) {
  std::filesystem::remove(path);
  const double before = cpuSeconds();
  const int64_t framesBefore = app.probe->frames();
  auto writer = PXImageMovieWriter::create(foundation::Url::fileUrlWithPath(path), ui::Size{kWidth, kHeight});
  app.cells->addTarget(writer);
  app.camera->setAudioEncodingTarget(writer);
  writer->startRecording();
  app.preview(seconds);
  app.cells->removeTarget(writer);
  app.camera->setAudioEncodingTarget(nullptr);
  const int64_t chainFrames = app.probe->frames() - framesBefore;
  bench::waitForFinish(*writer);
  return {cpuSeconds() - before, chainFrames, writer->writtenVideoFrames()};
}

double previewAlone(App& app, double seconds) {
  const double before = cpuSeconds();
  app.preview(seconds);
  return cpuSeconds() - before;
}

// The load average over the last minute.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one.empty() ? "?" : one;
}

// The baseline: `count` frames (cycling through `frames`) encoded into a
// movie file; returns the process's CPU seconds, or -1 when the file does not
// hold every frame.
double encodeWithLibraries(const std::vector<std::vector<uint8_t>>& frames, int count, const std::string& path) {
  const double before = cpuSeconds();
  AVFormatContext* format = nullptr;
  avformat_alloc_output_context2(&format, nullptr, media::kFileTypeMovie, path.c_str());
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->width = kWidth;
  codec->height = kHeight;
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  codec->time_base = AVRational{1, 90000};
  codec->framerate = AVRational{30, 1};
  codec->thread_count = 2;
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(codec->priv_data, "preset", media::kH264EncoderPreset, 0);
  av_opt_set(codec->priv_data, "crf", media::kH264ConstantRateFactor, 0);
  av_opt_set(codec->priv_data, "tune", "zerolatency", 0);
  avcodec_open2(codec, encoder, nullptr);
  AVStream* stream = avformat_new_stream(format, nullptr);
  avcodec_parameters_from_context(stream->codecpar, codec);
  stream->time_base = codec->time_base;
  avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (avformat_write_header(format, nullptr) < 0) return -1;
  SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGBA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame);
    const uint8_t* source[1] = {frames[static_cast<size_t>(i) % frames.size()].data()};
    const int stride[1] = {kWidth * 4};
    sws_scale(scaler, source, stride, 0, kHeight, frame->data, frame->linesize);
    frame->pts = static_cast<int64_t>(i) * 3000;
    avcodec_send_frame(codec, frame);
    drain();
  }
  avcodec_send_frame(codec, nullptr);
  drain();
  av_write_trailer(format);
  avio_closep(&format->pb);
  av_packet_free(&packet);
  av_frame_free(&frame);
  sws_freeContext(scaler);
  avcodec_free_context(&codec);
  avformat_free_context(format);
  const double spent = cpuSeconds() - before;
  return bench::videoFramesIn(path) == count ? spent : -1.0;
}

int run(const char* dumpPath) {
  const int cores = bench::useTwoCores();  // before any thread starts
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("TESSERA_CAMERA", "builtin", 0);
  std::string folder = (std::filesystem::temp_directory_path() / "tessera-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  const std::string moviePath = folder + "/Movie.m4v";
  const std::string baselinePath = folder + "/Baseline.mov";

  const std::string startLoad = loadAverage();
  App app;
  app.preview(1.0);  // warm-up: programs, pools, the window's first draws
  record(app, moviePath, 1.0);

  // The frames the baseline encodes: the chain's own, taken over a second.
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kCapturedFrames; ++i) {
    app.preview(1.0 / 30);
    frames.push_back(app.probe->readPixels());
    if (frames.back().size() != static_cast<size_t>(kWidth) * kHeight * 4) {
      std::fprintf(stderr, "the chain gave no 720x1280 frame\n");
      return 1;
    }
  }
  if (dumpPath) {
    std::ofstream dump(dumpPath, std::ios::binary);
    for (const auto& f : frames) dump.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }

  std::vector<double> ratios, recordingCosts, baselineCosts, previewCosts;
  int64_t expected = 0, throughChain = 0, written = 0, inFiles = 0;
  for (int round = 0; round < kRounds; ++round) {
    double preview = 0, baseline = 0;
    Recorded recorded;
    auto runRecording = [&] { recorded = record(app, moviePath, kRoundSeconds); };
    auto runPreview = [&] { preview = previewAlone(app, kRoundSeconds); };
    auto runBaseline = [&] {
      // In a child process, so that the camera's threads do not count.
      baseline = bench::answerFromChild<double>(
          [&] { return encodeWithLibraries(frames, static_cast<int>(kRoundSeconds * 30), baselinePath); }, -1.0);
    };
    if (round % 2 == 0) {
      runPreview(), runRecording(), runBaseline();
    } else {
      runBaseline(), runRecording(), runPreview();
    }
    if (baseline <= 0 || recorded.written == 0) {
      std::fprintf(stderr, "round %d: the baseline or the recording wrote no whole movie\n", round);
      return 1;
    }
    // Checked once the round's timing is over: the movie holds what the
    // writer says it took.
    const int frameCount = bench::videoFramesIn(moviePath);
    if (frameCount != static_cast<int>(recorded.written)) {
      std::fprintf(stderr, "round %d: the movie holds %d frames, the writer took %llu\n", round, frameCount,
                   static_cast<unsigned long long>(recorded.written));
      return 1;
    }
    const double recordingPerFrame = (recorded.cpu - preview) / static_cast<double>(recorded.written);
    const double baselinePerFrame = baseline / (kRoundSeconds * 30);
    ratios.push_back(recordingPerFrame / baselinePerFrame);
    recordingCosts.push_back(recordingPerFrame);
    baselineCosts.push_back(baselinePerFrame);
    previewCosts.push_back(preview / (kRoundSeconds * 30));
    expected += static_cast<int64_t>(kRoundSeconds * 30);
    throughChain += recorded.chainFrames;
    written += static_cast<int64_t>(recorded.written);
    inFiles += frameCount;
  }

  // What recordings leave behind: 30 short ones in a row, the preview going.
  const auto [startMegabytes, startThreads] = residentAndThreads();
  std::pair<double, int> afterFirst{};
  for (int i = 0; i < kRecordingsInARow; ++i) {
    record(app, moviePath, 0.3);
    app.preview(0.2);
    if (i == 0) afterFirst = residentAndThreads();
  }
  app.preview(1.0);
  const auto [endMegabytes, endThreads] = residentAndThreads();
  std::filesystem::remove_all(folder);

  std::printf("ratio app_recording_vs_ffmpeg = %.3f\n", median(ratios));
  std::printf("cores used: %d; load average %s at the start, %s at the end\n", cores, startLoad.c_str(),
              loadAverage().c_str());
  std::printf("frames written: %lld of %lld the chain delivered while recording (%.1f%%; %lld in the files)\n",
              static_cast<long long>(written), static_cast<long long>(throughChain),
              throughChain > 0 ? 100.0 * static_cast<double>(written) / static_cast<double>(throughChain) : 0.0,
              static_cast<long long>(inFiles));
  std::printf("frames the chain did not deliver while recording: %lld of %lld the camera filmed at 30 frames/s\n",
              static_cast<long long>(std::max<int64_t>(0, expected - throughChain)), static_cast<long long>(expected));
  std::printf("recording, CPU beyond the preview:    %.2f ms/frame\n", median(recordingCosts) * 1e3);
  std::printf("baseline (swscale + libx264 %s):      %.2f ms/frame\n", media::kH264EncoderPreset,
              median(baselineCosts) * 1e3);
  std::printf("preview alone (camera, cells, view):   %.2f ms/frame\n", median(previewCosts) * 1e3);
  std::printf("rounds: %d x %.0f s, order turning; medians shown\n", kRounds, kRoundSeconds);
  std::printf("%d recordings in a row: resident %.1f MB -> %.1f MB after the first -> %.1f MB after the last; "
              "threads %d -> %d -> %d\n",
              kRecordingsInARow, startMegabytes, afterFirst.first, endMegabytes, startThreads, afterFirst.second,
              endThreads);
  return 0;
}

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) { return tessera::run(argc > 1 ? argv[1] : nullptr); }
