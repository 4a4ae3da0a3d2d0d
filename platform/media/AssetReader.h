// AssetReader: reads the samples of an Asset (a movie file or a
// Composition) in presentation order through the outputs added to it:
// decoded pictures as pixel buffers, decoded sound as PCM sample buffers.
//
// Life: created (Unknown; add outputs) -> startReading (Reading) -> each
// output's copyNextSampleBuffer until it answers null -> Completed once
// every output has reached its end. A sample that cannot be read turns the
// reader Failed, with error() telling why; cancelReading turns it
// Cancelled. Outputs answer null whenever the reader is not Reading.
//
// Thread-safety: every method may be called from any thread; each output
// may be read from its own thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"

namespace tessera::media {

class Asset;
class AssetReaderOutput;

enum class AssetReaderStatus { Unknown = 0, Reading = 1, Completed = 2, Failed = 3, Cancelled = 4 };

class AssetReader : public std::enable_shared_from_this<AssetReader> {
 public:
  // A reader of `asset`, whose tracks are loaded now when they are not yet.
  // Returns null with *error set when they cannot be loaded.
  static std::shared_ptr<AssetReader> create(std::shared_ptr<Asset> asset, foundation::Error* error = nullptr);
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  const std::shared_ptr<Asset>& asset() const { return asset_; }
  AssetReaderStatus status() const { return status_.load(); }
  // Why the status is Failed.
  std::optional<foundation::Error> error() const;

  // True before reading starts, for an output of no reader.
  bool canAddOutput(const std::shared_ptr<AssetReaderOutput>& output) const;
  // Adds the output when canAddOutput().
  void addOutput(const std::shared_ptr<AssetReaderOutput>& output);
  std::vector<std::shared_ptr<AssetReaderOutput>> outputs() const;

  // Prepares every output. Returns false, leaving the reader Failed with
  // error() set, when there is no output or an output cannot read what it
  // was given; false without a change when not Unknown.
  bool startReading();
  // Stops: outputs answer null from now on. Nothing happens once the
  // reader has completed or failed.
  void cancelReading();

 private:
  friend class AssetReaderOutput;
  explicit AssetReader(std::shared_ptr<Asset> asset) : asset_(std::move(asset)) {}
  // An output reached its end; the last one completes the reading.
  void outputFinished();
  void fail(const foundation::Error& error);

  const std::shared_ptr<Asset> asset_;
  std::atomic<AssetReaderStatus> status_{AssetReaderStatus::Unknown};
  mutable base::Mutex mutex_;
  std::optional<foundation::Error> error_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<AssetReaderOutput>> outputs_ GUARDED_BY(mutex_);
  size_t finishedOutputs_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tessera::media
