// Every state file the store and the uploader keep beside the events, found
// damaged between two launches: empty, garbage, cut in half, oversized (a
// sparse file, so that the sweep stays fast), and for the files holding a
// number, a number that cannot be right. The next launch (a store and an
// uploader made anew over the same home, against the collection service)
// says so in one line at the default level, keeps and sends every stored
// event once, and still takes and sends a new one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "platform/base/Clock.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/LogCapture.h"
#include "tests/transport/TransportTestSupport.h"

namespace tessera {
namespace {

using test::CollectionServer;
using test::makeEvent;
using test::TransportRig;
namespace fs = std::filesystem;

constexpr const char* kDamageLine = "The event store's file ";

std::string libraryFile(const std::string& key) { return RDTCORFlatFileStorage::libraryDataStoragePath() + "/" + key; }

std::string bytesOf(const void* value, size_t size) { return std::string(static_cast<const char*>(value), size); }
std::string doubleBytes(double value) { return bytesOf(&value, sizeof value); }

// How a file is damaged: a new content made from its whole one, or (for
// Oversized) the whole file grown sparse to 64 MiB.
enum class Damage { Empty, Garbage, Half, Oversized, Value };

struct Case {
  std::string name;
  std::string key;  // the file's name in the store's library folder
  Damage damage;
  // For Value: the content, from the time of the launch.
  std::function<std::string(double now)> value;
  // What the line must say besides the file's name.
  std::string says;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kCSH = std::to_string(kRDTCORTargetCSH);
const std::string kCounter = kRDTCORBatchIDCounterKey;
const std::string kRemoved = kRDTCORRemovedEventIDsKeyPrefix + kCSH;
const std::string kServerErrors = kRDTCCTServerErrorsKeyPrefix + kCSH;
const std::string kDaily = "RDTCCTUploaderLastDailyUpload-" + kCSH;

std::vector<Case> cases() {
  std::vector<Case> all;
  const std::pair<const char*, std::string> files[] = {
      {"Counter", kCounter}, {"RemovedIDs", kRemoved}, {"ServerErrors", kServerErrors}, {"DailyUpload", kDaily}};
  const std::pair<const char*, Damage> damages[] = {
      {"Empty", Damage::Empty}, {"Garbage", Damage::Garbage}, {"Half", Damage::Half}, {"Oversized", Damage::Oversized}};
  for (const auto& [file, key] : files) {
    for (const auto& [how, damage] : damages) all.push_back({std::string(file) + how, key, damage, nullptr});
  }
  // Well-sized numbers that cannot be right.
  all.push_back({"CounterNegative", kCounter, Damage::Value, [](double) {
                   int32_t minusOne = -1;
                   return bytesOf(&minusOne, sizeof minusOne);
                 }});
  all.push_back({"ServerErrorsZero", kServerErrors, Damage::Value, [](double) { return doubleBytes(0.0); }});
  all.push_back({"ServerErrorsMinusOne", kServerErrors, Damage::Value, [](double) { return doubleBytes(-1.0); }});
  all.push_back({"ServerErrorsNotANumber", kServerErrors, Damage::Value,
                 [](double) { return doubleBytes(std::numeric_limits<double>::quiet_NaN()); }});
  all.push_back({"ServerErrorsInTheFuture", kServerErrors, Damage::Value,
                 [](double now) { return doubleBytes(now + 86400); }, "a start 24.0 hours in the future"});
  // Eight random bytes read as a time: said readably and whole.
  all.push_back({"ServerErrorsFarInTheFuture", kServerErrors, Damage::Value,
                 [](double) { return bytesOf("\x93\x07\xfe\x51Zq\x81\x52", 8); },
                 "years in the future): the run of server errors starts now."});
  all.push_back({"ServerErrorsOlderThanAnyEvent", kServerErrors, Damage::Value,
                 [](double now) { return doubleBytes(now - kRDTCOREventLifetimeSeconds - 86400); }});
  all.push_back({"DailyUploadNegative", kDaily, Damage::Value, [](double) {
                   int64_t day = -5;
                   return bytesOf(&day, sizeof day);
                 }});
  return all;
}

class DamagedStateFileTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { server.pointServicesHere(); }
  void TearDown() override { unsetenv(RULServicesBaseEnvironmentVariable); }

  // One attempt of target 1002 that reaches the service.
  void upload(TransportRig& rig, int& finished) {
    rig.uploader->uploadTarget(kRDTCORTargetCSH, RDTCORUploadConditionWifiData);
    ASSERT_TRUE(rig.waitForUploads(++finished)) << "no upload finished";
  }

  // How often each payload arrived in the requests from the first on.
  std::map<std::string, int> arrivals(size_t first) const {
    std::map<std::string, int> counts;
    std::vector<test::ReceivedRequest> requests = server.requests();
    for (size_t i = first; i < requests.size(); ++i) {
      for (const auto& source : requests[i].sources)
        for (const auto& payload : source.payloads) ++counts[payload];
    }
    return counts;
  }

  base::ManualClockScope clock;
  CollectionServer server;
};

TEST_P(DamagedStateFileTest, NextLaunchSaysSoKeepsEveryEventAndGoesOn) {
  const Case& param = GetParam();
  // The launch before: three events delivered (the counter, the record of
  // removed events and the daily value are written), two more kept after a
  // server error (its record is written).
  {
    TransportRig rig;
    int finished = 0;
    for (const char* payload : {"delivered1", "delivered2", "delivered3"})
      rig.store(makeEvent(kRDTCORTargetCSH, 3, payload));
    upload(rig, finished);
    server.setAnswer({500, ""});
    rig.store(makeEvent(kRDTCORTargetCSH, 3, "kept1"));
    rig.store(makeEvent(kRDTCORTargetCSH, 3, "kept2"));
    upload(rig, finished);
    ASSERT_EQ(test::storedEventCount(kRDTCORTargetCSH), 2u);
  }
  const fs::path path = libraryFile(param.key);
  ASSERT_TRUE(fs::exists(path)) << "the launch before wrote no " << param.key;

  // Damaged between the launches.
  switch (param.damage) {
    case Damage::Empty:
      std::ofstream(path, std::ios::binary | std::ios::trunc);
      break;
    case Damage::Garbage:
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string("\x93\x07\xfe\x00Zq\x81\x10", 8);
      break;
    case Damage::Half:
      fs::resize_file(path, fs::file_size(path) / 2);
      break;
    case Damage::Oversized:
      fs::resize_file(path, 64u << 20);
      break;
    case Damage::Value:
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << param.value(foundation::Date::now().timeIntervalSince1970());
      break;
  }

  // The next launch: an event stored before any state file is read (no file
  // of the store's own, however large, may refuse it), a server error, so
  // that every state file is read, then deliveries.
  test::LogCapture log;
  TransportRig rig;
  int finished = 0;
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "first"));
  upload(rig, finished);
  const size_t delivered = server.requestCount();
  server.setAnswer({200, ""});
  clock.advance(kRDTCCTServerErrorFirstWaitSeconds);
  upload(rig, finished);
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "new"));
  upload(rig, finished);

  EXPECT_EQ(arrivals(delivered), (std::map<std::string, int>{{"kept1", 1}, {"kept2", 1}, {"first", 1}, {"new", 1}}));
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH) + test::batchedEventCount(), 0u);
  std::vector<std::string> said = log.linesContaining(kDamageLine);
  ASSERT_EQ(said.size(), 1u) << "one line for the damaged file, none for the others";
  EXPECT_NE(said[0].find(param.key), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(param.says), std::string::npos) << said[0];
  if (param.damage == Damage::Oversized) {
    EXPECT_LT(fs::exists(path) ? fs::file_size(path) : 0, kRDTCORLibraryValueMaxBytes) << "it was not replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStateFile, DamagedStateFileTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera
