// An experiment service on 127.0.0.1 for the experiment client's tests. It
// takes the POST to "/sdk-exp", inflates and decodes each request with the
// engine's own messages (so a request it can read is one the real service
// could), keeps what it found, and answers with the next queued answer, or
// by default 200 with the gzip-compressed response set by setResponse. While
// alive it points TESSERA_SERVICES_BASE at itself.
//
// Thread safety: handlers run on the server's threads; every accessor locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "tests/common/TestHttpServer.h"

namespace tessera::test {

class ExperimentTestServer {
 public:
  using Bytes = std::vector<uint8_t>;

  // What a response carries, described plainly.
  struct Flag {
    std::string name;
    foundation::Value value;  // integer, double, string or bool; null sets no value
  };
  struct Experiment {
    std::optional<int32_t> id;  // none leaves the ID unset
    std::vector<Flag> flags;
  };
  struct Snapshot {
    std::string sdkName;  // "" leaves the name unset
    std::vector<Experiment> experiments;
  };
  struct SdkResponse {
    std::string sdkName;
    std::optional<int32_t> status;
    std::optional<Snapshot> snapshot;
  };

  // A request as the server decoded it.
  struct Client {
    std::string sdkName;
    std::string diversionHash;
    int64_t sdkVersion = 0;
    std::optional<std::string> appID;
    std::map<std::string, std::string> customProperties;
  };
  struct Request {
    bool decoded = false;
    std::string contentType;
    std::string contentEncoding;
    std::string platform, osVersion, deviceModel, bundleID;
    std::optional<std::string> language;
    bool fromAppStore = false;
    int64_t clientVersion = 0;
    std::vector<Client> clients;
  };

  struct Answer {
    int status = 200;
    Bytes body;  // sent exactly as given
  };

  ExperimentTestServer();
  ~ExperimentTestServer();
  ExperimentTestServer(const ExperimentTestServer&) = delete;
  ExperimentTestServer& operator=(const ExperimentTestServer&) = delete;

  // The encoded response message of these snapshots and SDK responses.
  static Bytes responseBytes(const std::vector<Snapshot>& snapshots, const std::vector<SdkResponse>& sdkResponses = {});
  static Bytes gzip(const Bytes& bytes);
  static Bytes zlib(const Bytes& bytes);

  // The default answer: 200 with gzip(responseBytes(...)).
  void setResponse(const std::vector<Snapshot>& snapshots, const std::vector<SdkResponse>& sdkResponses = {});
  void enqueue(Answer answer);

  int fetchCount();
  Request lastRequest();
  std::string baseUrl() const { return http_.baseUrl(); }

 private:
  TestHttpServer http_;
  base::Mutex mutex_;
  std::deque<Answer> answers_ GUARDED_BY(mutex_);
  Bytes response_ GUARDED_BY(mutex_);
  int fetches_ GUARDED_BY(mutex_) = 0;
  Request last_ GUARDED_BY(mutex_);
};

}  // namespace tessera::test
