// Feeds arbitrary stored raw-event rows to the measurement database's
// rebuilding of events. The first byte picks which columns the row has and
// whether the event bytes are a blob or (as a damaged file may hold) text;
// the second gives the name's length; the name and the event bytes follow.
// A row either fails with an error or gives an event that holds together:
// the row's name, time and IDs, an origin, and a stored form that rebuilds to
// the same event again.
// fuzz-sources: measurement/store/APMDatabaseRawEvents.cc measurement/store/APMEvent.cc
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "measurement/store/APMDatabase.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using tessera::APMDatabase;
using tessera::foundation::Error;
using tessera::foundation::Value;

constexpr int32_t kEventName = 1, kEventPreviousTimestamp = 3;

// The event's stored bytes without the previous time, which the seconds to
// milliseconds round trip may move by one.
Value storedForm(const tessera::APMEvent& event) {
  auto proto = event.protoEvent();
  NANOClearField(proto.get(), kEventName);
  NANOClearField(proto.get(), kEventPreviousTimestamp);
  return proto->protoBuffer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's monitor keeps its health sample in the home: a scratch one.
  tessera::fuzz::scratchHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t nameLength = std::min<size_t>(data[1] % 48, size - 2);
  const std::string name(reinterpret_cast<const char*>(data) + 2, nameLength);
  const uint8_t* bytes = data + 2 + nameLength;
  const size_t length = size - 2 - nameLength;

  APMDatabase::Record row = {{"name", Value(name)}, {"timestamp", Value(1704067200.5)}};
  if (!(flags & 1)) row["rowid"] = Value(int64_t{7});
  if (!(flags & 2)) row["metadata_fingerprint"] = Value(int64_t{-3});
  if (flags & 4) {
    row["data"] = Value(std::string(reinterpret_cast<const char*>(bytes), length));
  } else {
    row["data"] = Value::data(bytes, length);
  }

  Error error;
  auto rebuilt = APMDatabase::rawEventDataFromDictionary(row, &error);
  if (!rebuilt) {
    if (!error.isSet()) abort();
    return 0;
  }
  const tessera::APMEvent& event = rebuilt->rawEvent();
  if (event.origin().empty() || event.name() != name || event.timestamp() != 1704067200.5) abort();
  if (rebuilt->rowID() != 7 || rebuilt->metadataFingerprint() != -3) abort();

  // Stored again and rebuilt, it is the same event.
  const Value stored = storedForm(event);
  row["data"] = stored;
  Error againError;
  auto again = APMDatabase::rawEventDataFromDictionary(row, &againError);
  if (!again) abort();
  if (again->rawEvent().origin() != event.origin() || storedForm(again->rawEvent()) != stored) abort();
  return 0;
}
