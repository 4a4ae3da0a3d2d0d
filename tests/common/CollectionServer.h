// CollectionServer: the event collection service on 127.0.0.1 for the tests
// of the event transport. Every request, whatever its path, is gunzipped when
// compressed, decoded with the same messages the uploader encodes, and kept.
// What it answers is set per test (for every path or for one); it may also
// hold requests until released, to catch a batch in flight, or cut a body
// short.
//
// Thread safety: handlers run on the server's threads; every method may be
// called from any thread. The server is owned by one test and not copyable.
#pragma once

#include <pb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"
#include "transport/proto/upload.pb.h"

namespace tessera::test {

// What the service saw of one source request.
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

  // Every payload of every source.
  std::set<std::string> payloads() const;
};

// Decodes a batch request body into out (out.decoded says whether it was a
// valid one); returns out.decoded.
bool decodeBatch(const std::vector<uint8_t>& body, ReceivedRequest& out);

// The upload response body that asks the client to wait millis before the
// next request.
std::string waitResponse(int64_t millis);

class CollectionServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;          // sent as application/x-protobuf
    std::string location;      // a Location header (redirects)
    bool dropMidBody = false;  // announce a long body, send a little, close
  };

  // Starts serving at once; every answer is a plain 200 until set.
  CollectionServer();
  // Releases held requests, then stops.
  ~CollectionServer();
  CollectionServer(const CollectionServer&) = delete;
  CollectionServer& operator=(const CollectionServer&) = delete;

  std::string baseUrl() const { return server_.baseUrl(); }
  // Every service of the configuration now lives on this server (sets the
  // services base environment variable; it stays set after the server goes).
  void pointServicesHere();

  // The answer to requests of every path without an answer of its own.
  void setAnswer(Answer answer);
  void setAnswerForPath(const std::string& path, Answer answer);
  // From now on each request, once recorded, waits in the handler until
  // release().
  void holdRequests();
  void release();

  // The requests so far, in the order they arrived.
  std::vector<ReceivedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least count requests arrived; false when the deadline
  // passed first.
  bool waitForRequests(size_t count, std::chrono::milliseconds deadline = kWaitDeadline);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  TestHttpServer server_;
  mutable base::Mutex mutex_;
  std::condition_variable changed_;
  Answer answer_ GUARDED_BY(mutex_);
  std::map<std::string, Answer> answers_ GUARDED_BY(mutex_);
  bool hold_ GUARDED_BY(mutex_) = false;
  std::vector<ReceivedRequest> requests_ GUARDED_BY(mutex_);
};

}  // namespace tessera::test
