// Helpers of the delegate-proxy tests: a journal the parties write to, a
// bundle whose Info.plist carries one proxy switch, and unique class names.
// Test-thread only.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/Bundle.h"
#include "support/TestHome.h"

namespace tessera::test {

using Journal = std::shared_ptr<std::vector<std::string>>;

inline Journal makeJournal() { return std::make_shared<std::vector<std::string>>(); }

// A bundle in the test's home whose Info.plist holds key with the plist
// element (nothing when key is empty).
inline std::unique_ptr<system::Bundle> bundleWithSwitch(const std::string& key, const std::string& element) {
  static int count = 0;
  std::filesystem::path folder = std::filesystem::path(homePath()) / ("bundle" + std::to_string(++count));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                          "<key>CFBundleIdentifier</key><string>zoz.test</string>"
                                       << (key.empty() ? "" : "<key>" + key + "</key>" + element)
                                       << "</dict></plist>\n";
  return std::make_unique<system::Bundle>(folder.string());
}

// A class name no other class of the process has.
inline std::string uniqueClassName(const std::string& stem) {
  static int count = 0;
  return stem + std::to_string(++count);
}

}  // namespace tessera::test
