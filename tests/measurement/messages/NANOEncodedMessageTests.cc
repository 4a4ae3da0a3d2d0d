// A message kept as stored bytes, edited in place, against the same edits
// made on the decoded message: the bytes it gives must be the codec's own.
#include "measurement/messages/NANOEncodedMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOAccessors.h"
#include "tests/measurement/messages/MessageTesting.h"

namespace tessera::measurement {
namespace {

using foundation::Value;
using messagetest::hex;

std::vector<uint8_t> encodingOf(const NANOMessageBase& message) { return message.protoBuffer().asData(); }

std::vector<uint8_t> encodingOf(const NANOEncodedMessage& message) {
  std::vector<uint8_t> bytes;
  message.appendEncoding(&bytes);
  EXPECT_EQ(bytes.size(), message.encodedSize());
  return bytes;
}

// A bundle with every slot set, and one as bundling stores it: events, app
// ID, times, nothing stamped at upload.
std::unique_ptr<APMPBMeasurementBundle> fullBundle() {
  MessageInfo* info = messagetest::fullMessage(APMPBMeasurementBundle::messageSchema());
  auto bundle = APMPBMeasurementBundle::createWithMessageInfo(info);
  NANOFree(APMPBMeasurementBundle::messageSchema(), info);
  return bundle;
}

std::unique_ptr<APMPBMeasurementBundle> storedBundle() {
  auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  NANOSetInt32(bundle.get(), 0, 1);
  std::vector<std::unique_ptr<APMPBEvent>> events;
  for (const char* name : {"TookPhoto", "ChangedFilter"}) {
    auto event = APMPBEvent::createWithMessageInfo(nullptr);
    NANOSetString(event.get(), 1, Value(name));
    NANOSetInt64(event.get(), 2, 1704067200000);
    events.push_back(std::move(event));
  }
  NANOSetArray(bundle.get(), 1, events);
  NANOSetInt64(bundle.get(), 4, 1704067200000);
  NANOSetInt64(bundle.get(), 5, 1704067201000);
  NANOSetString(bundle.get(), 14, Value("bench.app"));
  NANOSetString(bundle.get(), 40, Value("G111"));
  return bundle;
}

// One edit, made the same way on either kind of message.
struct Edit {
  const char* name;
  std::function<void(NANOMessageBase*)> onDecoded;
  std::function<void(NANOEncodedMessage*)> onEncoded;
};

template <class F>
Edit edit(const char* name, F change) {
  return {name, [change](NANOMessageBase* m) { change(m); }, [change](NANOEncodedMessage* m) { change(m); }};
}

TEST(NANOEncodedMessageTest, EditsGiveTheCodecsBytesForTheEditedMessage) {
  // Slots chosen for the wire's traps: 6 and 20 hold tags 26 and 27 (out of
  // tag order), 35 is a signed int32 (sign-extended when negative), 41 an
  // enum, the last slots sit behind every stored field.
  const std::vector<Edit> edits = {
      edit("upload time", [](auto* m) { NANOSetInt64(m, 3, 1704067299123); }),
      edit("previous start (tag 26)", [](auto* m) { NANOSetInt64(m, 6, 1704067100000); }),
      edit("vendor ID (tag 27)", [](auto* m) { NANOSetString(m, 20, Value("vendor-7")); }),
      edit("app instance ID", [](auto* m) { NANOSetString(m, 22, Value("instance")); }),
      edit("negative retry count", [](auto* m) { NANOSetInt32(m, 35, -5); }),
      edit("checksum", [](auto* m) { NANOSetInt64(m, 38, -1234567890123); }),
      edit("tracking status", [](auto* m) { NANOSetInt32(m, 41, 3); }),
      edit("consent cleared", [](auto* m) { NANOClearField(m, 40); }),
      edit("app ID replaced", [](auto* m) { NANOSetString(m, 14, Value("other.app")); }),
      edit("resettable ID cleared by a null", [](auto* m) { NANOSetString(m, 19, Value()); }),
  };
  for (auto make : {&fullBundle, &storedBundle}) {
    SCOPED_TRACE(make == &fullBundle ? "every slot set" : "as stored");
    std::unique_ptr<APMPBMeasurementBundle> decoded = make();
    NANOEncodedMessage encoded(APMPBMeasurementBundle::messageSchema(), encodingOf(*decoded));
    ASSERT_TRUE(encoded.isValid());
    EXPECT_EQ(hex(encodingOf(encoded)), hex(encodingOf(*decoded))) << "untouched";
    // Each edit alone, then all of them together in turn.
    for (const Edit& one : edits) {
      std::unique_ptr<APMPBMeasurementBundle> alone = make();
      NANOEncodedMessage stored(APMPBMeasurementBundle::messageSchema(), encodingOf(*alone));
      one.onDecoded(alone.get());
      one.onEncoded(&stored);
      EXPECT_EQ(hex(encodingOf(stored)), hex(encodingOf(*alone))) << one.name;
      one.onDecoded(decoded.get());
      one.onEncoded(&encoded);
      EXPECT_EQ(hex(encodingOf(encoded)), hex(encodingOf(*decoded))) << "up to " << one.name;
    }
    for (int32_t slot : {14, 19, 20, 22, 40}) {
      EXPECT_EQ(NANOHasField(&encoded, slot), NANOHasField(decoded.get(), slot)) << "slot " << slot;
      EXPECT_EQ(NANOGetString(&encoded, slot), NANOGetString(decoded.get(), slot)) << "slot " << slot;
    }
  }
}

TEST(NANOEncodedMessageTest, UnreadableBytesAndUnknownFieldsAndRefusedSlots) {
  const std::vector<uint8_t> stored = encodingOf(*storedBundle());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> cut(stored.begin(), stored.end() - 3);
  std::vector<uint8_t> overlong = stored;
  overlong.insert(overlong.end(), {0x12, 0x7f, 0x01});  // tag 2, 127 bytes announced, 1 there
  std::vector<uint8_t> group = stored;
  group.push_back(0x0b);  // a start-group key: no message here has groups
  for (const Case& c : std::vector<Case>{{"cut short", cut}, {"length past the end", overlong}, {"group", group}}) {
    EXPECT_FALSE(NANOEncodedMessage(APMPBMeasurementBundle::messageSchema(), c.bytes).isValid()) << c.name;
  }

  // Tag 99 is in no catalogue: decoding drops it, so does the encoded form.
  std::vector<uint8_t> unknown = stored;
  unknown.insert(unknown.end(), {0x98, 0x06, 0x05});
  NANOEncodedMessage withUnknown(APMPBMeasurementBundle::messageSchema(), unknown);
  ASSERT_TRUE(withUnknown.isValid());
  auto decoded = APMPBMeasurementBundle::createWithBuffer(Value(unknown));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(hex(encodingOf(withUnknown)), hex(encodingOf(*decoded)));

  // Slots only the accessors of a decoded message can write are refused and
  // change nothing: repeated events, a string slot written as a number.
  NANOEncodedMessage refused(APMPBMeasurementBundle::messageSchema(), stored);
  NANOSetInt64(&refused, 1, 7);
  NANOSetInt32(&refused, 14, 7);
  NANOSetString(&refused, 14, Value(int64_t{7}));
  NANOSetInt64(&refused, 99, 7);
  EXPECT_EQ(hex(encodingOf(refused)), hex(stored));
}

TEST(NANOEncodedMessageTest, MovedEventsEncodeAsCopiedOnesAndAForeignTypeEmptiesTheField) {
  auto copied = storedBundle();
  auto moved = storedBundle();
  std::vector<std::unique_ptr<APMPBEvent>> events = NANOGetArray<APMPBEvent>(copied.get(), 1);
  ASSERT_EQ(events.size(), 2u);
  NANOSetArray(copied.get(), 1, events);
  NANOMoveArray(moved.get(), 1, std::move(events));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(hex(encodingOf(*moved)), hex(encodingOf(*copied)));

  std::vector<std::unique_ptr<APMPBUserAttribute>> foreign;
  foreign.push_back(APMPBUserAttribute::createWithMessageInfo(nullptr));
  NANOMoveArray(moved.get(), 1, std::move(foreign));
  EXPECT_TRUE(NANOGetArray<APMPBEvent>(moved.get(), 1).empty());
}

TEST(NANOEncodedMessageTest, TakenEventsAreTheCopiesAndLeaveTheFieldEmpty) {
  auto bundle = storedBundle();
  const std::vector<uint8_t> before = encodingOf(*bundle);
  std::vector<std::unique_ptr<APMPBEvent>> copies = NANOGetArray<APMPBEvent>(bundle.get(), 1);

  // Another type takes nothing and changes nothing.
  EXPECT_TRUE(NANOTakeArray<APMPBUserAttribute>(bundle.get(), 1).empty());
  EXPECT_EQ(hex(encodingOf(*bundle)), hex(before));

  std::vector<std::unique_ptr<APMPBEvent>> taken = NANOTakeArray<APMPBEvent>(bundle.get(), 1);
  ASSERT_EQ(taken.size(), copies.size());
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(hex(encodingOf(*taken[i])), hex(encodingOf(*copies[i])));
  EXPECT_TRUE(NANOGetArray<APMPBEvent>(bundle.get(), 1).empty());
  // Handed back, they make the same message: nothing was lost or shared.
  NANOMoveArray(bundle.get(), 1, std::move(taken));
  EXPECT_EQ(hex(encodingOf(*bundle)), hex(before));
}

}  // namespace
}  // namespace tessera::measurement
