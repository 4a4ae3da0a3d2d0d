/*
 * Runs a local HTTP server that records each POST it gets, decoded from protobuf with nanopb, and
 * replies with an answer the test has chosen. The handler unpacks and decodes the body, stores the
 * request, waits while requests are held, then looks up the answer. Test and handler threads share
 * the requests, answers and hold flag under mutex_, and changed_ signals both a new request and a
 * release.
 */
#include "tests/common/CollectionServer.h"

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <utility>

#include "support/utilities/RULGzip.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera::test {
namespace {

std::string bytesText(const pb_bytes_array_t* bytes) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes), bytes->size) : std::string();
}

}  // namespace

std::set<std::string> ReceivedRequest::payloads() const {
  std::set<std::string> all;
  for (const auto& source : sources) all.insert(source.payloads.begin(), source.payloads.end());
  return all;
}

// Sources are added to `out` only when the whole body decodes; `decoded` is set either way.
bool decodeBatch(const std::vector<uint8_t>& body, ReceivedRequest& out) {
  transport_BatchRequest batch = transport_BatchRequest_init_default;
  pb_istream_t input = pb_istream_from_buffer(body.data(), body.size());
  bool ok = pb_decode(&input, transport_BatchRequest_fields, &batch);
  if (ok) {
    for (pb_size_t i = 0; i < batch.source_request_count; ++i) {
      const transport_SourceRequest& request = batch.source_request[i];
      ReceivedSource source;
      source.logSource = request.log_source;
      source.hasClient = request.has_client_description;
      source.clientType = request.client_description.client_type;
      const transport_ClientDeviceInfo& info = request.client_description.device_info;
      const std::pair<int, pb_bytes_array_t*> fields[] = {
          {3, info.os_major_version}, {4, info.os_full_version}, {5, info.application_build},
          {6, info.country},          {7, info.model},           {8, info.language_code},
          {11, info.application_bundle_id}};
      // A null pointer means the field was not sent, so its tag is missing from the map, whereas a
      // field sent empty is stored as "".
      for (const auto& [tag, value] : fields)
        if (value) source.deviceFields[tag] = bytesText(value);
      source.hasRequestTime = request.has_request_time_ms && request.has_request_uptime_ms;
      source.hasRequestTier = request.has_request_tier;
      for (pb_size_t j = 0; j < request.event_record_count; ++j) {
        // The record is a shallow copy whose extension pb_release() frees below. The bytes are
        // therefore copied into payloads and the copy's pointer cleared; payloads and records keep
        // the same index.
        transport_EventRecord record = request.event_record[j];
        source.payloads.push_back(bytesText(record.source_extension));
        record.source_extension = nullptr;
        source.records.push_back(record);
      }
      out.sources.push_back(std::move(source));
    }
  }
  pb_release(transport_BatchRequest_fields, &batch);
  out.decoded = ok;
  return ok;
}

std::string waitResponse(int64_t millis) {
  transport_UploadResponse response = transport_UploadResponse_init_default;
  response.has_next_request_wait_millis = true;
  response.next_request_wait_millis = millis;
  // A 64-bit value takes at most ten bytes and its tag at most five, so the one field set here
  // fits.
  uint8_t buffer[32];
  pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
  EXPECT_TRUE(pb_encode(&out, transport_UploadResponse_fields, &response));
  return std::string(reinterpret_cast<char*>(buffer), out.bytes_written);
}

CollectionServer::CollectionServer() {
  // The handler captures `this`, so the server has to stop before the members it uses are
  // destroyed.
  server_.server().Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  // One request per connection: stopping the server then never waits for a
  // kept-alive connection to time out.
  server_.server().set_keep_alive_max_count(1);
  server_.start();
}

CollectionServer::~CollectionServer() {
  // Held handlers must be let go first, or stopping would wait for requests that cannot finish.
  release();
  server_.stop();
}

void CollectionServer::pointServicesHere() { setenv(RULServicesBaseEnvironmentVariable, baseUrl().c_str(), 1); }

// A request being held picks its answer after release, so an answer set during the hold applies to
// it.
void CollectionServer::setAnswer(Answer answer) {
  base::MutexLock lock(mutex_);
  answer_ = std::move(answer);
}

// The path must equal the request's exactly; other paths get the general answer.
void CollectionServer::setAnswerForPath(const std::string& path, Answer answer) {
  base::MutexLock lock(mutex_);
  answers_[path] = std::move(answer);
}

void CollectionServer::holdRequests() {
  base::MutexLock lock(mutex_);
  hold_ = true;
}

void CollectionServer::release() {
  base::MutexLock lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<ReceivedRequest> CollectionServer::requests() const {
  base::MutexLock lock(mutex_);
  return requests_;
}

size_t CollectionServer::requestCount() const {
  base::MutexLock lock(mutex_);
  return requests_.size();
}

bool CollectionServer::waitForRequests(size_t count, std::chrono::milliseconds deadline) {
  base::MutexLock lock(mutex_);
  return lock.waitFor(changed_, deadline, [&] {
    mutex_.assertHeld();  // the wait runs its predicate locked
    // Counts all requests since construction: after one has arrived, waiting for the next means
    // passing 2.
    return requests_.size() >= count;
  });
}

void CollectionServer::handle(const httplib::Request& request, httplib::Response& response) {
  ReceivedRequest received;
  received.path = request.path;
  for (const auto& [name, value] : request.headers) received.headers[name] = value;
  std::vector<uint8_t> body(request.body.begin(), request.body.end());
  // 0x1F 0x8B opens gzip data. Other bodies, and those that fail to inflate, go to the decoder
  // unchanged.
  if (body.size() >= 2 && body[0] == 0x1F && body[1] == 0x8B) {
    if (auto inflated = rul_dataByInflatingGzippedData(body, nullptr)) body = *inflated;
  }
  // A body that does not decode is still recorded and answered, with `decoded` false.
  decodeBatch(body, received);
  Answer answer;
  {
    base::MutexLock lock(mutex_);
    // Stored before the hold, so waitForRequests() can see a request that is still unanswered.
    requests_.push_back(std::move(received));
    changed_.notify_all();
    // The wait gives up the mutex, so other requests can be recorded and release() can get in.
    lock.wait(changed_, [&] {
      mutex_.assertHeld();  // the wait runs its predicate locked
      return !hold_;
    });
    // Copied out under the lock, so the reply is built without holding it.
    auto found = answers_.find(request.path);
    answer = found != answers_.end() ? found->second : answer_;
  }
  response.status = answer.status;
  if (!answer.location.empty()) response.set_header("Location", answer.location);
  if (answer.dropMidBody) {
    // Promises 1000 bytes but sends two: the first call, at offset 0, writes them, and the next,
    // at offset 2, returns false, which makes httplib break off the response.
    response.set_content_provider(1000, "application/x-protobuf", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write("\x08\x01", 2);
      return offset == 0;
    });
    return;
  }
  response.set_content(answer.body, "application/x-protobuf");
}

}  // namespace tessera::test
