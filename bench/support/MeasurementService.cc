#include "bench/support/MeasurementService.h"

#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/store/APMDatabase.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Value.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera::bench {
namespace {

using foundation::Value;

// The events of an encoded batch, -1 when it does not decode.
int64_t eventsInBatch(std::vector<uint8_t> body) {
  // 0x1f 0x8b opens every gzip stream, so a body that is still compressed is inflated here and one
  // that arrives inflated is decoded as it is.
  if (body.size() >= 2 && body[0] == 0x1f && body[1] == 0x8b) {
    std::optional<std::vector<uint8_t>> inflated = rul_dataByInflatingGzippedData(body, nullptr);
    if (!inflated) return -1;
    body = std::move(*inflated);
  }
  auto batch = measurement::APMPBMeasurementBatch::createWithBuffer(Value(Value::Data(body.begin(), body.end())));
  if (!batch) return -1;
  int64_t events = 0;
  // Index 0 is the batch's list of bundles, the field appendBundleToBatch() writes; the items at
  // index 1 of each bundle are what counts as events.
  for (const auto& bundle : measurement::NANOGetArray<measurement::APMPBMeasurementBundle>(batch.get(), 0)) {
    events += static_cast<int64_t>(measurement::NANOMessageItems(bundle.get(), 1).size());
  }
  return events;
}

// The colon is part of the prefix, so a field matches only by its whole name. "VmRSS:    2048 kB"
// gives 2048 * 1024 = 2097152: stoll skips the blanks and stops before the unit. The result is -1
// when the file cannot be read or has no such line.
int64_t statusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;  // kB
  }
  return -1;
}

// libcurl takes any return value other than the size it handed over as a write error and ends the
// transfer, so the whole size is reported as consumed. With no write function set it would print
// the reply to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// The order matters: binding yields the port that base() needs, the thread then serves it, and the
// address is published only once the server is running.
MeasurementService::MeasurementService() {
  // Read through a content reader: the server library refuses a form body
  // over 8 KiB otherwise.
  server_.Post("/a", [this](const httplib::Request&, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    std::vector<uint8_t> body;
    reader([&](const char* data, size_t length) {
      body.insert(body.end(), data, data + length);
      return true;
    });
    // Counted before the body is moved away and before it is decoded, so a batch refused with 400
    // still adds to the bytes but not to the events or posts.
    bytes_ += body.size();
    const int64_t events = eventsInBatch(std::move(body));
    if (events < 0) {
      response.status = 400;
      return;
    }
    // The events go up before the post count, so a thread that has seen a post counted also finds
    // that post's events in the total.
    events_ += events;
    ++posts_;
    response.set_content("", "application/octet-stream");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  serving_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv(RULServicesBaseEnvironmentVariable, base().c_str(), 1);
}

// stop() makes listen_after_bind() return, which lets the thread be joined; destroying a
// std::thread that is still joinable would terminate the program.
MeasurementService::~MeasurementService() {
  server_.stop();
  serving_.join();
}

// The call is synchronous, which is what lets the blocks in this file capture locals by reference
// and leave their results there.
void onWorker(const std::function<void()>& block) {
  APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", block);
}

// The condition is tested before the clock, so one that already holds returns true without turning
// the loop. Each turn lasts about half a millisecond, because the inner condition is constantly
// false.
bool pumpUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    dispatch::RunLoop::runUntil([] { return false; }, 0.0005);
  }
  return true;
}

// COUNT(*) gives one row even for an empty table, so 0 means empty, while n keeps its -1 when the
// query fails.
int64_t rowCount(const std::string& table) {
  int64_t n = -1;
  onWorker([&] {
    auto rows = APMMeasurement::sharedInstance()->database()->sqliteStore()->recordsForQuery(
        "SELECT COUNT(*) AS n FROM " + table, {}, nullptr);
    if (rows && !rows->empty()) n = (*rows)[0].at("n").asInt64();
  });
  return n;
}

std::shared_ptr<APMMeasurement> startEngineWithConfig(const std::string& appID,
                                                      const std::map<std::string, std::string>& settings) {
  RUDAnalytics::load();
  APMAnalytics::startWithAppID(appID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) return nullptr;
  // The empty block returns only after the worker queue has got round to it; the database and the
  // network object are looked at after that.
  onWorker([] {});
  if (!engine->database() || !engine->network()) return nullptr;
  if (!pumpUntil([&] { return engine->network()->isNetworkConnected(); })) {
    std::fprintf(stderr, "the network object never saw 127.0.0.1\n");
    return nullptr;
  }
  auto config = measurement::APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  measurement::NANOSetInt64(config.get(), 0, 1);
  std::string revavi;
  // The configuration carries the app ID the engine's identity reports, and the caller's own ID
  // only when there is none.
  onWorker([&] { revavi = engine->identity()->appIDFromVAD().value_or(appID); });
  measurement::NANOSetString(config.get(), 1, Value(revavi));
  std::vector<std::unique_ptr<measurement::APMPBSetting>> entries;
  for (const auto& [name, value] : settings) {
    auto setting = measurement::APMPBSetting::createWithMessageInfo(nullptr);
    measurement::NANOSetString(setting.get(), 0, Value(name));
    measurement::NANOSetString(setting.get(), 1, Value(value));
    entries.push_back(std::move(setting));
  }
  measurement::NANOSetArray(config.get(), 3, entries);
  bool applied = false;
  onWorker([&] { applied = engine->remoteConfigInstance()->updateMeasurementConfig(config.get()); });
  if (!applied) {
    std::fprintf(stderr, "the configuration was not taken\n");
    return nullptr;
  }
  return engine;
}

// A varint holds seven bits a byte, lowest first, with the top bit set on all but the last byte:
// 300 becomes 0xAC 0x02, and a value below 128 takes one byte.
void appendBundleToBatch(std::vector<uint8_t>* batch, const std::vector<uint8_t>& bundle) {
  auto putVarint = [batch](uint64_t value) {
    while (value >= 0x80) {
      batch->push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    batch->push_back(static_cast<uint8_t>(value));
  };
  // Field number 1 with wire type 2 (length-delimited) makes the tag byte 0x0A. Repeated fields
  // simply follow one another, so each call adds one bundle without touching the bytes before it.
  putVarint((1u << 3) | 2u);
  putVarint(bundle.size());
  batch->insert(batch->end(), bundle.begin(), bundle.end());
}

bool postBatch(CURL* curl, const std::string& url, const Value& encoded) {
  std::optional<std::vector<uint8_t>> compressed = rul_dataByGzippingData(encoded.asData(), nullptr);
  if (!compressed) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so `compressed` must live until the transfer is over. The size
  // is given explicitly because gzip data may contain zero bytes, at which a string length would
  // stop.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, compressed->data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(compressed->size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list is not copied by libcurl either, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  if (code != CURLE_OK || status != 200) {
    std::fprintf(stderr, "raw POST: %s, status %ld\n", curl_easy_strerror(code), status);
    return false;
  }
  return true;
}

int64_t residentBytes() { return statusField("VmRSS"); }

int64_t peakResidentBytes() { return statusField("VmHWM"); }

void resetPeakMemory() {
  // "5" resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tessera::bench
