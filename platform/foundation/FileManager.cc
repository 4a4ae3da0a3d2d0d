/*
 * Carries out file operations through system calls and reports failures as errors built from
 * errno. Whole-file writes and copies of regular files share one path: a temporary file is filled
 * beside the target, synced and renamed over it, and then the folder is synced. Moves refuse to
 * replace an existing item, and fall back to claiming the name first where the file system lacks
 * such a rename. Process-wide atomics hold test hooks and switches that force the fallbacks, and a
 * mutex guards the shared default manager. The path helpers at the end work on text alone, except
 * the last, which asks a manager about real folders.
 */
#include "platform/foundation/FileManager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {
namespace {

using Operation = internal::FileOperation;

// Returns failFile's result so that callers can report and return in one statement. Callers must
// pass errno before another call can change it.
bool fail(Error* error, Operation operation, const std::string& path, int errnoValue, const std::string& action) {
  return internal::failFile(error, operation, path, errnoValue, action);
}

// A write may take only part of the bytes, so the loop moves on by what was accepted. On false,
// errno still holds the reason for the caller.
bool writeAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Makes a rename durable: the folder's entry must reach the disk too.
void syncDirectory(const std::string& dir) {
  // Best effort: the function returns nothing, so a folder that can't be opened or synced doesn't
  // turn a finished rename into a failure.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Never destroyed: queues still writing files while the process exits ask
// for the manager after static destructors have run.
std::mutex& defaultMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<FileManager>& defaultSlot() {
  static auto* slot = new std::shared_ptr<FileManager>;
  return *slot;
}

// Atomic because a test may swap the hook while other threads are writing; the acquire load here
// pairs with the release in the setter's exchange.
std::atomic<AtomicWriteStepHook>& atomicWriteStepHook() {
  static std::atomic<AtomicWriteStepHook> hook{nullptr};
  return hook;
}

// The hook is loaded once into a local, so it can't become null between the test and the call.
void reportAtomicWriteStep(AtomicWriteStep step, const std::string& path) {
  if (AtomicWriteStepHook hook = atomicWriteStepHook().load(std::memory_order_acquire)) hook(step, path);
}

}  // namespace

// Returns the hook that was in place, so a test can put it back afterwards.
AtomicWriteStepHook FileManager::setAtomicWriteStepHookForTesting(AtomicWriteStepHook hook) {
  return atomicWriteStepHook().exchange(hook, std::memory_order_acq_rel);
}

// The manager is made on first use, under the mutex, so threads that race here get the same one.
// The caller shares ownership and keeps its manager even if a test swaps the slot.
std::shared_ptr<FileManager> FileManager::defaultManager() {
  std::lock_guard lock(defaultMutex());
  auto& slot = defaultSlot();
  if (!slot) slot = std::make_shared<FileManager>();
  return slot;
}

std::shared_ptr<FileManager> FileManager::setDefaultManagerForTesting(std::shared_ptr<FileManager> manager) {
  std::lock_guard lock(defaultMutex());
  // May be null when no default had been made yet. Passing that null back installs a fresh
  // manager, so restoring works either way.
  auto previous = defaultSlot();
  defaultSlot() = manager ? std::move(manager) : std::make_shared<FileManager>();
  return previous;
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediates, Error* error) {
  if (path.empty()) return fail(error, Operation::Write, path, ENOENT, "Creating folder");
  if (!withIntermediates) {
    // The mode is reduced by the umask. A folder that already exists is a failure here, unlike in
    // the branch with intermediates.
    if (::mkdir(path.c_str(), 0755) != 0) return fail(error, Operation::Write, path, errno, "Creating folder");
    return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // What stands at the path decides, not the error code: a folder that was there before, or that
  // another process made meanwhile, counts as success.
  if (std::filesystem::is_directory(path)) return true;
  // EEXIST stands in when no error was reported and yet the path is not a folder.
  return fail(error, Operation::Write, path, ec ? ec.value() : EEXIST, "Creating folder");
}

namespace {

// The one way a file takes its content: a temporary file beside path is
// filled by `fill`, given the permissions, synced, and renamed over path
// (the folder synced too), each durable step reported to the test's hook.
// Nothing of the temporary file remains on failure.
template <typename Fill>
bool replaceAtomically(const std::string& path, mode_t permissions, Error* error, const char* action, Fill&& fill) {
  // A trailing slash names a folder, which can't take a file's content.
  if (path.empty() || path.back() == '/') return fail(error, Operation::Write, path, EISDIR, action);
  std::string dir = deletingLastPathComponent(path);
  // A bare name such as "a.txt" has no folder part, so the current folder is named explicitly for
  // the temporary file and the later sync.
  if (dir.empty()) dir = ".";
  // The same folder keeps the rename within one file system, where it is atomic. For "dir/a.txt"
  // the pattern is "dir/.a.txt.tmp-XXXXXX"; atomicWriteTargetName() reads this form back, so the
  // two must change together.
  std::string temp = appendingPathComponent(dir, "." + lastPathComponent(path) + ".tmp-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, Operation::Write, path, errno, action);
  // The order matters: the content must be on disk before the rename, or a crash could leave the
  // new name on an incomplete file. fchmod sets the exact permissions, since the umask applies
  // only at creation.
  bool ok = fill(fd) && ::fchmod(fd, permissions) == 0 && ::fsync(fd) == 0;
  // Saved now because close and unlink may overwrite errno before it is reported.
  int savedErrno = errno;
  // Some file systems report a failed write only at close, so this counts as a failure too, but it
  // doesn't hide an earlier one.
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok) reportAtomicWriteStep(AtomicWriteStep::kTemporaryWritten, path);
  // Readers see either the old file or the new one. A symbolic link at path is itself replaced,
  // not the file it points to.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(error, Operation::Write, path, savedErrno, action);
  }
  syncDirectory(dir);
  reportAtomicWriteStep(AtomicWriteStep::kRenamed, path);
  return true;
}

}  // namespace

bool FileManager::writeFileAtomically(const std::string& path, const void* bytes, size_t length, Error* error,
                                      mode_t permissions) {
  return replaceAtomically(path, permissions, error, "Writing file", [&](int fd) {
    // A null pointer writes an empty file whatever length says.
    return writeAll(fd, static_cast<const uint8_t*>(bytes), bytes ? length : 0);
  });
}

bool FileManager::writeFileAtomically(const std::string& path, const Value::Data& bytes, Error* error,
                                      mode_t permissions) {
  return writeFileAtomically(path, bytes.data(), bytes.size(), error, permissions);
}

bool FileManager::writeFileAtomically(const std::string& path, std::string_view text, Error* error,
                                      mode_t permissions) {
  return writeFileAtomically(path, text.data(), text.size(), error, permissions);
}

std::optional<Value::Data> FileManager::readFile(const std::string& path, Error* error) {
  // No length limit in practice, and a link at the end of the path is followed.
  BoundedRead read = readBoundedFileAtPath(path, UINT64_MAX, FinalLink::kFollow);
  if (!read.isRead()) {
    setError(error, read.error(path));
    return std::nullopt;
  }
  return std::move(read.content);
}

BoundedRead FileManager::readBoundedFile(const std::string& path, uint64_t maximumLength) {
  return readBoundedFileAtPath(path, maximumLength);
}

std::optional<std::string> FileManager::readTextFile(const std::string& path, Error* error) {
  auto bytes = readFile(path, error);
  if (!bytes) return std::nullopt;
  // The bytes are taken as they are: no encoding check, and embedded zero bytes stay in the
  // string.
  return std::string(bytes->begin(), bytes->end());
}

bool FileManager::removeEntry(const std::string& path, Error* error) {
  if (::unlink(path.c_str()) == 0) return true;
  // Linux answers EISDIR when unlink meets a folder. rmdir then removes it only if it is empty,
  // and its errno is what gets reported otherwise.
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return true;
  return fail(error, Operation::Write, path, errno, "Removing");
}

namespace {

// Kept as a function-local static, so it is ready whenever the first caller asks.
std::atomic<OwnFolderListedHook>& ownFolderListedHook() {
  static std::atomic<OwnFolderListedHook> hook{nullptr};
  return hook;
}

}  // namespace

// Defined in the internal namespace so that other code of the foundation can report a listing,
// while the hook itself stays private here.
void internal::reportOwnFolderListed(const std::string& folder) {
  if (OwnFolderListedHook hook = ownFolderListedHook().load(std::memory_order_acquire)) hook(folder);
}

OwnFolderListedHook FileManager::setOwnFolderListedHookForTesting(OwnFolderListedHook hook) {
  return ownFolderListedHook().exchange(hook, std::memory_order_acq_rel);
}

namespace {

std::atomic<MoveItemStepHook>& moveItemStepHook() {
  static std::atomic<MoveItemStepHook> hook{nullptr};
  return hook;
}

// When set, renameWithoutReplace() fails as an unsupporting file system would, which lets a test
// reach the placeholder path of moveItem().
std::atomic<bool>& renameWithoutReplaceRefused() {
  static std::atomic<bool> refused{false};
  return refused;
}

void reportMoveItemStep(const std::string& from, const std::string& to) {
  if (MoveItemStepHook hook = moveItemStepHook().load(std::memory_order_acquire)) hook(from, to);
}

// The rename that never replaces; EINVAL when the file system cannot do it
// (or a test makes it refuse).
int renameWithoutReplace(const std::string& from, const std::string& to) {
  if (renameWithoutReplaceRefused().load(std::memory_order_acquire)) {
    errno = EINVAL;
    return -1;
  }
  // The kernel checks for the target and renames in one step; an existing target gives EEXIST.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

MoveItemStepHook FileManager::setMoveItemStepHookForTesting(MoveItemStepHook hook) {
  return moveItemStepHook().exchange(hook, std::memory_order_acq_rel);
}

bool FileManager::setRenameWithoutReplaceRefusedForTesting(bool refused) {
  return renameWithoutReplaceRefused().exchange(refused, std::memory_order_acq_rel);
}

bool FileManager::moveItem(const std::string& from, const std::string& to, Error* error) {
  struct stat info {};
  // lstat looks at a link itself, so a dangling link can be moved. The type found here later picks
  // the kind of placeholder.
  if (::lstat(from.c_str(), &info) != 0) return fail(error, Operation::Write, from, errno, "Moving");
  // Runs between the look at the source and the rename, so a test can change either path at that
  // moment.
  reportMoveItemStep(from, to);
  if (renameWithoutReplace(from, to) == 0) return true;
  // Reported against the target, since that is the path in the way.
  if (errno == EEXIST) return fail(error, Operation::Write, to, EEXIST, "Moving to");
  // Only these two codes lead to the fallback; any other failure is final.
  if (errno != EINVAL && errno != ENOSYS) return fail(error, Operation::Write, from, errno, "Moving");
  // A file system that cannot rename without replacing. The new name is
  // first taken with a step that fails when it exists (an empty file made
  // exclusively, or an empty folder for a folder), then the item is renamed
  // over that placeholder: the only thing a rename may replace is what this
  // call made, never what someone put at the name meanwhile.
  const bool folder = S_ISDIR(info.st_mode);
  // The kinds must match: rename puts a folder only over an empty folder, and a file only over
  // something that isn't a folder.
  const int claimed = folder ? ::mkdir(to.c_str(), 0700)
                             : ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claimed < 0) return fail(error, Operation::Write, to, errno, "Moving to");
  if (!folder) ::close(claimed);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Kept because removing the placeholder may change errno.
    const int renameError = errno;
    // The placeholder is empty and ours: unlink or rmdir, which fail on
    // anything else.
    if (folder) {
      ::rmdir(to.c_str());
    } else {
      ::unlink(to.c_str());
    }
    return fail(error, Operation::Write, from, renameError, "Moving");
  }
  return true;
}

namespace {

// Makes copyContents() skip the kernel copy from its next turn on, so a test can reach the
// streaming path.
std::atomic<bool>& kernelCopyRefused() {
  static std::atomic<bool> refused{false};
  return refused;
}

// Errors of copy_file_range that only say the kernel cannot copy between
// these two files (another file system, an old kernel, a file system without
// the call): the bytes are then streamed instead.
bool kernelCannotCopy(int errnoValue) {
  return errnoValue == EXDEV || errnoValue == ENOSYS || errnoValue == EOPNOTSUPP || errnoValue == EINVAL ||
         errnoValue == EBADF || errnoValue == EPERM || errnoValue == ETXTBSY;
}

// What is left of `from` from its offset on, through a buffer of a fixed
// size: a movie of any length costs the same memory.
bool streamRest(int from, int to) {
  // One mebibyte, allocated on the heap rather than the stack.
  constexpr size_t kBufferSize = 1 << 20;
  std::vector<uint8_t> buffer(kBufferSize);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<size_t>(got))) return false;
  }
}

// Copies the content of `from` into `to` (both at their offsets) without
// bringing it into the process: the kernel copies, and clones the blocks
// where the file system can; where it cannot, the rest is streamed.
bool copyContents(int from, int to) {
  // Caps one request at one gibibyte. A call may copy less, and the loop simply asks again from
  // the new position.
  constexpr size_t kMostPerCall = size_t{1} << 30;
  bool any = false;
  while (!kernelCopyRefused().load(std::memory_order_acquire)) {
    // The null offsets make the call use and advance both descriptors' own positions. That is why
    // streaming can take over midway without repeating or skipping bytes.
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, kMostPerCall, 0);
    if (copied > 0) {
      any = true;
      continue;
    }
    // The end of the file; nothing at all is also what some kernels answer
    // for a file whose size says nothing (the system's own files): a read
    // tells the two apart.
    if (copied == 0) return any || streamRest(from, to);
    if (errno == EINTR) continue;
    // Errors such as a full disk would hit streaming as well, so they end the copy at once with
    // errno kept for the caller.
    if (!kernelCannotCopy(errno)) return false;
    break;
  }
  return streamRest(from, to);
}

}  // namespace

bool FileManager::setKernelCopyRefusedForTesting(bool refused) {
  return kernelCopyRefused().exchange(refused, std::memory_order_acq_rel);
}

bool FileManager::copyItem(const std::string& from, const std::string& to, Error* error) {
  struct stat info {};
  // stat follows a link, so copying a link copies what it points to.
  if (::stat(from.c_str(), &info) != 0) return fail(error, Operation::Read, from, errno, "Copying");
  // lstat makes even a dangling link at the target count as occupied.
  if (::lstat(to.c_str(), &info) == 0) return fail(error, Operation::Write, to, EEXIST, "Copying to");
  ::stat(from.c_str(), &info);
  if (S_ISDIR(info.st_mode)) {
    std::error_code ec;
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
    if (ec) return fail(error, Operation::Write, to, ec.value(), "Copying to");
    return true;
  }
  // A FIFO would block the copy on its writer, a device would never end:
  // only a regular file is copied, as only one is read whole.
  const int source = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return fail(error, Operation::Read, from, errno, "Copying");
  // Judged on the open descriptor, because the path may name something else by now than it did at
  // the first look. O_NONBLOCK above lets a FIFO be opened and turned down here without waiting
  // for a writer.
  if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(source);
    return fail(error, Operation::Read, from, code, "Copying");
  }
  // As an atomic write: the target never holds a part of the copy, and a
  // failed copy leaves nothing.
  const bool copied = replaceAtomically(to, info.st_mode & 07777, error, "Copying to",
                                        [source](int target) { return copyContents(source, target); });
  ::close(source);
  return copied;
}

namespace {

// Writes at given offsets through a descriptor it owns from construction to destruction. Writes go
// straight to the final name, with no temporary file, and reach the disk for certain only after
// synchronize().
class PlainFileWriter final : public FileWriter {
 public:
  PlainFileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PlainFileWriter() override { ::close(fd_); }

  const std::string& path() const override { return path_; }
  bool write(uint64_t offset, const void* bytes, size_t length, Error* error) override {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
      // pwrite leaves the descriptor's position alone, so each call depends only on the offset it
      // is given.
      ssize_t written = ::pwrite(fd_, at, length, static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) continue;
      // A write that takes nothing is reported as a full disk; treating it as progress would loop
      // forever.
      if (written <= 0) return fail(error, Operation::Write, path_, written < 0 ? errno : ENOSPC, "Writing file");
      at += written;
      offset += static_cast<uint64_t>(written);
      length -= static_cast<size_t>(written);
    }
    return true;
  }
  bool synchronize(Error* error) override {
    // fdatasync flushes the data and the size needed to read it back, but may leave out times,
    // which makes it cheaper than fsync.
    if (::fdatasync(fd_) != 0) return fail(error, Operation::Write, path_, errno, "Flushing file");
    return true;
  }

 private:
  const std::string path_;
  const int fd_;
};

}  // namespace

std::unique_ptr<FileWriter> FileManager::createFile(const std::string& path, mode_t permissions, Error* error) {
  // Exclusive creation: an existing name, even a dangling link, fails and is left alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0) {
    fail(error, Operation::Write, path, errno, "Creating file");
    return nullptr;
  }
  const std::string dir = deletingLastPathComponent(path);
  // Makes the new name durable before the writer is handed out; the content is still the writer's
  // to flush.
  syncDirectory(dir.empty() ? "." : dir);
  return std::make_unique<PlainFileWriter>(path, fd);
}

bool FileManager::replaceItem(const std::string& from, const std::string& to, Error* error) {
  // Unlike moveItem(), this replaces what stands at the target. Both paths must be on one file
  // system, or rename fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error, Operation::Write, from, errno, "Replacing");
  const std::string dir = deletingLastPathComponent(to);
  syncDirectory(dir.empty() ? "." : dir);
  return true;
}

bool FileManager::linkItem(const std::string& from, const std::string& to, Error* error) {
  // A hard link gives the same file a second name. An existing target fails with EEXIST, hence the
  // error names the target.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(error, Operation::Write, to, errno, "Linking to");
  // The new name is what keeps the file: it must reach the disk.
  const std::string dir = deletingLastPathComponent(to);
  syncDirectory(dir.empty() ? "." : dir);
  return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path, Error* error) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    fail(error, Operation::Read, path, errno, "Listing folder");
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives names in no fixed order, so sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) {
  struct stat info {};
  // stat follows links, so a dangling link counts as missing. On false, *isDirectory is left as it
  // was, and folderUnusableReason() builds on that.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(info.st_mode);
  return true;
}

std::optional<std::string> FileManager::canonicalPath(const std::string& path, Error* error) {
  // With a null buffer realpath allocates the result, which must go back through free. Every part
  // of the path has to exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    fail(error, Operation::Read, path, errno, "Resolving");
    return std::nullopt;
  }
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::optional<FileAttributes> FileManager::attributesOfItem(const std::string& path, Error* error) {
  struct stat info {};
  // Describes a link itself rather than its target, which is how isSymbolicLink can ever be true.
  if (::lstat(path.c_str(), &info) != 0) {
    fail(error, Operation::Read, path, errno, "Reading attributes of");
    return std::nullopt;
  }
  FileAttributes attributes;
  attributes.size = static_cast<uint64_t>(info.st_size);
  // Seconds and nanoseconds are joined in a double, which near present-day dates resolves only
  // about a quarter of a microsecond, so close timestamps may compare equal.
  attributes.modificationDate = Date::fromTimeIntervalSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                                                static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
  attributes.statusChangeDate = Date::fromTimeIntervalSince1970(static_cast<double>(info.st_ctim.tv_sec) +
                                                                static_cast<double>(info.st_ctim.tv_nsec) / 1e9);
  attributes.isDirectory = S_ISDIR(info.st_mode);
  attributes.isRegularFile = S_ISREG(info.st_mode);
  attributes.isSymbolicLink = S_ISLNK(info.st_mode);
  // Drops the file type bits, which the three flags above already carry.
  attributes.permissions = info.st_mode & 07777;
  attributes.inode = static_cast<uint64_t>(info.st_ino);
  attributes.linkCount = static_cast<uint64_t>(info.st_nlink);
  attributes.device = static_cast<uint64_t>(info.st_dev);
  return attributes;
}

bool FileManager::setPermissions(const std::string& path, mode_t permissions, Error* error) {
  if (::chmod(path.c_str(), permissions) != 0) return fail(error, Operation::Write, path, errno, "Setting permissions of");
  return true;
}

namespace {

// An open descriptor for the inode-flag calls, closed on leaving the scope.
struct FlagsDescriptor {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The descriptor is
  // negative on failure, with errno left for the caller to report.
  explicit FlagsDescriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~FlagsDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FlagsDescriptor(const FlagsDescriptor&) = delete;
  FlagsDescriptor& operator=(const FlagsDescriptor&) = delete;
  int fd;
};

// The answers of files or file systems that have no inode flags at all.
bool noInodeFlags(int errnoValue) { return errnoValue == ENOTTY || errnoValue == EOPNOTSUPP || errnoValue == EINVAL; }

}  // namespace

std::optional<bool> FileManager::isImmutable(const std::string& path, Error* error) {
  FlagsDescriptor file(path);
  if (file.fd < 0) {
    fail(error, Operation::Read, path, errno, "Reading the flags of");
    return std::nullopt;
  }
  int flags = 0;
  if (::ioctl(file.fd, FS_IOC_GETFLAGS, &flags) != 0) {
    // Where flags don't exist nothing can be immutable, so this is a plain false and not an error.
    if (noInodeFlags(errno)) return false;
    fail(error, Operation::Read, path, errno, "Reading the flags of");
    return std::nullopt;
  }
  return (flags & FS_IMMUTABLE_FL) != 0;
}

bool FileManager::setImmutable(const std::string& path, bool immutable, Error* error) {
  FlagsDescriptor file(path);
  int flags = 0;
  if (file.fd < 0 || ::ioctl(file.fd, FS_IOC_GETFLAGS, &flags) != 0)
    return fail(error, Operation::Write, path, errno, "Setting the flags of");
  // Starts from the flags just read, so the others keep their values. Linux lets only a privileged
  // process change this one.
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  if (::ioctl(file.fd, FS_IOC_SETFLAGS, &flags) != 0)
    return fail(error, Operation::Write, path, errno, "Setting the flags of");
  return true;
}

// access checks with the real user and group, not the effective ones, and follows links.
bool FileManager::isWritableFile(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::optional<uint64_t> FileManager::freeSpaceOfFileSystem(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Counts the blocks open to unprivileged users, leaving out the reserve: 1000 blocks of 4096
  // bytes give 4096000. Widened first so that the product is taken in 64 bits.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

bool FileManager::setModificationDate(const std::string& path, Date date, Error* error) {
  double seconds = date.timeIntervalSince1970();
  double whole = static_cast<double>(static_cast<int64_t>(seconds));
  // The cast cuts toward zero, but tv_nsec must not be negative, so dates before 1970 are taken
  // down one more: -1.5 becomes -2 seconds plus 500000000 nanoseconds.
  if (whole > seconds) whole -= 1;
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time untouched.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  // A guard against rounding in the product, since utimensat refuses a full second of nanoseconds.
  if (times[1].tv_nsec >= 1000000000L) times[1].tv_nsec = 999999999L;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    return fail(error, Operation::Write, path, errno, "Setting the date of");
  return true;
}

bool FileManager::setExtendedAttribute(const std::string& path, const std::string& name, std::string_view value,
                                       Error* error) {
  // Flags of 0 create the attribute or replace its value. The length is passed along, so a value
  // may hold zero bytes.
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    return fail(error, Operation::Write, path, errno, "Setting an attribute of");
  return true;
}

std::optional<std::string> FileManager::extendedAttribute(const std::string& path, const std::string& name,
                                                          Error* error) {
  char buffer[4096];
  // A value longer than the buffer isn't cut short: getxattr fails with ERANGE, which is reported
  // like any other failure.
  ssize_t length = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (length < 0) {
    fail(error, Operation::Read, path, errno, "Reading an attribute of");
    return std::nullopt;
  }
  return std::string(buffer, static_cast<size_t>(length));
}

// Exactly one slash is added where none stands: "a" and "/b" give "a/b". An empty path gives the
// component alone, so a relative name stays relative.
std::string appendingPathComponent(std::string_view path, std::string_view component) {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string result(path);
  if (component.empty()) return result;
  if (result.empty()) return std::string(component);
  if (result.back() != '/') result += '/';
  result += component;
  return result;
}

// Trailing slashes are ignored, so "a/b/" gives "b"; the root gives "/" and an empty path gives an
// empty string.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // "a" has no parent in its text and gives "", which callers turn into "."; "/a" and "/" both
  // give "/", so climbing must stop when the path no longer changes.
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension, and a final dot has nothing after it:
  // ".profile" and "a." both give "", while "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
  std::string extension = pathExtension(path);
  std::string trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (extension.empty()) return trimmed;
  // The extra one is the dot: "dir/a.txt/" is first trimmed to nine characters, then loses four to
  // give "dir/a".
  return trimmed.substr(0, trimmed.size() - extension.size() - 1);
}

std::string atomicWriteTargetName(std::string_view name) {
  // "." + name + ".tmp-" + the six letters or digits mkstemp puts in.
  const size_t tmp = name.rfind(".tmp-");
  // Eleven is ".tmp-" plus six characters. At least one character must stand between the leading
  // dot and the suffix, hence tmp of 2 or more.
  if (name.size() < 2 || name[0] != '.' || tmp == std::string_view::npos || tmp < 2 || name.size() - tmp != 11) {
    return "";
  }
  for (size_t i = tmp + 5; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return "";
  }
  // For ".a.txt.tmp-Ab12Cd" tmp is 6, so five characters from index 1 give "a.txt".
  return std::string(name.substr(1, tmp - 1));
}

std::string folderUnusableReason(FileManager& files, const std::string& path) {
  bool isDirectory = false;
  if (files.fileExists(path, &isDirectory) && !isDirectory) return "is not a folder";
  // A missing folder would be made: what it would be made in decides.
  std::string existing = path;
  // Climbs to the nearest ancestor that exists; isDirectory then describes that one, as a failed
  // look doesn't touch it.
  while (!files.fileExists(existing, &isDirectory)) {
    const std::string above = deletingLastPathComponent(existing);
    if (above.empty() || above == existing) break;
    existing = above;
  }
  int code = 0;
  if (!isDirectory) {
    code = ENOTDIR;
  } else if (!files.isWritableFile(existing)) {
    // The code is chosen here rather than taken from errno, which the calls above may have left at
    // any value.
    code = EACCES;
  } else {
    return "";
  }
  return std::string("cannot be used: ") + std::strerror(code);
}

}  // namespace tessera::foundation
