// Text the process reads from its surroundings rather than its own code: the
// first input byte picks the reader, the rest is the text.
//   0  the head of an HTTP response, line by line as curl hands the lines
//      over: every field kept has a name without blanks or control
//      characters, and a redirect's Location resolves against the request
//      or not at all;
//   1  the user's user-dirs.dirs: the photo library's folder is an absolute
//      path that ends in the library's own folder;
//   2  the heartbeat file a store (this or another process) left: read back
//      as tag -> date, and a date stored over it reads back as stored.
// Never a crash, a leak or a read out of bounds.
// fuzz-sources: platform/net/internal/SessionDriver.cc platform/net/HttpHeaderFields.cc platform/photos/PhotoLibrary.cc support/utilities/RULHeartbeatDateStorage.cc
// fuzz-links: tessera_support_utilities tessera_platform_photos
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Log.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Url.h"
#include "platform/net/HttpHeaderFields.h"
#include "platform/net/internal/SessionDriver.h"
#include "platform/photos/PhotoLibrary.h"
#include "support/utilities/RULHeartbeatDateStorage.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

void readResponseHead(std::string_view text) {
  int64_t status = 0;
  std::string version;
  net::HttpHeaderFields headers;
  const auto request = foundation::Url::fromString("https://127.0.0.1:8443/a/b?c=d");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const bool ended = net::internal::readResponseHeadLine(text.substr(start, end - start), status, version, headers);
    start = end;
    check(!ended || status >= 200, "a head ended without a final status");
    for (const auto& [name, value] : headers.fields()) {
      check(!name.empty(), "a field without a name");
      for (unsigned char c : name) check(c > 0x20 && c != 0x7f, "a field name with blanks or control characters");
    }
    if (auto location = headers.valueForHTTPHeaderField("Location")) {
      (void)foundation::Url::fromString(*location, *request);
    }
  }
}

// The folder's settings as user-dirs.dirs gives them; the file is written
// where the photo library looks for it when nothing else names the folder.
void readUserDirs(const uint8_t* data, size_t size) {
  static const std::string config = [] {
    const std::string folder = fuzz::scratchPath("config");
    foundation::FileManager::defaultManager()->createDirectory(folder, true);
    return folder;
  }();
  if (!fuzz::writeScratchFile(config + "/user-dirs.dirs", data, size)) return;
  ::unsetenv("TESSERA_HOME");
  ::unsetenv("XDG_PICTURES_DIR");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string folder = photos::PhotoLibrary::libraryDirectory();
  ::setenv("TESSERA_HOME", fuzz::scratchHome().c_str(), 1);
  check(!folder.empty() && folder.front() == '/', "the photo library's folder is no absolute path");
  check(folder.size() >= 8 && folder.compare(folder.size() - 8, 8, "/Tessera") == 0,
        "the photo library's folder is not its own");
}

void readHeartbeatFile(const uint8_t* data, size_t size) {
  static RULHeartbeatDateStorage storage("FUZZ_HEARTBEAT");
  if (!fuzz::writeScratchFile(storage.fileURL(), data, size)) return;
  (void)storage.heartbeatDateForTag("fuzz");
  (void)RULHeartbeatDateStorage::heartbeatDictionaryWithFileURL(storage.fileURL());
  const foundation::Date stored = foundation::Date::fromTimeIntervalSince1970(1704067200.25);
  if (!storage.setHearbeatDate(stored, "fuzz")) return;
  std::optional<foundation::Date> back = storage.heartbeatDateForTag("fuzz");
  check(back.has_value() && back->timeIntervalSince1970() == stored.timeIntervalSince1970(),
        "a stored heartbeat date does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessera::fuzz::scratchHome();
  base::Log::setSink([](base::LogLevel, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      readResponseHead(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
    case 1:
      readUserDirs(data + 1, size - 1);
      break;
    default:
      readHeartbeatFile(data + 1, size - 1);
      break;
  }
  return 0;
}
