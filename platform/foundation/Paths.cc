/*
 * Resolves the user's home, the application's home with its Library and Preferences folders, and
 * the resource bundle. The home paths build on one another: preferences ask for the library, the
 * library asks for the application home, and that falls back on the user home when no environment
 * variable settles it. The library and preferences lookups also create their folders, so calling
 * them touches the disk.
 */
#include "platform/foundation/Paths.h"

#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/base/Environment.h"
#include "platform/foundation/FileManager.h"

#ifndef TESSERA_SOURCE_RESOURCES
#define TESSERA_SOURCE_RESOURCES "resources"
#endif

namespace tessera::foundation {
namespace {

std::string environmentValue(const char* name) { return base::environmentVariable(name).value_or(""); }

std::string executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link yields an empty string, which lets mainBundlePath() go on to its other
  // sources.
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace

std::string userHomeDirectoryPath() {
  if (std::string home = environmentValue("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles until it reaches 1 MiB. If it still
  // does not fit, found stays null and the result is empty.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1 << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
  return found->pw_dir;
}

std::string homeDirectoryPath() {
  if (std::string home = environmentValue("TESSERA_HOME"); !home.empty()) return home;
  if (std::string data = environmentValue("XDG_DATA_HOME"); !data.empty())
    return appendingPathComponent(data, "tessera");
  std::string user = userHomeDirectoryPath();
  if (user.empty()) return {};
  return appendingPathComponent(user, ".local/share/tessera");
}

std::string libraryDirectoryPath() {
  const std::string home = homeDirectoryPath();
  // Without a home there is no Library: never one relative to the working
  // folder (the application refuses to start without a home).
  if (home.empty()) return {};
  const std::string path = appendingPathComponent(home, "Library");
  auto files = FileManager::defaultManager();
  files->createDirectory(path, true);
  // The mask can drop permissions but not add them: 0755 becomes 0700 and 0550 becomes 0500, while
  // a folder already at 0500 has no group or other bits and is left alone.
  if (std::optional<FileAttributes> attributes = files->attributesOfItem(path);
      attributes && attributes->isDirectory && (attributes->permissions & 077) != 0)
    files->setPermissions(path, attributes->permissions & 0700);
  return path;
}

std::string preferencesDirectoryPath() {
  std::string path = appendingPathComponent(libraryDirectoryPath(), "Preferences");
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
