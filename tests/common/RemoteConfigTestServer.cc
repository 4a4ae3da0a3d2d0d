/*
 * Stands in for the installations and remote-configuration services, and remembers what the last
 * fetch sent. A fetch handler runs on a server thread: under the mutex it records the path,
 * headers and parsed body, then takes the front queued answer, or builds one from the current
 * template when the queue is empty. Tests change those answers through setTemplate and enqueue and
 * read the record back under the same mutex. The constructor registers routes, starts the server,
 * then publishes its address; the destructor stops it before withdrawing the address.
 */
#include "tests/common/RemoteConfigTestServer.h"

#include <cstdlib>
#include <thread>

#include "platform/foundation/Json.h"
#include "support/utilities/RULGzip.h"

namespace tessera::test {
namespace {

// "{a:'x', b:'y', props:{...}}" -> {a: x, b: y, props: {...}}.
std::map<std::string, std::string> parseRequestText(const std::string& text) {
  // Scans once from left to right and returns the fields gathered so far as soon as the text stops
  // fitting, so empty or malformed input gives an empty or partial map, not an error.
  std::map<std::string, std::string> fields;
  size_t at = text.empty() || text[0] != '{' ? 0 : 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    const std::string key = text.substr(at, colon - at);
    at = colon + 1;
    if (at < text.size() && text[at] == '\'') {
      const size_t end = text.find('\'', at + 1);
      if (end == std::string::npos) break;
      fields[key] = text.substr(at + 1, end - at - 1);
      at = end + 1;
    } else if (at < text.size() && text[at] == '{') {
      // Counts braces to find where a nested value ends: in {p:{q:'1'}} the depth goes 1, 2, 1, 0,
      // and the value keeps its outer braces.
      int depth = 0;
      size_t end = at;
      for (; end < text.size(); ++end) {
        if (text[end] == '{') ++depth;
        if (text[end] == '}' && --depth == 0) break;
      }
      fields[key] = text.substr(at, end - at + 1);
      at = end + 1;
    } else {
      break;
    }
    if (at < text.size() && text[at] == '}') break;
  }
  return fields;
}

}  // namespace

RemoteConfigTestServer::RemoteConfigTestServer(const std::function<void(httplib::Server&)>& extraRoutes) {
  httplib::Server& server = http_.server();
  // Installations: creating one, and a fresh token for it.
  server.Post(R"(.*/installations/?)", [this](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lock(mutex_);
    ++installations_;
    std::optional<foundation::Value> body = foundation::Json::parse(req.body);
    // Echoes the client's fid when the body is JSON with a string there, else uses a fixed one.
    const std::string fid = body && (*body)["fid"].isString() ? (*body)["fid"].asString() : "fid-from-server";
    res.set_content(R"({"name":"projects/p/installations/)" + fid + R"(","fid":")" + fid +
                        R"(","refreshToken":"refresh-)" + std::to_string(installations_) +
                        R"(","authToken":{"token":"auth-token-1","expiresIn":"604800s"}})",
                    "application/json");
  });
  server.Post(R"(.*/authTokens:generate)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"auth-token-2","expiresIn":"604800s"})", "application/json");
  });
  server.Post(R"(.*:fetch)", [this](const httplib::Request& req, httplib::Response& res) {
    // Filled under the lock but sent after it is released, so a delayed answer blocks neither the
    // accessors nor other handlers.
    Answer answer;
    {
      base::MutexLock lock(mutex_);
      ++fetches_;
      path_ = req.path + (req.params.empty() ? "" : "?key=" + req.get_param_value("key"));
      headers_.clear();
      for (const auto& [name, value] : req.headers) headers_[name] = value;
      // The server library inflates a body sent with "Content-Encoding: gzip"
      // before the handler sees it, and refuses one that does not inflate.
      std::string text = req.body;
      std::vector<uint8_t> raw(req.body.begin(), req.body.end());
      // Inflates only a body that still starts with the gzip signature. A failed inflation leaves
      // the text empty, which gives no fields and a false gzip_.
      if (raw.size() >= 2 && raw[0] == 0x1f && raw[1] == 0x8b) {
        std::optional<std::vector<uint8_t>> inflated = rul_dataByInflatingGzippedData(raw, nullptr);
        text = inflated ? std::string(inflated->begin(), inflated->end()) : std::string();
      }
      // The header alone is not enough: the text must also have come out readable, starting with a
      // brace.
      gzip_ = req.get_header_value("Content-Encoding") == "gzip" && !text.empty() && text[0] == '{';
      fields_ = parseRequestText(text);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      } else {
        foundation::Value body = foundation::Value::dictionary({{"state", "UPDATE"}, {"entries", template_}});
        answer.body = foundation::Json::serialize(body).value_or("{}");
        // Repeated fetches of one template carry the same ETag; after two setTemplate calls it is
        // etag-2.
        answer.etag = "etag-" + std::to_string(templateVersion_);
      }
    }
    // A slow server on purpose: the answer is held back inside the handler.
    if (answer.delayMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMilliseconds));
    res.status = answer.status;
    if (!answer.etag.empty()) res.set_header("etag", answer.etag);
    res.set_content(answer.body, "application/json");
  });
  if (extraRoutes) extraRoutes(server);
  http_.start();
  // Must follow start(), which chooses the port that the URL contains.
  setenv("TESSERA_SERVICES_BASE", http_.baseUrl().c_str(), 1);
}

RemoteConfigTestServer::~RemoteConfigTestServer() {
  // The mutex and the recorded fields are declared after http_ and so are destroyed before it;
  // stopping here ends the handlers while what they use still exists.
  http_.stop();
  unsetenv("TESSERA_SERVICES_BASE");
}

void RemoteConfigTestServer::setTemplate(const foundation::Value& entries) {
  base::MutexLock lock(mutex_);
  template_ = entries;
  ++templateVersion_;
}

void RemoteConfigTestServer::enqueue(Answer answer) {
  base::MutexLock lock(mutex_);
  answers_.push_back(std::move(answer));
}

int RemoteConfigTestServer::fetchCount() {
  base::MutexLock lock(mutex_);
  return fetches_;
}

std::map<std::string, std::string> RemoteConfigTestServer::lastFields() {
  base::MutexLock lock(mutex_);
  return fields_;
}

std::map<std::string, std::string> RemoteConfigTestServer::lastHeaders() {
  base::MutexLock lock(mutex_);
  return headers_;
}

std::string RemoteConfigTestServer::lastPath() {
  base::MutexLock lock(mutex_);
  return path_;
}

bool RemoteConfigTestServer::lastBodyWasGzip() {
  base::MutexLock lock(mutex_);
  return gzip_;
}

}  // namespace tessera::test
