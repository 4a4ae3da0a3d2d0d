// A small installations service on 127.0.0.1 for the installations tests. It
// keeps real state: the installations it created (FID, app ID, refresh token),
// the auth tokens it issued and their expiry, and answers the three calls the
// client makes the way the real service does (401 for a wrong refresh token,
// 404 for an unknown installation, 403 for a wrong API key). Tests can queue
// canned answers per call, change the token lifetime, make the service pick
// its own FID, and forget or revoke installations. While alive it points
// TESSERA_SERVICES_BASE at itself.
//
// Thread safety: handlers run on the server's threads; every accessor locks.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "tests/common/TestHttpServer.h"

namespace tessera::test {

class InstallationsTestServer {
 public:
  enum class Call { Create, Generate, Delete };

  struct Installation {
    std::string fid;
    std::string appId;
    std::string refreshToken;
    std::string authToken;
    std::optional<std::string> migrationToken;
  };

  // A canned answer: the status and body sent instead of the real one.
  struct Canned {
    int status;
    std::string body = "{}";
  };

  explicit InstallationsTestServer(std::string projectID = "project-1", std::string APIKey = kAPIKey);
  ~InstallationsTestServer();

  static constexpr const char* kAPIKey = "ATessera-testkey-0123456789abcdefghijkl";

  // Answers queued for the next requests of a call, in order; once used up
  // the service answers for real again.
  void enqueue(Call call, std::vector<Canned> answers);
  // "expiresIn" of new tokens, e.g. "604800s".
  void setTokenLifetime(std::string expiresIn);
  // The FID the service assigns at the next creations instead of the one sent.
  void setAssignedFID(std::optional<std::string> fid);
  void forget(const std::string& fid);
  void revokeRefreshToken(const std::string& fid);
  void stop() { http_.stop(); }

  int requestCount(Call call);
  std::map<std::string, Installation> installations();
  // The headers and body of the last request of the call.
  std::map<std::string, std::string> lastHeaders(Call call);
  std::string lastBody(Call call);
  std::string lastMethod(Call call);

 private:
  struct Exchange {
    int count = 0;
    std::deque<Canned> canned;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string method;
  };
  // Records the request; true (with res filled) when a canned answer was used.
  bool record(Call call, const httplib::Request& req, httplib::Response& res) REQUIRES(mutex_);

  std::string projectID_;
  std::string APIKey_;
  base::Mutex mutex_;
  std::map<Call, Exchange> exchanges_ GUARDED_BY(mutex_);
  std::map<std::string, Installation> installations_ GUARDED_BY(mutex_);
  std::string tokenLifetime_ GUARDED_BY(mutex_) = "604800s";
  std::optional<std::string> assignedFID_ GUARDED_BY(mutex_);
  int serial_ GUARDED_BY(mutex_) = 0;
  TestHttpServer http_;
};

}  // namespace tessera::test
