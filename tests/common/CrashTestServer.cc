/*
 * Plays the settings and report services, recording what a client sends and choosing what it gets
 * back. Both handlers pass their request to answerCanned, which records it, waits while the route
 * is held and then uses up one queued answer; with none queued, the handler sends its usual
 * answer. Tests steer this from their own threads, sharing the state with the handlers under
 * mutex_. Routes are added before the server starts, and stop frees waiting handlers before it
 * shuts the server down.
 */
#include "tests/common/CrashTestServer.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/utilities/RULGzip.h"

namespace tessera::test {

std::optional<std::string> gunzip(const std::string& bytes) {
  std::optional<std::vector<uint8_t>> inflated = rul_dataByInflatingGzippedData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), nullptr);
  if (!inflated) return std::nullopt;
  return std::string(inflated->begin(), inflated->end());
}

// Of parts with the same name the first one sent wins. The pointer leads into this package, and
// packages() returns copies, so keep the copy for as long as the pointer is used.
const CrashTestServer::Part* CrashTestServer::Package::part(const std::string& name) const {
  for (const Part& candidate : parts) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

std::string CrashTestServer::defaultSettings() {
  return R"({"settings_version":3,"cache_duration":86400,)"
         R"("app":{"status":"activated","report_upload_variant":2},)"
         R"("vuveda":{"org_id":"5e0c6f1a2b3d4c5e6f708192","bundle_id":"org.tessera.camera"},)"
         R"("features":{"collect_reports":true,"collect_logged_exceptions":true},)"
         R"("session":{"log_buffer_size":64000,"max_custom_exception_events":8,"max_custom_key_value_pairs":64}})";
}

CrashTestServer::CrashTestServer(const std::function<void(httplib::Server&)>& extraRoutes)
    : settings_(defaultSettings()) {
  auto requestOf = [](const httplib::Request& req) {
    Request request;
    request.method = req.method;
    request.path = req.path;
    // The query as sent: the target after "?".
    if (size_t at = req.target.find('?'); at != std::string::npos) request.query = req.target.substr(at + 1);
    for (const auto& [name, value] : req.headers) request.headers[name] = value;
    return request;
  };

  http_.server().Get(R"(.*/spi/v2/platforms/([^/]+)/vad/([^/]+)/settings)",
                     [this, requestOf](const httplib::Request& req, httplib::Response& res) {
                       if (answerCanned(Route::Settings, requestOf(req), res)) return;
                       base::MutexLock lock(mutex_);
                       res.set_content(settings_, "application/json");
                     });

  http_.server().Post(
      R"(.*/sdk-api/v1/platforms/([^/]+)/apps/([^/]+)/reports)",
      [this, requestOf](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        Request request = requestOf(req);
        const std::string contentType = req.get_header_value("Content-Type");
        if (contentType.rfind("multipart/form-data", 0) == 0) {
          Package package;
          package.contentType = contentType;
          reader(
              [&](const httplib::MultipartFormData& header) {
                package.parts.push_back(Part{header.name, header.filename, header.content_type, {}, std::nullopt});
                return true;
              },
              [&](const char* data, size_t length) {
                if (!package.parts.empty()) package.parts.back().content.append(data, length);
                return true;
              });
          // Inflating is done before the lock, so a large package does not hold up other handlers
          // or a test's accessors.
          for (Part& part : package.parts) part.gunzipped = gunzip(part.content);
          base::MutexLock lock(mutex_);
          // Stored before answerCanned may wait, so a test sees the package of a held or failed
          // upload.
          packages_.push_back(std::move(package));
        } else {
          reader([&](const char* data, size_t length) {
            request.body.append(data, length);
            return true;
          });
        }
        if (answerCanned(Route::Reports, std::move(request), res)) return;
        res.set_content(R"({"status":"accepted"})", "application/json");
      });

  // A client's idle connection (the shared session keeps its own) would
  // otherwise hold the server's shutdown for the whole default 5 s.
  http_.server().set_keep_alive_timeout(1);
  if (extraRoutes) extraRoutes(http_.server());
  http_.start();
  setenv("TESSERA_SERVICES_BASE", http_.baseUrl().c_str(), 1);
}

CrashTestServer::~CrashTestServer() {
  stop();
  unsetenv("TESSERA_SERVICES_BASE");
}

void CrashTestServer::stop() {
  {
    base::MutexLock lock(mutex_);
    // An absent entry counts as not held, so clearing the map frees both routes. It has to come
    // before http_.stop(), as a handler still waiting would keep its server thread busy.
    held_.clear();
  }
  released_.notify_all();
  http_.stop();
}

void CrashTestServer::hold(Route route) {
  base::MutexLock lock(mutex_);
  held_[route] = true;
}

void CrashTestServer::release(Route route) {
  {
    base::MutexLock lock(mutex_);
    held_[route] = false;
  }
  // Handlers of both routes sleep on one condition variable; waking a single one could pick a
  // handler whose route is still held and leave the right one asleep.
  released_.notify_all();
}

bool CrashTestServer::answerCanned(Route route, Request request, httplib::Response& res) {
  base::MutexLock lock(mutex_);
  // Recorded before the wait, so requestCount() lets a test see that a held request has arrived.
  requests_[route].push_back(std::move(request));
  // Waiting gives up mutex_, which lets release(), stop() and enqueue() in meanwhile. The answer
  // is picked afterwards, so one queued during the hold is still used.
  lock.wait(released_, [&] {
    mutex_.assertHeld();  // the wait runs its predicate locked
    return !held_[route];
  });
  auto& queue = canned_[route];
  // With one 503 queued, the first request gets 503 and the next finds the queue empty and gets
  // the usual 200.
  if (queue.empty()) return false;
  Answer answer = std::move(queue.front());
  queue.pop_front();
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(answer.body, answer.contentType);
  return true;
}

void CrashTestServer::setSettings(std::string json) {
  base::MutexLock lock(mutex_);
  settings_ = std::move(json);
}

void CrashTestServer::enqueue(Route route, std::vector<Answer> answers) {
  base::MutexLock lock(mutex_);
  for (Answer& answer : answers) canned_[route].push_back(std::move(answer));
}

int CrashTestServer::requestCount(Route route) {
  base::MutexLock lock(mutex_);
  return static_cast<int>(requests_[route].size());
}

std::vector<CrashTestServer::Request> CrashTestServer::requests(Route route) {
  base::MutexLock lock(mutex_);
  return requests_[route];
}

std::vector<CrashTestServer::Package> CrashTestServer::packages() {
  base::MutexLock lock(mutex_);
  return packages_;
}

}  // namespace tessera::test
