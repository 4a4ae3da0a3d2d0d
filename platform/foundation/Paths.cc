#include "platform/foundation/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "platform/foundation/FileManager.h"

#ifndef TESSERA_SOURCE_RESOURCES
#define TESSERA_SOURCE_RESOURCES "resources"
#endif

namespace tessera::foundation {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace

std::string homeDirectoryPath() {
  if (std::string home = environmentValue("TESSERA_HOME"); !home.empty()) return home;
  if (std::string data = environmentValue("XDG_DATA_HOME"); !data.empty())
    return appendingPathComponent(data, "tessera");
  std::string user = environmentValue("HOME");
  if (user.empty()) user = "/tmp";
  return appendingPathComponent(user, ".local/share/tessera");
}

std::string preferencesDirectoryPath() {
  std::string path = appendingPathComponent(homeDirectoryPath(), "Library/Preferences");
  FileManager::defaultManager()->createDirectory(path, true);
  return path;
}

std::string mainBundlePath() {
  if (std::string dir = executableDirectory(); !dir.empty()) {
    std::string beside = appendingPathComponent(dir, "resources");
    std::error_code ec;
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  if (std::string bundle = environmentValue("TESSERA_BUNDLE"); !bundle.empty()) return bundle;
  return TESSERA_SOURCE_RESOURCES;
}

}  // namespace tessera::foundation
