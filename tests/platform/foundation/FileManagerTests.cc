/*
 * Runs FileManager on real files in the home folder: atomic writes, listing, moves, copies,
 * attributes, bounded reads and canonical paths, and then the path helpers and the choice of the
 * home folder. The move and copy suites build on the common fixture and run twice, once with a
 * static test switch that forces the fallback way, which TearDown has to put back. Several tests
 * compare the whole listing of the home folder to show that a failure leaves nothing behind, so
 * they need it empty at the start.
 */
#include "platform/foundation/FileManager.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/Paths.h"
#include "tests/common/Wait.h"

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
  // The error slot is passed as null only to reach the mode argument. The file already exists
  // here, so the check below shows that a replacement takes the mode it is given and does not keep
  // the old one.
  ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("second, longer"), nullptr, 0600));
  EXPECT_EQ(files->readTextFile(path), "second, longer");
  EXPECT_EQ(files->attributesOfItem(path)->permissions, 0600u);
  // Comparing the whole listing is what catches a leftover temporary file: it would appear as a
  // second name.
  EXPECT_EQ(*files->contentsOfDirectory(home), std::vector<std::string>{"data.bin"});

  // A write that cannot finish (the folder is missing) reports it and leaves nothing.
  Error error;
  EXPECT_FALSE(files->writeFileAtomically(appendingPathComponent(home, "missing/x.bin"), std::string_view("x"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  // The foundation code tells callers what kind of failure it was, and the underlying error keeps
  // the system's own reason beside it.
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
  // This is the general write error and not kFileExistsError: an atomic write is meant to replace
  // what stands at its path, and here the replacing itself failed.
  EXPECT_EQ(error.code(), kFileWriteError);
  EXPECT_EQ(*files->contentsOfDirectory(home), std::vector<std::string>{"occupied"});
}

TEST_F(FileManagerTest, DirectoriesListingMovingAndRemoving) {
  std::string dir = appendingPathComponent(home, "a/b/c");
  Error error;
  EXPECT_FALSE(files->createDirectory(dir, false, &error));  // parents missing
  ASSERT_TRUE(files->createDirectory(dir, true));
  EXPECT_TRUE(files->createDirectory(dir, true));  // already there: fine with intermediates
  // Without intermediates an existing folder counts as a failure. The error still held the missing
  // parent from the first attempt, so the code checked next also shows that a new failure
  // overwrites an old one.
  EXPECT_FALSE(files->createDirectory(dir, false, &error));
  EXPECT_EQ(error.code(), kFileExistsError);

  bool isDirectory = false;
  EXPECT_TRUE(files->fileExists(dir, &isDirectory));
  EXPECT_TRUE(isDirectory);
  ASSERT_TRUE(files->writeFileAtomically(appendingPathComponent(dir, "z.txt"), std::string_view("z")));
  ASSERT_TRUE(files->writeFileAtomically(appendingPathComponent(dir, "y.txt"), std::string_view("y")));
  // z.txt was written first yet y.txt is expected first, so callers can count on a listing sorted
  // by name.
  EXPECT_EQ(*files->contentsOfDirectory(dir), (std::vector<std::string>{"y.txt", "z.txt"}));

  std::string moved = appendingPathComponent(home, "moved.txt");
  ASSERT_TRUE(files->moveItem(appendingPathComponent(dir, "y.txt"), moved));
  // The refused move must leave moved.txt alone; the copy made from it below still reads "y".
  EXPECT_FALSE(files->moveItem(appendingPathComponent(dir, "z.txt"), moved, &error));
  EXPECT_EQ(error.code(), kFileExistsError);
  ASSERT_TRUE(files->copyItem(moved, appendingPathComponent(home, "copy.txt")));
  EXPECT_EQ(files->readTextFile(appendingPathComponent(home, "copy.txt")), "y");

  EXPECT_FALSE(files->readFile(appendingPathComponent(home, "nothing"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  // The description has to name the path that failed, so that a message shown without its context
  // is still of use.
  EXPECT_NE(error.localizedDescription().find("/nothing"), std::string::npos);
  EXPECT_FALSE(files->readFile(home, &error));  // a folder is not a file
}

// What another process puts at a move's new name between every look at it
// and the move itself.
constexpr std::string_view kTheirs = "someone else's";
// Has the signature of the move's step hook. The write replaces whatever is at the name, so it can
// run at several steps of one move and leave the same content each time.
void takeTheName(const std::string& /*from*/, const std::string& to) {
  FileManager::defaultManager()->writeFileAtomically(to, kTheirs);
}

// Both ways a move makes its new name: the system's rename that never
// replaces, and the way of a file system that refuses it.
class MoveTest : public FileManagerTest, public testing::WithParamInterface<bool> {
 protected:
  // With true the system's non-replacing rename is treated as refused, which sends moveItem down
  // its other way.
  void SetUp() override { FileManager::setRenameWithoutReplaceRefusedForTesting(GetParam()); }
  // Both settings are static and outlive the test object. A hook left in place would go on
  // planting files at the target of moves in later tests.
  void TearDown() override {
    FileManager::setRenameWithoutReplaceRefusedForTesting(false);
    FileManager::setMoveItemStepHookForTesting(nullptr);
  }
};

// A name taken by someone else between the look and the move is never
// replaced: the move fails as for any taken name, and both items are whole.
TEST_P(MoveTest, ANameTakenMeanwhileIsNeverReplaced) {
  const std::string mine = appendingPathComponent(home, "mine");
  const std::string link = appendingPathComponent(home, "link");
  ASSERT_TRUE(files->writeFileAtomically(mine, std::string_view("mine")));
  ASSERT_EQ(::symlink("/nowhere", link.c_str()), 0);
  FileManager::setMoveItemStepHookForTesting(takeTheName);
  // A regular file and a symbolic link are both tried, and each gets its own target, so what was
  // planted for the first cannot make the second fail.
  for (const std::string& from : {mine, link}) {
    SCOPED_TRACE(from);
    const std::string to = from + ".moved";
    Error error;
    EXPECT_FALSE(files->moveItem(from, to, &error));
    EXPECT_EQ(error.code(), kFileExistsError);
    EXPECT_EQ(files->readTextFile(to), kTheirs) << "what took the name is kept";
    // The link points at /nowhere, so with nothing there this holds for it only because
    // attributesOfItem looks at the link itself and does not follow it.
    EXPECT_TRUE(files->attributesOfItem(from)) << "the item stays at its name";
  }
  EXPECT_EQ(files->readTextFile(mine), "mine");
}

// Every kind of item moves to a free name and refuses a taken one, leaving
// nothing of the move behind when it fails.
TEST_P(MoveTest, ItemsMoveToFreeNamesAndRefuseTakenOnes) {
  const std::string file = appendingPathComponent(home, "file");
  const std::string folder = appendingPathComponent(home, "folder");
  const std::string link = appendingPathComponent(home, "link");
  const std::string fifo = appendingPathComponent(home, "fifo");
  ASSERT_TRUE(files->writeFileAtomically(file, std::string_view("f")));
  ASSERT_TRUE(files->createDirectory(appendingPathComponent(folder, "inner"), true));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string takenFile = appendingPathComponent(home, "taken-file");
  // symlink does not check its target, so the link can be made before taken-file exists. Once that
  // file is written, reading through the moved link has to give "taken".
  ASSERT_EQ(::symlink(takenFile.c_str(), link.c_str()), 0);
  const std::string takenFolder = appendingPathComponent(home, "taken-folder");
  // A POSIX rename lets a folder replace an empty folder without complaint, so this target is the
  // one a plain rename would silently take away when "folder" is moved onto it.
  const std::string emptyFolder = appendingPathComponent(home, "empty-folder");
  ASSERT_TRUE(files->writeFileAtomically(takenFile, std::string_view("taken")));
  ASSERT_TRUE(files->createDirectory(appendingPathComponent(takenFolder, "kept"), true));
  ASSERT_TRUE(files->createDirectory(emptyFolder, true));
  for (const std::string& from : {file, folder, link, fifo}) {
    SCOPED_TRACE(from);
    // Each source is tried on all the taken names before its real move, so that move also shows
    // that three refusals left the source in place.
    for (const std::string& taken : {takenFile, takenFolder, emptyFolder}) {
      Error error;
      EXPECT_FALSE(files->moveItem(from, taken, &error)) << taken;
      EXPECT_EQ(error.code(), kFileExistsError) << taken;
    }
    const std::string to = from + ".moved";
    ASSERT_TRUE(files->moveItem(from, to));
    // Attributes are asked for instead of fileExists so that the link is judged by its own name
    // and not by its target, which still exists.
    EXPECT_FALSE(files->attributesOfItem(from));
  }
  EXPECT_EQ(files->readTextFile(takenFile), "taken");
  EXPECT_TRUE(files->fileExists(appendingPathComponent(takenFolder, "kept")));
  EXPECT_TRUE(files->fileExists(emptyFolder));
  EXPECT_EQ(files->readTextFile(file + ".moved"), "f");
  EXPECT_TRUE(files->fileExists(appendingPathComponent(folder + ".moved", "inner")));
  EXPECT_EQ(files->readTextFile(link + ".moved"), "taken") << "the link itself moved, its target untouched";

  // A move the system refuses (a folder into itself) leaves no trace at the
  // new name.
  const std::string inside = appendingPathComponent(folder + ".moved", "inner/self");
  Error error;
  EXPECT_FALSE(files->moveItem(folder + ".moved", inside, &error));
  EXPECT_FALSE(files->attributesOfItem(inside));
  Error missing;
  // The loop moved this file away, so the source is missing while the new name is free.
  EXPECT_FALSE(files->moveItem(file, appendingPathComponent(home, "nowhere"), &missing));
  EXPECT_EQ(missing.code(), kFileNoSuchFileError);
  // This matters most when the name is claimed first: a claim made for a source that turns out to
  // be missing must not stay behind.
  EXPECT_FALSE(files->attributesOfItem(appendingPathComponent(home, "nowhere")));
}

INSTANTIATE_TEST_SUITE_P(Renames, MoveTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           // True is the run in which the rename is refused; the text becomes the
                           // last part of the test's name.
                           return info.param ? std::string("ClaimingTheNameFirst") : std::string("WithoutReplacing");
                         });

// Both ways a copy moves the bytes: the kernel's copy (a clone where the
// file system can), and the stream of a copy between file systems.
class CopyTest : public FileManagerTest, public testing::WithParamInterface<bool> {
 protected:
  // With true the kernel's copy is treated as refused, so the bytes have to go through the stream
  // instead.
  void SetUp() override { FileManager::setKernelCopyRefusedForTesting(GetParam()); }
  void TearDown() override { FileManager::setKernelCopyRefusedForTesting(false); }

  // Bytes that tell every offset apart, larger than any one buffer of the copy.
  static std::string content(size_t length) {
    std::string bytes(length, '\0');
    // The cast keeps bits 13 to 20 of the product, so offsets 0, 1 and 2 give 0, 187 and 119. The
    // result depends on the length alone, so a test can build it once and compare against it
    // later.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
  }
};

// A manager whose whole-file read fails: a copy that needed it would fail too.
class NoWholeReads : public FileManager {
 public:
  // The failure is recorded but the read still goes ahead, so the copy can finish and the
  // remaining checks of the test still report.
  std::optional<Value::Data> readFile(const std::string& path, Error* error) override {
    ADD_FAILURE() << "the copy read " << path << " whole into memory";
    return FileManager::readFile(path, error);
  }
};

TEST_P(CopyTest, AFileIsCopiedWholeWithItsModeWithoutBeingReadIntoMemory) {
  const std::string from = appendingPathComponent(home, "movie.m4v");
  const std::string to = appendingPathComponent(home, "copy.m4v");
  // This comes to 3158073 bytes, which is no whole number of megabytes, so a copy working in
  // blocks of a power of two has to handle a short last one.
  const std::string bytes = content(3 * (1 << 20) + 12345);
  ASSERT_TRUE(files->writeFileAtomically(from, bytes, nullptr, 0640));
  // The copy must run on this object and not on the shared manager, or the override would never
  // see a whole-file read.
  NoWholeReads manager;
  Error error;
  ASSERT_TRUE(manager.copyItem(from, to, &error)) << error.localizedDescription();
  EXPECT_EQ(files->readTextFile(to), bytes);
  EXPECT_EQ(files->attributesOfItem(to)->permissions, 0640u);
  // A taken name is refused, and what holds it is kept.
  EXPECT_FALSE(manager.copyItem(from, from, &error));
  EXPECT_EQ(error.code(), kFileExistsError);
  EXPECT_EQ(*files->contentsOfDirectory(home), (std::vector<std::string>{"copy.m4v", "movie.m4v"}));
}

// A disk that fills up in the middle of the copy (the process's file size
// limit stands in for it: the same refusal of the write, from the kernel):
// the copy fails, nothing of it remains, and the source is whole.
TEST_P(CopyTest, ADiskFullInTheMiddleFailsWithNothingLeftAndTheSourceKept) {
  const std::string from = appendingPathComponent(home, "movie.m4v");
  const std::string to = appendingPathComponent(home, "copy.m4v");
  const std::string bytes = content(4 * (1 << 20));
  ASSERT_TRUE(files->writeFileAtomically(from, bytes));
  rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ ends the process. With it ignored, a write past the limit fails with EFBIG
  // instead, and that is the error the copy has to report.
  auto previousSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // Half of 4 MB lets about 2 MB through before the refusal. Only the soft limit is lowered,
  // because an unprivileged process could not raise the hard one again.
  limited.rlim_cur = bytes.size() / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Error error;
  // The result is only kept here and checked after the limit and the signal handling are back, so
  // that a failing assertion cannot return early and leave the whole test process limited.
  const bool copied = files->copyItem(from, to, &error);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousSignal);
  EXPECT_FALSE(copied);
  EXPECT_EQ(error.code(), kFileWriteError);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), EFBIG);
  // The partial copy must be gone: about half of the file could be written before the limit was
  // hit.
  EXPECT_EQ(*files->contentsOfDirectory(home), std::vector<std::string>{"movie.m4v"});
  EXPECT_EQ(files->readTextFile(from), bytes);
}

// Bool supplies false and true, so each test runs once with the kernel's copy allowed and once
// with it refused.
INSTANTIATE_TEST_SUITE_P(ByKernelAndStreamed, CopyTest, testing::Bool());

TEST_F(FileManagerTest, AttributesAndPermissions) {
  std::string path = appendingPathComponent(home, "attrs.txt");
  ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("12345")));
  ASSERT_TRUE(files->setPermissions(path, 0640));
  // The half second shows that fractions of a second reach the file and come back; the comparison
  // below allows a millisecond for rounding between the two time formats.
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

// Whatever stands at a state file's path, the bounded read returns at once
// with the file whole or with what it found: it never follows a link, never
// waits for a FIFO's writer, never reads a device or more than the bound.
TEST_F(FileManagerTest, BoundedReadsReadOnlyRegularFilesWithinTheBound) {
  const std::string large = appendingPathComponent(home, "large");
  ASSERT_TRUE(files->writeFileAtomically(large, std::string_view("")));
  // truncate lengthens the file without writing data, so it lists 67108864 bytes while taking up
  // hardly any disk.
  ASSERT_EQ(::truncate(large.c_str(), 64 << 20), 0) << "a sparse 64 MB file";
  // The two helpers use EXPECT and not ASSERT because a failing ASSERT returns without a value,
  // which does not compile in a lambda that returns a path.
  auto put = [&](const char* name, std::string_view text) {
    const std::string path = appendingPathComponent(home, name);
    EXPECT_TRUE(files->writeFileAtomically(path, text));
    return path;
  };
  auto link = [&](const char* name, const std::string& target) {
    const std::string path = appendingPathComponent(home, name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << name;
    return path;
  };
  const std::string fifo = appendingPathComponent(home, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string socketPath = appendingPathComponent(home, "socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array and strcpy below does not check its length. Being strictly smaller
  // leaves room for the terminating zero.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // bind alone creates the socket's entry in the folder, which is all this case needs, so there is
  // no call to listen or accept.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  using Status = BoundedReadStatus;
  // For regular files size is the length found, even when the file is refused as too large; for
  // other kinds it is 0. An errorCode of 0 marks a read that succeeds, and is not compared.
  struct Case {
    std::string what;
    std::string path;
    uint64_t maximum;
    Status status;
    uint64_t size;
    std::string found;
    int64_t errorCode;
  };
  // The entries create their files while the list is built, from left to right, and "ten/x" near
  // the end relies on "ten" from the first entry being a regular file. For the file listing no
  // size, 9 is the bound of 8 plus one byte: reading one byte too many is enough to know that the
  // file is too large.
  const std::vector<Case> cases = {
      {"regular", put("ten", "0123456789"), 100, Status::kRead, 10, "a file of 10 bytes", 0},
      {"empty", put("empty", ""), 100, Status::kRead, 0, "a file of 0 bytes", 0},
      {"exactly the bound", put("exact", "0123456789"), 10, Status::kRead, 10, "a file of 10 bytes", 0},
      {"one byte over", put("over", "0123456789a"), 10, Status::kTooLarge, 11,
       "a file of 11 bytes, more than the 10 allowed", kFileReadError},
      {"large sparse file", large, 4096, Status::kTooLarge, 64u << 20,
       "a file of 67108864 bytes, more than the 4096 allowed", kFileReadError},
      // The kernel's files list no size: the bound holds by what is read.
      {"file listing no size", "/proc/self/maps", 8, Status::kTooLarge, 9,
       "a file of 9 bytes, more than the 8 allowed", kFileReadError},
      {"link to a large file", link("to-large", large), 1 << 30, Status::kSymbolicLink, 0, "a symbolic link",
       kFileReadError},
      {"link to /dev/zero", link("to-zero", "/dev/zero"), 100, Status::kSymbolicLink, 0, "a symbolic link",
       kFileReadError},
      {"dangling link", link("dangling", appendingPathComponent(home, "none")), 100, Status::kSymbolicLink, 0,
       "a symbolic link", kFileReadError},
      {"FIFO with no writer", fifo, 100, Status::kFifo, 0, "a FIFO", kFileReadError},
      {"device", "/dev/zero", 100, Status::kDevice, 0, "a device", kFileReadError},
      {"socket", socketPath, 100, Status::kSocket, 0, "a socket", kFileReadError},
      {"folder", home, 100, Status::kDirectory, 0, "a folder", kFileReadError},
      {"missing", appendingPathComponent(home, "none"), 100, Status::kMissing, 0, "missing", kFileNoSuchFileError},
      {"below a file", appendingPathComponent(home, "ten/x"), 100, Status::kMissing, 0, "missing",
       kFileNoSuchFileError},
  };
  // Run apart from the test thread, so a read that blocks fails the test
  // instead of hanging it.
  // readFile follows a link, and reads nothing but a regular file either.
  const std::string linkToTen = link("to-ten", appendingPathComponent(home, "ten"));
  // The detached thread shares ownership of everything it writes to. If a read blocks and the test
  // gives up waiting, the thread may still wake later, and by then the test's own locals are gone.
  auto results = std::make_shared<std::vector<BoundedRead>>();
  auto plainReads = std::make_shared<std::vector<std::optional<Value::Data>>>();
  // Set only after both vectors are filled. Seeing it true therefore means the test thread can
  // read them without a lock, as nothing writes to them any more.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The captures are copies for the same reason. `files` belongs to the fixture and needs a copy
  // of its own, since going through `this` would tie the thread to an object that may already be
  // destroyed.
  std::thread([cases, results, plainReads, done, files = files, fifo, linkToTen] {
    for (const Case& c : cases) results->push_back(files->readBoundedFile(c.path, c.maximum));
    // The order here is the one the indexes 0, 1 and 2 near the end of the test refer to.
    for (const std::string& path : {fifo, std::string("/dev/zero"), linkToTen}) plainReads->push_back(files->readFile(path));
    done->store(true);
  }).detach();
  ASSERT_TRUE(test::waitUntil([&] { return done->load(); })) << "a bounded read blocked";
  ::close(listener);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const BoundedRead& read = (*results)[i];
    EXPECT_EQ(read.status, c.status) << c.what;
    EXPECT_EQ(read.size, c.size) << c.what;
    EXPECT_EQ(read.whatWasFound(), c.found) << c.what;
    Error error;
    // This second read runs on the test thread, which is acceptable only because the pass above
    // has already shown that bounded reads of these paths return. The socket's file is still there
    // although its descriptor is closed, as closing does not unlink it.
    std::optional<Value::Data> bytes = readFileWithMaximumLength(*files, c.path, c.maximum, &error);
    if (c.status == Status::kRead) {
      ASSERT_TRUE(bytes) << c.what;
      EXPECT_EQ(*bytes, read.content) << c.what;
      EXPECT_EQ(read.content.size(), c.size) << c.what;
    } else {
      EXPECT_FALSE(bytes) << c.what;
      // A refused read hands back no partial content, even where bytes had to be read to find out
      // that the file was too large.
      EXPECT_TRUE(read.content.empty()) << c.what;
      EXPECT_EQ(error.code(), c.errorCode) << c.what;
      EXPECT_NE(error.localizedDescription().find(c.found), std::string::npos)
          << c.what << ": " << error.localizedDescription();
    }
  }
  EXPECT_EQ(files->readTextFile(appendingPathComponent(home, "ten")), "0123456789");
  ASSERT_EQ(plainReads->size(), 3u);
  EXPECT_FALSE((*plainReads)[0]) << "readFile of a FIFO";
  EXPECT_FALSE((*plainReads)[1]) << "readFile of a device";
  ASSERT_TRUE((*plainReads)[2]) << "readFile through a link";
  EXPECT_EQ(std::string((*plainReads)[2]->begin(), (*plainReads)[2]->end()), "0123456789");
  Error error;
  EXPECT_FALSE(files->readFile(fifo, &error));
  EXPECT_EQ(error.localizedDescription(), "Reading file \"" + fifo + "\" failed: it is a FIFO");
}

TEST_F(FileManagerTest, CanonicalPathsResolveLinksAndDots) {
  std::string real = appendingPathComponent(home, "real");
  ASSERT_TRUE(files->createDirectory(real, true));
  ASSERT_EQ(::symlink(real.c_str(), appendingPathComponent(home, "link").c_str()), 0);
  // The path goes through the link, back up and through the link again, and ends in a dot, so each
  // kind of step has to be resolved before "real" comes out.
  auto resolved = files->canonicalPath(appendingPathComponent(home, "link/../link/."));
  ASSERT_TRUE(resolved);
  // Compared with the canonical form of the folder and not with its plain path, because the home
  // folder may itself be reached through a link.
  EXPECT_EQ(*resolved, *files->canonicalPath(real));
  EXPECT_EQ(lastPathComponent(*resolved), "real");
  EXPECT_EQ(resolved->front(), '/');
  Error error;
  // The last component has to exist too; a path that resolves up to a missing name gives an error
  // and not a partial result.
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
  // A trailing slash is ignored, and only the last extension counts, so "b.tar.gz" gives "gz" and
  // leaves "b.tar". The leading dot of a hidden name starts no extension. The parent of "/a" is
  // the root, while a bare name has an empty parent.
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
  // Joining puts exactly one slash between the parts, whichever side brought its own, and adds
  // none when a side is empty.
  EXPECT_EQ(appendingPathComponent("a", "b"), "a/b");
  EXPECT_EQ(appendingPathComponent("a/", "/b"), "a/b");
  EXPECT_EQ(appendingPathComponent("", "b"), "b");
  EXPECT_EQ(appendingPathComponent("a", ""), "a");
}

TEST(PathTest, HomeFollowsTheEnvironment) {
  std::string original = homeDirectoryPath();
  // The test run has to set TESSERA_HOME, which is used exactly as it stands. Each later step
  // removes the variable that won before, so that the next one in order decides.
  EXPECT_EQ(original, getenv("TESSERA_HOME"));
  setenv("TESSERA_HOME", "/tmp/elsewhere", 1);
  EXPECT_EQ(homeDirectoryPath(), "/tmp/elsewhere");
  unsetenv("TESSERA_HOME");
  setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  // Unlike TESSERA_HOME, this variable names a folder shared by many programs, so a folder of its
  // own is added below it.
  EXPECT_EQ(homeDirectoryPath(), "/tmp/xdg/tessera");
  unsetenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv need not stay valid once HOME is unset
  // below.
  const std::string user = getenv("HOME");
  EXPECT_EQ(homeDirectoryPath(), user + "/.local/share/tessera");
  // Without HOME the password database names the user's home; no shared
  // folder stands in, and with no home at all there is no path.
  unsetenv("HOME");
  const passwd* entry = getpwuid(getuid());
  // Only an absolute folder from the database counts. A missing entry, a null or empty field or a
  // relative path all come out as the empty string.
  const std::string fromDatabase = entry && entry->pw_dir && entry->pw_dir[0] == '/' ? entry->pw_dir : "";
  EXPECT_EQ(userHomeDirectoryPath(), fromDatabase);
  EXPECT_EQ(homeDirectoryPath(), fromDatabase.empty() ? "" : fromDatabase + "/.local/share/tessera");
  // Searching backwards from position 0 can only match at the very start, so any result other than
  // 0 means the path does not begin with /tmp.
  EXPECT_NE(homeDirectoryPath().rfind("/tmp", 0), 0u);
  // Later tests in the same process find their home folder through these variables, so they have
  // to be put back.
  setenv("HOME", user.c_str(), 1);
  setenv("TESSERA_HOME", original.c_str(), 1);
}

}  // namespace
}  // namespace tessera::foundation
