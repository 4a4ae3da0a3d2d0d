#include "platform/foundation/FileManager.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/Paths.h"

namespace tessera::foundation {
namespace {

class FileManagerTest : public testing::Test {
 protected:
  std::shared_ptr<FileManager> files = FileManager::defaultManager();
  std::string home = homeDirectoryPath();
};

TEST_F(FileManagerTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFiles) {
  std::string path = appendingPathComponent(home, "data.bin");
  ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("first")));
  ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("second, longer"), nullptr, 0600));
  EXPECT_EQ(files->readTextFile(path), "second, longer");
  EXPECT_EQ(files->attributesOfItem(path)->permissions, 0600u);
  EXPECT_EQ(*files->contentsOfDirectory(home), std::vector<std::string>{"data.bin"});

  // A write that cannot finish (the folder is missing) reports it and leaves nothing.
  Error error;
  EXPECT_FALSE(files->writeFileAtomically(appendingPathComponent(home, "missing/x.bin"), std::string_view("x"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->domain(), kPosixErrorDomain);
  EXPECT_EQ(*files->contentsOfDirectory(home), std::vector<std::string>{"data.bin"});
}

TEST_F(FileManagerTest, FailedRenameRemovesTheTemporaryFile) {
  // Renaming onto a non-empty folder fails after the temporary file is written.
  std::string target = appendingPathComponent(home, "occupied");
  ASSERT_TRUE(files->createDirectory(appendingPathComponent(target, "inside"), true));
  Error error;
  EXPECT_FALSE(files->writeFileAtomically(target, std::string_view("x"), &error));
  EXPECT_EQ(error.code(), kFileWriteError);
  EXPECT_EQ(*files->contentsOfDirectory(home), std::vector<std::string>{"occupied"});
}

TEST_F(FileManagerTest, DirectoriesListingMovingAndRemoving) {
  std::string dir = appendingPathComponent(home, "a/b/c");
  Error error;
  EXPECT_FALSE(files->createDirectory(dir, false, &error));  // parents missing
  ASSERT_TRUE(files->createDirectory(dir, true));
  EXPECT_TRUE(files->createDirectory(dir, true));  // already there: fine with intermediates
  EXPECT_FALSE(files->createDirectory(dir, false, &error));
  EXPECT_EQ(error.code(), kFileExistsError);

  bool isDirectory = false;
  EXPECT_TRUE(files->fileExists(dir, &isDirectory));
  EXPECT_TRUE(isDirectory);
  ASSERT_TRUE(files->writeFileAtomically(appendingPathComponent(dir, "z.txt"), std::string_view("z")));
  ASSERT_TRUE(files->writeFileAtomically(appendingPathComponent(dir, "y.txt"), std::string_view("y")));
  EXPECT_EQ(*files->contentsOfDirectory(dir), (std::vector<std::string>{"y.txt", "z.txt"}));

  std::string moved = appendingPathComponent(home, "moved.txt");
  ASSERT_TRUE(files->moveItem(appendingPathComponent(dir, "y.txt"), moved));
  EXPECT_FALSE(files->moveItem(appendingPathComponent(dir, "z.txt"), moved, &error));
  EXPECT_EQ(error.code(), kFileExistsError);
  ASSERT_TRUE(files->copyItem(moved, appendingPathComponent(home, "copy.txt")));
  EXPECT_EQ(files->readTextFile(appendingPathComponent(home, "copy.txt")), "y");

  ASSERT_TRUE(files->removeItem(appendingPathComponent(home, "a")));
  EXPECT_FALSE(files->fileExists(dir));
  EXPECT_FALSE(files->removeItem(appendingPathComponent(home, "a"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  EXPECT_FALSE(files->readFile(appendingPathComponent(home, "a"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  EXPECT_NE(error.localizedDescription().find("/a"), std::string::npos);
  EXPECT_FALSE(files->readFile(home, &error));  // a folder is not a file
}

TEST_F(FileManagerTest, AttributesAndPermissions) {
  std::string path = appendingPathComponent(home, "attrs.txt");
  ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("12345")));
  ASSERT_TRUE(files->setPermissions(path, 0640));
  ASSERT_TRUE(files->setModificationDate(path, Date::fromTimeIntervalSince1970(1600000000.5)));
  auto attributes = files->attributesOfItem(path);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->size, 5u);
  EXPECT_TRUE(attributes->isRegularFile);
  EXPECT_FALSE(attributes->isDirectory);
  EXPECT_EQ(attributes->permissions, 0640u);
  EXPECT_NEAR(attributes->modificationDate.timeIntervalSince1970(), 1600000000.5, 1e-3);
  Error error;
  EXPECT_FALSE(files->attributesOfItem(path + "-none", &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
}

TEST_F(FileManagerTest, ReadingWithAMaximumRefusesLongerFiles) {
  std::string path = appendingPathComponent(home, "bounded.txt");
  ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("0123456789")));
  for (uint64_t maximum : {uint64_t{10}, uint64_t{11}}) {
    auto bytes = readFileWithMaximumLength(*files, path, maximum);
    ASSERT_TRUE(bytes) << maximum;
    EXPECT_EQ(bytes->size(), 10u);
  }
  for (uint64_t maximum : {uint64_t{9}, uint64_t{0}}) {
    Error error;
    EXPECT_FALSE(readFileWithMaximumLength(*files, path, maximum, &error)) << maximum;
    EXPECT_EQ(error.code(), kFileReadError);
  }
  Error error;
  EXPECT_FALSE(readFileWithMaximumLength(*files, path + "-none", 100, &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
}

TEST_F(FileManagerTest, CanonicalPathsResolveLinksAndDots) {
  std::string real = appendingPathComponent(home, "real");
  ASSERT_TRUE(files->createDirectory(real, true));
  ASSERT_EQ(::symlink(real.c_str(), appendingPathComponent(home, "link").c_str()), 0);
  auto resolved = files->canonicalPath(appendingPathComponent(home, "link/../link/."));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, *files->canonicalPath(real));
  EXPECT_EQ(lastPathComponent(*resolved), "real");
  EXPECT_EQ(resolved->front(), '/');
  Error error;
  EXPECT_FALSE(files->canonicalPath(appendingPathComponent(home, "link/missing"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
}

TEST(PathTest, TextHelpers) {
  struct Case {
    const char* path;
    const char* last;
    const char* parent;
    const char* extension;
    const char* withoutExtension;
  };
  const Case cases[] = {
      {"/a/b.txt", "b.txt", "/a", "txt", "/a/b"},
      {"/a/b/", "b", "/a", "", "/a/b"},
      {"/a", "a", "/", "", "/a"},
      {"/", "/", "/", "", "/"},
      {"b.tar.gz", "b.tar.gz", "", "gz", "b.tar"},
      {"/x/.hidden", ".hidden", "/x", "", "/x/.hidden"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lastPathComponent(c.path), c.last);
    EXPECT_EQ(deletingLastPathComponent(c.path), c.parent);
    EXPECT_EQ(pathExtension(c.path), c.extension);
    EXPECT_EQ(deletingPathExtension(c.path), c.withoutExtension);
  }
  EXPECT_EQ(appendingPathComponent("a", "b"), "a/b");
  EXPECT_EQ(appendingPathComponent("a/", "/b"), "a/b");
  EXPECT_EQ(appendingPathComponent("", "b"), "b");
  EXPECT_EQ(appendingPathComponent("a", ""), "a");
}

TEST(PathTest, HomeFollowsTheEnvironment) {
  std::string original = homeDirectoryPath();
  EXPECT_EQ(original, getenv("TESSERA_HOME"));
  setenv("TESSERA_HOME", "/tmp/elsewhere", 1);
  EXPECT_EQ(homeDirectoryPath(), "/tmp/elsewhere");
  unsetenv("TESSERA_HOME");
  setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(homeDirectoryPath(), "/tmp/xdg/tessera");
  unsetenv("XDG_DATA_HOME");
  const std::string user = getenv("HOME");
  EXPECT_EQ(homeDirectoryPath(), user + "/.local/share/tessera");
  // Without HOME the password database names the user's home; no shared
  // folder stands in, and with no home at all there is no path.
  unsetenv("HOME");
  const passwd* entry = getpwuid(getuid());
  const std::string fromDatabase = entry && entry->pw_dir && entry->pw_dir[0] == '/' ? entry->pw_dir : "";
  EXPECT_EQ(userHomeDirectoryPath(), fromDatabase);
  EXPECT_EQ(homeDirectoryPath(), fromDatabase.empty() ? "" : fromDatabase + "/.local/share/tessera");
  EXPECT_NE(homeDirectoryPath().rfind("/tmp", 0), 0u);
  setenv("HOME", user.c_str(), 1);
  setenv("TESSERA_HOME", original.c_str(), 1);
}

}  // namespace
}  // namespace tessera::foundation
