/*
 * Runs sub-operations on a private queue and turns their separate endings into one outcome. main()
 * wraps both completions of each sub-operation and queues it; a finishing sub-operation first
 * reports success or error, which is counted on the serial counting queue, and then its completion
 * block asks whether the total is reached. The counting queue orders these decisions and owns
 * delivered_, while mutex_ covers the list, counts and errors that other threads read. cancel()
 * makes the same attempt once the sub-operations are queued, and otherwise leaves the ending to
 * start().
 */
#include "crash/settings/CRSCompoundOperation.h"

namespace tessera {

namespace {

// An error as user-info can carry it.
foundation::Value valueForError(const foundation::Error& error) {
  return foundation::Value::dictionary(
      {{"domain", error.domain()}, {"code", error.code()}, {"userInfo", error.userInfo()}});
}

// Runs block on queue, inline when already there (a sub-operation finishing
// from inside another one's completion).
void runOn(const std::shared_ptr<dispatch::Queue>& queue, const dispatch::Block& block) {
  // A sync onto a serial queue from a block already running on it would wait for itself forever.
  if (queue->isCurrent()) {
    block();
  } else {
    queue->sync(block);
  }
}

}  // namespace

CRSCompoundOperation::CRSCompoundOperation()
    : CRSKitAsyncOperation("CRSCompoundOperation"),
      compoundQueue_(dispatch::OperationQueue::create("zoz.revavi.vevivide.rarivuviduv.CRSCompoundOperation")),
      countingQueue_(dispatch::Queue::createSerial(
          "zoz.revavi.vevivide.rarivuviduv.CRSCompoundOperation.dispatch-queue.counting-queue")) {}

CRSCompoundOperation::~CRSCompoundOperation() = default;

std::shared_ptr<CRSCompoundOperation> CRSCompoundOperation::create() {
  return std::shared_ptr<CRSCompoundOperation>(new CRSCompoundOperation());
}

std::vector<std::shared_ptr<CRSKitAsyncOperation>> CRSCompoundOperation::operations() const {
  base::MutexLock guard(mutex_);
  return operations_;
}

void CRSCompoundOperation::setOperations(std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations) {
  base::MutexLock guard(mutex_);
  operations_ = std::move(operations);
}

uint64_t CRSCompoundOperation::completedOperations() const {
  base::MutexLock guard(mutex_);
  return completedOperations_;
}

std::vector<foundation::Error> CRSCompoundOperation::errors() const {
  base::MutexLock guard(mutex_);
  return errors_;
}

void CRSCompoundOperation::main() {
  std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations;
  {
    base::MutexLock guard(mutex_);
    operations = operations_;
    queued_ = true;
  }
  // Both wrappers go in before addOperation, because a queued sub-operation may start and finish
  // on another thread straight away; without them it would end uncounted and the total would stay
  // short.
  for (const auto& operation : operations) {
    injectCompoundAsyncCompletionInOperation(operation);
    injectCompoundSyncCompletionInOperation(operation);
    compoundQueue_->addOperation(operation);
  }
}

void CRSCompoundOperation::cancel() {
  std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations;
  bool wasQueued;
  {
    base::MutexLock guard(mutex_);
    operations = operations_;
    wasQueued = queued_;
    queued_ = true;
  }
  if (wasQueued) {
    compoundQueue_->cancelAllOperations();
    // Marked cancelled before the attempt: were the flag set after it, the
    // sub-operations' own attempts could all run in between and the compound
    // operation would never finish.
    dispatch::Operation::cancel();
    attemptCompoundCompletion();
    return;
  }
  // Nothing queued yet: each sub-operation starts, sees its cancellation and
  // ends without running.
  for (const auto& operation : operations) operation->cancel();
  // No wrappers are installed on this path, so these endings are not counted; the compound
  // operation itself ends when start() finds it cancelled.
  for (const auto& operation : operations) compoundQueue_->addOperation(operation);
  dispatch::Operation::cancel();
}

void CRSCompoundOperation::injectCompoundAsyncCompletionInOperation(
    const std::shared_ptr<CRSKitAsyncOperation>& operation) {
  std::weak_ptr<CRSCompoundOperation> weakSelf =
      std::static_pointer_cast<CRSCompoundOperation>(shared_from_this());
  // The completion set at this moment is captured and called by the wrapper, so injecting the same
  // operation twice nests the wrappers and counts it twice. The reference back is weak because the
  // compound operation holds the sub-operations, which hold this wrapper.
  AsyncCompletion own = operation->asyncCompletion();
  operation->setAsyncCompletion([weakSelf, own](const std::optional<foundation::Error>& error) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (own) runOn(self->countingQueue_, [&] { own(error); });
    // The count goes in synchronously, before the sub-operation's finishWithError moves on to
    // markDone, so its own result is included when its completion block makes the attempt.
    self->updateCompletionCountsWithError(error);
  });
}

void CRSCompoundOperation::injectCompoundSyncCompletionInOperation(
    const std::shared_ptr<CRSKitAsyncOperation>& operation) {
  std::weak_ptr<CRSCompoundOperation> weakSelf =
      std::static_pointer_cast<CRSCompoundOperation>(shared_from_this());
  dispatch::Block own = operation->completionBlock();
  operation->setCompletionBlock([weakSelf, own] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (own) runOn(self->countingQueue_, own);
    self->attemptCompoundCompletion();
  });
}

void CRSCompoundOperation::updateCompletionCountsWithError(const std::optional<foundation::Error>& error) {
  runOn(countingQueue_, [&] {
    base::MutexLock guard(mutex_);
    if (error) {
      errors_.push_back(*error);
    } else {
      ++completedOperations_;
    }
  });
}

void CRSCompoundOperation::attemptCompoundCompletion() {
  runOn(countingQueue_, [this] { attemptCompoundCompletionOnCountingQueue(); });
}

void CRSCompoundOperation::attemptCompoundCompletionOnCountingQueue() {
  if (delivered_) return;
  if (isCancelled()) {
    delivered_ = true;
    finishWithError(foundation::Error::withDescription(CRSCompoundOperationErrorDomain,
                                                        CRSCompoundOperationErrorCodeCancelled, name() + " cancelled"));
    setAsyncCompletion(nullptr);
    return;
  }
  std::optional<foundation::Error> outcome;
  {
    base::MutexLock guard(mutex_);
    // With three sub-operations, two successes and one error give 2 + 1 = 3, and the outcome
    // carries one underlying error; after two reports 2 != 3 and the decision is left to a later
    // completion block. Each sub-operation must report once, since a second report would count as
    // another sub-operation.
    if (completedOperations_ + errors_.size() != operations_.size()) return;
    if (!errors_.empty()) {
      foundation::Value underlying = foundation::Value::array();
      for (const auto& error : errors_) underlying.append(valueForError(error));
      outcome = foundation::Error(
          CRSCompoundOperationErrorDomain, CRSCompoundOperationErrorCodeSuboperationFailed,
          foundation::Value::dictionary({{CRSCompoundOperationErrorUserInfoKeyUnderlyingErrors, underlying}}));
    }
  }
  // Set before finishWithError, whose completion may call cancel() and come back here inline on
  // the counting queue. mutex_ is released by now, so that completion can also read errors() and
  // completedOperations().
  delivered_ = true;
  finishWithError(outcome);
}

}  // namespace tessera
