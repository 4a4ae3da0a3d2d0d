// FaultyFileManager: the process's file manager with chosen calls failing the
// way a real disk fails them: a full disk (ENOSPC), a rename the file system
// refuses, a file that cannot be read. Every call forwards to the manager it
// wraps (the default one when it was made) unless a fault matches it; a
// matching call does nothing and answers the error the foundation's own file
// code would give: kFoundationErrorDomain, kFileReadError or kFileWriteError
// after the method (kFileNoSuchFileError for ENOENT, kFileExistsError for
// EEXIST), kFilePathErrorKey and a description with the reason in the
// user-info, and the errno value in kPosixErrorDomain as the underlying error.
//
// A fault is chosen per method, optionally only for paths containing a text
// and optionally only after a number of matching calls went through. Once it
// starts it stays (a full disk stays full) until clearFaults(). Faults act on
// the call they name only: a copy made by the wrapped manager reads and writes
// through that manager, so a kWriteFileAtomically fault does not fail copies.
//
//   test::FaultyFileManagerScope files({{.method = Method::kWriteFileAtomically}});
//   EXPECT_FALSE(store.save());
//   EXPECT_EQ(files->failures(), 1);
//
// Thread-safety: every method may be called from any thread; the product code
// under test calls it from its own queues while the test adds or clears
// faults. The scope is owned by the test thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"

namespace tessera::test {

class FaultyFileManager : public foundation::FileManager {
 public:
  // The virtual methods of FileManager a fault can name. fileExists has no
  // way to report an error and always forwards.
  enum class Method {
    kCreateDirectory,
    kWriteFileAtomically,
    kReadFile,
    kRemoveEntry,
    kMoveItem,
    kCopyItem,
    kLinkItem,
    kContentsOfDirectory,
    kCanonicalPath,
    kAttributesOfItem,
    kSetPermissions,
    kSetModificationDate,
    kSetExtendedAttribute,
    kCreateFile,
    kReplaceItem,
  };

  struct Fault {
    Method method = Method::kWriteFileAtomically;
    // The errno value the failure carries. ENOSPC: a full disk.
    int posixError = ENOSPC;
    // When not empty, only calls whose path (either path, for a move or a
    // copy) contains this text fail.
    std::string pathContains;
    // This many matching calls go through before the fault starts.
    int afterSuccesses = 0;
    // kCopyItem only: when set, written at the destination before the copy
    // fails, as a copy cut short by a filling disk leaves a part behind.
    std::optional<std::string> partialCopy;
  };

  // Wraps `wrapped`, or the current default manager when it is null.
  explicit FaultyFileManager(std::shared_ptr<foundation::FileManager> wrapped = nullptr);

  // Adds a fault; when several match a call, the first added decides.
  void addFault(Fault fault);
  // Removes every fault: from now on every call forwards.
  void clearFaults();
  // How many calls failed because of a fault so far.
  int failures() const;

  // Fails the n-th call (counting from 1, from now on) of any method a fault
  // can name, whatever its path, with posixError; when persistent, every
  // later call fails too (a disk that stays full), otherwise only that one
  // (a read that hits a bad sector once). Replaces an earlier countdown;
  // n <= 0 stops counting. The per-method faults above are looked at first.
  void failCall(int n, int posixError = EIO, bool persistent = false);
  // Calls counted since the last failCall().
  int calls() const;

  using foundation::FileManager::writeFileAtomically;

  bool createDirectory(const std::string& path, bool withIntermediates, foundation::Error* error = nullptr) override;
  bool writeFileAtomically(const std::string& path, const void* bytes, size_t length,
                           foundation::Error* error = nullptr, mode_t permissions = 0644) override;
  std::optional<foundation::Value::Data> readFile(const std::string& path, foundation::Error* error = nullptr) override;
  // A kReadFile fault fails bounded reads too (missing for ENOENT, a read
  // error otherwise).
  foundation::BoundedRead readBoundedFile(const std::string& path, uint64_t maximumLength) override;
  bool removeEntry(const std::string& path, foundation::Error* error = nullptr) override;
  bool moveItem(const std::string& from, const std::string& to, foundation::Error* error = nullptr) override;
  bool copyItem(const std::string& from, const std::string& to, foundation::Error* error = nullptr) override;
  bool linkItem(const std::string& from, const std::string& to, foundation::Error* error = nullptr) override;
  std::unique_ptr<foundation::FileWriter> createFile(const std::string& path, mode_t permissions,
                                                     foundation::Error* error = nullptr) override;
  bool replaceItem(const std::string& from, const std::string& to, foundation::Error* error = nullptr) override;
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                              foundation::Error* error = nullptr) override;
  bool fileExists(const std::string& path, bool* isDirectory = nullptr) override;
  std::optional<std::string> canonicalPath(const std::string& path, foundation::Error* error = nullptr) override;
  std::optional<foundation::FileAttributes> attributesOfItem(const std::string& path,
                                                             foundation::Error* error = nullptr) override;
  bool setPermissions(const std::string& path, mode_t permissions, foundation::Error* error = nullptr) override;
  bool setModificationDate(const std::string& path, foundation::Date date,
                           foundation::Error* error = nullptr) override;
  bool setExtendedAttribute(const std::string& path, const std::string& name, std::string_view value,
                            foundation::Error* error = nullptr) override;

 private:
  struct Armed {
    Fault fault;
    int passed = 0;  // matching calls let through so far
  };

  // The fault that fails this call, counting the call against afterSuccesses.
  std::optional<Fault> faultFor(Method method, const std::string& path, const std::string& other = {});
  // Stores the injected error for `path` in *error; returns false.
  static bool fail(foundation::Error* error, Method method, const std::string& path, int posixError);

  const std::shared_ptr<foundation::FileManager> wrapped_;
  mutable base::Mutex mutex_;
  std::vector<Armed> faults_ GUARDED_BY(mutex_);
  int failures_ GUARDED_BY(mutex_) = 0;
  int failAt_ GUARDED_BY(mutex_) = 0;  // the countdown's call number, 0 when off
  int countdownError_ GUARDED_BY(mutex_) = EIO;
  bool countdownPersistent_ GUARDED_BY(mutex_) = false;
  int calls_ GUARDED_BY(mutex_) = 0;
};

// Installs a FaultyFileManager (wrapping the current default) as the process's
// default manager for the lifetime of the scope, then puts back the manager
// that was the default before.
class FaultyFileManagerScope {
 public:
  explicit FaultyFileManagerScope(std::initializer_list<FaultyFileManager::Fault> faults = {});
  ~FaultyFileManagerScope();
  FaultyFileManagerScope(const FaultyFileManagerScope&) = delete;
  FaultyFileManagerScope& operator=(const FaultyFileManagerScope&) = delete;

  FaultyFileManager& files() const { return *files_; }
  FaultyFileManager* operator->() const { return files_.get(); }

 private:
  std::shared_ptr<FaultyFileManager> files_;
  std::shared_ptr<foundation::FileManager> previous_;
};

}  // namespace tessera::test
