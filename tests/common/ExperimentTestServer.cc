/*
 * Serves experiment fetches on /sdk-exp: it decodes each posted request into plain fields a test
 * can compare, and answers with a protobuf body described in plain structs. setResponse encodes
 * those structs through responseBytes and keeps the bytes; the handler gzips them for each fetch,
 * unless enqueue has left an answer, which goes out first and once. The handler shares the
 * counter, the last request and the answers with the test under mutex_.
 */
#include "tests/common/ExperimentTestServer.h"

#include <zlib.h>

#include <cstdlib>

#include "measurement/messages/APMPBMessages.h"
#include "support/utilities/RULGzip.h"

namespace tessera::test {

using foundation::Value;
using namespace measurement;

namespace {

// A slot whose value is not a string reads as empty, so callers that must tell a missing field
// from an empty one ask NANOHasField first.
std::string text(const NANOMessageBase* message, int32_t slot) {
  Value value = NANOGetString(message, slot);
  return value.isString() ? value.asString() : std::string();
}

std::unique_ptr<APMPBSnapshot> snapshotMessage(const ExperimentTestServer::Snapshot& snapshot) {
  auto message = APMPBSnapshot::createWithMessageInfo(nullptr);
  if (!snapshot.sdkName.empty()) NANOSetString(message.get(), 0, Value(snapshot.sdkName));
  std::vector<std::unique_ptr<APMPBExperiment>> experiments;
  for (const auto& experiment : snapshot.experiments) {
    auto item = APMPBExperiment::createWithMessageInfo(nullptr);
    // The id is optional: an id of 0 is written, while a missing one leaves the field unset.
    if (experiment.id) NANOSetInt32(item.get(), 0, *experiment.id);
    std::vector<std::unique_ptr<APMPBFlag>> flags;
    for (const auto& flag : experiment.flags) {
      auto entry = APMPBFlag::createWithMessageInfo(nullptr);
      NANOSetString(entry.get(), 0, Value(flag.name));
      // The value's type picks the one slot that is filled: an integer 7 goes to slot 1 and a
      // double 2.5 to slot 3. A value of another type leaves the flag with its name alone.
      if (flag.value.isBool()) {
        NANOSetBool(entry.get(), 4, flag.value.asBool());
      } else if (flag.value.isInteger()) {
        NANOSetInt64(entry.get(), 1, flag.value.asInt64());
      } else if (flag.value.isDouble()) {
        NANOSetDouble(entry.get(), 3, flag.value.asDouble());
      } else if (flag.value.isString()) {
        NANOSetString(entry.get(), 2, flag.value);
      }
      flags.push_back(std::move(entry));
    }
    NANOSetArray(item.get(), 1, flags);
    experiments.push_back(std::move(item));
  }
  NANOSetArray(message.get(), 1, experiments);
  return message;
}

}  // namespace

ExperimentTestServer::Bytes ExperimentTestServer::responseBytes(const std::vector<Snapshot>& snapshots,
                                                                const std::vector<SdkResponse>& sdkResponses) {
  auto message = APMPBExperimentResponse::createWithMessageInfo(nullptr);
  std::vector<std::unique_ptr<APMPBSnapshot>> items;
  for (const auto& snapshot : snapshots) items.push_back(snapshotMessage(snapshot));
  NANOSetArray(message.get(), 0, items);
  std::vector<std::unique_ptr<APMPBSdkResponse>> responses;
  for (const auto& sdk : sdkResponses) {
    auto item = APMPBSdkResponse::createWithMessageInfo(nullptr);
    NANOSetString(item.get(), 0, Value(sdk.sdkName));
    if (sdk.status) NANOSetInt32(item.get(), 1, *sdk.status);
    if (sdk.snapshot) NANOSetMessage(item.get(), 2, snapshotMessage(*sdk.snapshot).get());
    responses.push_back(std::move(item));
  }
  NANOSetArray(message.get(), 1, responses);
  Value bytes = message->protoBuffer();
  return bytes.isData() ? bytes.asData() : Bytes();
}

ExperimentTestServer::Bytes ExperimentTestServer::gzip(const Bytes& bytes) {
  return rul_dataByGzippingData(bytes, nullptr).value_or(Bytes());
}

ExperimentTestServer::Bytes ExperimentTestServer::zlib(const Bytes& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  Bytes out(size);
  // size goes in as the room in out and comes back as the bytes written, hence the second resize.
  // The result is a zlib stream, without gzip's two leading bytes.
  if (compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

ExperimentTestServer::ExperimentTestServer() {
  http_.server().Post("/sdk-exp", [this](const httplib::Request& req, httplib::Response& res) {
    Request request;
    request.contentType = req.get_header_value("Content-Type");
    request.contentEncoding = req.get_header_value("Content-Encoding");
    // The server library may have inflated the body already.
    Bytes raw(req.body.begin(), req.body.end());
    // The first two bytes tell whether the body is still gzipped, and the size test keeps a
    // shorter body from being read past its end. A stream that fails to inflate becomes empty and
    // so counts as not decoded.
    if (raw.size() >= 2 && raw[0] == 0x1f && raw[1] == 0x8b) raw = rul_dataByInflatingGzippedData(raw, nullptr).value_or(Bytes());
    // The emptiness test matters because zero bytes are a valid protobuf message with no fields
    // set.
    if (auto message = APMPBExperimentRequest::createWithBuffer(Value(raw)); message && !raw.empty()) {
      request.decoded = true;
      if (auto app = NANOGetMessage<APMPBAppProperty>(message.get(), 0)) {
        request.platform = text(app.get(), 0);
        request.osVersion = text(app.get(), 1);
        request.deviceModel = text(app.get(), 2);
        if (NANOHasField(app.get(), 3)) request.language = text(app.get(), 3);
        request.bundleID = text(app.get(), 4);
        request.fromAppStore = NANOGetBool(app.get(), 5);
        request.clientVersion = NANOGetInt64(app.get(), 6);
      }
      for (const auto& item : NANOGetArray<APMPBClientProperty>(message.get(), 1)) {
        Client client;
        client.sdkName = text(item.get(), 0);
        client.diversionHash = text(item.get(), 1);
        client.sdkVersion = NANOGetInt64(item.get(), 2);
        if (NANOHasField(item.get(), 3)) client.appID = text(item.get(), 3);
        for (const auto& custom : NANOGetArray<APMPBCustomProperty>(item.get(), 4))
          client.customProperties[text(custom.get(), 0)] = text(custom.get(), 1);
        request.clients.push_back(std::move(client));
      }
    }
    Answer answer;
    {
      base::MutexLock lock(mutex_);
      ++fetches_;
      last_ = std::move(request);
      if (!answers_.empty()) {
        // A queued body goes out as it is, without gzip, so a test can send zlib or damaged bytes.
        answer = std::move(answers_.front());
        answers_.pop_front();
      } else {
        answer.body = gzip(response_);
      }
    }
    res.status = answer.status;
    res.set_content(std::string(answer.body.begin(), answer.body.end()), "application/octet-stream");
  });
  http_.start();
  setenv("TESSERA_SERVICES_BASE", http_.baseUrl().c_str(), 1);
}

ExperimentTestServer::~ExperimentTestServer() {
  // Stopped first, as the handler uses members that are about to be destroyed.
  http_.stop();
  unsetenv("TESSERA_SERVICES_BASE");
}

void ExperimentTestServer::setResponse(const std::vector<Snapshot>& snapshots,
                                       const std::vector<SdkResponse>& sdkResponses) {
  // Encoded before the lock, so a fetch in progress is not kept waiting. Answers already queued
  // still go first.
  Bytes bytes = responseBytes(snapshots, sdkResponses);
  base::MutexLock lock(mutex_);
  response_ = std::move(bytes);
}

void ExperimentTestServer::enqueue(Answer answer) {
  base::MutexLock lock(mutex_);
  // Each answer serves one fetch; with two queued, the third fetch gets the set response again.
  answers_.push_back(std::move(answer));
}

int ExperimentTestServer::fetchCount() {
  base::MutexLock lock(mutex_);
  return fetches_;
}

ExperimentTestServer::Request ExperimentTestServer::lastRequest() {
  base::MutexLock lock(mutex_);
  return last_;
}

}  // namespace tessera::test
