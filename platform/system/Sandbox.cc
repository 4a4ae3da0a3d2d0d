#include "platform/system/Sandbox.h"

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

}  // namespace

std::string homeDirectory() { return ensured(foundation::homeDirectoryPath()); }
std::string documentsDirectory() { return underHome("Documents"); }
std::string libraryDirectory() { return underHome("Library"); }
std::string cachesDirectory() { return underHome("Library/Caches"); }
std::string applicationSupportDirectory() { return underHome("Library/Application Support"); }
std::string preferencesDirectory() { return underHome("Library/Preferences"); }
std::string temporaryDirectory() { return underHome("tmp"); }

}  // namespace tessera::system
