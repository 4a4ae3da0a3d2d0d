// The measurement engine's blobs that come back from outside the process:
// the first input byte picks one, the rest is its bytes.
//   0, 1  the experiment service's answer body as the fetch takes it:
//         inflated (gzip or zlib), then decoded into snapshots; with 1 the
//         bytes are gzipped first, so the decoder sees what the fuzzer made;
//   2     an experiment snapshot as a snapshot table stores it: what
//         decodes becomes a snapshot whose message decodes to the same
//         snapshot again;
//   3     a queued bundle row's data as an earlier launch (or a damaged
//         file) left it in the real database: read back it is a bundle, or
//         the row is deleted so it cannot head the queue.
// Never a crash, a leak or a read out of bounds.
// fuzz-sources: measurement/store/APMDatabaseQueue.cc measurement/experiments/APMESnapshot.cc measurement/experiments/APMEExperiment.cc measurement/experiments/APMETaskManager.cc support/utilities/RULGzip.cc measurement/messages/NANOCodec.cc third_party/nanopb/pb_decode.c
// fuzz-links: tessera_measurement_engine
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/experiments/APMESnapshot.h"
#include "measurement/experiments/APMETaskManager.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Log.h"
#include "support/utilities/RULGzip.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;
using tessera::foundation::Value;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// The engine's database, and a second connection to its file through which
// rows are planted as a damaged file would hold them.
struct Store {
  std::unique_ptr<APMDatabase> database;
  sqlite3* planter = nullptr;
};

Store& store() {
  static Store* made = [] {
    auto* s = new Store;
    foundation::Error error;
    s->database = APMDatabase::initWithDatabaseName("fuzz-blobs.sql", APMPersistedConfig::sharedInstance(), &error);
    check(s->database != nullptr, "the database did not open");
    check(s->database->queryBundlesWithCountLimit(1, 1, &error).has_value(), "the queue cannot be read");
    check(sqlite3_open(s->database->databasePath().c_str(), &s->planter) == SQLITE_OK, "no second connection");
    sqlite3_busy_timeout(s->planter, 10000);
    return s;
  }();
  return *made;
}

void readExperimentAnswer(const uint8_t* data, size_t size, bool gzipFirst) {
  std::vector<uint8_t> body(data, data + size);
  if (gzipFirst) {
    auto packed = rul_dataByGzippingData(body, nullptr);
    if (!packed) return;
    body = std::move(*packed);
  }
  // A small maximum, so the fuzzer also walks past it.
  foundation::Error error;
  auto inflated = rul_dataByInflatingGzippedData(body, &error, size_t{1} << 20);
  if (!inflated) return;
  if (auto snapshots = APMETaskManager::experimentSnapshotsFromData(*inflated)) {
    for (const auto& snapshot : *snapshots) {
      if (snapshot) (void)snapshot->description();
    }
  }
}

void readSnapshotBlob(const uint8_t* data, size_t size) {
  auto message = measurement::APMPBSnapshot::createWithBuffer(Value::data(data, size));
  if (!message) return;
  std::shared_ptr<APMESnapshot> snapshot = APMESnapshot::initWithProtobuf(*message);
  if (!snapshot) return;
  (void)snapshot->description();
  (void)snapshot->flagByName("fuzz");
  const Value stored = snapshot->proto()->protoBuffer();
  check(stored.isData(), "a snapshot that does not encode");
  auto again = measurement::APMPBSnapshot::createWithBuffer(stored);
  check(again != nullptr, "a stored snapshot that does not decode");
  std::shared_ptr<APMESnapshot> reread = APMESnapshot::initWithProtobuf(*again);
  check(reread != nullptr && reread->SDKName() == snapshot->SDKName(), "a stored snapshot read back otherwise");
  check(reread->proto()->protoBuffer() == stored, "a stored snapshot that does not encode to itself");
}

int64_t queueRows(Store& s) {
  sqlite3_stmt* statement = nullptr;
  int64_t count = -1;
  if (sqlite3_prepare_v2(s.planter, "SELECT count(*) FROM queue", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    count = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return count;
}

void readQueuedBundle(const uint8_t* data, size_t size) {
  Store& s = store();
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(s.planter,
                           "INSERT INTO queue (bundle_end_timestamp, data, is_realtime, retry_count) "
                           "VALUES (1704067200, ?, 0, ?)",
                           -1, &statement, nullptr) == SQLITE_OK,
        "the queue row cannot be planted");
  sqlite3_bind_blob(statement, 1, size ? data : reinterpret_cast<const uint8_t*>(""), static_cast<int>(size),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, 2, size ? data[0] : 0);
  check(sqlite3_step(statement) == SQLITE_DONE, "the queue row was not planted");
  sqlite3_finalize(statement);

  foundation::Error error;
  auto bundles = s.database->queryBundlesWithCountLimit(10, int64_t{1} << 30, &error);
  check(bundles.has_value(), "the queue cannot be read");
  for (const auto& bundle : *bundles) check(bundle.first != nullptr, "a bundle without its message");
  // Unreadable, it was deleted; readable, it is the caller's to delete.
  check(!bundles->empty() || queueRows(s) == 0, "an unreadable bundle stayed in the queue");
  sqlite3_exec(s.planter, "DELETE FROM queue", nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessera::fuzz::scratchHome();
  // The decoders and the engine's monitor report every refusal; a fuzzing
  // run would drown in them.
  base::Log::setSink([](base::LogLevel, const std::string&) {});
  (void)store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
    case 1:
      readExperimentAnswer(data + 1, size - 1, data[0] % 4 == 1);
      break;
    case 2:
      readSnapshotBlob(data + 1, size - 1);
      break;
    default:
      readQueuedBundle(data + 1, size - 1);
      break;
  }
  return 0;
}
