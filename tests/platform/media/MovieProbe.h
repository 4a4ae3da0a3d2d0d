// Test helper: reads a movie file back with libavformat/libavcodec and reports
// what a player would see: container brand, streams, codecs, sizes, durations,
// every packet's time stamp, the video display matrix and the pixels of the
// first decoded frame. Header-only so the media and pipeline tests share it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tessera::test {

struct StreamFacts {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  double durationSeconds = 0;        // from the stream header
  double packetSpanSeconds = 0;      // last pts + its duration - first pts
  std::vector<double> ptsSeconds;    // every packet, in file order
  // The frame rate the video codec's own headers claim, 0/1 when they claim
  // none (what a player of the bare stream goes by).
  AVRational headerFrameRate{0, 1};
  bool hasDisplayMatrix = false;
  int32_t displayMatrix[9] = {};
  double rotation = 0;               // av_display_rotation_get, counter-clockwise degrees
  // The first decoded video frame as RGB24, top row first.
  int frameWidth = 0, frameHeight = 0;
  std::vector<uint8_t> firstFrameRGB;

  // Pixel (x, y) of the first frame; black when there is none.
  std::array<uint8_t, 3> firstFramePixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= frameWidth || y >= frameHeight) return {0, 0, 0};
    const uint8_t* p = firstFrameRGB.data() + (static_cast<size_t>(y) * frameWidth + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

struct MovieFacts {
  bool opened = false;
  std::string majorBrand;  // "qt  " for the movie container, "isom" for MPEG-4
  double durationSeconds = 0;
  std::vector<StreamFacts> streams;
  std::map<std::string, std::string> metadata;  // container entries

  const StreamFacts* stream(AVMediaType type) const {
    for (auto& s : streams) {
      if (s.type == type) return &s;
    }
    return nullptr;
  }
};

inline void decodeFirstFrame(AVFormatContext* format, int index, StreamFacts& facts) {
  AVStream* st = format->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (!decoder) return;
  AVCodecContext* codec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(codec, st->codecpar);
  if (avcodec_open2(codec, decoder, nullptr) < 0) {
    avcodec_free_context(&codec);
    return;
  }
  av_seek_frame(format, index, 0, AVSEEK_FLAG_BACKWARD);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool done = false;
  auto take = [&] {
    while (!done && avcodec_receive_frame(codec, frame) == 0) {
      SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                       nullptr, nullptr);
      facts.frameWidth = frame->width;
      facts.frameHeight = frame->height;
      facts.firstFrameRGB.assign(static_cast<size_t>(frame->width) * frame->height * 3, 0);
      uint8_t* dst[1] = {facts.firstFrameRGB.data()};
      int stride[1] = {frame->width * 3};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
      sws_freeContext(sws);
      done = true;
    }
  };
  while (!done && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(codec, packet);
      take();
    }
    av_packet_unref(packet);
  }
  if (!done) {
    avcodec_send_packet(codec, nullptr);
    take();
  }
  facts.headerFrameRate = codec->framerate;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
}

inline MovieFacts probeMovie(const std::string& path) {
  MovieFacts facts;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char header[12] = {};
    if (std::fread(header, 1, sizeof header, file) == sizeof header) facts.majorBrand.assign(header + 8, 4);
    std::fclose(file);
  }
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return facts;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return facts;
  }
  facts.opened = true;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(format->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    facts.metadata[entry->key] = entry->value;
  }
  facts.durationSeconds = format->duration > 0 ? format->duration / static_cast<double>(AV_TIME_BASE) : 0;
  std::vector<double> lastEnd(format->nb_streams, 0), first(format->nb_streams, -1);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    StreamFacts s;
    s.type = st->codecpar->codec_type;
    s.codec = st->codecpar->codec_id;
    s.width = st->codecpar->width;
    s.height = st->codecpar->height;
    s.sampleRate = st->codecpar->sample_rate;
    s.channels = st->codecpar->ch_layout.nb_channels;
    if (st->duration > 0) s.durationSeconds = st->duration * av_q2d(st->time_base);
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix && size >= sizeof s.displayMatrix) {
      s.hasDisplayMatrix = true;
      std::memcpy(s.displayMatrix, matrix, sizeof s.displayMatrix);
      s.rotation = av_display_rotation_get(s.displayMatrix);
    }
    facts.streams.push_back(s);
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    unsigned i = static_cast<unsigned>(packet->stream_index);
    double tb = av_q2d(format->streams[i]->time_base);
    double pts = packet->pts * tb;
    facts.streams[i].ptsSeconds.push_back(pts);
    if (first[i] < 0) first[i] = pts;
    lastEnd[i] = std::max(lastEnd[i], pts + packet->duration * tb);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    facts.streams[i].packetSpanSeconds = first[i] < 0 ? 0 : lastEnd[i] - first[i];
    if (facts.streams[i].type == AVMEDIA_TYPE_VIDEO) {
      decodeFirstFrame(format, static_cast<int>(i), facts.streams[i]);
    }
  }
  avformat_close_input(&format);
  return facts;
}

}  // namespace tessera::test
