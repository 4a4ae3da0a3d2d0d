// The measurement service on 127.0.0.1 for the measurement engine's tests:
// uploads (POST "/a": the body inflated, decoded with the engine's own
// messages, each bundle's checksum recomputed and compared, everything kept)
// and the configuration (GET "/config/app/<app ID>?...": the query and
// "If-Modified-Since" kept, the configuration set here answered with its
// "Last-Modified"). Either route answers queued answers first: a status,
// body and headers, or a connection dropped before the answer.
//
// The routes live in MeasurementRoutes, which attaches them to any server,
// so they can be served beside another service's routes from one server;
// MeasurementTestServer serves them alone and, while alive, points
// TESSERA_SERVICES_BASE at itself.
//
//   test::MeasurementTestServer server;
//   server.enqueue(test::MeasurementRoutes::Route::Upload, {503});
//   ... start the engine, log events ...
//   ASSERT_TRUE(test::waitUntil([&] { return server.uploads().size() == 2; }));
//
// Thread safety: handlers run on the server's threads; every accessor locks
// and hands out copies. Not copyable.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "tests/common/TestHttpServer.h"

namespace tessera::test {

class MeasurementRoutes {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Route { Upload, Config };

  struct Answer {
    int status = 200;
    Bytes body;
    std::map<std::string, std::string> headers;
    // Send the status line and headers, then close the connection before
    // a byte of the body.
    bool drop = false;
  };

  // One bundle of an upload as the server read it.
  struct Bundle {
    Bytes encoding;
    std::string appID;
    std::string appInstanceID;
    std::string resettableDeviceID;
    std::string vendorDeviceID;
    std::string consentSignals;
    int64_t uploadTimestampMillis = 0;
    int64_t uploadLibraryVersion = 0;
    int64_t startMillis = 0;
    int64_t endMillis = 0;
    int64_t previousStartMillis = 0;
    int64_t previousEndMillis = 0;
    int32_t bundleIndex = 0;
    std::vector<std::string> eventNames;
    // Each event's timestamp, beside its name.
    std::vector<int64_t> eventTimestampsMillis;
    // The checksum the bundle carries, and whether it is that of the bundle
    // without it (nullopt: none carried).
    std::optional<int64_t> checksum;
    std::optional<bool> checksumMatches;
  };
  struct Upload {
    std::string contentType;
    std::string contentEncoding;
    // Inflated and decoded as a batch.
    bool decoded = false;
    std::vector<Bundle> bundles;
    // The status the route answered (0: the connection dropped before it).
    // The upload is kept before its answer leaves.
    int status = 0;
    // Taken whole and answered with success: delivered, for the service.
    bool accepted() const { return decoded && (status == 200 || status == 204); }
  };
  struct ConfigRequest {
    std::string path;  // "/config/app/<app ID>"
    std::map<std::string, std::string> query;
    std::optional<std::string> ifModifiedSince;
  };

  MeasurementRoutes() = default;
  MeasurementRoutes(const MeasurementRoutes&) = delete;
  MeasurementRoutes& operator=(const MeasurementRoutes&) = delete;

  // Registers both routes on server (before it starts); they use this
  // object, which must outlive the serving.
  void attachTo(httplib::Server& server);

  void enqueue(Route route, Answer answer);
  // What the configuration route answers once its queue is empty: 200 with
  // these bytes (and "Last-Modified" when given); by default 404.
  void setConfig(Bytes config, std::optional<std::string> lastModified = std::nullopt);

  std::vector<Upload> uploads();
  // Every bundle of every upload, in arrival order.
  std::vector<Bundle> bundles();
  std::vector<ConfigRequest> configRequests();

 private:
  std::optional<Answer> next(Route route) REQUIRES(mutex_);
  void answer(const Answer& answer, httplib::Response& response);

  base::Mutex mutex_;
  std::map<Route, std::deque<Answer>> answers_ GUARDED_BY(mutex_);
  std::optional<Bytes> config_ GUARDED_BY(mutex_);
  std::optional<std::string> lastModified_ GUARDED_BY(mutex_);
  std::vector<Upload> uploads_ GUARDED_BY(mutex_);
  std::vector<ConfigRequest> configRequests_ GUARDED_BY(mutex_);
};

// A bundle's encoding read as the service reads it; nullopt when it does not
// decode.
std::optional<MeasurementRoutes::Bundle> decodeMeasurementBundle(const MeasurementRoutes::Bytes& encoding);

// The bundles queued in the measurement database at `path`, read as the next
// launch finds them: from a copy of the database's files in `scratch`, so a
// journal a killed launch left is rolled back in the copy and the home is
// not touched. Empty when there is no database; one that cannot be read
// fails the test.
std::vector<MeasurementRoutes::Bundle> queuedBundlesInDatabase(const std::string& path, const std::string& scratch);

class MeasurementTestServer : public MeasurementRoutes {
 public:
  MeasurementTestServer();
  ~MeasurementTestServer();

  std::string baseUrl() const { return http_.baseUrl(); }

 private:
  TestHttpServer http_;
};

}  // namespace tessera::test
