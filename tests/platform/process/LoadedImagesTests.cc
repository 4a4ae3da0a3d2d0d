/*
 * Checks the list of loaded images against facts the test gets by other means: the address of a
 * function of its own, the address of a libc function and the length of a build-id. The first test
 * looks closely at the returned records. The second holds the caller's buffer and the callback
 * walk against the record count, so the set of images must stay the same between those calls.
 */
#include "platform/process/LoadedImages.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessera::process {
namespace {

int functionInTheTestProgram() { return 7; }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The result points into the caller's vector, so it lasts only while that vector is left
// unchanged. Null means that no image covers the address.
const LoadedImageRecord* imageContaining(const std::vector<LoadedImageRecord>& images, uintptr_t address) {
  auto it = std::find_if(images.begin(), images.end(),
                         [&](const LoadedImageRecord& image) { return image.contains(address); });
  return it == images.end() ? nullptr : &*it;
}

// Debian links every program and library with a SHA-1 build-id.
constexpr size_t kSha1BuildIdSize = 20;

TEST(LoadedImagesTest, TheProgramAndLibcAreFoundWithTheirBuildIdsAndTheirCode) {
  std::vector<LoadedImageRecord> images = loadedImageRecords();
  ASSERT_GE(images.size(), 2u);

  const LoadedImageRecord& program = images.front();
  EXPECT_TRUE(program.isMainProgram);
  EXPECT_TRUE(endsWith(program.path, "/tessera_platform_process_tests")) << program.path;
  EXPECT_EQ(program.buildId.size(), kSha1BuildIdSize);
  EXPECT_EQ(imageContaining(images, reinterpret_cast<uintptr_t>(&functionInTheTestProgram)), &program);

  const LoadedImageRecord* libc = imageContaining(images, reinterpret_cast<uintptr_t>(&gnu_get_libc_version));
  ASSERT_NE(libc, nullptr);
  EXPECT_FALSE(libc->isMainProgram);
  EXPECT_NE(libc->path.find("libc.so"), std::string::npos) << libc->path;
  EXPECT_EQ(libc->buildId.size(), kSha1BuildIdSize);
  EXPECT_NE(libc->buildId, program.buildId);
  // An id that was sized but never filled in would pass the length check; it fails here.
  EXPECT_NE(libc->buildId, std::vector<uint8_t>(kSha1BuildIdSize, 0));

  // Images do not overlap, so each address names one image.
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_GT(images[i].size, 0u) << images[i].path;
    // The count includes image i itself, so 1 means no other image covers its base.
    EXPECT_EQ(std::count_if(images.begin(), images.end(),
                            [&](const LoadedImageRecord& other) { return other.contains(images[i].base); }),
              1)
        << images[i].path;
  }
}

TEST(LoadedImagesTest, TheFixedBufferTakesWhatFitsAndCountsTheRest) {
  const size_t total = loadedImageRecords().size();
  LoadedImage first[1];
  // The answer counts the images found, not those stored.
  EXPECT_EQ(loadedImages(first, 1), total);
  EXPECT_TRUE(first[0].isMainProgram);
  EXPECT_STREQ(first[0].path, "");
  EXPECT_TRUE(first[0].contains(reinterpret_cast<uintptr_t>(&functionInTheTestProgram)));
  EXPECT_EQ(loadedImages(nullptr, 0), total);

  size_t visited = 0;
  // The callback answers true at 1 and false at 2.
  forEachLoadedImage([&](const LoadedImage&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2u) << "returning false ends the walk";
}

}  // namespace
}  // namespace tessera::process
