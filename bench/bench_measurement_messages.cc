// The measurement messages' round trip against nanopb used the plain way.
//
// One bundle of 1,000 events with five parameters each (a string, two
// integers, a double and a second string) is encoded and decoded again:
// ours through the message classes (protoBuffer, then createWithBuffer into
// slots), the baseline with nanopb on the same generated structures and
// plain callbacks that write from and read into std::vectors of structs.
// Both produce the same bytes (checked), and both decoded bundles are
// checked for their 1,000 events. Each side's time includes freeing what
// it decoded. Rounds alternate which side goes first, after a warm-up of
// each, and medians are compared.
//
// Prints `ratio messages_roundtrip_vs_nanopb = X` (our time per round trip
// over nanopb's), then the raw figures.
#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/proto/measurement.pb.h"
#include "support/Median.h"

namespace tessera::measurement {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kEvents = 1000;
constexpr int kParams = 5;
// Round 0 runs but isn't kept, so main's loop makes 42 rounds and leaves 41 times for each side.
constexpr int kRounds = 41;

// paramFor sets exactly one of the three optionals, and the others stay empty. An empty optional
// means the field is left out of the encoding, which is different from a present value that
// happens to be 0 or an empty string.
struct PlainParam {
  std::string name;
  std::optional<std::string> text;
  std::optional<int64_t> integer;
  std::optional<double> real;
};

struct PlainEvent {
  std::string name;
  int64_t timestamp = 0;
  std::vector<PlainParam> params;
};

struct PlainBundle {
  int32_t protocolVersion = 0;
  std::string platform;
  std::string appId;
  int64_t start = 0;
  int64_t end = 0;
  std::vector<PlainEvent> events;
};

// The parameter of index p of event e: what both sides carry.
PlainParam paramFor(int e, int p) {
  PlainParam param;
  param.name = "param_" + std::to_string(p);
  // For event 20 the five values are "screen_3" (20 % 17), 620, -20, 20 / 7.0 and "item-20-sku".
  // The 7.0 keeps the division in floating point.
  switch (p) {
    case 0: param.text = "screen_" + std::to_string(e % 17); break;
    case 1: param.integer = e * 31; break;
    case 2: param.integer = -e; break;
    case 3: param.real = e / 7.0; break;
    default: param.text = "item-" + std::to_string(e) + "-sku"; break;
  }
  return param;
}

PlainBundle plainBundle() {
  // The initializers follow the declaration order of PlainBundle, so reordering its fields would
  // change what lands where. The end lies 900,000 ms (15 minutes) after the start.
  PlainBundle bundle{1, "ios", "zoz.example.camera", 1700000000000, 1700000900000, {}};
  for (int e = 0; e < kEvents; ++e) {
    // Names repeat every 23 events, so event 23 is "event_0" again, while the timestamps step by
    // one millisecond and stay distinct.
    PlainEvent event{"event_" + std::to_string(e % 23), 1700000000000 + e, {}};
    for (int p = 0; p < kParams; ++p) event.params.push_back(paramFor(e, p));
    bundle.events.push_back(std::move(event));
  }
  return bundle;
}

// Copies the plain bundle into message objects, innermost first: the parameters of an event, then
// the event, then the bundle's array. The integer arguments are slot indices and must name the
// same fields that nanopbEncode fills, because main refuses to run when the two encodings differ.
std::unique_ptr<APMPBMeasurementBundle> ourBundle(const PlainBundle& plain) {
  auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  NANOSetInt32(bundle.get(), 0, plain.protocolVersion);
  NANOSetInt64(bundle.get(), 4, plain.start);
  NANOSetInt64(bundle.get(), 5, plain.end);
  NANOSetString(bundle.get(), 8, plain.platform);
  NANOSetString(bundle.get(), 14, plain.appId);
  std::vector<std::unique_ptr<APMPBEvent>> events;
  for (const PlainEvent& plainEvent : plain.events) {
    auto event = APMPBEvent::createWithMessageInfo(nullptr);
    NANOSetString(event.get(), 1, plainEvent.name);
    NANOSetInt64(event.get(), 2, plainEvent.timestamp);
    std::vector<std::unique_ptr<APMPBEventParam>> params;
    for (const PlainParam& plainParam : plainEvent.params) {
      auto param = APMPBEventParam::createWithMessageInfo(nullptr);
      NANOSetString(param.get(), 0, plainParam.name);
      // Absent values are not set at all, matching the baseline, which leaves their has flags
      // false or their callback empty.
      if (plainParam.text) NANOSetString(param.get(), 1, *plainParam.text);
      if (plainParam.integer) NANOSetInt64(param.get(), 2, *plainParam.integer);
      if (plainParam.real) NANOSetDouble(param.get(), 4, *plainParam.real);
      params.push_back(std::move(param));
    }
    NANOSetArray(event.get(), 0, params);
    events.push_back(std::move(event));
  }
  NANOSetArray(bundle.get(), 1, events);
  return bundle;
}

// ---- the baseline: nanopb with plain callbacks -------------------------------

bool encodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Only the pointer is kept, so the string must outlive the encoding. The const_cast is needed
// because arg is a plain void*; encodeText only reads through it.
void setText(pb_callback_t* callback, const std::string* text) {
  callback->funcs.encode = &encodeText;
  callback->arg = const_cast<std::string*>(text);
}

// One call writes the whole repeated field, a tag and a length-prefixed submessage per parameter.
// An empty vector writes nothing and succeeds.
bool encodeParams(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const PlainParam& param : *static_cast<const std::vector<PlainParam>*>(*arg)) {
    // Zeroing leaves the callbacks null, and nanopb skips a field whose encode callback is null.
    // That is how a parameter without text omits string_value.
    apmpb_EventParam message = apmpb_EventParam_init_zero;
    setText(&message.name, &param.name);
    if (param.text) setText(&message.string_value, &*param.text);
    // The has flag decides whether the field is written, and value_or only fills the unused
    // number. Event 0 has a present integer 0, which therefore still goes into the bytes.
    message.has_int_value = param.integer.has_value();
    message.int_value = param.integer.value_or(0);
    message.has_double_value = param.real.has_value();
    message.double_value = param.real.value_or(0);
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, apmpb_EventParam_fields, &message)) {
      return false;
    }
  }
  return true;
}

bool encodeEvents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const PlainEvent& event : *static_cast<const std::vector<PlainEvent>*>(*arg)) {
    apmpb_Event message = apmpb_Event_init_zero;
    message.params.funcs.encode = &encodeParams;
    // The pointed-to type must be exactly the one encodeParams casts back to, as void* hides any
    // mismatch from the compiler.
    message.params.arg = const_cast<std::vector<PlainParam>*>(&event.params);
    setText(&message.name, &event.name);
    message.has_timestamp_millis = true;
    message.timestamp_millis = event.timestamp;
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, apmpb_Event_fields, &message)) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> nanopbEncode(const PlainBundle& bundle) {
  apmpb_MeasurementBundle message = apmpb_MeasurementBundle_init_zero;
  message.has_protocol_version = true;
  message.protocol_version = bundle.protocolVersion;
  message.has_start_timestamp_millis = true;
  message.start_timestamp_millis = bundle.start;
  message.has_end_timestamp_millis = true;
  message.end_timestamp_millis = bundle.end;
  setText(&message.platform, &bundle.platform);
  setText(&message.app_id, &bundle.appId);
  message.events.funcs.encode = &encodeEvents;
  message.events.arg = const_cast<std::vector<PlainEvent>*>(&bundle.events);
  size_t size = 0;
  // The first pass only counts bytes, so the vector can be allocated once at its exact size. The
  // second pass runs the same callbacks over the same data and fills it.
  if (!pb_get_encoded_size(&size, apmpb_MeasurementBundle_fields, &message)) std::abort();
  std::vector<uint8_t> bytes(size);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, apmpb_MeasurementBundle_fields, &message)) std::abort();
  return bytes;
}

bool decodeText(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* text = static_cast<std::string*>(*arg);
  // nanopb gives the callback a stream limited to this one field, so bytes_left is the string's
  // length. An empty string resizes to zero and reads nothing.
  text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data()), text->size());
}

bool decodeOptionalText(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* text = static_cast<std::optional<std::string>*>(*arg);
  // The string is created before reading, so a field that is present but empty ends up as an empty
  // string and not as nullopt.
  text->emplace();
  // decodeText expects the address of a pointer to a std::string, so a local pointer to the string
  // inside the optional is passed in place of the original arg.
  void* inner = &**text;
  return decodeText(stream, field, &inner);
}

// Unlike the encoding callbacks, this runs once per element and appends one parameter each time.
// The reference stays valid during the nested decode, because that decode writes into the new
// element and never grows this vector.
bool decodeParam(pb_istream_t* stream, const pb_field_t*, void** arg) {
  PlainParam& param = static_cast<std::vector<PlainParam>*>(*arg)->emplace_back();
  apmpb_EventParam message = apmpb_EventParam_init_zero;
  message.name.funcs.decode = &decodeText;
  message.name.arg = &param.name;
  message.string_value.funcs.decode = &decodeOptionalText;
  message.string_value.arg = &param.text;
  if (!pb_decode(stream, apmpb_EventParam_fields, &message)) return false;
  // The numbers can be read only after pb_decode has filled the message, whereas the callbacks
  // have by then written the strings straight into param.
  if (message.has_int_value) param.integer = message.int_value;
  if (message.has_double_value) param.real = message.double_value;
  return true;
}

bool decodeEvent(pb_istream_t* stream, const pb_field_t*, void** arg) {
  // The nested parameters append to event.params, not to the vector holding the event, so this
  // reference survives them.
  PlainEvent& event = static_cast<std::vector<PlainEvent>*>(*arg)->emplace_back();
  apmpb_Event message = apmpb_Event_init_zero;
  message.name.funcs.decode = &decodeText;
  message.name.arg = &event.name;
  message.params.funcs.decode = &decodeParam;
  message.params.arg = &event.params;
  if (!pb_decode(stream, apmpb_Event_fields, &message)) return false;
  event.timestamp = message.timestamp_millis;
  return true;
}

PlainBundle nanopbDecode(const std::vector<uint8_t>& bytes) {
  PlainBundle bundle;
  apmpb_MeasurementBundle message = apmpb_MeasurementBundle_init_zero;
  // The callbacks point into the local bundle, so strings and events arrive there during
  // pb_decode. Only the three scalars are copied out of the message afterwards.
  message.platform.funcs.decode = &decodeText;
  message.platform.arg = &bundle.platform;
  message.app_id.funcs.decode = &decodeText;
  message.app_id.arg = &bundle.appId;
  message.events.funcs.decode = &decodeEvent;
  message.events.arg = &bundle.events;
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  if (!pb_decode(&stream, apmpb_MeasurementBundle_fields, &message)) std::abort();
  bundle.protocolVersion = message.protocol_version;
  bundle.start = message.start_timestamp_millis;
  bundle.end = message.end_timestamp_millis;
  return bundle;
}

// ---- rounds ----------------------------------------------------------------

using bench::median;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t eventCount(const APMPBMeasurementBundle& bundle) {
  // Slot 1 is the one ourBundle fills with the events. The cast relies on that index, so the two
  // must change together.
  return static_cast<const NANORepeatedField*>(bundle.messageInfo()->values[1])->count;
}

}  // namespace
}  // namespace tessera::measurement

int main() {
  using namespace tessera::measurement;
  const PlainBundle plain = plainBundle();
  // Built once outside the timed rounds, so filling the message objects isn't part of our figure.
  // The baseline fills its nanopb structures inside nanopbEncode, within its time.
  const auto bundle = ourBundle(plain);

  // The same bytes both ways: the two sides do the same work.
  const Value ourBytes = bundle->protoBuffer();
  const std::vector<uint8_t> theirBytes = nanopbEncode(plain);
  if (!ourBytes.isData() || ourBytes.asData() != theirBytes) {
    std::fprintf(stderr, "the two encodings differ (%zu and %zu bytes)\n", ourBytes.asData().size(),
                 theirBytes.size());
    return 1;
  }

  // Each side's time covers encoding, decoding and freeing what it decoded;
  // the side that goes first alternates, so neither always meets the heap
  // the other just left.
  std::vector<double> ours, theirs;
  for (int round = 0; round <= kRounds; ++round) {
    double ourTime = 0, theirTime = 0;
    for (int turn = 0; turn < 2; ++turn) {
      // In even rounds turn 0 is ours and turn 1 is nanopb's; in odd rounds both comparisons flip
      // and nanopb goes first.
      if ((turn == 0) == (round % 2 == 0)) {
        auto start = Clock::now();
        Value bytes = bundle->protoBuffer();
        auto decoded = APMPBMeasurementBundle::createWithBuffer(bytes);
        // The count has to be taken before the reset below, and the null test must come first
        // because eventCount dereferences the bundle.
        const bool complete = decoded != nullptr && eventCount(*decoded) == kEvents;
        // Freed explicitly so that it falls before the clock is read. The encoded bytes live until
        // the end of the block and are freed outside the time, as on the other side.
        decoded.reset();
        ourTime = millisecondsSince(start);
        if (!complete) {
          std::fprintf(stderr, "our round trip lost events\n");
          return 1;
        }
      } else {
        auto start = Clock::now();
        std::vector<uint8_t> plainBytes = nanopbEncode(plain);
        // Held by pointer so that reset can free the whole bundle at a chosen moment, inside the
        // timed span.
        auto back = std::make_unique<PlainBundle>(nanopbDecode(plainBytes));
        // The size test guards back(), which must not be called on an empty vector. Only the last
        // event's parameters are counted.
        const bool complete = back->events.size() == kEvents && back->events.back().params.size() == kParams;
        back.reset();
        theirTime = millisecondsSince(start);
        if (!complete) {
          std::fprintf(stderr, "the baseline's round trip lost events\n");
          return 1;
        }
      }
    }
    if (round > 0) {
      ours.push_back(ourTime);
      theirs.push_back(theirTime);
    }
  }
  // The ratio divides the two medians and is not a median of per-round ratios. With 3 ms for ours
  // and 2 ms for nanopb it prints 1.500, so above 1 means ours is slower.
  const double our = median(ours), their = median(theirs);
  std::printf("ratio messages_roundtrip_vs_nanopb = %.3f\n", our / their);
  std::printf("messages (classes, slots): %.3f ms per round trip of %zu bytes (%d events x %d parameters)\n", our,
              theirBytes.size(), kEvents, kParams);
  std::printf("nanopb with plain callbacks into vectors: %.3f ms per round trip\n", their);
  return 0;
}
