// The crash reporter's two services on 127.0.0.1 for the crash tests: the
// settings service (GET ".../spi/v2/platforms/<platform>/vad/<app id>/settings",
// answering the settings JSON set here) and the legacy report service (POST
// ".../sdk-api/v1/platforms/<platform>/apps/<bundle id>/reports"), which reads
// the multipart report package, gunzips each file part and keeps it. Both
// answer canned answers first when a test queued some (a status, body and
// headers such as "Retry-After"). While alive it points TESSERA_SERVICES_BASE
// at itself.
//
//   test::CrashTestServer server;
//   server.enqueue(test::CrashTestServer::Route::Reports, {{503}});
//   ... upload ...
//   ASSERT_TRUE(test::waitUntil([&] { return server.packages().size() == 2; }));
//   EXPECT_EQ(server.packages()[1].part("metadata.crsrecord")->gunzipped, metadataBytes);
//
// Thread safety: handlers run on the server's threads; every accessor locks
// and hands out copies. Owned by one test; not copyable.
#pragma once

#include <condition_variable>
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

// The bytes of a gzip stream, inflated; none when they are not one.
std::optional<std::string> gunzip(const std::string& bytes);

class CrashTestServer {
 public:
  enum class Route { Settings, Reports };

  // What a route answers instead of its usual answer.
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
  };

  struct Request {
    std::string method;
    std::string path;
    // Query parameters as sent, in order ("build_version=42&...").
    std::string query;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;  // empty for a multipart package (see packages())
  };

  // One part of a report package.
  struct Part {
    std::string name;
    std::string filename;  // empty for a value part
    std::string contentType;
    std::string content;
    // content inflated, when it is a gzip stream.
    std::optional<std::string> gunzipped;
  };

  struct Package {
    std::string contentType;  // the request's Content-Type
    std::vector<Part> parts;  // in the order sent
    // The part of that field name, or null.
    const Part* part(const std::string& name) const;
  };

  // extraRoutes, when given, attaches another service's routes to the same
  // server before it starts (the services base names one server).
  explicit CrashTestServer(const std::function<void(httplib::Server&)>& extraRoutes = {});
  ~CrashTestServer();
  CrashTestServer(const CrashTestServer&) = delete;
  CrashTestServer& operator=(const CrashTestServer&) = delete;

  // The settings service's usual answer (200, application/json).
  static std::string defaultSettings();
  void setSettings(std::string json);
  // Answers used, in order, by the next requests of the route.
  void enqueue(Route route, std::vector<Answer> answers);

  // While held, the route's requests are received and recorded but not
  // answered (an upload in flight); release answers them. Destroying or
  // stopping the server releases every route.
  void hold(Route route);
  void release(Route route);

  int requestCount(Route route);
  std::vector<Request> requests(Route route);
  // Every report package received, in arrival order (also those answered
  // with a canned failure).
  std::vector<Package> packages();

  std::string baseUrl() const { return http_.baseUrl(); }
  void stop();

 private:
  // Records the request and waits while the route is held; true (with res
  // filled) when a canned answer was used.
  bool answerCanned(Route route, Request request, httplib::Response& res);

  base::Mutex mutex_;
  std::string settings_ GUARDED_BY(mutex_);
  std::condition_variable released_;
  std::map<Route, bool> held_ GUARDED_BY(mutex_);
  std::map<Route, std::deque<Answer>> canned_ GUARDED_BY(mutex_);
  std::map<Route, std::vector<Request>> requests_ GUARDED_BY(mutex_);
  std::vector<Package> packages_ GUARDED_BY(mutex_);
  TestHttpServer http_;
};

}  // namespace tessera::test
