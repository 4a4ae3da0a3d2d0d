// Every state file the store and the uploader keep beside the events, found
// damaged between two launches: empty, garbage, cut in half, oversized (a
// sparse file, so that the table stays fast), for the files holding a
// number a number that cannot be right, and something else in the file's
// place: a link to a large file or to /dev/zero, a FIFO, a folder. Beside
// them, the damage of the store's own names in its event and batch folders
// (something else where an event file belongs, a file where a folder
// belongs), and strays under names it cannot give, which may be another
// version's. The next launch (a store and an uploader made anew over the
// same home, against the collection service) does not hang on any of it,
// says so in one line at the default level for each, keeps and sends every
// stored event once, and still takes and sends a new one. What may hold
// someone's data (a file, a folder with something in it) is moved aside to
// "<path>.moved-aside-1" and kept whole (a file's copy until the stray
// sweep finds it 7 days old, a folder until the user removes it). What the store
// cannot name stays as it was, neither counted nor sent, however old: it is
// not the store's to remove.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/base/Clock.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/Bytes.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/transport/TransportTestSupport.h"

namespace tessera {
namespace {

using test::CollectionServer;
using test::makeEvent;
using test::TransportRig;
namespace fs = std::filesystem;

constexpr const char* kDamageLine = "The event store's file ";
constexpr const char* kStrayLine = "The event store cannot name ";

std::string libraryFile(const std::string& key) { return RDTCORFlatFileStorage::libraryDataStoragePath() + "/" + key; }

std::string bytesOf(const void* value, size_t size) { return std::string(static_cast<const char*>(value), size); }
std::string doubleBytes(double value) { return bytesOf(&value, sizeof value); }

// How a file is damaged: a new content made from its whole one, or (for
// Oversized) the whole file grown sparse to 64 MiB; or what is put in its
// place: a link to a sparse 64 MiB file outside the store, a link to
// /dev/zero, a FIFO, a folder holding a sparse 64 MiB file, or (Sparse) a
// sparse 64 MiB file.
enum class Damage { Empty, Garbage, Half, Oversized, Value, LinkToLargeFile, LinkToDevZero, Fifo, Folder, Sparse };

constexpr uintmax_t kLarge = 64u << 20;

struct Case {
  std::string name;
  std::string key;  // the file's name in the store's library folder, or "" (where says)
  Damage damage;
  // For Value: the content, from the time of the launch.
  std::function<std::string(double now)> value;
  // What the line must say besides the path.
  std::string says;
  // The places damaged when not the library file of key; one line each.
  std::function<std::vector<fs::path>()> where;
  // A stray the store cannot name, rather than damage of its own.
  bool stray = false;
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
                 "years in the future): moved aside to "});
  all.push_back({"ServerErrorsOlderThanAnyEvent", kServerErrors, Damage::Value,
                 [](double now) { return doubleBytes(now - kRDTCOREventLifetimeSeconds - 86400); }});
  all.push_back({"DailyUploadNegative", kDaily, Damage::Value, [](double) {
                   int64_t day = -5;
                   return bytesOf(&day, sizeof day);
                 }});

  // Something else in a state file's place, never followed nor waited on.
  const std::tuple<const char*, Damage, const char*> replacements[] = {
      {"LinkToALargeFile", Damage::LinkToLargeFile, "a symbolic link where the store keeps a file"},
      {"LinkToDevZero", Damage::LinkToDevZero, "a symbolic link where the store keeps a file"},
      {"Fifo", Damage::Fifo, "a FIFO where the store keeps a file"},
      {"Folder", Damage::Folder, "a folder where the store keeps a file"}};
  for (const auto& [file, key] : files) {
    for (const auto& [how, damage, says] : replacements) {
      all.push_back({std::string(file) + "Is" + how, key, damage, nullptr, says});
    }
  }
  // Every state file a FIFO at once: the launch starts, says so for each,
  // and goes on.
  all.push_back({"EveryStateFileIsAFifo", "", Damage::Fifo, nullptr, "a FIFO where the store keeps a file", [] {
                   std::vector<fs::path> places;
                   for (const auto& [file, key] : {std::pair<const char*, std::string>{"Counter", kCounter},
                                                   {"RemovedIDs", kRemoved},
                                                   {"ServerErrors", kServerErrors},
                                                   {"DailyUpload", kDaily}}) {
                     places.push_back(libraryFile(key));
                   }
                   return places;
                 }});

  // What the store cannot name in its event and batch folders. An event
  // file's place is a new name beside the stored events.
  auto eventPlace = [] {
    return std::vector<fs::path>{test::eventFolder(kRDTCORTargetCSH) /
                                 "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF-3-9999999999-137"};
  };
  for (const auto& [how, damage, says] : replacements) {
    if (damage == Damage::LinkToDevZero) continue;  // a link is a link
    std::string what = std::string(says).substr(0, std::string(says).find(" where"));
    all.push_back({std::string("EventFileIsA") + how, "", damage, nullptr, what + " where an event file belongs",
                   eventPlace});
  }
  auto in = [](std::function<std::string()> folder, const char* name) {
    return [folder, name] { return std::vector<fs::path>{fs::path(folder()) / name}; };
  };
  const std::function<std::string()> events = &RDTCORFlatFileStorage::eventDataStoragePath;
  const std::function<std::string()> batches = &RDTCORFlatFileStorage::batchDataStoragePath;
  const std::function<std::string()> targetFolder = [] { return test::eventFolder(kRDTCORTargetCSH).string(); };
  all.push_back({"StrayFileInAnEventFolder", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes whose name is not an event's", in(targetFolder, "not-an-event"), true});
  all.push_back({"StrayFileInTheEventsFolder", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes in the events folder, whose name is not a target's", in(events, "stray"),
                 true});
  all.push_back({"StrayFileInTheBatchesFolder", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes in the batches folder, whose name is not a batch's", in(batches, "stray"),
                 true});
  all.push_back({"StrayFolderInTheBatchesFolder", "", Damage::Folder, nullptr,
                 "a folder in the batches folder, whose name is not a batch's", in(batches, "not-a-batch"), true});
  // A file where a folder belongs: the folder of a target without events,
  // and the batches folder itself.
  all.push_back({"FileInATargetFolderPlace", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes where the store keeps a folder",
                 [] { return std::vector<fs::path>{test::eventFolder(kRDTCORTargetINT)}; }});
  all.push_back({"FileInTheBatchesFolderPlace", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes where the store keeps a folder",
                 [] { return std::vector<fs::path>{RDTCORFlatFileStorage::batchDataStoragePath()}; }});
  all.push_back({"FileInABatchFolderPlace", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes where the store keeps a folder", in(batches, "1002-7-1700000600")});
  all.push_back({"FileInTheStateFilesFolderPlace", "", Damage::Sparse, nullptr,
                 "a file of 67108864 bytes where the store keeps a folder",
                 [] { return std::vector<fs::path>{RDTCORFlatFileStorage::libraryDataStoragePath()}; }});
  return all;
}

// Fails the program, with a line naming the case, when the launch has not
// ended within the deadline: a read that blocks (a FIFO opened for reading)
// holds the store's queue, and everything waiting on it, for ever.
class HangGuard {
 public:
  explicit HangGuard(std::string what) : what_(std::move(what)), thread_([this] { watch(); }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, 2 * test::kWaitDeadline, [this] { return ended_; })) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(2 * test::kWaitDeadline).count();
    std::fprintf(stderr, "%s: the launch still runs after %lld s; something blocks it\n", what_.c_str(),
                 static_cast<long long>(seconds));
    std::abort();
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::thread thread_;
};

// A sparse file of kLarge bytes at path.
void writeSparse(const fs::path& path) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "x";
  fs::resize_file(path, kLarge);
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

  // The store's clock starts at the time of the files' own status changes,
  // from which a stray's age counts.
  base::ManualClockScope clock{std::make_shared<base::ManualClock>(foundation::Date::now().timeIntervalSince1970())};
  CollectionServer server;
};

TEST_P(DamagedStateFileTest, NextLaunchSaysSoKeepsEveryEventAndGoesOn) {
  const Case& param = GetParam();
  HangGuard guard(param.name);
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
  const std::vector<fs::path> places =
      param.where ? param.where() : std::vector<fs::path>{libraryFile(param.key)};
  if (!param.key.empty()) {
    ASSERT_TRUE(fs::exists(places[0])) << "the launch before wrote no " << param.key;
  }

  // Damaged between the launches; the small files as they were left.
  std::map<fs::path, std::string> damaged;
  const fs::path largeFile = fs::path(test::homePath()) / "large-file";
  for (const fs::path& path : places) {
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
        fs::resize_file(path, kLarge);
        break;
      case Damage::Value:
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << param.value(foundation::Date::now().timeIntervalSince1970());
        break;
      case Damage::LinkToLargeFile:
        writeSparse(largeFile);
        fs::remove_all(path);
        fs::create_symlink(largeFile, path);
        break;
      case Damage::LinkToDevZero:
        fs::remove_all(path);
        fs::create_symlink("/dev/zero", path);
        break;
      case Damage::Fifo:
        fs::remove_all(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case Damage::Folder:
        fs::remove_all(path);
        fs::create_directory(path);
        writeSparse(path / "inside");
        break;
      case Damage::Sparse:
        fs::remove_all(path);
        writeSparse(path);
        break;
    }
    // A stray changed last now, by the store's clock.
    if (param.stray) test::setLastChange(path, foundation::Date::now().timeIntervalSince1970(), true);
    if (fs::is_regular_file(fs::symlink_status(path)) && fs::file_size(path) < kLarge) {
      damaged[path] = test::fileText(path.string());
    }
  }

  // The next launch: an event stored before any state file is read (no file
  // of the store's own, however large, may refuse it), a server error, so
  // that every state file is read, then deliveries.
  test::LogCapture log;
  {
    TransportRig rig;
    int finished = 0;
    rig.store(makeEvent(kRDTCORTargetCSH, 3, "first"));
    upload(rig, finished);
    const size_t delivered = server.requestCount();
    server.setAnswer({200, ""});
    clock.advance(kRDTCCTServerErrorFirstWaitSeconds);
    upload(rig, finished);
    // The store looks at its folders again.
    rig.storage->checkForExpirations();
    rig.store(makeEvent(kRDTCORTargetCSH, 3, "new"));
    upload(rig, finished);
    EXPECT_EQ(arrivals(delivered),
              (std::map<std::string, int>{{"kept1", 1}, {"kept2", 1}, {"first", 1}, {"new", 1}}));
  }
  std::vector<std::string> said = log.linesContaining(param.stray ? kStrayLine : kDamageLine);
  ASSERT_EQ(said.size(), places.size()) << "one line for each damaged file or stray, none for the others";
  for (const fs::path& path : places) {
    const std::string named = path.string();
    const auto line = std::find_if(said.begin(), said.end(), [&](const std::string& text) {
      return text.find(named) != std::string::npos;
    });
    ASSERT_NE(line, said.end()) << "no line names " << named;
    EXPECT_NE(line->find(param.says), std::string::npos) << *line;
  }
  if (param.damage == Damage::Oversized) {
    EXPECT_LT(fs::exists(places[0]) ? fs::file_size(places[0]) : 0, kRDTCORLibraryValueMaxBytes)
        << "it was not replaced";
  }
  if (param.damage == Damage::LinkToLargeFile) {
    EXPECT_EQ(fs::file_size(largeFile), kLarge) << "what the link pointed at was touched";
  }
  for (const fs::path& path : places) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (param.stray) {
      // Left as it was put there: the store cannot tell it from another
      // version's.
      const fs::path whole = param.damage == Damage::Folder ? path / "inside" : path;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(whole, ec)) && fs::file_size(whole, ec) == kLarge)
          << whole << " was not left as it was";
    } else {
      // Nothing but a regular file or a folder is left where the damage was.
      EXPECT_TRUE(!fs::exists(status) || fs::is_regular_file(status) || fs::is_directory(status)) << path;
    }
  }
  // What may hold data and is the store's own file kept aside whole: a
  // file or folder where the store's folder or event file belongs, one too
  // large, and the state files of the store and the uploader that do not
  // decode (the empty record of removed events holds nothing, and goes).
  const bool storesOwnFile = !param.key.empty();
  const bool undecodable = param.damage == Damage::Garbage || param.damage == Damage::Half ||
                           param.damage == Damage::Value || (param.key != kRemoved && param.damage == Damage::Empty);
  const bool keptAside = !param.stray && (param.damage == Damage::Folder || param.damage == Damage::Sparse ||
                                          param.damage == Damage::Oversized || (storesOwnFile && undecodable));
  if (keptAside) {
    for (const fs::path& path : places) {
      const fs::path aside = path.string() + ".moved-aside-1";
      if (param.damage == Damage::Folder) {
        EXPECT_EQ(fs::file_size(aside / "inside"), kLarge) << aside;
      } else if (damaged.count(path)) {
        EXPECT_EQ(test::fileText(aside.string()), damaged[path]) << aside;
      } else {
        EXPECT_EQ(fs::file_size(aside), kLarge) << aside;
      }
      EXPECT_EQ(log.linesContaining("moved aside to " + aside.string()).size(), 1u) << aside;
      // Kept until the user removes it.
      fs::remove_all(aside);
    }
  }
  if (param.stray) {
    // Older than any event, it is still not the store's: kept, and said
    // again only by a launch that meets it anew.
    clock.advance(kRDTCOREventLifetimeSeconds + 60);
    {
      TransportRig rig;
      rig.storage->checkForExpirations();
    }
    for (const fs::path& path : places) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path << " outlived any event and was removed";
      EXPECT_TRUE(log.linesContaining("The event store removed " + path.string() + " (").empty()) << path;
      // Kept until the user removes it.
      fs::remove_all(path);
    }
  }
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH) + test::batchedEventCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryStateFile, DamagedStateFileTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera
