#include "tests/common/MeasurementTestServer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

#include "measurement/messages/APMPBMessages.h"
#include "support/sqlite/Database.h"
#include "support/utilities/RULGzip.h"

namespace tessera::test {

using foundation::Value;
using namespace measurement;

namespace {

std::string text(const NANOMessageBase* message, int32_t slot) {
  Value value = NANOGetString(message, slot);
  return value.isString() ? value.asString() : std::string();
}

// The last eight bytes of the MD5 digest, big-endian: how bundles carry
// their checksum.
int64_t md5Low64(const MeasurementRoutes::Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  uint64_t value = 0;
  for (int i = 8; i < 16; ++i) value = (value << 8) | digest[i];
  return static_cast<int64_t>(value);
}

MeasurementRoutes::Bundle readBundle(APMPBMeasurementBundle& message) {
  MeasurementRoutes::Bundle bundle;
  Value encoding = message.protoBuffer();
  if (encoding.isData()) bundle.encoding = encoding.asData();
  bundle.uploadTimestampMillis = NANOGetInt64(&message, 3);
  bundle.startMillis = NANOGetInt64(&message, 4);
  bundle.endMillis = NANOGetInt64(&message, 5);
  bundle.previousStartMillis = NANOGetInt64(&message, 6);
  bundle.previousEndMillis = NANOGetInt64(&message, 7);
  bundle.appID = text(&message, 14);
  bundle.uploadLibraryVersion = NANOGetInt64(&message, 18);
  bundle.resettableDeviceID = text(&message, 19);
  bundle.vendorDeviceID = text(&message, 20);
  bundle.appInstanceID = text(&message, 22);
  bundle.bundleIndex = NANOGetInt32(&message, 24);
  bundle.consentSignals = text(&message, 40);
  for (const auto& event : NANOGetArray<APMPBEvent>(&message, 1)) {
    bundle.eventNames.push_back(text(event.get(), 1));
    bundle.eventTimestampsMillis.push_back(NANOGetInt64(event.get(), 2));
  }
  if (NANOHasField(&message, 38)) {
    bundle.checksum = NANOGetInt64(&message, 38);
    NANOClearField(&message, 38);
    Value without = message.protoBuffer();
    bundle.checksumMatches = without.isData() && md5Low64(without.asData()) == *bundle.checksum;
  }
  return bundle;
}

}  // namespace

std::optional<MeasurementRoutes::Bundle> decodeMeasurementBundle(const MeasurementRoutes::Bytes& encoding) {
  auto message = APMPBMeasurementBundle::createWithBuffer(Value(encoding));
  if (!message) return std::nullopt;
  return readBundle(*message);
}

std::vector<MeasurementRoutes::Bundle> queuedBundlesInDatabase(const std::string& path, const std::string& scratch) {
  namespace fs = std::filesystem;
  std::vector<MeasurementRoutes::Bundle> bundles;
  std::error_code error;
  if (!fs::exists(path, error)) return bundles;
  fs::remove_all(scratch, error);
  fs::create_directories(scratch, error);
  const std::string copy = scratch + "/" + fs::path(path).filename().string();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (fs::exists(path + suffix, error)) fs::copy_file(path + suffix, copy + suffix, error);
  }
  auto database = sqlite::Database::open(copy, {.create = false}, nullptr);
  if (!database) {
    ADD_FAILURE() << "the measurement database " << path << " does not open";
    return bundles;
  }
  sqlite::Statement select = database->prepare("SELECT data FROM queue ORDER BY rowid");
  sqlite::Result step = select ? select.step() : sqlite::Result::kError;
  for (; step == sqlite::Result::kRow; step = select.step()) {
    // Stored gzipped, as the engine stores them.
    std::optional<MeasurementRoutes::Bytes> inflated = rul_dataByInflatingGzippedData(select.columnBlob(0), nullptr);
    std::optional<MeasurementRoutes::Bundle> bundle =
        inflated ? decodeMeasurementBundle(*inflated) : std::nullopt;
    EXPECT_TRUE(bundle) << "a queued bundle of " << path << " does not decode";
    if (bundle) bundles.push_back(std::move(*bundle));
  }
  EXPECT_EQ(step, sqlite::Result::kDone) << "the queue of " << path << " does not read";
  return bundles;
}

void MeasurementRoutes::attachTo(httplib::Server& server) {
  // Read through a content reader: the server library refuses a form body
  // over 8 KiB otherwise.
  server.Post("/a", [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    Upload upload;
    upload.contentType = req.get_header_value("Content-Type");
    upload.contentEncoding = req.get_header_value("Content-Encoding");
    Bytes raw;
    reader([&](const char* data, size_t length) {
      raw.insert(raw.end(), data, data + length);
      return true;
    });
    // The server library may have inflated the body already.
    if (raw.size() >= 2 && raw[0] == 0x1f && raw[1] == 0x8b) {
      raw = rul_dataByInflatingGzippedData(raw, nullptr).value_or(Bytes());
    }
    if (auto batch = APMPBMeasurementBatch::createWithBuffer(Value(raw)); batch && !raw.empty()) {
      upload.decoded = true;
      for (auto& bundle : NANOGetArray<APMPBMeasurementBundle>(batch.get(), 0)) {
        upload.bundles.push_back(readBundle(*bundle));
      }
    }
    Answer answer;
    {
      base::MutexLock lock(mutex_);
      answer = next(Route::Upload).value_or(Answer{});
      upload.status = answer.drop ? 0 : answer.status;
      uploads_.push_back(std::move(upload));
    }
    this->answer(answer, res);
  });
  server.Get(R"(/config/app/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
    ConfigRequest request;
    request.path = req.path;
    for (const auto& [name, value] : req.params) request.query[name] = value;
    if (req.has_header("If-Modified-Since")) request.ifModifiedSince = req.get_header_value("If-Modified-Since");
    Answer answer;
    {
      base::MutexLock lock(mutex_);
      configRequests_.push_back(std::move(request));
      if (std::optional<Answer> queued = next(Route::Config)) {
        answer = *queued;
      } else if (config_) {
        answer.body = *config_;
        if (lastModified_) answer.headers["Last-Modified"] = *lastModified_;
      } else {
        answer.status = 404;
      }
    }
    this->answer(answer, res);
  });
}

std::optional<MeasurementRoutes::Answer> MeasurementRoutes::next(Route route) {
  std::deque<Answer>& queue = answers_[route];
  if (queue.empty()) return std::nullopt;
  Answer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

void MeasurementRoutes::answer(const Answer& answer, httplib::Response& response) {
  if (answer.drop) {
    // Promise a body and end the stream before its first byte: the status
    // line and headers have gone out, then the connection closes.
    response.set_content_provider(
        16, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name.c_str(), value);
  response.set_content(std::string(answer.body.begin(), answer.body.end()), "application/octet-stream");
}

void MeasurementRoutes::enqueue(Route route, Answer answer) {
  base::MutexLock lock(mutex_);
  answers_[route].push_back(std::move(answer));
}

void MeasurementRoutes::setConfig(Bytes config, std::optional<std::string> lastModified) {
  base::MutexLock lock(mutex_);
  config_ = std::move(config);
  lastModified_ = std::move(lastModified);
}

std::vector<MeasurementRoutes::Upload> MeasurementRoutes::uploads() {
  base::MutexLock lock(mutex_);
  return uploads_;
}

std::vector<MeasurementRoutes::Bundle> MeasurementRoutes::bundles() {
  base::MutexLock lock(mutex_);
  std::vector<Bundle> all;
  for (const Upload& upload : uploads_) all.insert(all.end(), upload.bundles.begin(), upload.bundles.end());
  return all;
}

std::vector<MeasurementRoutes::ConfigRequest> MeasurementRoutes::configRequests() {
  base::MutexLock lock(mutex_);
  return configRequests_;
}

MeasurementTestServer::MeasurementTestServer() {
  attachTo(http_.server());
  http_.start();
  setenv("TESSERA_SERVICES_BASE", http_.baseUrl().c_str(), 1);
}

MeasurementTestServer::~MeasurementTestServer() {
  http_.stop();
  unsetenv("TESSERA_SERVICES_BASE");
}

}  // namespace tessera::test
