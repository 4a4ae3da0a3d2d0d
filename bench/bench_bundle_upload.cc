// Bundling and uploading stored raw events to a measurement service on
// 127.0.0.1, against the least any uploader must do with the same rows in
// the same file and run, with the same stages: the raw events read and
// grouped into bundles of the same size, each bundle stored gzip-compressed
// in a queue table and the raw rows deleted in one commit (bundles must
// outlive the process until they are sent); then the queue read back,
// inflated, the stored bundles laid into one batch as they are, gzipped and
// sent by one libcurl POST to the same server, and the queue rows deleted.
// Ours is the running engine's upload attempt from its worker queue:
// bundling (with the server's lists, daily limits, aggregates, audiences and
// engagement), the stamping, the POST through the network client (whose
// answer hops through the main queue, which this program turns), the
// deletes and the re-plan. Both send one batch: the engine's batch size
// limit is raised to its maximum. Each side's batch is checked once outside
// the timing (it decodes, with every event). The sides alternate from round
// to round and each starts from the same raw rows.
// Prints `ratio bundle_upload_vs_raw = X` (ours over raw), then the figures.
#include <curl/curl.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/MeasurementService.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;
using measurement::APMPBEvent;
using measurement::APMPBMeasurementBundle;

constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";
constexpr int kEvents = 10000;
constexpr int kRounds = 7;
constexpr int kGroup = 1000;  // events per bundle, the engine's default

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::onWorker;
using bench::pumpUntil;

bool storeRawEvents(APMDatabase& database, const APMPBMeasurementBundle& metadata, int64_t fingerprint, double start) {
  return database.performTransaction([&] {
    // Every round starts from these rows alone: the engine's own launch
    // reports would be bundled too.
    if (!database.sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr)) return false;
    if (!database.sqliteStore()->executeSQL("DELETE FROM queue", nullptr)) return false;
    if (!database.insertIfNotExistsRawEventMetadata(metadata, nullptr)) return false;
    for (int i = 0; i < kEvents; ++i) {
      APMRawParameters parameters = {{"level", Value(i)}, {"filter", Value("toon")}};
      std::optional<APMEvent> event =
          APMEvent::create("app", false, i % 2 ? "TookPhoto" : "ChangedFilter", start + i * 0.01, 0, parameters);
      if (!event || !database.insertRawEvent(&*event, fingerprint, false, nullptr)) return false;
    }
    return true;
  });
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The raw side: its own connection to the same file, its own queue table
// and one curl handle.
struct RawUploader {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* erase = nullptr;
  sqlite3_stmt* enqueue = nullptr;
  sqlite3_stmt* dequeue = nullptr;
  sqlite3_stmt* drop = nullptr;
  CURL* curl = nullptr;
  std::string url;
  // The last batch sent, before compression, for the check.
  std::vector<uint8_t> lastBatch;
  RawUploader(const std::string& path, std::string uploadURL) : url(std::move(uploadURL)) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS bench_raw_queue (data BLOB NOT NULL)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, name, data FROM raw_events ORDER BY rowid", -1, &select, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM raw_events WHERE rowid <= ?", -1, &erase, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO bench_raw_queue (data) VALUES (?)", -1, &enqueue, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, data FROM bench_raw_queue ORDER BY rowid", -1, &dequeue, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM bench_raw_queue WHERE rowid <= ?", -1, &drop, nullptr);
    curl = curl_easy_init();
  }
  ~RawUploader() {
    curl_easy_cleanup(curl);
    for (sqlite3_stmt* statement : {select, erase, enqueue, dequeue, drop}) sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  RawUploader(const RawUploader&) = delete;
  RawUploader& operator=(const RawUploader&) = delete;

  // Every row read and bundled into the queue in one commit; the number of
  // events queued, -1 on a failure.
  int bundle(const Value& metadataBytes) {
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    std::vector<std::unique_ptr<APMPBEvent>> events;
    int64_t lastRowID = 0;
    int queued = 0;
    bool ok = true;
    auto close = [&] {
      if (events.empty()) return;
      auto bundle = APMPBMeasurementBundle::createWithBuffer(metadataBytes);
      measurement::NANOSetArray(bundle.get(), 1, events);
      events.clear();
      const Value encoded = bundle->protoBuffer();
      std::optional<std::vector<uint8_t>> compressed = rul_dataByGzippingData(encoded.asData(), nullptr);
      ok = ok && compressed &&
           sqlite3_bind_blob(enqueue, 1, compressed->data(), static_cast<int>(compressed->size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_step(enqueue) == SQLITE_DONE;
      sqlite3_reset(enqueue);
    };
    while (ok && sqlite3_step(select) == SQLITE_ROW) {
      lastRowID = sqlite3_column_int64(select, 0);
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(select, 2));
      Value::Data data(bytes, bytes + sqlite3_column_bytes(select, 2));
      std::unique_ptr<APMPBEvent> event = APMPBEvent::createWithBuffer(Value(std::move(data)));
      if (!event) continue;
      measurement::NANOSetString(event.get(), 1, Value(std::string(name ? name : "")));
      events.push_back(std::move(event));
      ++queued;
      if (events.size() == kGroup) close();
    }
    close();
    sqlite3_reset(select);
    if (ok) {
      sqlite3_bind_int64(erase, 1, lastRowID);
      ok = sqlite3_step(erase) == SQLITE_DONE;
      sqlite3_reset(erase);
    }
    ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    return ok ? queued : -1;
  }

  // The queue read back, sent as one batch and deleted; false on a failure.
  bool send() {
    lastBatch.clear();
    int64_t lastRowID = 0;
    bool ok = true;
    while (ok && sqlite3_step(dequeue) == SQLITE_ROW) {
      lastRowID = sqlite3_column_int64(dequeue, 0);
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(dequeue, 1));
      std::vector<uint8_t> stored(bytes, bytes + sqlite3_column_bytes(dequeue, 1));
      std::optional<std::vector<uint8_t>> bundle = rul_dataByInflatingGzippedData(stored, nullptr);
      ok = bundle.has_value();
      if (!ok) break;
      bench::appendBundleToBatch(&lastBatch, *bundle);
    }
    sqlite3_reset(dequeue);
    std::optional<std::vector<uint8_t>> compressed;
    if (ok) compressed = rul_dataByGzippingData(lastBatch, nullptr);
    ok = ok && compressed.has_value();
    if (ok) {
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
      headers = curl_slist_append(headers, "Content-Encoding: gzip");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, compressed->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(compressed->size()));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      long status = 0;
      const CURLcode code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      ok = code == CURLE_OK && status == 200;
      if (!ok) std::fprintf(stderr, "raw POST: %s, status %ld\n", curl_easy_strerror(code), status);
      curl_slist_free_all(headers);
    }
    if (ok) {
      sqlite3_bind_int64(drop, 1, lastRowID);
      ok = sqlite3_step(drop) == SQLITE_DONE;
      sqlite3_reset(drop);
    }
    return ok;
  }

  int upload(const Value& metadataBytes) {
    const int queued = bundle(metadataBytes);
    return queued >= 0 && send() ? queued : -1;
  }
};

// The number of events in a batch's bundles, -1 when it does not decode.
int64_t eventsInBatch(const std::vector<uint8_t>& received) {
  std::vector<uint8_t> batchBytes = received;
  // Still compressed when the server library was built without inflation.
  if (batchBytes.size() >= 2 && batchBytes[0] == 0x1f && batchBytes[1] == 0x8b) {
    std::optional<std::vector<uint8_t>> inflated = rul_dataByInflatingGzippedData(batchBytes, nullptr);
    if (!inflated) return -1;
    batchBytes = std::move(*inflated);
  }
  auto batch = measurement::APMPBMeasurementBatch::createWithBuffer(Value(batchBytes));
  if (!batch) return -1;
  int64_t events = 0;
  for (const auto& bundle : measurement::NANOGetArray<APMPBMeasurementBundle>(batch.get(), 0)) {
    events += static_cast<int64_t>(measurement::NANOGetArray<APMPBEvent>(bundle.get(), 1).size());
  }
  return events;
}

int run() {
  char home[] = "/tmp/tessera-upload-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);

  // The service: takes every batch (the server library inflates it) and
  // answers 200 at once.
  httplib::Server server;
  std::atomic<int> posts{0};
  std::atomic<size_t> received{0};
  // The check round keeps the batch it receives.
  std::atomic<bool> keepBody{false};
  std::vector<uint8_t> body;
  // Read through a content reader: the server library refuses a form body
  // over 8 KiB otherwise.
  server.Post("/a", [&](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
    size_t size = 0;
    const bool keep = keepBody.load();
    if (keep) body.clear();
    reader([&](const char* bytes, size_t length) {
      size += length;
      if (keep) body.insert(body.end(), bytes, bytes + length);
      return true;
    });
    received += size;
    ++posts;
    response.set_content("", "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string serviceBase = "http://127.0.0.1:" + std::to_string(port);
  setenv(RULServicesBaseEnvironmentVariable, serviceBase.c_str(), 1);

  RUDAnalytics::load();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) return 1;
  onWorker([] {});
  std::shared_ptr<APMDatabase> database = engine->database();
  if (!database || !engine->network()) return 1;
  if (!pumpUntil([&] { return engine->network()->isNetworkConnected(); })) {
    std::fprintf(stderr, "the network object never saw 127.0.0.1\n");
    return 1;
  }
  // A configuration in force (so the upload bundles first) that lets one
  // batch carry every bundle.
  auto config = measurement::APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  measurement::NANOSetInt64(config.get(), 0, 1);
  {
    std::string revavi;
    onWorker([&] { revavi = engine->identity()->appIDFromVAD().value_or(kAppID); });
    measurement::NANOSetString(config.get(), 1, Value(revavi));
  }
  auto setting = measurement::APMPBSetting::createWithMessageInfo(nullptr);
  measurement::NANOSetString(setting.get(), 0, Value("measurement.upload.max_batch_size"));
  measurement::NANOSetString(setting.get(), 1, Value("10485760"));
  std::vector<std::unique_ptr<measurement::APMPBSetting>> settings;
  settings.push_back(std::move(setting));
  measurement::NANOSetArray(config.get(), 3, settings);
  bool applied = false;
  onWorker([&] { applied = engine->remoteConfigInstance()->updateMeasurementConfig(config.get()); });
  if (!applied) return 1;

  auto metadata = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  measurement::NANOSetInt32(metadata.get(), 0, 1);
  measurement::NANOSetString(metadata.get(), 8, Value("ios"));
  measurement::NANOSetString(metadata.get(), 14, Value("bench.app"));
  const Value metadataBytes = metadata->protoBuffer();
  const int64_t fingerprint = apm_64LSBMD5(metadataBytes.asData());

  int result = 0;
  RawUploader raw(database->databasePath(), serviceBase + "/a");
  std::vector<double> ours, theirs;
  size_t oursBytes = 0, rawBytes = 0;
  // Round -1 checks both sides' batches and is not timed.
  for (int round = -1; round < kRounds; ++round) {
    const bool checking = round < 0;
    keepBody = checking;
    for (int side = 0; side < 2; ++side) {
      const bool isOurs = (side == 0) == (round % 2 == 0);
      // Each round's events are new: recent enough that nothing is stale.
      const double start = base::Clock::current()->wallTime() - 600;
      bool stored = false;
      onWorker([&] { stored = storeRawEvents(*database, *metadata, fingerprint, start); });
      if (!stored) {
        std::fprintf(stderr, "round %d could not store its raw events\n", round);
        return 1;
      }
      const int postsBefore = posts.load();
      const size_t bytesBefore = received.load();
      const auto begin = Clock::now();
      bool done = false;
      if (isOurs) {
        // As the alarm does: on the worker queue, without a waiting caller.
        engine->scheduler()->scheduleOnWorkerQueueBlockID("bench", [engine] { engine->uploadData(); });
        // Polled without the worker queue, which the engine is using.
        done = pumpUntil([&] { return posts.load() > postsBefore && !engine->isNetworkRequestPending(); });
        onWorker([] {});  // the answer's handling (deletes, re-plan) has ended
      } else {
        done = raw.upload(metadataBytes) == kEvents;
      }
      const double elapsed = millisecondsSince(begin);
      if (isOurs) done = done && bench::rowCount("queue") == 0 && bench::rowCount("raw_events") == 0;
      if (!done || posts.load() - postsBefore != 1) {
        std::fprintf(stderr, "round %d (%s): %s, %d posts\n", round, isOurs ? "ours" : "raw",
                     done ? "done" : "not done", posts.load() - postsBefore);
        result = 1;
      }
      if (checking) {
        // posts happened-before: the server thread wrote body before answering.
        const int64_t sent = eventsInBatch(body);
        if (sent != kEvents) {
          std::fprintf(stderr, "%s batch: %lld events decoded of %d\n", isOurs ? "our" : "the raw",
                       static_cast<long long>(sent), kEvents);
          result = 1;
        }
        continue;
      }
      (isOurs ? oursBytes : rawBytes) = received.load() - bytesBefore;
      (isOurs ? ours : theirs).push_back(elapsed * 1000.0 / kEvents);
    }
  }
  server.stop();
  serving.join();
  const double ourMedian = bench::median(ours);
  const double rawMedian = bench::median(theirs);
  std::printf("ratio bundle_upload_vs_raw = %.2f\n", rawMedian > 0 ? ourMedian / rawMedian : 0.0);
  std::printf(
      "bundling and uploading %d raw events in bundles of %d: ours %.2f us/event, raw %.2f us/event (median of %d); "
      "last batch %zu bytes ours, %zu bytes raw\n",
      kEvents, kGroup, ourMedian, rawMedian, kRounds, oursBytes, rawBytes);
  return result;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
