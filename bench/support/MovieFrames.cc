/*
 * Blocks until a movie writer reports that its recording is finished, and counts the video packets
 * of a movie file by demuxing it, without decoding.
 */
#include "bench/support/MovieFrames.h"

#include <condition_variable>
#include <mutex>

#include "imaging/pipeline/PXImageMovieWriter.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tessera::bench {

void waitForFinish(PXImageMovieWriter& writer) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  writer.finishRecordingWithCompletionHandler([&] {
    // The handler notifies while it holds the lock, so the waiting function cannot return and
    // destroy the condition variable in the middle of the call.
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished; });
}

int videoFramesIn(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  int frames = 0;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
      if (format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++frames;
      // Each packet read holds a reference to its data, which must be dropped before the packet is
      // reused.
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&format);
  return frames;
}

}  // namespace tessera::bench
