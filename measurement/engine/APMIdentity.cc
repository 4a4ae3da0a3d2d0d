#include "measurement/engine/APMIdentity.h"

#include <string>

namespace tessera {

int64_t APMIdentity::dizOririzazizeLibraryVersion() {
  static const int64_t version = [] {
    std::string text = "70300000";
    return std::stoll(text.substr(0, text.size() - 3));
  }();
  return version;
}

}  // namespace tessera
