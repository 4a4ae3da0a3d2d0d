// Remote configuration end to end against a plain client of the same
// template, same server on 127.0.0.1, same run.
//
// Ours: fetchAndActivateWithCompletionHandler (the request with its
// installation token, gzip and headers, the answer parsed and stored, the
// template activated), then configValueForKey for one key, the way the
// camera reads a setting; timed from the call until the value is in hand.
// The baseline: one libcurl GET of the same template's JSON from the same
// server, parsed with nlohmann::json, its entries stored in a SQLite file of
// its own in one commit, activated by a second commit that copies them to
// its active table (the two durable steps every fetch-and-activate client
// has), and the same key looked up. The server holds a new template every
// round (its values and ETag change), so every fetch brings something to
// activate. The sides take turns at going first; the ratio is the median
// of the rounds' ratios. Every round both sides must read that round's
// value.
//
// Prints `ratio remote_config_fetch_activate_lookup = X`, then the raw
// figures.
#include <curl/curl.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>

#include "abtesting/RUDExperimentController.h"
#include "bench/support/BareDraw.h"
#include "bench/support/ScratchHome.h"
#include "core/RUDApp.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Value.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RUDRemoteConfig.h"
#include "remoteconfig/RUDRemoteConfigValue.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kKeys = 200;
constexpr int kRounds = 21;
const std::string kKey = "setting_100";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string valueText(int version, int i) { return "value-" + std::to_string(version) + "-" + std::to_string(i); }

// The service: installations (identity and token) and the fetch, answering
// "UPDATE" with the current template; the same template as plain JSON for
// the baseline's GET.
class Service {
 public:
  Service() {
    server_.Post(R"(.*/installations/?)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"projects/p/installations/fid-bench","fid":"fid-bench","refreshToken":"refresh",)"
                      R"("authToken":{"token":"auth-token","expiresIn":"604800s"}})",
                      "application/json");
    });
    server_.Post(R"(.*/authTokens:generate)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token":"auth-token","expiresIn":"604800s"})", "application/json");
    });
    server_.Post(R"(.*:fetch)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_header("etag", "etag-" + std::to_string(version_));
      res.set_content(body_, "application/json");
    });
    server_.Get("/template", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    server_.stop();
    serving_.join();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setVersion(int version) {
    Value entries = Value::dictionary();
    for (int i = 0; i < kKeys; ++i) entries.set("setting_" + std::to_string(i), valueText(version, i));
    const Value body = Value::dictionary({{"state", "UPDATE"}, {"entries", entries}});
    std::lock_guard lock(mutex_);
    version_ = version;
    body_ = foundation::Json::serialize(body).value_or("{}");
  }

 private:
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mutex_;
  int version_ = 0;
  std::string body_;
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The plain client: GET, parse, store the entries in SQLite (one commit),
// activate them (a second commit copying them to the active table), map,
// look up. Its own file beside ours, its statements prepared once. The
// value, or empty.
class PlainClient {
 public:
  explicit PlainClient(const std::string& path) {
    curl_ = curl_easy_init();
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db_,
                 "CREATE TABLE IF NOT EXISTS fetched (key TEXT PRIMARY KEY, value BLOB);"
                 "CREATE TABLE IF NOT EXISTS active (key TEXT PRIMARY KEY, value BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO fetched (key, value) VALUES (?, ?)", -1, &insert_, nullptr);
  }
  ~PlainClient() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    curl_easy_cleanup(curl_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  std::string fetchActivateLookUp(const std::string& url) {
    std::string body;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return "";
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return "";
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("entries")) return "";
    std::unordered_map<std::string, std::string> values;
    for (const auto& [key, value] : parsed["entries"].items()) values.emplace(key, value.get<std::string>());
    bool ok = sqlite3_exec(db_, "BEGIN; DELETE FROM fetched", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& [key, value] : values) {
      if (!ok) break;
      sqlite3_bind_text(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      ok = sqlite3_step(insert_) == SQLITE_DONE;
      sqlite3_reset(insert_);
    }
    ok = sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    ok = ok && sqlite3_exec(db_,
                            "BEGIN; DELETE FROM active; INSERT INTO active "
                            "SELECT key, value FROM fetched; COMMIT",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) return "";
    const auto found = values.find(kKey);
    return found == values.end() ? "" : found->second;
  }

 private:
  CURL* curl_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Ours: fetch and activate, then the lookup, then the wait for the
// database queue to write what they stored. The value, or empty.
std::string fetchActivateLookUp(RUDRemoteConfig& config) {
  std::atomic<int64_t> status{-1};
  config.fetchAndActivateWithCompletionHandler(
      [&](int64_t result, const std::optional<foundation::Error>&) { status = result; });
  if (!dispatch::RunLoop::runUntil([&] { return status.load() >= 0; }, 60)) return "";
  if (status.load() != RUDRemoteConfigFetchAndActivateStatusSuccessFetchedFromRemote) return "";
  std::string value = config.configValueForKey(kKey).stringValue().value_or("");
  RCNConfigDBManager::sharedInstance()->waitUntilIdle();
  return value;
}

int run() {
  const std::string home = bench::makeScratchHome("tessera-bench-rc-fetch-");
  if (home.empty()) return 1;
  Service service;
  setenv("TESSERA_SERVICES_BASE", service.base().c_str(), 1);

  dispatch::RunLoop::markMainThread();
  RUDInstallations::load();
  RUDRemoteConfigComponent::load();
  RUDExperimentController::load();
  RUDApp::configure();
  std::shared_ptr<RUDRemoteConfig> config = RUDRemoteConfig::remoteConfig();
  if (!config) return 1;
  RUDRemoteConfigSettings settings;
  settings.setMinimumFetchInterval(0);
  config->setConfigSettings(settings);
  PlainClient plain(home + "/plain.sqlite3");
  const std::string templateURL = service.base() + "/template";

  int version = 0;
  int wrong = 0;
  // Each side reads the value of a template of its own, set before its timing.
  auto timed = [&](const std::function<std::string()>& side) {
    service.setVersion(++version);
    const std::string expected = valueText(version, 100);
    const auto start = Clock::now();
    const std::string value = side();
    const double seconds = secondsSince(start);
    if (value != expected) {
      if (wrong++ == 0)
        std::fprintf(stderr, "bench_remote_config_fetch: read '%s', expected '%s'\n", value.c_str(), expected.c_str());
    }
    return seconds;
  };
  const bench::Comparison result =
      bench::compareAlternately([&] { return timed([&] { return fetchActivateLookUp(*config); }); },
                                [&] { return timed([&] { return plain.fetchActivateLookUp(templateURL); }); }, kRounds);
  RUDApp::resetApps();
  if (wrong > 0) {
    std::fprintf(stderr, "bench_remote_config_fetch: %d of %d reads were wrong\n", wrong, 2 * (kRounds + 1));
    return 1;
  }
  std::printf("ratio remote_config_fetch_activate_lookup = %.3f\n", result.ratio);
  std::printf("fetch and activate a %d-key template, one lookup, its writes landed: %.2f ms\n", kKeys,
              result.seconds * 1e3);
  std::printf(
      "plain HTTP GET + nlohmann::json parse + SQLite store and "
      "activate + lookup of the same template: %.2f ms\n",
      result.floorSeconds * 1e3);
  std::printf(
      "rounds: %d each side, alternated, a new template every time; "
      "medians shown\n",
      kRounds);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
