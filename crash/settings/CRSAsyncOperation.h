// CRSKitAsyncOperation and CRSAsyncOperation: operations whose work ends
// later, on another thread, than main() returns. start() marks the
// operation executing and runs main(); the operation then stays executing
// until the subclass ends it (finishWithError, or markDone for
// CRSAsyncOperation), so a queue that limits how many operations run counts
// it for as long as its work really lasts. The settings download and the
// network jobs of the crash reporter derive from CRSKitAsyncOperation, and so
// does CRSCompoundOperation.
//
// States: ready, executing ("isExecuting" announced true), finished
// ("isExecuting" false, then "isFinished" true); there is no way back from
// finished. An operation cancelled before it starts goes straight to
// finished without running main(). The announcements reach the observers of
// dispatch::Operation, which report changes only.
//
// Thread-safety: every method may be called from any thread. The state
// changes and their announcements happen under the operation's recursive
// lock, so an observer may read the state on the announcing thread; start()
// and main() run on the thread that starts the operation, finishWithError
// may come from any thread. Operations live in std::shared_ptr.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

// The state machine: a subclass ends its work with markDone. Its lock is
// "zaz.udodoviruze.async-operation-lock" unless a subclass names its own.
class CRSAsyncOperation : public dispatch::Operation {
 public:
  ~CRSAsyncOperation() override;

  bool isAsynchronous() const override { return true; }
  bool isConcurrent() const { return true; }

  // Ends at once (finished, main() never run) when the operation was
  // cancelled; otherwise marks it executing and runs main() on this thread.
  // A second start does nothing. Subclasses do not override it.
  void start() final;

  const std::string& lockName() const { return lockName_; }

  // When cancelled: markDone and true. Otherwise false.
  bool checkForCancellation();
  // Under the lock: executing, announced as "isExecuting".
  void markStarted();
  // Under the lock: not executing, then finished ("isExecuting", then
  // "isFinished").
  void markDone();
  // Runs block with the lock held.
  void lock(const std::function<void()>& block);

 protected:
  explicit CRSAsyncOperation(std::string lockName = "zaz.udodoviruze.async-operation-lock");

 private:
  const std::string lockName_;
  mutable std::recursive_mutex lock_;
  std::atomic<bool> started_{false};
};

// The state machine with a completion that finishWithError calls before the
// operation ends. Its lock is "zoz.revavi.vevivide.rarivuviduv.<class>-lock"
// with the subclass's name.
class CRSKitAsyncOperation : public CRSAsyncOperation {
 public:
  using AsyncCompletion = std::function<void(const std::optional<foundation::Error>& error)>;

  ~CRSKitAsyncOperation() override;

  // Calls asyncCompletion() with the error when one is set, then markDone.
  // May be called more than once; each call runs the completion set at that
  // moment.
  void finishWithError(const std::optional<foundation::Error>& error);

  // Called by finishWithError before the operation ends. The compound
  // operation replaces it on its sub-operations.
  AsyncCompletion asyncCompletion() const;
  void setAsyncCompletion(AsyncCompletion completion);

 protected:
  // className: the name the lock is named after (the subclass's own).
  explicit CRSKitAsyncOperation(const std::string& className = "CRSKitAsyncOperation");

 private:
  mutable base::Mutex completionLock_;
  AsyncCompletion asyncCompletion_ GUARDED_BY(completionLock_);
};

}  // namespace tessera
