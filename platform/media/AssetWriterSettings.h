// The vocabulary of the movie writer's settings: container file types, the
// keys of an input's output-settings dictionary (a foundation::Value) and of a
// pixel buffer adaptor's source attributes, and the codec and format values
// they take. Constants and one pure helper; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessera::media {

// Container file types. The container is always named, never guessed from the
// file's extension: a ".m4v" path is written as whichever of these is asked for.
inline constexpr const char* kFileTypeMovie = "mov";   // the movie container (.mov layout)
inline constexpr const char* kFileTypeMPEG4 = "mp4";   // the MPEG-4 container

// Video output settings.
inline constexpr const char* kVideoCodecKey = "VideoCodec";              // string
inline constexpr const char* kVideoCodecH264 = "avc1";                   // H.264
inline constexpr const char* kVideoWidthKey = "VideoWidth";              // integer, pixels, even
inline constexpr const char* kVideoHeightKey = "VideoHeight";            // integer, pixels, even
inline constexpr const char* kVideoCompressionPropertiesKey = "VideoCompressionProperties";  // dictionary
inline constexpr const char* kVideoAverageBitRateKey = "AverageBitRate";  // integer, bits per second

// The H.264 encoder's speed preset and, for a movie without an average bit
// rate, its constant rate factor. Measured on 150 synthetic 720 x 1280 frames
// of flat areas and sharp edges (what the camera's cells look like), two
// threads: "superfast" at the encoder's default factor (23) gave 5.3 Mbit/s
// at 47.2 dB PSNR; "ultrafast" at 27 gives 5.9 Mbit/s at 47.1 dB in half the
// encoding time, which live recording on two cores needs.
inline constexpr const char* kH264EncoderPreset = "ultrafast";
inline constexpr const char* kH264ConstantRateFactor = "27";

// Audio output settings.
inline constexpr const char* kAudioFormatIDKey = "AudioFormatID";                 // integer format code
inline constexpr uint32_t kAudioFormatMPEG4AAC = 0x61616320;                      // 'aac '
inline constexpr const char* kAudioNumberOfChannelsKey = "AudioNumberOfChannels";  // integer
inline constexpr const char* kAudioSampleRateKey = "AudioSampleRate";              // number, Hz
inline constexpr const char* kAudioChannelLayoutKey = "AudioChannelLayout";        // data, see below
inline constexpr const char* kAudioEncoderBitRateKey = "AudioEncoderBitRate";      // integer, bits per second

// Channel layout tags; the low 16 bits hold the channel count.
inline constexpr uint32_t kChannelLayoutTagMono = (100u << 16) | 1;
inline constexpr uint32_t kChannelLayoutTagStereo = (101u << 16) | 2;
// Size of a channel-layout record: tag, channel bitmap and description count
// (three 32-bit words), then one channel description (label, flags and three
// float coordinates), all native-endian.
inline constexpr size_t kChannelLayoutRecordSize = 32;
// A channel-layout record with `tag` and every other field zero.
std::vector<uint8_t> channelLayoutRecord(uint32_t tag);

// Pixel buffer adaptor source attributes.
inline constexpr const char* kPixelBufferPixelFormatTypeKey = "PixelFormatType";  // integer PixelFormat code
inline constexpr const char* kPixelBufferWidthKey = "Width";                      // integer
inline constexpr const char* kPixelBufferHeightKey = "Height";                    // integer

}  // namespace tessera::media
