// What every logged event costs the conditional user properties: the
// controller's processing of one event (time-outs, expiries, triggers in one
// exclusive transaction) with 200 properties stored, half waiting for their
// trigger and half in force, none of them due. The baseline runs the same
// three selections on the same file through its own SQLite connection, its
// statements prepared once, reading every column of the rows they match, in
// an exclusive transaction of its own. The sides alternate from round to
// round, after one untimed round each (statements prepared, pages read in). Prints `ratio cup_process_vs_sqlite = X` (ours over raw), then the
// figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMConditionalUserPropertyController.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "platform/foundation/FileManager.h"
#include "support/Median.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;
using bench::median;

constexpr int kProperties = 200;
constexpr int kEvents = 200;
constexpr int kRounds = 9;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

APMConditionalUserProperty storedProperty(int i, double now) {
  APMConditionalUserProperty property;
  property.setName("exp_" + std::to_string(i));
  property.setOrigin("frc");
  property.setValue(APMValue::valueFromObject(Value("variant_" + std::to_string(i % 7))));
  property.setTriggerTimeout(15552000);
  property.setTimeToLive(15552000);
  APMRawParameters parameters = {{property.name(), Value("v")}};
  property.setTriggeredEvent(APMEvent::create("frc", false, "_exp_activate", now, 0, parameters));
  property.setTimedOutEvent(APMEvent::create("frc", false, "_exp_timeout", now, 0, parameters));
  property.setExpiredEvent(APMEvent::create("frc", false, "_exp_expire", now, 0, parameters));
  property.setCreationTimestamp(now);
  if (i % 2 == 0) {
    property.setTriggerEventName("go_" + std::to_string(i));
  } else {
    property.setActive(true);
    property.setTriggeredTimestamp(now);
  }
  return property;
}

// The three selections, prepared once on a connection of their own.
class RawSelections {
 public:
  explicit RawSelections(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    const char* base = "SELECT rowid, * FROM conditional_properties WHERE ";
    const std::string conditions[] = {"active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                      "active=1 and abs(? - triggered_timestamp) > time_to_live",
                                      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= "
                                      "trigger_timeout"};
    for (int i = 0; i < 3; ++i) sqlite3_prepare_v2(db_, (base + conditions[i]).c_str(), -1, &statements_[i], nullptr);
  }
  ~RawSelections() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  bool ok() const { return statements_[2] != nullptr; }

  // The rows the three selections match, or -1 on failure.
  int process(const std::string& eventName, double now) {
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_double(statements_[0], 1, now);
    sqlite3_bind_double(statements_[1], 1, now);
    sqlite3_bind_text(statements_[2], 1, eventName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(statements_[2], 2, now);
    int rows = 0;
    for (sqlite3_stmt* statement : statements_) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
          (void)sqlite3_column_type(statement, column);
          (void)sqlite3_column_blob(statement, column);
        }
        ++rows;
      }
      sqlite3_reset(statement);
    }
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? rows : -1;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[3] = {nullptr, nullptr, nullptr};
};

int run() {
  char folder[] = "/tmp/tessera-cup-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("TESSERA_HOME", folder, 1);
  // The engine starts the way the analytics interface starts it.
  RUDAnalytics::load();
  APMAnalytics::startWithAppID("1:482716093355:ios:7f3a9c2e41d05b68", "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  const auto& worker = engine->scheduler();
  worker->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
  std::shared_ptr<APMDatabase> database = engine->database();
  if (!database) {
    std::fprintf(stderr, "the engine has no database\n");
    return 1;
  }

  const double now = base::Clock::current()->wallTime();
  bool stored = true;
  worker->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    for (int i = 0; i < kProperties; ++i)
      stored = stored && database->updateConditionalUserProperty(storedProperty(i, now), nullptr);
  });
  if (!stored) {
    std::fprintf(stderr, "the properties could not be stored\n");
    return 1;
  }
  std::optional<APMEvent> event = APMEvent::create("app", true, "shutter", now, 0, {});
  if (!event) return 1;

  int result = 0;
  RawSelections raw(database->databasePath());
  if (!raw.ok()) return 1;
  auto controller = APMConditionalUserPropertyController::sharedInstance();
  std::vector<double> ours, theirs;
  // The rounds are driven from a thread of their own: a synchronous block
  // runs on the thread that waits for it, and on the main thread every
  // worker-queue step would stop to warn that it is not in the background.
  std::thread runner([&] {
    // Round -1 is the untimed warm-up.
    for (int round = -1; round < kRounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool isOurs = (side == 0) == (round % 2 == 0);
        int done = 0;
        double elapsed = 0;
        // Both sides run on the worker queue: the raw side's connection must
        // not meet the engine's in the middle of a transaction.
        worker->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
          const auto start = Clock::now();
          for (int i = 0; i < kEvents; ++i) {
            if (isOurs) {
              auto triggered = controller->processEventOnWorkerQueue(&*event);
              done += triggered && triggered->empty();
            } else {
              done += raw.process(event->name(), base::Clock::current()->wallTime()) == 0;
            }
          }
          elapsed = millisecondsSince(start);
        });
        if (done != kEvents) {
          std::fprintf(stderr, "round %d: %d of %d events processed cleanly\n", round, done, kEvents);
          result = 1;
        }
        if (round >= 0) (isOurs ? ours : theirs).push_back(elapsed / kEvents);
      }
    }
  });
  runner.join();
  std::printf("ratio cup_process_vs_sqlite = %.3f\n", median(ours) / median(theirs));
  std::printf("one event over %d stored properties: processing %.4f ms, three raw selections %.4f ms\n", kProperties,
              median(ours), median(theirs));
  std::printf("rounds: %d of %d events each side after one untimed round, alternated; medians shown\n", kRounds,
              kEvents);
  std::filesystem::remove_all(folder);  // the benchmark\'s own folder, made for the run
  return result;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
