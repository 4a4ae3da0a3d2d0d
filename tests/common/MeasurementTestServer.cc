#include "tests/common/MeasurementTestServer.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "measurement/messages/APMPBMessages.h"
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
    std::optional<Answer> queued;
    std::function<void(size_t)> observer;
    size_t index = 0;
    {
      base::MutexLock lock(mutex_);
      uploads_.push_back(std::move(upload));
      index = uploads_.size() - 1;
      queued = next(Route::Upload);
      observer = uploadObserver_;
    }
    if (observer) observer(index);
    answer(queued.value_or(Answer{}), res);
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

void MeasurementRoutes::setUploadObserver(std::function<void(size_t index)> observer) {
  base::MutexLock lock(mutex_);
  uploadObserver_ = std::move(observer);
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
