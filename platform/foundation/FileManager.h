// FileManager: the one seam between the system and the file system: making
// folders, reading and atomically writing whole files, listing, moving,
// removing, attributes and permissions.
//
// Every method is virtual so a test can wrap the default manager (forwarding
// to it) and inject a fault: a full disk, a failed rename, an unreadable
// file. Code that stores files goes through FileManager::defaultManager().
//
// Failures give an Error of kFoundationErrorDomain (kFileNoSuchFileError,
// kFileExistsError, kFileReadError or kFileWriteError) whose user-info holds
// kFilePathErrorKey and a description with the system's reason, and whose
// underlying error is the errno value in kPosixErrorDomain.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera::foundation {

// The extended attribute that tells backup tools to skip an item, and the
// value that does so: the mark the services set on the stores they keep.
inline constexpr const char* kBackupExclusionAttributeName = "user.xdg.robots.backup";
inline constexpr const char* kBackupExclusionAttributeValue = "false";

struct FileAttributes {
  uint64_t size = 0;
  Date modificationDate;
  // When the item itself last changed (its content, name, links or
  // permissions): the system sets it, and nothing sets it back, so a copy
  // that keeps the modification time (cp -a, tar x) has it new.
  Date statusChangeDate;
  bool isDirectory = false;
  bool isRegularFile = false;
  bool isSymbolicLink = false;
  // Permission bits (for example 0644).
  mode_t permissions = 0;
  // Which item it is: the same name holding another inode (or device) is
  // another item, put there since it was looked at.
  uint64_t inode = 0;
  uint64_t device = 0;
  // How many names the item has: a file of more than one is reached also
  // under a name nobody here gave it (a hard link someone made).
  uint64_t linkCount = 1;
};

// The two durable steps of writeFileAtomically, as a test's hook sees them.
enum class AtomicWriteStep {
  kTemporaryWritten,  // the temporary file is written and synced, not yet renamed
  kRenamed,           // it has been renamed over the path (the folder synced)
};
// Called on the writing thread after each step, with the path written (not the
// temporary file's). A wrapper cannot see between the two steps, and a test
// that kills the process at every durable step must stop there too.
using AtomicWriteStepHook = void (*)(AtomicWriteStep step, const std::string& path);
// Called on the removing thread by the removal step of a store's own folder
// (foundation::removeOwnFolder, OwnFiles.h), once a folder's entries are
// listed and before any is removed, with the folder's path: where a test
// adds, or replaces, what arrives meanwhile.
using OwnFolderListedHook = void (*)(const std::string& folder);
// Called by moveItem on the moving thread just before the step that takes the
// new name, after every look at it: a test that takes the name there, as
// another process could, sees that the move never replaces it.
using MoveItemStepHook = void (*)(const std::string& from, const std::string& to);

// A file written piece by piece (a movie as it is recorded), from
// FileManager::createFile. Each write is one durable step a test's wrapper
// sees, so a process killed between two leaves exactly the pieces written
// before. Not synchronised: one thread at a time.
class FileWriter {
 public:
  FileWriter() = default;
  virtual ~FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The path the file was created at.
  virtual const std::string& path() const = 0;
  // Writes all length bytes at offset; the file grows as needed. A short
  // write (a full disk) fails with the system's reason.
  virtual bool write(uint64_t offset, const void* bytes, size_t length, Error* error = nullptr) = 0;
  // Makes what was written so far durable (its data and size reach the disk).
  virtual bool synchronize(Error* error = nullptr) = 0;
};

class FileManager {
 public:
  FileManager() = default;
  virtual ~FileManager() = default;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // The manager the whole process uses.
  static std::shared_ptr<FileManager> defaultManager();
  // Installs the hook every writeFileAtomically of the plain manager calls
  // (nullptr: none, the default). Returns the previous hook.
  static AtomicWriteStepHook setAtomicWriteStepHookForTesting(AtomicWriteStepHook hook);
  // Installs the hook every foundation::removeOwnFolder calls (nullptr:
  // none, the default). Returns the previous hook.
  static OwnFolderListedHook setOwnFolderListedHookForTesting(OwnFolderListedHook hook);
  // Installs the hook every moveItem of the plain manager calls (nullptr:
  // none, the default). Returns the previous hook.
  static MoveItemStepHook setMoveItemStepHookForTesting(MoveItemStepHook hook);
  // true: every moveItem of the plain manager takes the way of a file system
  // that refuses a rename without replacing; false (the default): the
  // system decides. Returns the previous setting.
  static bool setRenameWithoutReplaceRefusedForTesting(bool refused);
  // true: every copyItem of the plain manager streams the file as it does
  // where the kernel cannot copy it (another file system); false (the
  // default): the kernel copies where it can. Returns the previous setting.
  static bool setKernelCopyRefusedForTesting(bool refused);
  // Replaces the default manager (a test's wrapper); nullptr restores the
  // plain one. Returns the previous manager.
  static std::shared_ptr<FileManager> setDefaultManagerForTesting(std::shared_ptr<FileManager> manager);

  // Creates the folder at path. With intermediates, missing parents are made
  // too and an existing folder counts as success; without, the parent must
  // exist and path must not.
  virtual bool createDirectory(const std::string& path, bool withIntermediates, Error* error = nullptr);

  // Writes bytes to path so that path holds either its old content or all of
  // the new one, never a part: a temporary file in the same folder is written,
  // flushed to disk (fsync), given the permissions, and renamed over path.
  // Nothing of the temporary file remains on failure.
  virtual bool writeFileAtomically(const std::string& path, const void* bytes, size_t length,
                                   Error* error = nullptr, mode_t permissions = 0644);
  bool writeFileAtomically(const std::string& path, const Value::Data& bytes, Error* error = nullptr,
                           mode_t permissions = 0644);
  bool writeFileAtomically(const std::string& path, std::string_view text, Error* error = nullptr,
                           mode_t permissions = 0644);

  // The whole content of the regular file at path (a link to one is
  // followed). Anything else there (a FIFO, a folder, a device) fails at once,
  // without waiting for a FIFO's writer, its error naming what was found.
  virtual std::optional<Value::Data> readFile(const std::string& path, Error* error = nullptr);
  std::optional<std::string> readTextFile(const std::string& path, Error* error = nullptr);
  // The state file at path read with a bound: never follows a link at path,
  // never blocks on a FIFO, reads nothing but a regular file of at most
  // maximumLength bytes, and says what it found instead (BoundedRead.h). Use
  // it for every file the process did not just write itself.
  virtual BoundedRead readBoundedFile(const std::string& path, uint64_t maximumLength);

  // The removal below is the primitive of the foundation's removal and
  // clearing steps (OwnFiles.h, StatePlace.h), virtual so that a test can
  // fail it or kill the process between two: a store never calls it itself,
  // it removes through removeOwnFile / removeOwnFolder with its declaration
  // of its own names (tools/check_removals.py refuses a direct call outside
  // platform/foundation).
  //
  // Removes the one entry at path: a file, a link itself (never what it
  // points at), a FIFO, a device, a socket or an empty folder. Never what a
  // folder holds: a folder that is not empty fails (ENOTEMPTY) with its
  // contents whole, however it was filled.
  virtual bool removeEntry(const std::string& path, Error* error = nullptr);
  // Renames from to to; fails with kFileExistsError when to exists. The
  // check and the rename are one step: nothing that takes the name meanwhile
  // is replaced. On a file system that cannot rename without replacing, the
  // name is first taken with a step that fails when it exists (an exclusive
  // create, or mkdir for a folder) and the item renamed over that
  // placeholder, so the promise holds there too.
  virtual bool moveItem(const std::string& from, const std::string& to, Error* error = nullptr);
  // Copies the regular file from to to (atomically); fails when to exists.
  // A folder is copied with all it holds (not atomically). The file's bytes
  // never pass through the process whole: the kernel copies them (cloning
  // them where the file system can), else they are streamed through a small
  // buffer. Like writeFileAtomically, the copy is made under a temporary
  // name beside `to`, synced, and only then takes its name: a copy cut short
  // (a full disk, a kill) never shows at `to`, and a failure leaves nothing.
  virtual bool copyItem(const std::string& from, const std::string& to, Error* error = nullptr);
  // Creates a new, empty regular file at path with the permissions (the
  // folder synced, so the name lasts) and opens it for writing; fails with
  // kFileExistsError when anything is at path, a link included. The file
  // stays where it is when the writer is dropped.
  virtual std::unique_ptr<FileWriter> createFile(const std::string& path, mode_t permissions,
                                                 Error* error = nullptr);
  // Renames from over to in one step: to then holds what from held, and
  // whatever to held before is gone (the folder synced). For a file that
  // stands in for the one it replaces (a finished version of it): anything
  // else moves with moveItem, which never replaces.
  virtual bool replaceItem(const std::string& from, const std::string& to, Error* error = nullptr);
  // Gives the regular file at from a second name, to, in the same file
  // system (a hard link: the same file, no copy of its bytes); fails when to
  // exists, and (EXDEV, EPERM, EMLINK) where the file system cannot.
  virtual bool linkItem(const std::string& from, const std::string& to, Error* error = nullptr);

  // Names (not paths) of the entries of the folder, sorted, without "." and "..".
  virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                      Error* error = nullptr);

  // True when something exists at path (a dangling link does not count).
  virtual bool fileExists(const std::string& path, bool* isDirectory = nullptr);

  // The absolute path of what path names, with every link, "." and ".."
  // resolved; fails with kFileNoSuchFileError when some part is missing.
  virtual std::optional<std::string> canonicalPath(const std::string& path, Error* error = nullptr);

  virtual std::optional<FileAttributes> attributesOfItem(const std::string& path, Error* error = nullptr);
  virtual bool setPermissions(const std::string& path, mode_t permissions, Error* error = nullptr);
  virtual bool setModificationDate(const std::string& path, Date date, Error* error = nullptr);
  // The inode's immutable flag (FS_IMMUTABLE_FL). A file system without inode
  // flags answers false; a missing or unreadable item fails (nullopt).
  virtual std::optional<bool> isImmutable(const std::string& path, Error* error = nullptr);
  // Sets or clears the flag; changing it needs CAP_LINUX_IMMUTABLE, so it
  // fails (EPERM) for an ordinary process and (ENOTTY, EOPNOTSUPP) on a file
  // system without inode flags.
  virtual bool setImmutable(const std::string& path, bool immutable, Error* error = nullptr);
  // True when the process may write the item at path.
  virtual bool isWritableFile(const std::string& path);
  // Bytes free to an unprivileged process on the file system holding path;
  // nullopt when its attributes cannot be read.
  virtual std::optional<uint64_t> freeSpaceOfFileSystem(const std::string& path);
  // Sets the extended attribute name (such as "user.xdg.robots.backup") of
  // the item at path to value. A file system without extended attributes
  // fails with an underlying ENOTSUP (kPosixErrorDomain).
  virtual bool setExtendedAttribute(const std::string& path, const std::string& name, std::string_view value,
                                    Error* error = nullptr);
  // The attribute's value; nullopt (with *error) when it is not set or cannot
  // be read.
  virtual std::optional<std::string> extendedAttribute(const std::string& path, const std::string& name,
                                                       Error* error = nullptr);
};

// Path text helpers (no file-system access).
// "a" + "b" -> "a/b"; "a/" + "b" -> "a/b"; "" + "b" -> "b"; "a" + "/b" -> "a/b".
std::string appendingPathComponent(std::string_view path, std::string_view component);
// "/a/b.txt" -> "b.txt"; "/a/b/" -> "b"; "/" -> "/".
std::string lastPathComponent(std::string_view path);
// "/a/b.txt" -> "/a"; "/a" -> "/"; "b" -> "".
std::string deletingLastPathComponent(std::string_view path);
// "/a/b.tar.gz" -> "gz"; "/a/.hidden" -> ""; "/a/b" -> "".
std::string pathExtension(std::string_view path);
// "/a/b.txt" -> "/a/b".
std::string deletingPathExtension(std::string_view path);

// The name a temporary file of writeFileAtomically stands for (".b.txt.tmp-
// Ab12Cd" -> "b.txt"), or "" when name is not one: what a process killed
// mid-write leaves behind, for the sweeps that put it right.
std::string atomicWriteTargetName(std::string_view name);

// Why the folder at path cannot hold a store's files, asked through `files`
// without making anything: "is not a folder", or "cannot be used: " and the
// system's reason ("Not a directory", "Permission denied") for the folder,
// or, when it is missing, for the nearest folder above it that the store
// would make it in. Empty when nothing in the way is found.
std::string folderUnusableReason(FileManager& files, const std::string& path);

}  // namespace tessera::foundation
