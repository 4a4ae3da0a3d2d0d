/*
 * Puts a layer over another file manager that can fail chosen calls and forwards the rest. An
 * override that can fail first asks faultFor, which checks the listed faults and then the
 * countdown set by failCall; a hit goes to fail, which builds the error, and a miss goes to the
 * wrapped manager. The lists and counters are shared under one mutex, which is released before the
 * wrapped manager is called. The scope class at the end installs such a layer as the default
 * manager and later restores the previous one.
 */
#include "tests/common/FaultyFileManager.h"

#include <cstring>
#include <fstream>

namespace tessera::test {

using foundation::Error;
using foundation::FileManager;

namespace {

// Chooses between the read and write error codes in fail, and the wording of its description. A
// method not listed here is reported as a write.
bool reads(FaultyFileManager::Method method) {
  using Method = FaultyFileManager::Method;
  return method == Method::kReadFile || method == Method::kContentsOfDirectory ||
         method == Method::kCanonicalPath || method == Method::kAttributesOfItem;
}

}  // namespace

// The default manager is looked up once, at construction. An instance meant to become the default
// must therefore be built before it is installed, or it would wrap itself.
FaultyFileManager::FaultyFileManager(std::shared_ptr<FileManager> wrapped)
    : wrapped_(wrapped ? std::move(wrapped) : FileManager::defaultManager()) {}

void FaultyFileManager::addFault(Fault fault) {
  base::MutexLock lock(mutex_);
  faults_.push_back(Armed{std::move(fault)});
}

// Drops the listed faults together with their passed counts. The countdown of failCall and the
// failure total are kept apart and stay as they are.
void FaultyFileManager::clearFaults() {
  base::MutexLock lock(mutex_);
  faults_.clear();
}

// Counts listed faults and countdown failures together, over the object's whole life; neither
// clearFaults nor failCall resets it.
int FaultyFileManager::failures() const {
  base::MutexLock lock(mutex_);
  return failures_;
}

// Restarts calls_ but leaves failures_ alone, so a caller wanting the failures of one countdown
// has to take a difference. A negative n is stored as 0, which turns the countdown off.
void FaultyFileManager::failCall(int n, int posixError, bool persistent) {
  base::MutexLock lock(mutex_);
  failAt_ = n > 0 ? n : 0;
  countdownError_ = posixError;
  countdownPersistent_ = persistent;
  calls_ = 0;
}

int FaultyFileManager::calls() const {
  base::MutexLock lock(mutex_);
  return calls_;
}

// Decides the fate of one call and updates the counters under the same lock, so concurrent calls
// get distinct numbers. The fault is returned by value because the list may change once the lock
// is released.
std::optional<FaultyFileManager::Fault> FaultyFileManager::faultFor(Method method, const std::string& path,
                                                                    const std::string& other) {
  base::MutexLock lock(mutex_);
  for (Armed& armed : faults_) {
    const Fault& fault = armed.fault;
    if (fault.method != method) continue;
    if (!fault.pathContains.empty() && path.find(fault.pathContains) == std::string::npos &&
        other.find(fault.pathContains) == std::string::npos)
      continue;
    // With afterSuccesses = 2, matching calls one and two go through and the third fails, as do
    // later ones. A call let through here returns at once: later faults in the list do not see it,
    // and the countdown does not count it.
    if (armed.passed < fault.afterSuccesses) {
      ++armed.passed;
      return std::nullopt;
    }
    ++failures_;
    return fault;
  }
  // Counting goes on with the countdown off, so calls() works without an armed fault. With failAt_
  // = 3, calls 1 and 2 forward and call 3 fails; call 4 fails only when persistent.
  ++calls_;
  if (failAt_ > 0 && (calls_ == failAt_ || (countdownPersistent_ && calls_ > failAt_))) {
    ++failures_;
    return Fault{.method = method, .posixError = countdownError_};
  }
  return std::nullopt;
}

// Starts from the general read or write code, then lets ENOENT and EEXIST replace it whatever the
// method. The override returns this result directly when it answers bool, and drops it when it has
// an empty optional or null pointer to return.
bool FaultyFileManager::fail(Error* error, Method method, const std::string& path, int posixError) {
  int64_t code = reads(method) ? foundation::kFileReadError : foundation::kFileWriteError;
  if (posixError == ENOENT) code = foundation::kFileNoSuchFileError;
  if (posixError == EEXIST) code = foundation::kFileExistsError;
  Error made(foundation::kFoundationErrorDomain, code,
             foundation::Value::dictionary(
                 {{foundation::kLocalizedDescriptionKey,
                   std::string(reads(method) ? "Reading" : "Changing") + " \"" + path +
                       "\" failed: " + std::strerror(posixError)},
                  {foundation::kFilePathErrorKey, path}}));
  made.setUnderlyingError(Error(foundation::kPosixErrorDomain, posixError));
  return foundation::setError(error, std::move(made));
}

bool FaultyFileManager::createDirectory(const std::string& path, bool withIntermediates, Error* error) {
  if (auto fault = faultFor(Method::kCreateDirectory, path)) return fail(error, fault->method, path, fault->posixError);
  return wrapped_->createDirectory(path, withIntermediates, error);
}

bool FaultyFileManager::writeFileAtomically(const std::string& path, const void* bytes, size_t length, Error* error,
                                            mode_t permissions) {
  if (auto fault = faultFor(Method::kWriteFileAtomically, path))
    return fail(error, fault->method, path, fault->posixError);
  return wrapped_->writeFileAtomically(path, bytes, length, error, permissions);
}

std::optional<foundation::Value::Data> FaultyFileManager::readFile(const std::string& path, Error* error) {
  if (auto fault = faultFor(Method::kReadFile, path)) {
    fail(error, fault->method, path, fault->posixError);
    return std::nullopt;
  }
  return wrapped_->readFile(path, error);
}

// Asks for kReadFile, so bounded and plain reads share one fault's afterSuccesses count. There is
// no Error parameter, so the failure travels in the status and posixError of the result.
foundation::BoundedRead FaultyFileManager::readBoundedFile(const std::string& path, uint64_t maximumLength) {
  if (auto fault = faultFor(Method::kReadFile, path)) {
    foundation::BoundedRead read;
    read.status = fault->posixError == ENOENT ? foundation::BoundedReadStatus::kMissing
                                              : foundation::BoundedReadStatus::kReadError;
    read.maximumLength = maximumLength;
    read.posixError = fault->posixError;
    return read;
  }
  return wrapped_->readBoundedFile(path, maximumLength);
}

bool FaultyFileManager::removeEntry(const std::string& path, Error* error) {
  if (auto fault = faultFor(Method::kRemoveEntry, path)) return fail(error, fault->method, path, fault->posixError);
  return wrapped_->removeEntry(path, error);
}

// Both paths are offered for matching, but the error names the source. replaceItem does the same,
// while copyItem and linkItem name the destination.
bool FaultyFileManager::moveItem(const std::string& from, const std::string& to, Error* error) {
  if (auto fault = faultFor(Method::kMoveItem, from, to)) return fail(error, fault->method, from, fault->posixError);
  return wrapped_->moveItem(from, to, error);
}

bool FaultyFileManager::copyItem(const std::string& from, const std::string& to, Error* error) {
  if (auto fault = faultFor(Method::kCopyItem, from, to)) {
    // Written directly rather than through a manager, so it is neither counted nor failed. The
    // stream truncates an existing destination, and the temporary closes at the end of the
    // statement, before the failure is reported. Countdown faults carry no partialCopy and leave
    // the destination untouched.
    if (fault->partialCopy) std::ofstream(to, std::ios::binary) << *fault->partialCopy;
    return fail(error, fault->method, to, fault->posixError);
  }
  return wrapped_->copyItem(from, to, error);
}

bool FaultyFileManager::linkItem(const std::string& from, const std::string& to, Error* error) {
  if (auto fault = faultFor(Method::kLinkItem, from, to)) return fail(error, fault->method, to, fault->posixError);
  return wrapped_->linkItem(from, to, error);
}

// Only the creation can fail here. The writer is handed back as the wrapped manager made it, with
// no fault layer around it.
std::unique_ptr<foundation::FileWriter> FaultyFileManager::createFile(const std::string& path, mode_t permissions,
                                                                      Error* error) {
  if (auto fault = faultFor(Method::kCreateFile, path)) {
    fail(error, fault->method, path, fault->posixError);
    return nullptr;
  }
  return wrapped_->createFile(path, permissions, error);
}

bool FaultyFileManager::replaceItem(const std::string& from, const std::string& to, Error* error) {
  if (auto fault = faultFor(Method::kReplaceItem, from, to)) return fail(error, fault->method, from, fault->posixError);
  return wrapped_->replaceItem(from, to, error);
}

std::optional<std::vector<std::string>> FaultyFileManager::contentsOfDirectory(const std::string& path,
                                                                               Error* error) {
  if (auto fault = faultFor(Method::kContentsOfDirectory, path)) {
    fail(error, fault->method, path, fault->posixError);
    return std::nullopt;
  }
  return wrapped_->contentsOfDirectory(path, error);
}

// Skips faultFor, so existence checks do not shift the call numbers that failCall counts.
bool FaultyFileManager::fileExists(const std::string& path, bool* isDirectory) {
  return wrapped_->fileExists(path, isDirectory);
}

std::optional<std::string> FaultyFileManager::canonicalPath(const std::string& path, Error* error) {
  if (auto fault = faultFor(Method::kCanonicalPath, path)) {
    fail(error, fault->method, path, fault->posixError);
    return std::nullopt;
  }
  return wrapped_->canonicalPath(path, error);
}

std::optional<foundation::FileAttributes> FaultyFileManager::attributesOfItem(const std::string& path, Error* error) {
  if (auto fault = faultFor(Method::kAttributesOfItem, path)) {
    fail(error, fault->method, path, fault->posixError);
    return std::nullopt;
  }
  return wrapped_->attributesOfItem(path, error);
}

bool FaultyFileManager::setPermissions(const std::string& path, mode_t permissions, Error* error) {
  if (auto fault = faultFor(Method::kSetPermissions, path)) return fail(error, fault->method, path, fault->posixError);
  return wrapped_->setPermissions(path, permissions, error);
}

bool FaultyFileManager::setModificationDate(const std::string& path, foundation::Date date, Error* error) {
  if (auto fault = faultFor(Method::kSetModificationDate, path))
    return fail(error, fault->method, path, fault->posixError);
  return wrapped_->setModificationDate(path, date, error);
}

// Faults are matched on the path alone; the attribute name plays no part.
bool FaultyFileManager::setExtendedAttribute(const std::string& path, const std::string& name, std::string_view value,
                                             Error* error) {
  if (auto fault = faultFor(Method::kSetExtendedAttribute, path))
    return fail(error, fault->method, path, fault->posixError);
  return wrapped_->setExtendedAttribute(path, name, value, error);
}

// The layer is built first, while the old manager is still the default, and gets its faults before
// it is installed, so no call through the default can slip past them.
FaultyFileManagerScope::FaultyFileManagerScope(std::initializer_list<FaultyFileManager::Fault> faults)
    : files_(std::make_shared<FaultyFileManager>()) {
  for (const auto& fault : faults) files_->addFault(fault);
  previous_ = FileManager::setDefaultManagerForTesting(files_);
}

// Restores the manager saved at construction, so nested scopes must end in reverse order of their
// creation.
FaultyFileManagerScope::~FaultyFileManagerScope() { FileManager::setDefaultManagerForTesting(previous_); }

}  // namespace tessera::test
