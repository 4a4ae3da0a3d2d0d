/*
 * Checks how an experiment payload is read from JSON bytes and which lifecycle event names are
 * accepted. Most cases turn literal JSON into a payload through one helper and compare its
 * accessors with expected values, using tables where the same rule has many inputs. Input that
 * must be refused goes straight to the parser, because the helper reports a failed parse as a test
 * failure.
 */
#include "abtesting/ABTExperimentPayload.h"

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "tests/common/Bytes.h"

namespace tessera {
namespace {

using foundation::Value;

using test::bytes;

ABTExperimentPayload parse(const std::string& json) {
  std::optional<ABTExperimentPayload> payload = ABTExperimentPayload::parseFromData(bytes(json));
  // ASSERT cannot be used in a function that returns a value, so a failed parse is recorded here
  // and an empty payload lets the caller go on without reading an empty optional.
  EXPECT_TRUE(payload.has_value()) << json;
  return payload.value_or(ABTExperimentPayload(Value::dictionary()));
}

TEST(ABTExperimentPayloadTest, FieldsComeFromTheirKeysAndEveryKeyIsOptional) {
  // The numeric fields come in both forms, triggerTimeoutMillis as a number and timeToLiveMillis
  // as text, and both must read as integers.
  ABTExperimentPayload full = parse(
      R"({"experimentId":"exp_1","variantId":"B","triggerEvent":"photo_taken","setEventToLog":"_set",)"
      R"("experimentStartTime":"2020-01-01T00:00:00.000Z","experimentStartTimeMillis":"5",)"
      R"("triggerTimeoutMillis":15000,"timeToLiveMillis":"86400000","overflowPolicy":"DISCARD_OLDEST",)"
      R"("ongoingExperiments":[{"experimentId":"a"},{"nothing":1},{"experimentId":"c"}]})");
  EXPECT_EQ(full.experimentId(), "exp_1");
  EXPECT_EQ(full.variantId(), "B");
  EXPECT_EQ(full.triggerEvent(), "photo_taken");
  EXPECT_EQ(full.setEventToLog(), "_set");
  EXPECT_EQ(full.clearEventToLog(), std::nullopt);
  EXPECT_EQ(full.experimentStartTimeMillis(), 1577836800000);  // the text form wins
  EXPECT_EQ(full.triggerTimeoutMillis(), 15000);
  EXPECT_EQ(full.timeToLiveMillis(), 86400000);
  EXPECT_TRUE(full.overflowPolicyIsValid());
  // The middle entry has no experimentId and is dropped, so three entries give two and index 1 is
  // "c".
  ASSERT_EQ(full.ongoingExperiments().size(), 2u);
  EXPECT_EQ(full.ongoingExperiments()[1].experimentId(), "c");

  ABTExperimentPayload cleared = full;
  cleared.clearTriggerEvent();
  EXPECT_EQ(cleared.triggerEvent(), std::nullopt);
  EXPECT_EQ(cleared.variantId(), "B");

  // Absent text reads as nullopt, while absent numbers and an absent policy read as 0.
  ABTExperimentPayload empty = parse("{}");
  EXPECT_EQ(empty.experimentId(), std::nullopt);
  EXPECT_EQ(empty.experimentStartTimeMillis(), 0);
  EXPECT_EQ(empty.overflowPolicy(), 0);
  EXPECT_TRUE(empty.ongoingExperiments().empty());
}

TEST(ABTExperimentPayloadTest, StartTimesAndPoliciesAsATable) {
  // The date 2021-02-30 lies two days past 28 February and so gives 2 March. In the millisecond
  // field, a fraction is cut off, text after the digits is ignored and a negative number is kept.
  const std::pair<const char*, int64_t> starts[] = {
      {R"({"experimentStartTime":"2020-01-01T00:00:00.000Z"})", 1577836800000},
      {R"({"experimentStartTime":"2020-01-01T00:00:00.999Z"})", 1577836800999},
      {R"({"experimentStartTime":"2020-01-01T00:00:00Z"})", 0},  // no milliseconds: does not parse
      {R"({"experimentStartTime":"2020-02-29T12:34:56.789Z"})", 1582979696789},
      {R"({"experimentStartTime":"2021-02-30T00:00:00.000Z"})", 1614643200000},  // runs on into March
      {R"({"experimentStartTime":"1999-12-31T23:59:60.000Z"})", 946684800000},   // a leap second
      {R"({"experimentStartTime":"2020-00-10T00:00:00.000Z"})", 0},  // there is no month 0
      {R"({"experimentStartTime":"2020-13-10T00:00:00.000Z"})", 0},
      {R"({"experimentStartTime":42})", 0},
      {R"({"experimentStartTimeMillis":1577836800123.9})", 1577836800123},
      {R"({"experimentStartTimeMillis":"1577836800123abc"})", 1577836800123},
      {R"({"experimentStartTimeMillis":-5})", -5},
  };
  for (const auto& [json, millis] : starts) EXPECT_EQ(parse(json).experimentStartTimeMillis(), millis) << json;

  // Names match by exact case. An unknown name gives 999 and a missing one 0, both invalid but
  // distinguishable; a number is taken as it is.
  const std::tuple<const char*, int32_t, bool> policies[] = {
      {R"({"overflowPolicy":"DISCARD_OLDEST"})", 1, true},  {R"({"overflowPolicy":"IGNORE_NEWEST"})", 2, true},
      {R"({"overflowPolicy":"discard_oldest"})", 999, false}, {R"({"overflowPolicy":2})", 2, true},
      {R"({})", 0, false},
  };
  for (const auto& [json, policy, valid] : policies) {
    ABTExperimentPayload payload = parse(json);
    EXPECT_EQ(payload.overflowPolicy(), policy) << json;
    EXPECT_EQ(payload.overflowPolicyIsValid(), valid) << json;
  }
}

TEST(ABTExperimentPayloadTest, BytesThatAreNotAJsonObjectGiveNoPayload) {
  // Empty, malformed and truncated text come first, then well-formed JSON whose root is an array,
  // a string or a number.
  for (const char* text : {"", "not json", "{\"experimentId\":", "[1,2]", "\"text\"", "7"}) {
    EXPECT_FALSE(ABTExperimentPayload::parseFromData(bytes(text)).has_value()) << text;
  }
}

TEST(RUDLifecycleEventsTest, SettersKeepOnlyReservedNames) {
  RUDLifecycleEvents events;
  using Setter = void (RUDLifecycleEvents::*)(const std::optional<std::string>&);
  using Getter = const std::string& (RUDLifecycleEvents::*)() const;
  // Each row pairs a setter with its getter and the default name, so the loop puts every field
  // through the same steps.
  const std::tuple<Setter, Getter, const char*> fields[] = {
      {&RUDLifecycleEvents::setSetExperimentEventName, &RUDLifecycleEvents::setExperimentEventName, "_exp_set"},
      {&RUDLifecycleEvents::setActivateExperimentEventName, &RUDLifecycleEvents::activateExperimentEventName,
       "_exp_activate"},
      {&RUDLifecycleEvents::setClearExperimentEventName, &RUDLifecycleEvents::clearExperimentEventName, "_exp_clear"},
      {&RUDLifecycleEvents::setTimeoutExperimentEventName, &RUDLifecycleEvents::timeoutExperimentEventName,
       "_exp_timeout"},
      {&RUDLifecycleEvents::setExpireExperimentEventName, &RUDLifecycleEvents::expireExperimentEventName,
       "_exp_expire"},
  };
  for (const auto& [set, get, fallback] : fields) {
    EXPECT_EQ((events.*get)(), fallback);
    (events.*set)(std::string("_mine"));
    EXPECT_EQ((events.*get)(), "_mine");
    (events.*set)(std::string("public_name"));
    // A name without the leading underscore does more than get refused: it puts the default back
    // instead of keeping "_mine".
    EXPECT_EQ((events.*get)(), fallback);
    (events.*set)(std::string("_again"));
    (events.*set)(std::nullopt);
    // "_again" is set first so that null has a custom name to remove; otherwise the field would
    // already hold its default.
    EXPECT_EQ((events.*get)(), fallback);
  }
}

}  // namespace
}  // namespace tessera
