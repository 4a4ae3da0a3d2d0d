// Helpers of the delegate-proxy tests: a journal the parties write to, a
// bundle whose Info.plist carries one proxy switch, unique class names, and
// checks run in a freshly started copy of the test program. Test-thread only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/Bundle.h"
#include "tests/common/TestHome.h"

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

// The proxies are made once per process, the logger's level and the
// store-build flag are fixed once per process, and registered classes stay:
// checks that need them as at launch run in a new copy of this program,
//
//   GTEST_FLAG_SET(death_test_style, "threadsafe");
//   EXPECT_EXIT(test::exitWithOutcome([] { ... return ok; }), testing::ExitedWithCode(0), "");
//
// body answers whether its checks held and writes to standard error what it
// found otherwise (shown when the check fails). Never returns.
[[noreturn]] inline void exitWithOutcome(const std::function<bool()>& body) {
  bool held = body();
  std::fflush(nullptr);
  std::_Exit(held ? 0 : 1);
}

// True when exactly one of lines contains text; otherwise writes them all to
// standard error.
inline bool containsOnce(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos;
  if (count == 1) return true;
  std::fprintf(stderr, "expected once: %s\nfound %zu times in:\n", text.c_str(), count);
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
  return false;
}

}  // namespace tessera::test
