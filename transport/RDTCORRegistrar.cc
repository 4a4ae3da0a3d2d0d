/*
 * Keeps two maps, from target to uploader and from target to storage, that are changed and copied
 * only in blocks on one serial queue. Registrations are queued and return at once; readers wait
 * for the queue and get a copy, so whatever the same thread registered earlier is in it.
 * Life-cycle calls walk such copies outside the queue, which leaves the objects they call free to
 * read the registrar themselves.
 */
#include "transport/RDTCORRegistrar.h"

#include "platform/dispatch/Queue.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {

std::shared_ptr<RDTCORRegistrar> RDTCORRegistrar::sharedInstance() {
  static std::shared_ptr<RDTCORRegistrar> shared = std::make_shared<RDTCORRegistrar>();
  return shared;
}

RDTCORRegistrar::RDTCORRegistrar() : registrarQueue_(dispatch::Queue::createSerial("zoz.revavi.RDTCORRegistrar")) {}

void RDTCORRegistrar::registerUploader(std::shared_ptr<RDTCORUploader> uploader, RDTCORTarget target) {
  // The block doesn't own the registrar, and does nothing if it is gone by then. weak_from_this()
  // is empty when no shared_ptr owns the registrar, and a registration made on such a one is
  // dropped.
  std::weak_ptr<RDTCORRegistrar> weakSelf = weak_from_this();
  registrarQueue_->async([weakSelf, uploader = std::move(uploader), target] {
    auto self = weakSelf.lock();
    if (!self) return;
    RDTCORLogDebug("Registered an uploader: %p for target:%ld", static_cast<void*>(uploader.get()),
                   static_cast<long>(target));
    self->targetToUploader_[target] = uploader;
  });
}

void RDTCORRegistrar::registerStorage(std::shared_ptr<RDTCORStorageProtocol> storage, RDTCORTarget target) {
  std::weak_ptr<RDTCORRegistrar> weakSelf = weak_from_this();
  registrarQueue_->async([weakSelf, storage = std::move(storage), target] {
    auto self = weakSelf.lock();
    if (!self) return;
    RDTCORLogDebug("Registered storage: %p for target:%ld", static_cast<void*>(storage.get()),
                   static_cast<long>(target));
    self->targetToStorage_[target] = storage;
    // The waiters are taken out of the map before they run, so each runs once: two blocks waiting
    // for a target both run at its first storage, in the order they were added, and a storage that
    // replaces it finds none.
    auto waiters = self->storageWaiters_.extract(target);
    if (waiters) {
      for (const auto& block : waiters.mapped()) block();
    }
  });
}

void RDTCORRegistrar::whenStorageRegistered(RDTCORTarget target, std::function<void()> block) {
  std::weak_ptr<RDTCORRegistrar> weakSelf = weak_from_this();
  registrarQueue_->async([weakSelf, target, block = std::move(block)] {
    auto self = weakSelf.lock();
    if (!self) return;
    // The test and the push happen in one block on the serial queue, so a registration can't fall
    // between them and leave the block waiting.
    if (self->targetToStorage_.count(target)) {
      block();
    } else {
      self->storageWaiters_[target].push_back(block);
    }
  });
}

std::map<RDTCORTarget, std::shared_ptr<RDTCORUploader>> RDTCORRegistrar::targetToUploader() const {
  std::map<RDTCORTarget, std::shared_ptr<RDTCORUploader>> result;
  registrarQueue_->sync([&] { result = targetToUploader_; });
  return result;
}

std::map<RDTCORTarget, std::shared_ptr<RDTCORStorageProtocol>> RDTCORRegistrar::targetToStorage() const {
  std::map<RDTCORTarget, std::shared_ptr<RDTCORStorageProtocol>> result;
  registrarQueue_->sync([&] { result = targetToStorage_; });
  return result;
}

void RDTCORRegistrar::appWillTerminate(RDTCORApplication& application) {
  for (auto& [target, uploader] : targetToUploader())
    if (uploader->respondsToAppWillTerminate()) uploader->appWillTerminate(application);
  for (auto& [target, storage] : targetToStorage())
    if (storage->respondsToAppWillTerminate()) storage->appWillTerminate(application);
}

void RDTCORRegistrar::appWillBackground(RDTCORApplication& application) {
  for (auto& [target, uploader] : targetToUploader())
    if (uploader->respondsToAppWillBackground()) uploader->appWillBackground(application);
  for (auto& [target, storage] : targetToStorage())
    if (storage->respondsToAppWillBackground()) storage->appWillBackground(application);
}

void RDTCORRegistrar::appWillForeground(RDTCORApplication& application) {
  for (auto& [target, uploader] : targetToUploader())
    if (uploader->respondsToAppWillForeground()) uploader->appWillForeground(application);
  for (auto& [target, storage] : targetToStorage())
    if (storage->respondsToAppWillForeground()) storage->appWillForeground(application);
}

// Waits for the registrar's queue, so it must not be called on it, for instance from a
// whenStorageRegistered() block. The pointer returned shares ownership, so the storage outlives a
// later replacement in the map.
std::shared_ptr<RDTCORStorageProtocol> RDTCORRegisteredStorage(RDTCORTarget target) {
  auto mapping = RDTCORRegistrar::sharedInstance()->targetToStorage();
  auto found = mapping.find(target);
  return found == mapping.end() ? nullptr : found->second;
}

}  // namespace tessera
