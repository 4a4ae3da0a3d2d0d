/*
 * Gets the text from av_strerror, which writes a generic message for unknown codes.
 */
#include "platform/media/internal/AVError.h"

extern "C" {
#include <libavutil/error.h>
}

namespace tessera::media {

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace tessera::media
