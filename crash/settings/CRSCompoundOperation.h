// CRSCompoundOperation: runs a set of CRSKitAsyncOperations on a queue of its
// own and finishes once every one of them has finished, with no error when
// all succeeded and with one error gathering theirs when any failed. A
// failed sub-operation does not stop the others.
//
// It counts through the sub-operations' asyncCompletion (each success or
// error) and decides through their completion blocks (after each has
// finished): the compound operation wraps both when it starts, keeping the
// sub-operation's own ones, which then run on its counting queue.
//
// It delivers its own outcome once: further completions of sub-operations
// after that change nothing. A cancelled compound operation finishes with
// the cancelled error; cancelled before it started, it queues its
// cancelled sub-operations so that each ends at once without its main().
//
// REQUIRES: at least one sub-operation (finishing is driven by theirs), set
// before the compound operation starts. A sub-operation that ends without
// finishWithError is never counted.
//
// Thread-safety: every method may be called from any thread; counts, errors
// and the decision to finish change only on the serial counting queue, where
// the sub-operations' own completions run one at a time (so those must not
// wait for that queue themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/settings/CRSAsyncOperation.h"
#include "platform/dispatch/Queue.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

inline constexpr const char* CRSCompoundOperationErrorDomain =
    "zoz.revavi.vevivide.rarivuviduv.CRSCompoundOperation.error";
// The unsigned 32-bit values 2^32 - 2 and 2^32 - 3 in the signed code.
inline constexpr int64_t CRSCompoundOperationErrorCodeCancelled = 4294967294;
inline constexpr int64_t CRSCompoundOperationErrorCodeSuboperationFailed = 4294967293;
inline constexpr const char* CRSCompoundOperationErrorUserInfoKeyUnderlyingErrors =
    "zoz.revavi.vevivide.rarivuviduv.CRSCompoundOperation.error.user-info-key.underlying-errors";

class CRSCompoundOperation : public CRSKitAsyncOperation {
 public:
  static std::shared_ptr<CRSCompoundOperation> create();
  ~CRSCompoundOperation() override;

  // REQUIRES: set before the operation starts.
  std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations() const;
  void setOperations(std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations);

  const std::shared_ptr<dispatch::OperationQueue>& compoundQueue() const { return compoundQueue_; }
  const std::shared_ptr<dispatch::Queue>& countingQueue() const { return countingQueue_; }
  // Sub-operations that finished without error, and the errors of those
  // that failed in the order they arrived. Read on any thread.
  uint64_t completedOperations() const;
  std::vector<foundation::Error> errors() const;

  // Wraps each sub-operation's completions and queues it; returns at once.
  void main() override;
  // See the header comment. The cancelled error reads "<name> cancelled".
  void cancel() override;

  // The wrappers main() installs (public so that a caller can queue a
  // sub-operation of its own the same way).
  void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<CRSKitAsyncOperation>& operation);
  void injectCompoundSyncCompletionInOperation(const std::shared_ptr<CRSKitAsyncOperation>& operation);
  // On the counting queue: adds the error, or counts a success.
  void updateCompletionCountsWithError(const std::optional<foundation::Error>& error);
  // On the counting queue: finishes the compound operation when it is
  // cancelled, or when every sub-operation has been counted.
  void attemptCompoundCompletion();

 private:
  CRSCompoundOperation();
  // Runs on the counting queue.
  void attemptCompoundCompletionOnCountingQueue();

  const std::shared_ptr<dispatch::OperationQueue> compoundQueue_;
  const std::shared_ptr<dispatch::Queue> countingQueue_;
  // For readers off the counting queue.
  mutable base::Mutex mutex_;
  std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations_ GUARDED_BY(mutex_);
  uint64_t completedOperations_ GUARDED_BY(mutex_) = 0;
  std::vector<foundation::Error> errors_ GUARDED_BY(mutex_);
  bool queued_ GUARDED_BY(mutex_) = false;     // main() or cancel() handed the sub-operations to compoundQueue
  bool delivered_ = false;  // the outcome went out (counting queue only)
};

}  // namespace tessera
