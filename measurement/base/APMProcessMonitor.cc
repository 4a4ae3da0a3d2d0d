/*
 * Parses the library version from its string and builds the process's one monitor with it, each
 * once, on first use, under C++'s thread-safe initialisation of static locals.
 */
#include "measurement/base/APMProcessMonitor.h"

#include <string>

namespace tessera {

int64_t APMLibraryVersion() {
  static const int64_t version = [] {
    std::string text = kAPMLibraryVersionString;
    return std::stoll(text.substr(0, text.size() - 3));
  }();
  return version;
}

const std::shared_ptr<APMMonitor>& APMProcessMonitor() {
  static auto* monitor = new std::shared_ptr<APMMonitor>(std::make_shared<APMMonitor>(APMLibraryVersion()));
  return *monitor;
}

}  // namespace tessera
