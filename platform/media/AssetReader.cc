/*
 * Keeps the state of one reading: which outputs belong to it, whether it is running and why it
 * failed. startReading prepares the outputs and switches to Reading; from then on the outputs
 * report back through outputFinished and fail. Status changes are made under mutex_, while
 * status() reads the atomic without it.
 */
#include "platform/media/AssetReader.h"

#include "platform/media/Asset.h"
#include "platform/media/AssetReaderOutput.h"
#include "platform/media/internal/AssetReaderInternal.h"

namespace tessera::media {

using foundation::Error;

std::shared_ptr<AssetReader> AssetReader::create(std::shared_ptr<Asset> asset, Error* error) {
  if (!asset) {
    if (error) *error = assetReaderError(kAssetReaderInvalidSetupError, "There is no asset to read");
    return nullptr;
  }
  // Called for its effect: it loads the tracks or waits for a running load, so the status below is
  // final.
  asset->tracks();
  Error failure;
  if (asset->statusOfValueForKey(kAssetTracksKey, &failure) != KeyValueStatus::Loaded) {
    if (error) *error = failure;
    return nullptr;
  }
  return std::shared_ptr<AssetReader>(new AssetReader(std::move(asset)));
}

std::optional<Error> AssetReader::error() const {
  base::MutexLock lock(mutex_);
  return error_;
}

bool AssetReader::canAddOutput(const std::shared_ptr<AssetReaderOutput>& output) const {
  if (!output || status() != AssetReaderStatus::Unknown) return false;
  base::MutexLock lock(mutex_);
  return !output->attached_;
}

void AssetReader::addOutput(const std::shared_ptr<AssetReaderOutput>& output) {
  if (!canAddOutput(output)) return;
  base::MutexLock lock(mutex_);
  output->attached_ = true;
  output->reader_ = weak_from_this();
  outputs_.push_back(output);
}

std::vector<std::shared_ptr<AssetReaderOutput>> AssetReader::outputs() const {
  base::MutexLock lock(mutex_);
  return outputs_;
}

bool AssetReader::startReading() {
  base::MutexLock lock(mutex_);
  if (status() != AssetReaderStatus::Unknown) return false;
  Error failure;
  if (outputs_.empty()) failure = assetReaderError(kAssetReaderInvalidSetupError, "The reader has no outputs");
  // The first failure ends the loop. prepare() runs with mutex_ held, so it must not call reader
  // methods that lock it.
  for (auto& output : outputs_) {
    if (failure.isSet()) break;
    output->prepare(&failure);
  }
  if (failure.isSet()) {
    error_ = failure;
    status_ = AssetReaderStatus::Failed;
    return false;
  }
  status_ = AssetReaderStatus::Reading;
  return true;
}

void AssetReader::cancelReading() {
  base::MutexLock lock(mutex_);
  AssetReaderStatus current = status();
  if (current == AssetReaderStatus::Unknown || current == AssetReaderStatus::Reading) {
    status_ = AssetReaderStatus::Cancelled;
  }
}

void AssetReader::outputFinished() {
  base::MutexLock lock(mutex_);
  // Each output reports its end once. With two outputs the first makes 1 of 2 and reading goes on;
  // the second completes it, unless it was cancelled or failed meanwhile.
  ++finishedOutputs_;
  if (finishedOutputs_ >= outputs_.size() && status() == AssetReaderStatus::Reading) {
    status_ = AssetReaderStatus::Completed;
  }
}

void AssetReader::fail(const Error& error) {
  base::MutexLock lock(mutex_);
  // The first error wins; a later one, or one after cancelling, is dropped.
  if (status() != AssetReaderStatus::Reading) return;
  error_ = error;
  status_ = AssetReaderStatus::Failed;
}

}  // namespace tessera::media
