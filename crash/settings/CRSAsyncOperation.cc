/*
 * Drives an operation whose work outlives main(). start() lets one caller through, ends a
 * cancelled operation at once and otherwise announces executing before it runs main(); the work
 * later ends through markDone, which finishWithError calls after the completion. State changes
 * share one recursive lock, while the completion has a mutex of its own that is released before it
 * is called.
 */
#include "crash/settings/CRSAsyncOperation.h"

#include <stdexcept>
#include <utility>

namespace tessera {

// ---------------------------------------------------------------------------
// CRSKitAsyncOperation

CRSAsyncOperation::CRSAsyncOperation(std::string lockName) : lockName_(std::move(lockName)) {}

CRSAsyncOperation::~CRSAsyncOperation() = default;

void CRSAsyncOperation::start() {
  if (started_.load()) return;
  if (!isCancelled() && !isReady()) throw std::logic_error("start() before the operation's dependencies finished");
  // Two threads can both pass the load above, and exchange lets just one of them go on. The
  // earlier load makes a late second start return before it reaches the dependency check, which
  // could throw.
  if (started_.exchange(true)) return;
  if (checkForCancellation()) return;
  markStarted();
  main();
}

bool CRSAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

void CRSAsyncOperation::markStarted() {
  std::lock_guard guard(lock_);
  setExecuting(true);
}

void CRSAsyncOperation::markDone() {
  // The platform's operation runs its completion block from inside
  // setFinished, so that block runs under this lock too: it must not wait
  // for a thread that takes it.
  std::lock_guard guard(lock_);
  setExecuting(false);
  setFinished(true);
}

void CRSAsyncOperation::lock(const std::function<void()>& block) {
  std::lock_guard guard(lock_);
  block();
}

// ---------------------------------------------------------------------------
// CRSKitAsyncOperation

CRSKitAsyncOperation::CRSKitAsyncOperation(const std::string& className)
    : CRSAsyncOperation("zoz.revavi.vevivide.rarivuviduv." + className + "-lock") {}

CRSKitAsyncOperation::~CRSKitAsyncOperation() = default;

void CRSKitAsyncOperation::finishWithError(const std::optional<foundation::Error>& error) {
  // Works on a copy, so the completion may itself call setAsyncCompletion without blocking on
  // completionLock_.
  AsyncCompletion completion = asyncCompletion();
  if (completion) completion(error);
  markDone();
}

CRSKitAsyncOperation::AsyncCompletion CRSKitAsyncOperation::asyncCompletion() const {
  base::MutexLock guard(completionLock_);
  return asyncCompletion_;
}

void CRSKitAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
  // Destroying the old completion can run destructors of what it captured, and those may call back
  // into this operation.
  AsyncCompletion previous;  // destroyed after the lock is released
  base::MutexLock guard(completionLock_);
  previous = std::move(asyncCompletion_);
  asyncCompletion_ = std::move(completion);
}

}  // namespace tessera
