// The text FFmpeg gives for one of its error codes, for the media errors'
// descriptions. Safe from any thread.
#pragma once

#include <string>

namespace tessera::media {

std::string avErrorText(int code);

}  // namespace tessera::media
