// A crash-time context for one test: allocated fresh, its report directory in
// the test's home, sdk.log open, the user-logging storages filled the way the
// set-up fills them, and (unless asked not to) initialized and protected.
// Each scope replaces the process-wide context of the one before. The folder
// is under the home unless it is an absolute path.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUserLogging.h"
#include "platform/dispatch/Queue.h"
#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"

namespace tessera::test {

struct CrashSettings {
  uint32_t maxCustomKeys = 64;
  uint32_t logBufferSize = 64000;
  uint32_t errorLogBufferSize = 8;
  uint32_t maxCustomExceptions = 8;
};

class CrashTestContext {
 public:
  explicit CrashTestContext(CrashSettings settings = {}, bool initialize = true, std::string folder = "report")
      : directory_(folder.starts_with("/") ? folder : homePath() + "/" + folder) {
    std::filesystem::create_directories(directory_);
    CRSContextAllocate();
    EXPECT_TRUE(CRSSDKLogOpen(path("sdk.log").c_str()));
    CRSReadOnlyContext* context = _crsContext;
    CRSWritableContext* writable = _crsWritableContext;
    auto& logging = context->logging;
    logging.userKVStorage = {dup("user_incremental_kv.crsrecord"), dup("user_compacted_kv.crsrecord"), 64,
                             settings.maxCustomKeys};
    logging.internalKVStorage = {dup("internal_incremental_kv.crsrecord"), dup("internal_compacted_kv.crsrecord"), 64,
                                 32};
    logging.logStorage = {dup("log_a.crsrecord"), dup("log_b.crsrecord"), settings.logBufferSize, 0, true, nullptr};
    logging.errorStorage = {dup("errors_a.crsrecord"), dup("errors_b.crsrecord"), 0, settings.errorLogBufferSize,
                            false, &writable->logging.errorsCount};
    logging.customExceptionStorage = {dup("custom_exception_a.crsrecord"), dup("custom_exception_b.crsrecord"), 0,
                                      settings.maxCustomExceptions, false,
                                      &writable->exceptionCustomExceptionCount};
    context->binaryimage.path = dup("binary_images.crsrecord");
    CRSUserLoggingInit(&context->logging, &writable->logging);
    if (initialize) {
      EXPECT_TRUE(CRSContextCompleteInitialization());
    }
  }

  ~CrashTestContext() { drainLoggingQueue(); }

  CrashTestContext(const CrashTestContext&) = delete;
  CrashTestContext& operator=(const CrashTestContext&) = delete;

  std::string path(const std::string& name) const { return directory_ + "/" + name; }
  const std::string& directory() const { return directory_; }

  // Waits until every block queued on the logging queue so far has run.
  static void drainLoggingQueue() {
    if (auto queue = CRSLoggingQueue()) queue->sync([] {});
  }

  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(path(name));
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  std::string text(const std::string& name) const {
    return test::fileText(path(name));
  }

 private:
  const char* dup(const std::string& name) { return CRSDupString(path(name).c_str()); }
  std::string directory_;
};

}  // namespace tessera::test
