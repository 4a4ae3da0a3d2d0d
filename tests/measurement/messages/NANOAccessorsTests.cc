// The slot accessors' rules and defaults, as one table: each row acts on a
// fresh message (or none) and states what it answers and what it logs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/messages/MessageTesting.h"

namespace tessera::measurement {
namespace {

using foundation::Value;

// One case of the table. act is only stored when the table is built; it runs later, once the loop
// has made a fixture for it.
struct Row {
  const char* name;
  // Acts on a fresh EventParam-bearing bundle and answers what it read.
  std::function<Value()> act;
  Value expected;
  const char* logged;  // a line that must appear, or nullptr for none at all
};

// A bundle (slots: 1 events, 2 user attributes, 3 int64, 8 string, 12 int32,
// 21 bool, 37 repeated uint32, 41 enum), an event parameter (4 double, 5
// items) and a result (0 repeated uint64).
struct Fixture {
  // The three are made without an existing MessageInfo, so no slot has been set when a row starts.
  // A row uses whichever one has a slot of the kind it needs.
  std::unique_ptr<APMPBMeasurementBundle> bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  std::unique_ptr<APMPBEventParam> param = APMPBEventParam::createWithMessageInfo(nullptr);
  std::unique_ptr<APMPBResultData> result = APMPBResultData::createWithMessageInfo(nullptr);
};

// Widens int32 and int64 results to the same type, so both kinds of getter are compared as the
// same kind of Value.
Value number(int64_t n) { return Value(n); }

// Builds the whole table first, then runs each row on its own fixture. The lambdas capture `f` by
// reference, so they see the fixture the loop has just put there and not the null it holds while
// the table is built. Rows therefore can't affect each other and may be added or reordered freely.
TEST(NANOAccessorsTest, RulesAndDefaults) {
  Fixture* f = nullptr;
  // Typed null messages for the rows at the end of the table: a const one for the accessors that
  // read, a mutable one for those that write or clear.
  const NANOMessageBase* none = nullptr;
  NANOMessageBase* noneMutable = nullptr;
  const std::vector<Row> rows = {
      {"a repeated slot with no items is present", [&] { return Value(NANOHasField(f->bundle.get(), 1)); }, Value(true),
       nullptr},
      {"a string never set is absent", [&] { return Value(NANOHasField(f->bundle.get(), 8)); }, Value(false), nullptr},
      {"a string set to null is absent again",
       [&] {
         // Set to a text first, so the row shows that null removes a value and not just that an
         // unset slot is absent.
         NANOSetString(f->bundle.get(), 8, "ios");
         NANOSetString(f->bundle.get(), 8, nullptr);
         return Value(NANOHasField(f->bundle.get(), 8));
       },
       Value(false), nullptr},
      {"an empty string reads as an empty string",
       [&] {
         // An empty string counts as a value: it reads back as "", while the unset slot in the
         // next row reads as null.
         NANOSetString(f->bundle.get(), 8, "");
         return NANOGetString(f->bundle.get(), 8);
       },
       Value(""), nullptr},
      {"absent string reads null", [&] { return NANOGetString(f->bundle.get(), 9); }, Value(), nullptr},
      {"int32 on an int64 slot is refused and leaves it",
       [&] {
         // Stored first so that a refused write can be told from a cleared slot: the answer must
         // still be 77, neither 5 nor the default 0.
         NANOSetInt64(f->bundle.get(), 3, 77);
         NANOSetInt32(f->bundle.get(), 3, 5);
         return number(NANOGetInt64(f->bundle.get(), 3));
       },
       number(77), "<Nano/Failure> Field type isn't a scalar INT32. Message: MeasurementBundle, field ID: 3"},
      {"int32 -1 reads back", [&] {
         // A negative value has to keep its sign on the way through the slot, and not come back as
         // 4294967295.
         NANOSetInt32(f->bundle.get(), 12, -1);
         return number(NANOGetInt32(f->bundle.get(), 12));
       }, number(-1), nullptr},
      {"int32 works on an enum slot", [&] {
         // Slot 41 is an enum; the int32 accessors take it without logging, though they refuse the
         // int64 slot above.
         NANOSetInt32(f->bundle.get(), 41, 3);
         return number(NANOGetInt32(f->bundle.get(), 41));
       }, number(3), nullptr},
      {"bool", [&] {
         NANOSetBool(f->bundle.get(), 21, true);
         return Value(NANOGetBool(f->bundle.get(), 21));
       }, Value(true), nullptr},
      {"absent bool reads false", [&] { return Value(NANOGetBool(f->bundle.get(), 21)); }, Value(false), nullptr},
      {"bool on an int32 slot", [&] { return Value(NANOGetBool(f->bundle.get(), 12)); }, Value(false),
       "<Nano/Failure> Field type isn't a scalar BOOL. Message: MeasurementBundle, field ID: 12"},
      {"double", [&] {
         // 2.5 has an exact binary form, so comparing for equality is sound here.
         NANOSetDouble(f->param.get(), 4, 2.5);
         return Value(NANOGetDouble(f->param.get(), 4));
       }, Value(2.5), nullptr},
      {"double on the float slot", [&] { return Value(NANOGetDouble(f->param.get(), 3)); }, Value(0.0),
       "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: EventParam, field ID: 3"},
      {"int64 on a string slot", [&] { return number(NANOGetInt64(f->bundle.get(), 8)); }, number(0),
       "<Nano/Failure> Field type isn't a scalar INT64. Message: MeasurementBundle, field ID: 8"},
      {"string on an int64 slot", [&] { return NANOGetString(f->bundle.get(), 3); }, Value(),
       "<Nano/Failure> Field type isn't a scalar STRING. Message: MeasurementBundle, field ID: 3"},
      {"a message getter on a repeated slot",
       [&] { return Value(NANOGetMessage<APMPBEvent>(f->bundle.get(), 1) == nullptr); }, Value(true),
       "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: MeasurementBundle, field ID: 1"},
      {"an array getter on a singular slot", [&] { return NANOGetArray(f->bundle.get(), 3); }, Value(),
       "<Nano/Failure> Field type isn't REPEATED. Message: MeasurementBundle, field ID: 3"},
      {"a slot the message lacks", [&] { return number(NANOGetInt64(f->bundle.get(), 42)); }, number(0),
       "<Nano/Failure> Field type isn't a scalar INT64. Message: MeasurementBundle, field ID: 42"},
      {"an array never set is empty", [&] { return NANOGetArray(f->bundle.get(), 37); }, Value::array(), nullptr},
      {"an array set empty is empty", [&] {
         // Setting an empty array gives the same answer as never setting one, and logs nothing.
         NANOSetArray(f->bundle.get(), 37, Value::array());
         return NANOGetArray(f->bundle.get(), 37);
       }, Value::array(), nullptr},
      {"an array keeps its order", [&] {
         // Neither ascending nor descending, so an array that came back sorted or reversed would
         // fail the row.
         NANOSetArray(f->bundle.get(), 37, Value::array({3, 1, 2}));
         return NANOGetArray(f->bundle.get(), 37);
       }, Value::array({3, 1, 2}), nullptr},
      {"an array set to null is empty", [&] {
         // Filled first, so the empty answer must come from the null and not from a fresh slot. No
         // error is logged, unlike for a value of the wrong type.
         NANOSetArray(f->bundle.get(), 37, Value::array({3, 1, 2}));
         NANOSetArray(f->bundle.get(), 37, nullptr);
         return NANOGetArray(f->bundle.get(), 37);
       }, Value::array(), nullptr},
      {"a string among numbers empties the field", [&] {
         // The first call leaves {1} in the field. The second fails at its third item, and the
         // answer must be empty: neither the old {1} nor the valid start {1, 2} stays.
         NANOSetArray(f->result.get(), 0, Value::array({1}));
         NANOSetArray(f->result.get(), 0, Value::array({1, 2, "3"}));
         return NANOGetArray(f->result.get(), 0);
       }, Value::array(), "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: string"},
      {"uint64 bit sets keep all 64 bits", [&] {
         // INT64_MIN has only its top bit set, so keeping just the low 32 bits would turn it into
         // 0.
         NANOSetArray(f->result.get(), 0, Value::array({INT64_MIN, 5}));
         return NANOGetArray(f->result.get(), 0);
       }, Value::array({INT64_MIN, 5}), nullptr},
      {"messages on a number field", [&] {
         auto event = APMPBEvent::createWithMessageInfo(nullptr);
         // The vector's type is spelled out to pass the items as messages; the other rows on this
         // slot pass a Value.
         NANOSetArray(f->bundle.get(), 37, std::vector<const NANOMessageBase*>{event.get()});
         return NANOGetArray(f->bundle.get(), 37);
       }, Value::array(), "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: APMPBEvent"},
      {"values on a message field", [&] {
         // The reverse mistake: numbers given to a field of messages. It is logged as an error and
         // the field stays without items.
         NANOSetArray(f->bundle.get(), 1, Value::array({1}));
         return number(static_cast<int64_t>(NANOGetArray<APMPBEvent>(f->bundle.get(), 1).size()));
       }, number(0), "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: integer"},
      {"items of another message type are left out", [&] {
         // The same event is given twice and counts twice, so duplicates are kept. The setter
         // accepts them silently; it is the getter that leaves them out when asked for another
         // message type, hence {2, 0}.
         auto event = APMPBEvent::createWithMessageInfo(nullptr);
         NANOSetArray(f->bundle.get(), 1, std::vector<const NANOMessageBase*>{event.get(), event.get()});
         return Value::array({static_cast<int64_t>(NANOGetArray<APMPBEvent>(f->bundle.get(), 1).size()),
                              static_cast<int64_t>(NANOGetArray<APMPBUserAttribute>(f->bundle.get(), 1).size())});
       }, Value::array({2, 0}), nullptr},
      {"a sub-message of another class reads nil", [&] {
         // This local hides the number() helper inside the lambda, so the row has to build its
         // answer with Value::array.
         auto number = APMPBNumberFilter::createWithMessageInfo(nullptr);
         auto filter = APMPBFilter::createWithMessageInfo(nullptr);
         NANOSetMessage(filter.get(), 1, number.get());
         // The same stored message is read twice: as a string filter it gives null without
         // logging, as a number filter it is found. A mismatch of message type is therefore
         // quieter than a mismatch of field kind.
         return Value::array({NANOGetMessage<APMPBStringFilter>(filter.get(), 1) == nullptr,
                              NANOGetMessage<APMPBNumberFilter>(filter.get(), 1) != nullptr});
       }, Value::array({true, true}), nullptr},
      {"a text that is not a string is refused", [&] {
         // Stored first to show that the refused number leaves the old text alone. Null, in an
         // earlier row, does clear the slot.
         NANOSetString(f->bundle.get(), 8, "ios");
         NANOSetString(f->bundle.get(), 8, Value(5));
         return NANOGetString(f->bundle.get(), 8);
       }, Value("ios"), "<ERROR> Invalid object type. String fields expect NSString. Type: integer"},
      {"clearing a repeated field keeps it present", [&] {
         // For a repeated field clearing drops the items but not the field, so it still counts as
         // present. A string slot set to null becomes absent instead.
         NANOSetArray(f->bundle.get(), 37, Value::array({1}));
         NANOClearField(f->bundle.get(), 37);
         return Value::array({NANOHasField(f->bundle.get(), 37), NANOGetArray(f->bundle.get(), 37)});
       }, Value::array({true, Value::array()}), nullptr},
      // No message at all: every accessor logs and answers its default.
      {"nil HasField", [&] { return Value(NANOHasField(none, 0)); }, Value(false),
       "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name (null)"},
      {"nil ClearField", [&] { NANOClearField(noneMutable, 0); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. ClearField can't be performed"},
      {"nil GetBool", [&] { return Value(NANOGetBool(none, 0)); }, Value(false),
       "ProtocolBuffer message hasn't been initialized. GetBool can't be performed"},
      {"nil SetBool", [&] { NANOSetBool(noneMutable, 0, true); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetBool can't be performed"},
      {"nil GetInt32", [&] { return number(NANOGetInt32(none, 0)); }, number(0),
       "ProtocolBuffer message hasn't been initialized. GetInt32 can't be performed"},
      {"nil SetInt32", [&] { NANOSetInt32(noneMutable, 0, 1); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetInt32 can't be performed"},
      {"nil GetInt64", [&] { return number(NANOGetInt64(none, 0)); }, number(0),
       "ProtocolBuffer message hasn't been initialized. GetInt64 can't be performed"},
      {"nil SetInt64", [&] { NANOSetInt64(noneMutable, 0, 1); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetInt64 can't be performed"},
      {"nil GetDouble", [&] { return Value(NANOGetDouble(none, 0)); }, Value(0.0),
       "ProtocolBuffer message hasn't been initialized. GetDouble can't be performed"},
      {"nil SetDouble", [&] { NANOSetDouble(noneMutable, 0, 1); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetDouble can't be performed"},
      {"nil GetString", [&] { return NANOGetString(none, 0); }, Value(),
       "ProtocolBuffer message hasn't been initialized. GetString can't be performed"},
      {"nil SetString", [&] { NANOSetString(noneMutable, 0, "x"); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetString can't be performed"},
      {"nil GetMessage", [&] { return Value(NANOGetMessage<APMPBFilter>(none, 0) == nullptr); }, Value(true),
       "ProtocolBuffer message hasn't been initialized. GetMessage can't be performed"},
      {"nil SetMessage", [&] { NANOSetMessage(noneMutable, 0, f->param.get()); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetMessage can't be performed"},
      {"nil GetArray", [&] { return NANOGetArray(none, 0); }, Value(),
       "ProtocolBuffer message hasn't been initialized. GetArray can't be performed"},
      {"nil SetArray", [&] { NANOSetArray(noneMutable, 0, Value::array({1})); return Value(); }, Value(),
       "ProtocolBuffer message hasn't been initialized. SetArray can't be performed"},
  };
  for (const Row& row : rows) {
    // Names the row in failure messages, since the rows all share the same checks below.
    SCOPED_TRACE(row.name);
    Fixture fixture;
    // Has to be set before act runs. The pointer dangles once the iteration ends, which is
    // harmless only because the next iteration replaces it before any row uses it.
    f = &fixture;
    // Starts after the fixture is built, so the lines it holds come from the row's act and not
    // from creating the messages.
    test::LogCapture log;
    // EXPECT and not ASSERT, so a failing row still has its log checked and the later rows still
    // run.
    EXPECT_EQ(row.act(), row.expected);
    if (row.logged != nullptr) {
      // This can fail because nothing was logged at all, so the message asks whether there are
      // lines before taking the first.
      EXPECT_TRUE(log.contains(row.logged)) << "logged instead: "
                                            << (log.lines().empty() ? "nothing" : log.lines().front());
    } else {
      // A row without an expected line demands an empty log, so an accessor that starts to log in
      // a normal case fails here. The message is built only on failure, when there is at least one
      // line for front() to return.
      EXPECT_TRUE(log.lines().empty()) << "logged: " << log.lines().front();
    }
  }
}

}  // namespace
}  // namespace tessera::measurement
