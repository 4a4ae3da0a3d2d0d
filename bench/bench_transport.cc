// The event store's cost per stored event against the bare cost of putting
// the same bytes on disk as one file per event with the same durability, and
// the upload rate against a collection service on 127.0.0.1.
//
// The baseline does exactly what makes a stored event safe, and nothing
// else: for each event, the archive bytes the store would write go into a
// temporary file beside the target name, which is written, fsync'ed, closed,
// renamed into place, and the folder fsync'ed. The store adds the archiving,
// its queue hop, the file name, the size check and its bookkeeping; the ratio
// shows what that costs. Both write into the same file system, a round each,
// the side that goes first alternating round by round, and the ratio is the
// median of the rounds' ratios. After the warm-up round, both sides' files
// are counted on disk.
//
// Prints `ratio transport_store_vs_raw = X` (time per stored event over the
// raw write's), then the raw figures and the upload rate.
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORStorageFiles.h"
#include "support/Median.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEventsPerRound = 400;
constexpr int kRounds = 7;
constexpr int kUploadEvents = 2000;

class Payload final : public RDTCOREventDataObject {
 public:
  explicit Payload(int index) : bytes_(200, static_cast<uint8_t>(index)) {}
  std::vector<uint8_t> transportBytes() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::shared_ptr<RDTCOREvent> makeEvent(int index, RDTCORTarget target) {
  auto event = RDTCOREvent::create("137", target);
  event->setDataObject(std::make_shared<Payload>(index));
  event->setClockSnapshot(RDTCORClock::snapshot());
  return event;
}

// Regular files under `folder`, at any depth.
size_t filesUnder(const std::string& folder) {
  size_t count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) ++count;
  }
  return count;
}

using bench::median;

// Nanoseconds per event: every event of the round stored, the last
// completion awaited.
double storeRound(RDTCORFlatFileStorage& storage, const std::vector<std::shared_ptr<RDTCOREvent>>& events) {
  dispatch::Semaphore done(0);
  int remaining = static_cast<int>(events.size());
  int failures = 0;
  auto start = Clock::now();
  for (const auto& event : events) {
    storage.storeEvent(event, [&](bool stored, auto) {
      failures += !stored;
      if (--remaining == 0) done.signal();  // completions run one at a time on the store's queue
    });
  }
  done.wait();
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / events.size();
  if (failures) std::fprintf(stderr, "%d stores failed\n", failures);
  return ns;
}

void durableWrite(const std::string& folder, int folderFd, const std::string& name,
                  const std::vector<uint8_t>& bytes) {
  std::string temp = folder + "/." + name + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) std::abort();
  ::fsync(folderFd);
}

// Nanoseconds per event for the same bytes written durably, one file each.
double rawRound(const std::string& folder, const std::vector<std::shared_ptr<RDTCOREvent>>& events) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const auto& event : events) {
    files.emplace_back(event->eventID() + "-3-1-137", *RDTCORArchiveObject(*event, "", nullptr));
  }
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto start = Clock::now();
  for (const auto& [name, bytes] : files) durableWrite(folder, folderFd, name, bytes);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / events.size();
  ::close(folderFd);
  return ns;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-transport-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);

  auto registrar = std::make_shared<RDTCORRegistrar>();
  auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  auto uploader = std::make_shared<RDTCCTUploader>(registrar);
  for (RDTCORTarget target : {kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH, kRDTCORTargetINT}) {
    registrar->registerStorage(storage, target);
    registrar->registerUploader(uploader, target);
  }
  std::string rawFolder = std::string(home) + "/raw";
  fs::create_directories(rawFolder);

  // A warm-up round of each, then rounds in alternating order.
  std::vector<double> stored, raw, ratios;
  for (int round = 0; round <= kRounds; ++round) {
    std::vector<std::shared_ptr<RDTCOREvent>> events;
    for (int i = 0; i < kEventsPerRound; ++i) events.push_back(makeEvent(i, kRDTCORTargetFLL));
    double s = 0, r = 0;
    if (round % 2 == 0) {
      s = storeRound(*storage, events);
      r = rawRound(rawFolder, events);
    } else {
      r = rawRound(rawFolder, events);
      s = storeRound(*storage, events);
    }
    if (round == 0) {
      // Outside the timing: every event of the round is a file on each side.
      storage->storageQueue()->sync([] {});
      const size_t storedFiles = filesUnder(RDTCORFlatFileStorage::eventDataStoragePath());
      const size_t rawFiles = filesUnder(rawFolder);
      if (storedFiles != static_cast<size_t>(kEventsPerRound) || rawFiles != static_cast<size_t>(kEventsPerRound)) {
        std::fprintf(stderr, "bench_transport: %zu stored and %zu raw files for %d events\n", storedFiles, rawFiles,
                     kEventsPerRound);
        return 1;
      }
    } else {
      stored.push_back(s);
      raw.push_back(r);
      ratios.push_back(s / r);
    }
    fs::remove_all(RDTCORFlatFileStorage::eventDataStoragePath());
    fs::remove_all(rawFolder);
    fs::create_directories(rawFolder);
    storage->storageQueue()->sync([] {});
  }
  double ours = median(stored), floor = median(raw);

  // Uploads: one service on 127.0.0.1 that answers every batch at once.
  httplib::Server server;
  server.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("", "application/x-protobuf");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv(RULServicesBaseEnvironmentVariable, ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  std::vector<std::shared_ptr<RDTCOREvent>> events;
  for (int i = 0; i < kUploadEvents; ++i) events.push_back(makeEvent(i, kRDTCORTargetCSH));
  storeRound(*storage, events);
  dispatch::Semaphore finished(0);
  auto token = foundation::NotificationCenter::defaultCenter()->addObserver(
      kRDTCCTUploadCompleteNotification, nullptr, nullptr, [&](const foundation::Notification&) { finished.signal(); });
  auto start = Clock::now();
  uploader->uploadTarget(kRDTCORTargetCSH, RDTCORUploadConditionWifiData);
  bool uploaded = finished.wait(60);
  storage->storageQueue()->sync([] {});  // the batch and its events are deleted
  double uploadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  foundation::NotificationCenter::defaultCenter()->removeObserver(token);
  server.stop();
  serving.join();

  std::printf("ratio transport_store_vs_raw = %.3f\n", median(ratios));
  std::printf("store: %.0f ns/event (%.0f events/s)\n", ours, 1e9 / ours);
  std::printf("raw durable write of the same bytes, one file each: %.0f ns/event (%.0f writes/s)\n", floor,
              1e9 / floor);
  std::printf("upload: %d events in one batch %s in %.3f s (%.0f events/s)\n", kUploadEvents,
              uploaded ? "delivered and deleted" : "NOT delivered", uploadSeconds, kUploadEvents / uploadSeconds);
  std::printf("rounds: %d x %d events each, the first side alternated; medians shown\n", kRounds, kEventsPerRound);
  fs::remove_all(home);
  return uploaded ? 0 : 1;
}
