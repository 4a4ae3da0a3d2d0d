// A remote-configuration service on 127.0.0.1 for the remote-configuration
// tests, with just enough of the installations service beside it for a fetch
// to get its identity (one server: the services file gives every service the
// same base in tests). It decompresses and parses each fetch request's body
// (the "key:'value'" text the client writes), checks the headers, and answers
// with the next queued answer, or "UPDATE" of its current template. While
// alive it points TESSERA_SERVICES_BASE at itself. Tests that need other
// services behind the same base hand in a function that adds their routes
// before the server starts.
//
// Thread safety: handlers run on the server's threads; every accessor locks.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "tests/common/TestHttpServer.h"

namespace tessera::test {

class RemoteConfigTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string etag;
    int delayMilliseconds = 0;
  };

  explicit RemoteConfigTestServer(const std::function<void(httplib::Server&)>& extraRoutes = {});
  ~RemoteConfigTestServer();

  // The template served by default: "UPDATE" with these entries and an ETag
  // that changes with every template.
  void setTemplate(const foundation::Value& entries);
  void enqueue(Answer answer);

  int fetchCount();
  // The last fetch request: its body fields, headers and path.
  std::map<std::string, std::string> lastFields();
  std::map<std::string, std::string> lastHeaders();
  std::string lastPath();
  bool lastBodyWasGzip();

 private:
  TestHttpServer http_;
  base::Mutex mutex_;
  std::deque<Answer> answers_ GUARDED_BY(mutex_);
  foundation::Value template_ GUARDED_BY(mutex_) = foundation::Value::dictionary();
  int templateVersion_ GUARDED_BY(mutex_) = 0;
  int fetches_ GUARDED_BY(mutex_) = 0;
  int installations_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::string> fields_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> headers_ GUARDED_BY(mutex_);
  std::string path_ GUARDED_BY(mutex_);
  bool gzip_ = false;
};

}  // namespace tessera::test
