// Audience evaluation over a real measurement database: definitions stored
// from a configuration (and refused by each rule), filters evaluated against
// events and user properties, the bit sets and times that result, the
// per-bundle results, the session reset, and the database failing under it.
#include "measurement/features/APMAudience.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/AudienceTesting.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using namespace tessera::measurement;
using test::FilterFlags;
using test::numberFilter;
using test::stringFilter;
using test::valueFilter;

using Audiences = std::vector<std::unique_ptr<APMPBAudience>>;

// Bit n % 64 of word n / 64 belongs to filter n. A bit in status says that the filter has been
// evaluated, the same bit in results that it was true.
struct Words {
  std::vector<uint64_t> status;
  std::vector<uint64_t> results;
};

// Slot 0 of the message holds the status words and slot 1 the result words. The items are read as
// signed integers and cast back to unsigned, which keeps the top bit of a word as it is.
std::vector<uint64_t> wordsOf(const APMPBResultData& data, int32_t slot) {
  std::vector<uint64_t> words;
  Value items = NANOGetArray(&data, slot);
  for (const Value& item : items.asArray()) words.push_back(static_cast<uint64_t>(item.asInt64()));
  return words;
}

// Each test gets a database, a configuration and an audience evaluator joined to both. The event
// and property helpers evaluate at once without a timestamps cache, and the outcome is read back
// from the database: current parses the stored results, words takes their bit sets and state looks
// up one filter. What the event and property helpers return tells whether evaluation worked, not
// what a filter answered.
class APMAudienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.audience"),
                                                  nullptr);
    ASSERT_NE(database_, nullptr);
    config_ = std::make_shared<APMRemoteConfig>("1:123:ios:abc");
    audience_ = std::make_unique<APMAudience>(database_, config_);
  }

  // Values are given as text, numbers too. A limit must be set before the call that is meant to
  // obey it.
  void setting(const char* name, const char* value) { config_->cacheValue(Value(value), name); }
  void sql(const std::string& text) { ASSERT_TRUE(database_->sqliteStore()->executeSQL(text, nullptr)) << text; }

  // The messages are held by pointers that cannot be copied, so they cannot come in through an
  // initializer list. They are taken by value and moved one by one into the vector, in the order
  // given.
  template <class... Messages>
  static Audiences list(Messages... audiences) {
    Audiences all;
    (all.push_back(std::move(audiences)), ...);
    return all;
  }

  // The counts are the caller's to choose: lifetime and session differ when a test must show which
  // of them a filter compares. If no aggregates can be made, the event is evaluated without
  // counts.
  bool event(const std::string& name, APMParameters parameters = {}, double time = 100, int32_t lifetime = 1,
             int32_t session = 1) {
    auto aggregates = APMEventAggregates::create(name, lifetime, 1, session, time);
    return audience_->evaluateFiltersForEventName(name, parameters, aggregates ? &*aggregates : nullptr, time,
                                                  nullptr);
  }
  bool property(const std::string& name, APMValue value, double time = 100) {
    auto attribute = APMUserAttribute::create("app", name, value, time);
    return attribute && audience_->evaluateFiltersForUserProperty(*attribute, nullptr, time);
  }

  std::unique_ptr<APMPBResultData> current(int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID, nullptr);
    return result ? APMPBResultData::createWithBuffer(Value(result->currentResults())) : nullptr;
  }
  Words words(int32_t audienceID) {
    auto data = current(audienceID);
    return data ? Words{wordsOf(*data, 0), wordsOf(*data, 1)} : Words{};
  }
  // "true", "false" or "not evaluated" for one filter of an audience.
  std::string state(int32_t audienceID, int32_t filterID) {
    Words w = words(audienceID);
    size_t word = filterID / 64;
    // Filter 70 gives word 70 / 64 = 1 and mask 1 << 6 = 64. The shift is made on a 64-bit value,
    // since a 32-bit int would be too short for the upper half of a word.
    uint64_t mask = uint64_t{1} << (filterID % 64);
    // A filter beyond the stored words has not been evaluated, and neither has one whose status
    // bit is clear, whatever its result bit says. The results are read at the same index, so both
    // lists must have the same length.
    if (word >= w.status.size() || !(w.status[word] & mask)) return "not evaluated";
    return (w.results[word] & mask) ? "true" : "false";
  }

  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
  std::unique_ptr<APMAudience> audience_;
};

TEST_F(APMAudienceTest, FilterSeventyLandsInTheSecondWord) {
  auto photo = test::eventFilter(70, "TookPhoto");
  // The update succeeds although its one audience is left out: the definition is refused, the call
  // is not.
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(1, {photo.get()}))));
  EXPECT_EQ(database_->eventFiltersForEventName("TookPhoto", nullptr)->size(), 0u)
      << "filter 70 is out of range under the default limit of 10";
  ASSERT_TRUE(event("TookPhoto"));
  EXPECT_TRUE(database_->allFilterResults(nullptr).empty()) << "an event without filters writes nothing";

  setting("measurement.audience.filter_max_count_per_audience", "100");
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(1, {photo.get()}))));
  ASSERT_TRUE(event("TookPhoto"));
  Words w = words(1);
  // 70 is 64 + 6, so bit 6 of the second word is set, which is 64. The first word stays in place
  // as 0, or the bit would stand for filter 6.
  EXPECT_EQ(w.status, (std::vector<uint64_t>{0, 64}));
  EXPECT_EQ(w.results, (std::vector<uint64_t>{0, 64}));
}

TEST_F(APMAudienceTest, WhatAnEvaluationKeepsDependsOnTheFilter) {
  auto large = numberFilter(2, "10");
  auto scale = valueFilter(large.get(), nullptr, "PixelScale");
  auto blue = stringFilter(5, "blue");
  auto isBlue = valueFilter(nullptr, blue.get());
  auto big = [](int64_t n) { return APMParameters{{"PixelScale", APMValue(n)}}; };
  auto colour = [](const char* c) { return APMValue(std::string(c)); };

  struct Step {
    bool blueOrBig;
    const char* expected;
  };
  struct Case {
    const char* what;
    bool isEvent;
    FilterFlags flags;
    std::vector<Step> steps;
  };
  // A filter that was once true stays true in these rows, except for a property filter that is
  // dynamic and not session scoped. The rows with no flags begin with a failing value to show that
  // a stored false can still become true.
  const std::vector<Case> cases = {
      {"an event filter never turns false", true, {.dynamic = true}, {{true, "true"}, {false, "true"}}},
      {"a plain event filter turns true", true, {}, {{false, "false"}, {true, "true"}, {false, "true"}}},
      {"a plain property filter stays true", false, {}, {{false, "false"}, {true, "true"}, {false, "true"}}},
      {"a dynamic property filter follows the value", false, {.dynamic = true},
       {{true, "true"}, {false, "false"}, {true, "true"}}},
      {"unless it is session scoped", false, {.dynamic = true, .sessionScoped = true}, {{true, "true"}, {false, "true"}}},
      {"a sequence property filter stays true", false, {.sequence = true}, {{true, "true"}, {false, "true"}}},
  };
  int32_t audienceID = 0;
  for (const Case& c : cases) {
    ++audienceID;
    // A name and an audience ID of its own keep a case from finding the results of the one before.
    std::string name = "subject" + std::to_string(audienceID);
    auto eventFilter = test::eventFilter(3, name, {scale.get()}, nullptr, c.flags);
    auto propertyFilter = test::propertyFilter(3, name, isBlue.get(), c.flags);
    auto definition = c.isEvent ? test::audience(audienceID, {eventFilter.get()})
                                : test::audience(audienceID, {}, {propertyFilter.get()});
    ASSERT_TRUE(audience_->updateAudiences(list(std::move(definition))));
    size_t step = 0;
    for (const Step& s : c.steps) {
      ++step;
      ASSERT_TRUE(c.isEvent ? event(name, big(s.blueOrBig ? 12 : 5)) : property(name, colour(s.blueOrBig ? "blue" : "red")));
      EXPECT_EQ(state(audienceID, 3), s.expected) << c.what << ", step " << step;
    }
  }
}

TEST_F(APMAudienceTest, BundlesCarryTheNewAudienceFlagThenThePreviousResults) {
  auto blue = stringFilter(5, "blue");
  auto isBlue = valueFilter(nullptr, blue.get());
  auto colour = test::propertyFilter(0, "colour", isBlue.get());
  auto mood = test::propertyFilter(1, "mood", isBlue.get());
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(7, {}, {colour.get(), mood.get()}))));
  // Only filter 0 is evaluated, so the status word is 1 and the bit of filter 1 stays clear.
  ASSERT_TRUE(property("colour", APMValue(std::string("blue"))));

  std::vector<std::unique_ptr<APMPBAudienceLeafFilterResult>> bundle;
  ASSERT_TRUE(audience_->resultsForBundling(&bundle));
  ASSERT_EQ(bundle.size(), 1u);
  // A bundled result has the audience ID in slot 0, the current results in slot 1, the previous
  // ones in slot 2 and the new-audience flag in slot 3.
  EXPECT_EQ(NANOGetInt32(bundle[0].get(), 0), 7);
  EXPECT_TRUE(NANOGetBool(bundle[0].get(), 3)) << "first time: a new audience";
  EXPECT_FALSE(NANOHasField(bundle[0].get(), 2));
  auto first = NANOGetMessage<APMPBResultData>(bundle[0].get(), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(wordsOf(*first, 0), std::vector<uint64_t>{1});

  // Nothing evaluated since: the current results alone.
  ASSERT_TRUE(audience_->resultsForBundling(&bundle));
  // The same vector is passed again and still holds one entry, so a call replaces what was in it.
  ASSERT_EQ(bundle.size(), 1u);
  // The flag is sent with the value false, not left out, so both its presence and its value are
  // checked.
  EXPECT_TRUE(NANOHasField(bundle[0].get(), 3));
  EXPECT_FALSE(NANOGetBool(bundle[0].get(), 3));
  EXPECT_FALSE(NANOHasField(bundle[0].get(), 2));

  // A change: the results of the last bundle travel as the previous ones.
  ASSERT_TRUE(property("mood", APMValue(std::string("grey"))));
  ASSERT_TRUE(audience_->resultsForBundling(&bundle));
  ASSERT_EQ(bundle.size(), 1u);
  auto previous = NANOGetMessage<APMPBResultData>(bundle[0].get(), 2);
  ASSERT_TRUE(previous);
  EXPECT_EQ(wordsOf(*previous, 0), std::vector<uint64_t>{1});
  auto now = NANOGetMessage<APMPBResultData>(bundle[0].get(), 1);
  // Filter 1 has now been evaluated too, so the status is 1 + 2 = 3. Grey is not blue, which
  // leaves its result bit clear and the results at 1.
  EXPECT_EQ(wordsOf(*now, 0), std::vector<uint64_t>{3});
  EXPECT_EQ(wordsOf(*now, 1), std::vector<uint64_t>{1});
}

// A bundler's pass: one cache across its events, the times of a sequence
// filter kept per whole second, seeded from the stored ones next pass.
TEST_F(APMAudienceTest, SequenceTimesAcrossBundlingPasses) {
  auto photos = test::eventFilter(0, "TookPhoto", {}, nullptr, {.sequence = true});
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(4, {photos.get()}))));
  // Slot 3 lists the sequence filters, and slot 1 of an entry holds its times; the first entry is
  // enough, as the audience has one filter. The numbers are copied out, because the message passed
  // in is often a temporary that ends with the statement.
  auto sequenceTimes = [&](const APMPBResultData* data) {
    std::vector<int64_t> times;
    auto entries = NANOGetArray<APMPBSequenceFilterResultTimestamp>(data, 3);
    if (!entries.empty()) {
      Value items = NANOGetArray(entries.front().get(), 1);
      for (const Value& t : items.asArray()) times.push_back(t.asInt64());
    }
    return times;
  };
  auto pass = [&](std::vector<double> times) {
    // The cache lasts for one pass, so what the next pass knows of earlier times must come from
    // the database.
    APMAudienceTimestampsCache cache;
    int32_t count = 0;
    for (double t : times) {
      auto photo = APMEvent::create("app", true, "TookPhoto", t, 0, {});
      ++count;
      auto aggregates = APMEventAggregates::create("TookPhoto", count, count, count, t);
      ASSERT_TRUE(photo && aggregates);
      ASSERT_TRUE(audience_->evaluateFiltersForEvent(*photo, *aggregates, &cache));
    }
  };
  pass({100.2, 100.9, 101.5});
  // 100.2 and 100.9 fall into the same second and count once; the times are cut down to the
  // second, not rounded, or 100.9 would give 101.
  EXPECT_EQ(sequenceTimes(current(4).get()), (std::vector<int64_t>{100, 101}));

  std::vector<std::unique_ptr<APMPBAudienceLeafFilterResult>> bundle;
  ASSERT_TRUE(audience_->resultsForBundling(&bundle));
  // Unchanged since that bundle: the list goes, and stays, cut to its last time.
  ASSERT_TRUE(audience_->resultsForBundling(&bundle));
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(sequenceTimes(NANOGetMessage<APMPBResultData>(bundle[0].get(), 1).get()), std::vector<int64_t>{101});
  EXPECT_EQ(sequenceTimes(current(4).get()), std::vector<int64_t>{101});

  // A new pass with an empty cache: 101 stays in the list because the stored times are taken in
  // before 200 is added.
  pass({200});
  EXPECT_EQ(sequenceTimes(current(4).get()), (std::vector<int64_t>{101, 200}));
}

TEST_F(APMAudienceTest, ASessionStartResetsSessionScopedFilters) {
  auto moreThanTwo = numberFilter(2, "2");
  auto blue = stringFilter(5, "blue");
  auto isBlue = valueFilter(nullptr, blue.get());
  // Audience 1 mixes a session-scoped event filter with a property filter that outlives the
  // session. Audience 2 has a session-scoped filter alone, so a reset leaves it without results.
  auto photos = test::eventFilter(0, "TookPhoto", {}, moreThanTwo.get(), {.sessionScoped = true});
  auto colour = test::propertyFilter(1, "colour", isBlue.get());
  auto onlyPhotos = test::eventFilter(0, "TookPhoto", {}, moreThanTwo.get(), {.sessionScoped = true});
  ASSERT_TRUE(audience_->updateAudiences(
      list(test::audience(1, {photos.get()}, {colour.get()}), test::audience(2, {onlyPhotos.get()}))));

  ASSERT_TRUE(event("TookPhoto", {}, 250.5, 5, 3));
  ASSERT_TRUE(property("colour", APMValue(std::string("blue"))));
  EXPECT_EQ(state(1, 0), "true");
  EXPECT_EQ(state(1, 1), "true");
  EXPECT_EQ(state(2, 0), "true");
  auto before = current(1);
  ASSERT_EQ(NANOGetArray<APMPBDynamicFilterResultTimestamp>(before.get(), 2).size(), 1u)
      << "a session-scoped filter keeps the time it was true";

  // What the bundler does for a bundle holding "_s".
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  // The status bit is cleared, which is not the same as false: until the next photo the filter has
  // no answer.
  EXPECT_EQ(state(1, 0), "not evaluated");
  EXPECT_EQ(state(1, 1), "true");
  EXPECT_TRUE(NANOGetArray<APMPBDynamicFilterResultTimestamp>(current(1).get(), 2).empty());
  // The reset moves the old results, byte for byte, into the previous ones, which keeps what the
  // filter answered before the new session.
  EXPECT_EQ(database_->filterResultForAudienceID(1, nullptr)->previousResults(), Value(before->protoBuffer()).asData());
  EXPECT_FALSE(database_->filterResultForAudienceID(2, nullptr)) << "nothing evaluated is left of audience 2";
  auto blueColour = APMUserAttribute::create("app", "colour", APMValue(std::string("blue")), 300);
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(*blueColour->protoUserAttribute(), nullptr, std::nullopt));
  EXPECT_EQ(state(1, 1), "true");

  // The new session has one photo: the count filter fails although the
  // lifetime count is six.
  ASSERT_TRUE(event("TookPhoto", {}, 400, 6, 1));
  EXPECT_EQ(state(1, 0), "false");
}

TEST_F(APMAudienceTest, TooManyAudiencesChangeNothing) {
  auto photo = test::eventFilter(0, "TookPhoto");
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(1, {photo.get()}))));
  auto video = test::eventFilter(0, "TookVideo_Ended");
  Audiences many;
  for (int32_t id = 0; id < 51; ++id) many.push_back(test::audience(id, {video.get()}));
  // IDs 0 to 50 make 51 audiences, one more than the limit in force here. Going over it is no
  // error to the caller: the call returns true and the stored definitions stay, so a set that is
  // too large is dropped whole, not cut to 50.
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_EQ(database_->eventFiltersForEventName("TookPhoto", nullptr)->size(), 1u);
  EXPECT_TRUE(database_->eventFiltersForEventName("TookVideo_Ended", nullptr)->empty());
  // With 50 the set is accepted, and it replaces the stored definitions instead of joining them:
  // the photo filter is gone.
  many.pop_back();
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_TRUE(database_->eventFiltersForEventName("TookPhoto", nullptr)->empty());
  EXPECT_EQ(database_->eventFiltersForEventName("TookVideo_Ended", nullptr)->size(), 50u);
}

TEST_F(APMAudienceTest, EachRuleOfAValidAudience) {
  setting("measurement.audience.parameter_max_count_filter", "2");
  auto any = stringFilter(4, "a");
  auto three = numberFilter(3, "3");
  auto notANumber = numberFilter(3, "three");
  auto badPattern = stringFilter(1, "(");
  auto floatCount = numberFilter(2, "1");
  // The comparison itself is valid, so the flag set here is the one reason for refusing this count
  // filter.
  NANOSetBool(floatCount.get(), 1, true);
  auto noType = numberFilter(0, "1");
  auto param = valueFilter(nullptr, any.get(), "PixelShape");
  auto unnamed = valueFilter(nullptr, any.get());
  auto neither = valueFilter(nullptr, nullptr, "PixelShape");
  auto both = valueFilter(three.get(), any.get(), "PixelShape");
  auto invalidNumber = valueFilter(notANumber.get(), nullptr, "PixelShape");
  auto invalidString = valueFilter(nullptr, badPattern.get(), "PixelShape");
  auto ok = test::eventFilter(0, "TookPhoto");
  auto propertyOK = test::propertyFilter(1, "colour", param.get());

  struct Case {
    const char* expected;
    // Tells where the rule was broken: 9 for the audience itself, 10 for an event filter, 11 for a
    // property filter.
    int64_t code;
    std::unique_ptr<APMPBAudience> audience;
  };
  auto ev = [](std::optional<int32_t> id, const char* name, std::vector<const APMPBFilter*> parameters = {},
               const APMPBNumberFilter* count = nullptr) { return test::eventFilter(id, name, parameters, count); };
  auto pr = [](std::optional<int32_t> id, const char* name, const APMPBFilter* filter) {
    return test::propertyFilter(id, name, filter);
  };
  // Each filter below lives as long as the table.
  std::vector<std::unique_ptr<APMPBEventFilter>> events;
  std::vector<std::unique_ptr<APMPBPropertyFilter>> properties;
  // Hands the filter to the vector above and returns a plain pointer to it. The pointer stays
  // valid when the vector grows, since the owning pointers move and the filters themselves do not.
  auto E = [&](std::unique_ptr<APMPBEventFilter> f) { return events.emplace_back(std::move(f)).get(); };
  auto P = [&](std::unique_ptr<APMPBPropertyFilter> f) { return properties.emplace_back(std::move(f)).get(); };
  std::vector<const APMPBEventFilter*> eleven;
  // IDs 0 to 10, one filter more than the default limit of 10. The ID 10 is out of range as well,
  // yet the expected error is the one on the count, so the count is tested first.
  for (int32_t id = 0; id < 11; ++id) eleven.push_back(E(ev(id, "TookPhoto")));

  std::vector<Case> cases;
  cases.push_back({"Missing audience ID", 9, test::audience(std::nullopt, {ok.get()})});
  cases.push_back({"Audience ID is negative", 9, test::audience(-1, {ok.get()})});
  cases.push_back({"Duplicate audience ID", 9, test::audience(5, {ok.get()})});
  // An audience without filters fails the same rule as one with too many, so the range has a lower
  // end too.
  cases.push_back({"Audience filter count out of range", 9, test::audience(1, {})});
  cases.push_back({"Audience filter count out of range", 9, test::audience(1, eleven)});
  cases.push_back({"Event filter missing event name", 10, test::audience(1, {E(ev(0, ""))})});
  cases.push_back({"Missing event filter ID", 10, test::audience(1, {E(ev(std::nullopt, "TookPhoto"))})});
  // The limit is exclusive for IDs: with a limit of 10 they run from 0 to 9.
  cases.push_back({"Event filter ID is out of range", 10, test::audience(1, {E(ev(10, "TookPhoto"))})});
  cases.push_back({"Event filter ID is out of range", 10, test::audience(1, {E(ev(-1, "TookPhoto"))})});
  cases.push_back({"Duplicate event filter ID", 10, test::audience(1, {ok.get(), E(ev(0, "TookVideo_Ended"))})});
  cases.push_back({"Event filter has float event count filter", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {}, floatCount.get()))})});
  cases.push_back({"Event filter has invalid event count filter", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {}, noType.get()))})});
  cases.push_back({"Event filter parameters filters count out of range", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {param.get(), param.get(), param.get()}))})});
  cases.push_back({"Event filter missing parameter name", 10, test::audience(1, {E(ev(0, "TookPhoto", {unnamed.get()}))})});
  cases.push_back({"Event filter must have exactly one of number or string filter", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {neither.get()}))})});
  cases.push_back({"Event filter must have exactly one of number or string filter", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {both.get()}))})});
  cases.push_back({"Event filter has invalid number filter", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {invalidNumber.get()}))})});
  cases.push_back({"Event filter has invalid string filter", 10,
                   test::audience(1, {E(ev(0, "TookPhoto", {invalidString.get()}))})});
  cases.push_back({"Property filter missing property name", 11, test::audience(1, {}, {P(pr(0, "", param.get()))})});
  cases.push_back({"Missing property filter ID", 11, test::audience(1, {}, {P(pr(std::nullopt, "colour", param.get()))})});
  cases.push_back({"Property filter ID is out of range", 11, test::audience(1, {}, {P(pr(10, "colour", param.get()))})});
  // One event and one property filter sharing ID 4.
  cases.push_back({"Duplicate property filter ID", 11,
                   test::audience(1, {E(ev(4, "TookPhoto"))}, {P(pr(4, "colour", param.get()))})});
  cases.push_back({"Property filter has no filter", 11, test::audience(1, {}, {P(pr(0, "colour", nullptr))})});
  cases.push_back({"Property filter must have exactly one of number or string filter", 11,
                   test::audience(1, {}, {P(pr(0, "colour", neither.get()))})});
  cases.push_back({"Property filter must have exactly one of number or string filter", 11,
                   test::audience(1, {}, {P(pr(0, "colour", invalidNumber.get()))})});
  cases.push_back({"Property filter has invalid string filter", 11,
                   test::audience(1, {}, {P(pr(0, "colour", invalidString.get()))})});

  const std::set<int32_t> accepted = {5};
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(APMValidateAudienceDefinition(*c.audience, accepted, *config_, &error)) << c.expected;
    EXPECT_EQ(error.domain(), kAPMErrorDomain);
    EXPECT_EQ(error.code(), c.code) << c.expected;
    EXPECT_EQ(error.localizedDescription(), c.expected);
  }
  auto valid = test::audience(1, {ok.get()}, {propertyOK.get()});
  EXPECT_TRUE(APMValidateAudienceDefinition(*valid, accepted, *config_, nullptr));

  // Invalid audiences are left out; the valid ones beside them are stored,
  // under the internal names of public ones.
  auto firstOpen = test::eventFilter(0, "first_open");
  // The first audience has a negative ID and the third repeats ID 2, so the one in the middle is
  // stored: of two audiences with the same ID the earlier wins.
  ASSERT_TRUE(audience_->updateAudiences(
      list(test::audience(-1, {ok.get()}), test::audience(2, {firstOpen.get()}, {propertyOK.get()}),
           test::audience(2, {ok.get()}))));
  EXPECT_TRUE(database_->eventFiltersForEventName("TookPhoto", nullptr)->empty());
  EXPECT_TRUE(database_->eventFiltersForEventName("first_open", nullptr)->empty());
  EXPECT_EQ(database_->eventFiltersForEventName("_f", nullptr)->size(), 1u);
  auto stored = database_->allAudienceIDs(nullptr);
  EXPECT_EQ(*stored, std::vector<int32_t>{2});
}

TEST_F(APMAudienceTest, ARunawayPatternLeavesItsFilterAloneAndTheRestGoOn) {
  auto runaway = stringFilter(1, "^(a+)+$");
  auto begins = stringFilter(2, "AAA");
  auto runawayFilter = valueFilter(nullptr, runaway.get());
  auto beginsFilter = valueFilter(nullptr, begins.get());
  auto slow = test::propertyFilter(0, "nickname", runawayFilter.get());
  auto fast = test::propertyFilter(0, "nickname", beginsFilter.get());
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(1, {}, {slow.get()}), test::audience(2, {}, {fast.get()}))));

  test::LogCapture log;
  // With 34 letters there are 2 to the power 33 ways to group them, enough for the matcher to run
  // out of time on the "!" at the end.
  std::string nickname(34, 'a');
  ASSERT_TRUE(property("nickname", APMValue(nickname + "!")));
  EXPECT_FALSE(database_->filterResultForAudienceID(1, nullptr)) << "not evaluated changes nothing";
  EXPECT_EQ(state(2, 0), "true");
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("[I-ACS009007] Regular expression timed out. Audience filter will not be evaluated"));
}

TEST_F(APMAudienceTest, StaleResultsGoOnlyAboveTheLimit) {
  auto photo = test::eventFilter(0, "TookPhoto");
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(2, {photo.get()}))));
  std::vector<APMFilterResult> results;
  // Rows for audiences 1 to 3 go straight into the store, though just audience 2 has a definition.
  // The test looks at which rows remain and not at their contents.
  for (int32_t id : {1, 2, 3}) results.emplace_back(id, Value::Data{8, 1, 16, 1}, std::nullopt);
  ASSERT_TRUE(database_->updateFilterResults(results, nullptr));

  setting("measurement.audience.filter_result_max_count", "3");
  ASSERT_TRUE(audience_->maybeDeleteStaleFilterResults({1}));
  EXPECT_EQ(database_->allFilterResults(nullptr).size(), 3u) << "at the limit nothing goes";

  config_->reset();
  setting("measurement.audience.filter_result_max_count", "2");
  // Three rows against a limit of 2. Audience 1 is in the new definitions and audience 2 in those
  // they replace, so audience 3 is the one to go. The old IDs must therefore be read before the
  // new definitions overwrite them.
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(1, {photo.get()}))));
  auto left = database_->allFilterResults(nullptr);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(1)) << "in the new configuration";
  EXPECT_TRUE(left.contains(2)) << "stored until this configuration";
}

TEST_F(APMAudienceTest, AFailingDatabaseLeavesResultsAsTheyWere) {
  auto photo = test::eventFilter(0, "TookPhoto");
  ASSERT_TRUE(audience_->updateAudiences(list(test::audience(1, {photo.get()}))));
  test::LogCapture log;
  // The store rebuilds a table it finds missing, so each step loses it anew.
  sql("DROP TABLE IF EXISTS audience_filter_values");
  EXPECT_FALSE(event("TookPhoto"));
  sql("DROP TABLE IF EXISTS audience_filter_values");
  std::vector<std::unique_ptr<APMPBAudienceLeafFilterResult>> bundle;
  // An entry put in beforehand shows that a failing call empties the vector, so a caller is not
  // left with results of an earlier bundle.
  bundle.push_back(APMPBAudienceLeafFilterResult::createWithMessageInfo(nullptr));
  EXPECT_FALSE(audience_->resultsForBundling(&bundle));
  EXPECT_TRUE(bundle.empty());
  sql("DROP TABLE IF EXISTS audience_filter_values");
  EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("[I-ACS006001]"));
  EXPECT_TRUE(log.contains("[I-ACS006019]"));
  EXPECT_TRUE(log.contains("[I-ACS006041]"));
}

TEST_F(APMAudienceTest, StoredFilterIDsNoConfigurationGivesAreSkipped) {
  std::string hex;
  Value data = test::eventFilter(0, "TookPhoto")->protoBuffer();
  for (uint8_t byte : data.asData()) {
    // The high half of a byte goes first: the byte 26 becomes 1 and a. That is the form SQLite
    // reads between the quotes of a blob literal.
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  // One ID below zero and two beyond the default limit of 10. A bit set reaching to 2000000000
  // would need more than 31 million words, so the ID has to be tested before it is used as a
  // position.
  for (const char* id : {"-5", "100", "2000000000"}) {
    // Written straight into the table, because updateAudiences would refuse these IDs. The message
    // in data carries ID 0; the column alone holds the odd one.
    sql(std::string("INSERT INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) ") +
        "VALUES (1, " + id + ", 'TookPhoto', x'" + hex + "', 0)");
  }
  // Skipping the filters is not a failure: the event succeeds and no results are written.
  EXPECT_TRUE(event("TookPhoto"));
  EXPECT_TRUE(database_->allFilterResults(nullptr).empty());
}

TEST_F(APMAudienceTest, UserPropertiesFromBundleMessages) {
  auto make = [](std::optional<std::string> text, std::optional<double> real, std::optional<int64_t> integer) {
    auto message = APMPBUserAttribute::createWithMessageInfo(nullptr);
    // Slot 0 is the time in milliseconds, so 1500 comes out as 1.5 seconds. The name is in slot 1,
    // a text in slot 2, an integer in slot 3 and a double in slot 5.
    NANOSetInt64(message.get(), 0, 1500);
    NANOSetString(message.get(), 1, Value("colour"));
    if (text) NANOSetString(message.get(), 2, Value(*text));
    if (integer) NANOSetInt64(message.get(), 3, *integer);
    if (real) NANOSetDouble(message.get(), 5, *real);
    return message;
  };
  // With three values in one message the text is taken, then without it the double, and the
  // integer comes last.
  auto all = APMUserAttributeFromProto(*make("blue", 2.5, 7));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->value(), APMValue(std::string("blue")));
  EXPECT_EQ(all->lastSetTimestamp(), 1.5);
  EXPECT_EQ(all->origin(), "");
  EXPECT_EQ(APMUserAttributeFromProto(*make(std::nullopt, 2.5, 7))->value(), APMValue(2.5));
  EXPECT_EQ(APMUserAttributeFromProto(*make(std::nullopt, std::nullopt, 7))->value(), APMValue(int64_t{7}));
  EXPECT_FALSE(APMUserAttributeFromProto(*make(std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(*make(std::nullopt, std::nullopt, std::nullopt), nullptr,
                                                            std::nullopt));
}

}  // namespace
}  // namespace tessera
