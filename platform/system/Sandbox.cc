/*
 * Turns the home path worked out by foundation into folders that exist, and tests whether that
 * home can hold files. The folder functions share no state here: a call asks for the path afresh,
 * and underHome() and underLibrary() join the subfolder's name to it and pass it through
 * ensured(). homeDirectoryProblem() is the one that reports a failure, and it ends with a real
 * write.
 */
#include "platform/system/Sandbox.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/Environment.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"

namespace tessera::system {
namespace {

std::string ensured(const std::string& path) {
  foundation::FileManager::defaultManager()->createDirectory(path, true);
  return path;
}

std::string underHome(const char* relative) {
  return ensured(foundation::appendingPathComponent(foundation::homeDirectoryPath(), relative));
}

// Everything under Library passes through the owner-only Library folder.
std::string underLibrary(const char* relative) {
  return ensured(foundation::appendingPathComponent(foundation::libraryDirectoryPath(), relative));
}

}  // namespace

// The checks run from cheap to costly and the first failure is returned, so a message names one
// cause.
std::optional<std::string> homeDirectoryProblem() {
  const std::string path = foundation::homeDirectoryPath();
  if (path.empty())
    return "No home folder: HOME is not set and the password database names no home for this user; "
           "set HOME or TESSERA_HOME.";
  // Both forms end in a space, so a reason can follow directly: TESSERA_HOME="/x" is not a
  // directory; photos, movies...
  const std::string named = base::nonEmptyEnvironmentVariable("TESSERA_HOME") ? "TESSERA_HOME=\"" + path + "\" "
                                                                              : "The home folder \"" + path + "\" ";
  const char* consequence = "; photos, movies and settings cannot be kept.";
  auto files = foundation::FileManager::defaultManager();
  bool isDirectory = false;
  if (files->fileExists(path, &isDirectory)) {
    if (!isDirectory) return named + "is not a directory" + consequence;
  } else {
    foundation::Error error;
    // Unlike ensured(), this passes an error object, so the reason for the failure gets into the
    // message.
    if (!files->createDirectory(path, true, &error))
      return named + "cannot be created (" + error.localizedDescription() + ")" + consequence;
  }
  // A file made and removed again says what permission bits cannot: a
  // read-only mount, or a folder only root could write (the check runs as
  // whoever started the program).
  std::string probe = foundation::appendingPathComponent(path, ".home-probe-XXXXXX");
  // mkstemp writes the name it picked over the X's in probe itself, so probe then names the file
  // to unlink. It makes a new file, never opening one already there.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return named + "is not writable (" + std::strerror(errno) + ")" + consequence;
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::string homeDirectory() { return ensured(foundation::homeDirectoryPath()); }
std::string documentsDirectory() { return underHome("Documents"); }
std::string libraryDirectory() { return foundation::libraryDirectoryPath(); }
std::string cachesDirectory() { return underLibrary("Caches"); }
std::string applicationSupportDirectory() { return underLibrary("Application Support"); }
std::string preferencesDirectory() { return underLibrary("Preferences"); }
std::string temporaryDirectory() { return underHome("tmp"); }

}  // namespace tessera::system
