/*
 * Checks how events and user attributes are built from raw parameters, turned into protocol buffer
 * messages and read back, and which names, origins and values are refused. The factories give a
 * result that may be empty, so the tests assert it before using it. Flags such as real time and
 * conversion, as well as the origin, live among the event's own parameters, which is why setters
 * show up in the parameter map and in the message. The later tests cover the helpers that classify
 * events or count array items, and the equality and hash of parameter values.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMEvent.h"

namespace tessera {
namespace {

using foundation::Value;
using namespace tessera::measurement;

TEST(APMEventTest, MessageAndBack) {
  APMRawParameters raw = {{"currency", Value("EUR")},
                          {"value", Value(9.5)},
                          {"quantity", Value(3)},
                          {"items", Value::array({Value::dictionary({{"item_id", "a"}, {"price", 2.5}})})}};
  // Times go in as seconds and come out of the message as whole milliseconds, so 1700000000.1234
  // becomes 1700000000123 and the last 0.4 ms is lost.
  auto event = APMEvent::create("app", true, "purchase", 1700000000.1234, 1699999999.5, raw);
  ASSERT_TRUE(event);
  // Adds the "_r" parameter, so this must come before the message is made. With "_o" for the
  // origin it brings the four raw parameters to the six counted below.
  event->setRealtime(true);
  auto proto = event->protoEvent();
  // Through the wire form, as a stored event travels.
  auto decoded = APMPBEvent::createWithBuffer(proto->protoBuffer());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(NANOGetString(decoded.get(), 1), Value("purchase"));
  EXPECT_EQ(NANOGetInt64(decoded.get(), 2), 1700000000123);
  EXPECT_EQ(NANOGetInt64(decoded.get(), 3), 1699999999500);
  auto params = NANOGetArray<APMPBEventParam>(decoded.get(), 0);
  ASSERT_EQ(params.size(), 6u);  // _o, _r, currency, items, quantity, value
  for (const auto& param : params) {
    if (NANOGetString(param.get(), 0) != Value("items")) continue;
    // Arrays nest through the same message type: field 5 of "items" holds one entry per item, and
    // field 5 of that entry holds the item's own pairs, here "item_id" and "price".
    auto items = NANOGetArray<APMPBEventParam>(param.get(), 5);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(NANOGetArray<APMPBEventParam>(items[0].get(), 5).size(), 2u);
  }

  auto back = APMEvent::createWithEventProto(*decoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->name(), "purchase");
  // The time read back is the one cut to milliseconds, not the 1700000000.1234 given at first.
  EXPECT_DOUBLE_EQ(back->timestamp(), 1700000000.123);
  EXPECT_TRUE(back->isRealtime());
  // The expected map is taken from the event rather than from the raw input, because it must also
  // hold the parameters the event added itself.
  APMParameters expected = event->parameters();
  expected.erase("items");  // arrays are not read back
  EXPECT_EQ(back->parameters(), expected);
}

TEST(APMEventTest, MessageWithoutOriginGivesNothing) {
  auto proto = APMPBEvent::createWithMessageInfo(nullptr);
  // Only the name is set. The origin is read from the "_o" parameter, and with no parameters there
  // is none, so no event can be made.
  NANOSetString(proto.get(), 1, Value("_e"));
  EXPECT_FALSE(APMEvent::createWithEventProto(*proto));
}

TEST(APMEventTest, OriginsNamesAndFlags) {
  // An origin may join parts with a plus sign, but an empty one or one with a hyphen is refused.
  // The second argument turns on the stricter rules for names: with it "_e" and "first_open" are
  // refused, while "_e" passes without it.
  EXPECT_TRUE(APMEvent::create("clx+ziv", true, "level_up", 1, 0, {}));
  EXPECT_TRUE(APMEvent::create("auto", false, "_e", 1, 0, {}));
  EXPECT_FALSE(APMEvent::create("", false, "_e", 1, 0, {}));
  EXPECT_FALSE(APMEvent::create("a-b", false, "_e", 1, 0, {}));
  EXPECT_FALSE(APMEvent::create("app", true, "_e", 1, 0, {}));
  EXPECT_FALSE(APMEvent::create("app", true, "first_open", 1, 0, {}));

  // A conversion whose value has no currency is no conversion.
  auto event = APMEvent::create("app", false, "_e", 1, 0, {{"_c", Value(1)}, {"value", Value(2.5)}});
  ASSERT_TRUE(event);
  // The "_c" flag given at creation does not survive: the event is still made, but it loses its
  // value and carries error 19 instead.
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(event->parameters().at("_err"), APMValue(int64_t{19}));
  EXPECT_FALSE(event->parameters().contains("value"));

  auto plain = APMEvent::create("app", false, "_e", 1, 0, {{"_c", Value(1)}});
  ASSERT_TRUE(plain);
  // Clearing the flag is recorded as error 10, and setting it again removes that error. The checks
  // therefore depend on the order of these two calls.
  plain->setConversion(false);
  EXPECT_EQ(plain->parameters().at("_err"), APMValue(int64_t{10}));
  plain->setConversion(true);
  EXPECT_TRUE(plain->isConversion());
  EXPECT_FALSE(plain->parameters().contains("_err"));
  EXPECT_EQ(plain->parameters().at("_o"), APMValue(std::string("app")));
}

TEST(APMEventTest, ScreenParameters) {
  auto event = APMEvent::create("auto", false, "_vs", 1, 0, {});
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->addScreenParameters({{"_sn", Value("Main")}}));  // no "_si"
  // "_si" has to be a number; a string is turned down like a missing one. Neither refusal marks
  // the event as having screen parameters, so the valid call that follows still succeeds.
  EXPECT_FALSE(event->addScreenParameters({{"_si", Value("x")}}));
  EXPECT_TRUE(event->addScreenParameters({{"_si", Value(7)}, {"_sc", Value("Camera")}}));
  EXPECT_EQ(event->parameters().at("_si"), APMValue(int64_t{7}));
  EXPECT_FALSE(event->addScreenParameters({{"_si", Value(8)}}));  // already has them
}

TEST(APMUserAttributeTest, RulesAndMessage) {
  // The length limit depends on the attribute's name: "_id" takes 256 characters and refuses 257,
  // while "color" already refuses 37.
  EXPECT_FALSE(APMUserAttribute::create("app", "_id", APMValue(std::string(257, 'a')), 1));
  EXPECT_TRUE(APMUserAttribute::create("app", "_id", APMValue(std::string(256, 'a')), 1));
  EXPECT_FALSE(APMUserAttribute::create("app", "color", APMValue(std::string(37, 'a')), 1));
  auto attribute = APMUserAttribute::create("app", "score", APMValue(2.5), 12.3456);
  ASSERT_TRUE(attribute);
  EXPECT_TRUE(attribute->isPublic());
  auto proto = attribute->protoUserAttribute();
  EXPECT_EQ(NANOGetString(proto.get(), 1), Value("score"));
  // A double is stored in field 5 alone, so the integer field 3 must stay unset rather than hold a
  // zero.
  EXPECT_EQ(NANOGetDouble(proto.get(), 5), 2.5);
  EXPECT_FALSE(NANOHasField(proto.get(), 3));
  // Milliseconds are cut, not rounded: 12.3456 s gives 12345, where rounding would give 12346.
  EXPECT_EQ(NANOGetInt64(proto.get(), 0), 12345);
}

TEST(APMEventTest, ErrorAndSubscriptionEvents) {
  struct Case {
    const char* name;
    APMRawParameters parameters;
    bool error;
    bool subscription;
  };
  // For "_iap" the parameter decides: only the integer 1 makes it a subscription, not 0, the
  // string "1" or a missing value. "_asse" is the near miss among the names that start alike.
  const Case cases[] = {
      {"_err", {}, true, false},
      {"_assr", {}, false, true},
      {"_assc", {}, false, true},
      {"_asse", {}, false, false},
      {"_iap", {{"subscription", Value(1)}}, false, true},
      {"_iap", {{"subscription", Value(0)}}, false, false},
      {"_iap", {{"subscription", Value("1")}}, false, false},
      {"_iap", {}, false, false},
  };
  for (const Case& c : cases) {
    auto event = APMEvent::create("auto", false, c.name, 1, 0, c.parameters);
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(APMIsErrorEvent(*event), c.error) << c.name;
    EXPECT_EQ(APMIsSubscriptionEvent(*event), c.subscription) << c.name;
  }
}

TEST(APMEventTest, ArrayItemCountSumsEveryArray) {
  Value item = Value::dictionary({{"item_id", "a"}});
  auto event = APMEvent::create("app", true, "purchase", 1, 0, {{"items", Value::array({item, item, item})}});
  ASSERT_TRUE(event);
  EXPECT_EQ(APMEventArrayItemCount(*event), 3);
  // Arrays under other names count too (internal events keep them).
  auto internal = APMEvent::create("auto", false, "_e", 1, 0, {});
  ASSERT_TRUE(internal);
  EXPECT_EQ(APMEventArrayItemCount(*internal), 0);
  // The sum is 1 + 2 = 3; the integer under "c" adds nothing.
  auto two = internal->copyWithParameters({{"a", APMValue(Value::Array{item})},
                                           {"b", APMValue(Value::Array{item, item})},
                                           {"c", APMValue(int64_t{5})}});
  ASSERT_TRUE(two);
  EXPECT_EQ(APMEventArrayItemCount(*two), 3);
}

// The bundler sets an event's previous time in place instead of making the
// event anew: for every event read back with the internal rules, the two
// must give the same message.
TEST(APMEventTest, PreviousTimestampInPlaceMatchesTheCopy) {
  Value item = Value::dictionary({{"item_id", "a"}, {"price", 2.5}});
  APMRawParameters many;
  // Starting at 100 gives 40 distinct names of equal width, "p100" to "p139", so their text order
  // is also their numeric order.
  for (int i = 0; i < 40; ++i) many.emplace("p" + std::to_string(100 + i), Value(i));
  struct Case {
    const char* label;
    const char* name;
    APMRawParameters parameters;
  };
  const Case cases[] = {
      {"plain", "TookPhoto", {{"level", Value(3)}, {"filter", Value("toon")}}},
      {"over the parameter limit", "TookPhoto", many},
      {"value too long", "TookPhoto", {{"text", Value(std::string(300, 'x'))}}},
      {"bad name", "TookPhoto", {{"_reserved", Value(1)}, {"ok", Value(1)}}},
      {"conversion without currency", "purchase", {{"value", Value(9.5)}}},
      {"items", "purchase", {{"currency", Value("EUR")}, {"value", Value(2.5)}, {"items", Value::array({item})}}},
  };
  for (const Case& c : cases) {
    auto made = APMEvent::create("app", true, c.name, 1700000000, 0, c.parameters);
    ASSERT_TRUE(made) << c.label;
    // Set before the message is made, so that the stored form carries the flag, or whatever error
    // the event records in its place.
    made->setConversion(true);
    made->setRealtime(true);
    // As the store reads it back.
    auto stored = APMEvent::createWithEventProto(*made->protoEvent());
    ASSERT_TRUE(stored) << c.label;
    auto copy = stored->copyWithPreviousTimestamp(1699999999.5);
    ASSERT_TRUE(copy) << c.label;
    // Works on a copy of the stored event, so both ways start from the same state and neither sees
    // the other's change.
    APMEvent inPlace = *stored;
    inPlace.setPreviousTimestamp(1699999999.5);
    // Comparing the encoded bytes catches a difference in any field, in the order of parameters
    // too, which a comparison of chosen getters could miss.
    EXPECT_EQ(inPlace.protoEvent()->protoBuffer(), copy->protoEvent()->protoBuffer()) << c.label;
    EXPECT_EQ(inPlace.previousTimestamp(), 1699999999.5) << c.label;
  }
}

TEST(APMValueTest, EqualityAndHash) {
  Value item = Value::dictionary({{"item_id", "a"}});
  struct Case {
    APMValue a;
    APMValue b;
    bool equal;
  };
  const Case cases[] = {
      {APMValue(int64_t{1}), APMValue(int64_t{1}), true},
      {APMValue(int64_t{1}), APMValue(1.0), false},  // the types differ
      {APMValue(2.5), APMValue(2.5), true},
      {APMValue(std::string("1")), APMValue(int64_t{1}), false},
      {APMValue(std::string("x")), APMValue(std::string("x")), true},
      {APMValue(Value::Array{item}), APMValue(Value::Array{item}), true},
      {APMValue(Value::Array{item}), APMValue(Value::Array{Value::dictionary({{"item_id", "b"}})}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " / " << c.b.description();
    // Equal values must hash alike or unordered containers would break. Unequal values may share a
    // hash, so nothing is checked for them.
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.a.description();
    }
  }
  // The type is part of the hash: an integer and a double of one number
  // land apart in a set.
  std::unordered_set<APMValue> set = {APMValue(int64_t{0}), APMValue(0.0), APMValue(int64_t{0})};
  // The second integer 0 is a duplicate, so three initializers leave two elements. Even if the
  // hashes met, 0 and 0.0 would stay apart because they compare unequal.
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace tessera
