// A recording that fills the disk: Documents is a tiny file system of its
// own, mounted for a child run of this test program in a mount namespace of
// its own (the parent's file systems are not touched). The recording fails
// with the disk full; the save says so and leaves the last movie in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/CameraWrapper.h"
#include "app/ViewController.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/Sandbox.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildHomeVariable = "TESSERA_FULL_DISK_CHILD_HOME";

using test::fileText;

TEST(FullDiskChild, DISABLED_RecordOntoAFullDisk) {
  const std::string home = test::enterParentHome(kChildHomeVariable);
  ASSERT_FALSE(home.empty());
  dispatch::RunLoop::markMainThread();
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
  const std::string documents = system::documentsDirectory();
  const std::string movie = documents + "/Movie.m4v";
  std::ofstream(movie, std::ios::binary) << "the last recording";

  auto camera = CameraWrapper::create();
  camera->startVideo();
  auto writer = camera->movieWriter();
  ASSERT_TRUE(writer->assetWriter());
  ASSERT_TRUE(dispatch::RunLoop::runUntil(
      [&] { return writer->assetWriter()->status() == media::AssetWriterStatus::Failed; }, test::kWaitDeadlineSeconds))
      << "the recording never filled the disk";
  bool done = false;
  std::optional<foundation::Url> saved;
  std::optional<foundation::Error> error;
  camera->stopVideoWithCompletionBlock([&](const auto& url, const auto& failure) {
    saved = url;
    error = failure;
    done = true;
  });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
  EXPECT_FALSE(saved);
  EXPECT_EQ(ViewController::saveFailureText(error), "Not saved: disk full") << (error ? error->description() : "");
  EXPECT_EQ(fileText(movie), "the last recording");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(documents)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Movie.m4v"});
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(photos::PhotoLibrary::libraryDirectory(), ignored) ||
              !fs::exists(photos::PhotoLibrary::libraryDirectory()));
}

// Runs `unshare <namespaceFlag> --propagation private sh -c script sh args...`
// with the child's home in the environment; its exit status, or -1.
int runInOwnMountNamespace(const std::string& script, const std::vector<std::string>& scriptArgs) {
  std::vector<std::string> args = {"unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private",
                                   "sh",      "-c",                          script,          "sh"};
  args.insert(args.end(), scriptArgs.begin(), scriptArgs.end());
  return test::ChildRun(args, {std::string(kChildHomeVariable) + "=" + test::homePath()},
                        {.captureOutput = false, .leakCheck = false})
      .wait(3 * test::kWaitDeadline);
}

TEST(FullDiskRecordingTest, ARecordingThatFillsTheDiskSaysSoAndKeepsTheLastMovie) {
  if (const auto refusal = test::mountNamespaceRefusal()) GTEST_SKIP() << *refusal;
  const std::string documents = test::homePath() + "/Documents";
  fs::create_directories(documents);
  const std::string self = fs::read_symlink("/proc/self/exe");
  const int status = runInOwnMountNamespace(
      "mount -t tmpfs -o size=256k tmpfs \"$1\" && exec \"$2\" "
      "--gtest_filter=FullDiskChild.DISABLED_RecordOntoAFullDisk --gtest_also_run_disabled_tests",
      {documents, self});
  EXPECT_EQ(status, 0) << "the child's checks failed (its output is above)";
}

}  // namespace
}  // namespace tessera
