// Helpers shared by the transport tests: events with a payload, a store and
// uploader wired through their own registrar (never the shared instances, so
// no timer runs), waiting for queued work, listing the store's files, and a
// collection service on 127.0.0.1 that decodes every request with the same
// messages the uploader encodes.
#pragma once

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/common/TestHttpServer.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORStorageFiles.h"
#include "transport/RDTCORUploadCoordinator.h"
#include "transport/proto/upload.pb.h"
#include "tests/common/Wait.h"

namespace tessera::test {

namespace fs = std::filesystem;

class BytesPayload final : public RDTCOREventDataObject {
 public:
  explicit BytesPayload(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit BytesPayload(const std::string& text) : bytes_(text.begin(), text.end()) {}
  std::vector<uint8_t> transportBytes() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// An event ready for the store: payload, tier and a clock snapshot.
inline std::shared_ptr<RDTCOREvent> makeEvent(RDTCORTarget target, int64_t tier, const std::string& payload,
                                              const std::string& mappingID = "137") {
  auto event = RDTCOREvent::create(mappingID, target);
  event->setDataObject(std::make_shared<BytesPayload>(payload));
  event->setQosTier(tier);
  event->setClockSnapshot(RDTCORClock::snapshot());
  return event;
}

// Stores the event and waits for the completion; returns what it reported.
inline bool storeAndWait(RDTCORStorageProtocol& storage, std::shared_ptr<RDTCOREvent> event,
                         std::optional<foundation::Error>* errorOut = nullptr) {
  dispatch::Semaphore done(0);
  bool stored = false;
  std::optional<foundation::Error> error;
  storage.storeEvent(std::move(event), [&](bool ok, std::optional<foundation::Error> e) {
    stored = ok;
    error = std::move(e);
    done.signal();
  });
  EXPECT_TRUE(done.wait(10));
  if (errorOut) *errorOut = error;
  return stored;
}

// Regular, non-hidden files below the folder (recursively); empty when the
// folder does not exist.
inline std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return found;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string()[0] != '.') found.push_back(it->path());
  }
  return found;
}

inline fs::path eventFolder(RDTCORTarget target) {
  return fs::path(RDTCORFlatFileStorage::eventDataStoragePath()) / std::to_string(target);
}
inline size_t storedEventCount(RDTCORTarget target) { return filesBelow(eventFolder(target)).size(); }
inline size_t batchedEventCount() { return filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()).size(); }
inline size_t batchFolderCount() {
  size_t count = 0;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(RDTCORFlatFileStorage::batchDataStoragePath(), ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

// What the service saw of one request.
struct ReceivedSource {
  int32_t logSource = 0;
  bool hasClient = false;
  uint32_t clientType = 0;
  std::map<int, std::string> deviceFields;  // tag -> text, only those present
  bool hasRequestTime = false;
  bool hasRequestTier = false;
  std::vector<std::string> payloads;
  std::vector<transport_EventRecord> records;  // scalar fields only (bytes pointers cleared)
};

struct ReceivedRequest {
  std::string path;
  std::map<std::string, std::string> headers;
  bool decoded = false;
  std::vector<ReceivedSource> sources;
  std::set<std::string> payloads() const {
    std::set<std::string> all;
    for (const auto& source : sources) all.insert(source.payloads.begin(), source.payloads.end());
    return all;
  }
};

inline std::string bytesText(const pb_bytes_array_t* bytes) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes), bytes->size) : std::string();
}

inline bool decodeBatch(const std::vector<uint8_t>& body, ReceivedRequest& out) {
  transport_BatchRequest batch = transport_BatchRequest_init_default;
  pb_istream_t input = pb_istream_from_buffer(body.data(), body.size());
  bool ok = pb_decode(&input, transport_BatchRequest_fields, &batch);
  if (ok) {
    for (pb_size_t i = 0; i < batch.source_request_count; ++i) {
      const transport_SourceRequest& request = batch.source_request[i];
      ReceivedSource source;
      source.logSource = request.log_source;
      source.hasClient = request.has_client_description;
      source.clientType = request.client_description.client_type;
      const transport_ClientDeviceInfo& info = request.client_description.device_info;
      const std::pair<int, pb_bytes_array_t*> fields[] = {
          {3, info.os_major_version}, {4, info.os_full_version}, {5, info.application_build},
          {6, info.country},          {7, info.model},           {8, info.language_code},
          {11, info.application_bundle_id}};
      for (const auto& [tag, value] : fields)
        if (value) source.deviceFields[tag] = bytesText(value);
      source.hasRequestTime = request.has_request_time_ms && request.has_request_uptime_ms;
      source.hasRequestTier = request.has_request_tier;
      for (pb_size_t j = 0; j < request.event_record_count; ++j) {
        transport_EventRecord record = request.event_record[j];
        source.payloads.push_back(bytesText(record.source_extension));
        record.source_extension = nullptr;
        source.records.push_back(record);
      }
      out.sources.push_back(std::move(source));
    }
  }
  pb_release(transport_BatchRequest_fields, &batch);
  out.decoded = ok;
  return ok;
}

// The response body that asks for a wait.
inline std::string waitResponse(int64_t millis) {
  transport_UploadResponse response = transport_UploadResponse_init_default;
  response.has_next_request_wait_millis = true;
  response.next_request_wait_millis = millis;
  uint8_t buffer[32];
  pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
  EXPECT_TRUE(pb_encode(&out, transport_UploadResponse_fields, &response));
  return std::string(reinterpret_cast<char*>(buffer), out.bytes_written);
}

// The collection service: one route per upload path, every request decoded
// and kept. What it answers is set per test; it may also hold a request
// until released (to catch a batch in flight) or cut the body short.
class CollectionServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;           // sent as application/x-protobuf
    std::string location;       // a Location header (redirects)
    bool dropMidBody = false;   // announce a long body, send a little, close
  };

  CollectionServer() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server_.server().Post(R"(/.*)", handler);
    // One request per connection: stopping the server then never waits for
    // a kept-alive connection to time out.
    server_.server().set_keep_alive_max_count(1);
    server_.start();
  }
  ~CollectionServer() {
    release();
    server_.stop();
  }

  std::string baseUrl() const { return server_.baseUrl(); }
  // Every service of the configuration now lives on this server.
  void pointServicesHere() { setenv(RULServicesBaseEnvironmentVariable, baseUrl().c_str(), 1); }

  void setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void setAnswerForPath(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // From now on each request waits in the handler until release().
  void holdRequests() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Waits until at least count requests arrived.
  bool waitForRequests(size_t count, double seconds = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    ReceivedRequest received;
    received.path = request.path;
    for (const auto& [name, value] : request.headers) received.headers[name] = value;
    std::vector<uint8_t> body(request.body.begin(), request.body.end());
    if (body.size() >= 2 && body[0] == 0x1F && body[1] == 0x8B) {
      if (auto inflated = rul_dataByInflatingGzippedData(body, nullptr)) body = *inflated;
    }
    decodeBatch(body, received);
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(received));
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      auto found = answers_.find(request.path);
      answer = found != answers_.end() ? found->second : answer_;
    }
    response.status = answer.status;
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    if (answer.dropMidBody) {
      response.set_content_provider(1000, "application/x-protobuf",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0) sink.write("\x08\x01", 2);
                                      return offset == 0 ? true : false;
                                    });
      return;
    }
    response.set_content(answer.body, "application/x-protobuf");
  }

  TestHttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  std::map<std::string, Answer> answers_;
  bool hold_ = false;
  std::vector<ReceivedRequest> requests_;
};

// A store and an uploader registered with a registrar of their own.
struct TransportRig {
  std::shared_ptr<RDTCORRegistrar> registrar = std::make_shared<RDTCORRegistrar>();
  std::shared_ptr<RDTCORFlatFileStorage> storage;
  std::shared_ptr<RDTCCTUploader> uploader = std::make_shared<RDTCCTUploader>(registrar);
  std::atomic<int> uploadsFinished{0};
  std::atomic<int64_t> lastEventCount{-1};
  foundation::NotificationObserverToken observer;

  // With a coordinator, storing an immediate event reaches this rig's
  // uploader through it.
  explicit TransportRig(bool withCoordinator = false)
      : storage(std::make_shared<RDTCORFlatFileStorage>(
            withCoordinator ? std::make_shared<RDTCORUploadCoordinator>(registrar) : nullptr)) {
    for (RDTCORTarget target : {kRDTCORTargetTest, kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH,
                                kRDTCORTargetINT}) {
      registrar->registerStorage(storage, target);
      if (target != kRDTCORTargetTest) registrar->registerUploader(uploader, target);
    }
    observer = foundation::NotificationCenter::defaultCenter()->addObserver(
        kRDTCCTUploadCompleteNotification, nullptr, nullptr, [this](const foundation::Notification& note) {
          lastEventCount = note.userInfo[kRDTCCTUploadCompleteEventCountKey].asInt64();
          ++uploadsFinished;
        });
  }
  ~TransportRig() {
    foundation::NotificationCenter::defaultCenter()->removeObserver(observer);
    settle();
  }

  // Lets every hop of an attempt that needs no network run to its end: the
  // attempt moves between the uploader's and the store's queues only.
  void settle() {
    for (int round = 0; round < 12; ++round) {
      uploader->uploaderQueue()->sync([] {});
      storage->storageQueue()->sync([] {});
    }
  }

  // Waits until count uploads have finished, then for the store's work.
  bool waitForUploads(int count) {
    if (!waitUntil([&] { return uploadsFinished.load() >= count; })) return false;
    settle();
    return true;
  }

  void store(const std::shared_ptr<RDTCOREvent>& event) { ASSERT_TRUE(storeAndWait(*storage, event)); }
};

}  // namespace tessera::test
