/*
 * Runs the search ad reporter on a manual clock against a scripted attribution client, which is
 * found by class name through the runtime. A test fills the script, launches a reporter on the
 * serial worker queue, advances the clock and waits for attempts to end. It then checks the stored
 * retry count and campaign value, the armed timer and the recorded events. The script is shared by
 * the whole process and is reset after each test. The stored config carries state from one launch
 * to the next within a test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/features/APMSearchAdReporter.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/runtime/ClassBuilder.h"
#include "tests/common/Wait.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera {
namespace {

using foundation::Value;

// How the test's attribution client answers, and how often it was asked.
struct Script {
  // Taken wherever client or asked is read or changed, because the test thread polls the count
  // while an attempt may be running on another thread.
  std::mutex mutex;
  std::shared_ptr<runtime::RuntimeObject> client;  // null: "sharedClient" answers nothing
  std::function<void(APMSearchAdDetailsReply)> details;
  std::function<void(APMSearchAdConversionReply)> conversion;
  std::function<void(APMSearchAdInstallReply)> install;
  // Counts requests of all three kinds. It is cleared in TearDown and not by a launch, so within a
  // test it is a running total over all reporters.
  int asked = 0;
};

// The object is never deleted, so the methods registered with the runtime can still reach it while
// the process shuts down.
Script& script() {
  static auto* const shared = new Script;
  return *shared;
}

// A client of one of three kinds: each answers one of the three operations.
class ScriptedClient : public runtime::RuntimeObject {
 public:
  // The kind picks the runtime class the object is built with. Since each class has just one of
  // the three methods, it also decides which operation the client offers.
  enum class Kind { Details, Conversion, Install };
  explicit ScriptedClient(Kind kind) : RuntimeObject(classFor(kind)) {}

 private:
  static void count() {
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().asked;
  }
  // The first call registers all three classes, whichever kind was asked for, and later calls
  // reuse them because the statics are initialized once.
  static runtime::Class* classFor(Kind kind) {
    static runtime::Class* const details = runtime::ClassBuilder<ScriptedClient>("TestAttributionDetailsClient")
                                               .method(kAPMSearchAdRequestAttributionDetails,
                                                       [](runtime::RuntimeObject&, APMSearchAdDetailsReply reply) {
                                                         // The request is counted before the reply runs. A
                                                         // test that sees the new count therefore still has
                                                         // to wait for the attempt to end, as attempted()
                                                         // does.
                                                         count();
                                                         script().details(std::move(reply));
                                                       })
                                               .registerClass();
    static runtime::Class* const conversion =
        runtime::ClassBuilder<ScriptedClient>("TestAttributionConversionClient")
            .method(kAPMSearchAdLookupConversionDetails,
                    [](runtime::RuntimeObject&, APMSearchAdConversionReply reply) {
                      count();
                      script().conversion(std::move(reply));
                    })
            .registerClass();
    static runtime::Class* const install = runtime::ClassBuilder<ScriptedClient>("TestAttributionInstallClient")
                                               .method(kAPMSearchAdDetermineInstallAttribution,
                                                       [](runtime::RuntimeObject&, APMSearchAdInstallReply reply) {
                                                         count();
                                                         script().install(std::move(reply));
                                                       })
                                               .registerClass();
    return kind == Kind::Details ? details : kind == Kind::Conversion ? conversion : install;
  }
};

// The platform's class name, answering "sharedClient" with the script's
// client. Registered once per process; with no client in the script it
// answers null, as a platform without the framework would.
class AttributionClientClass : public runtime::RuntimeObject {
 public:
  // Each SetUp calls this, but the static's initializer runs the first time only, so the class
  // name is not registered twice.
  static void registerOnce() {
    static runtime::Class* const cls =
        runtime::ClassBuilder<AttributionClientClass>(APMSearchAdReporter::kClientClassName)
            .classMethod(kAPMSearchAdSharedClient,
                         [](runtime::Class&) -> std::shared_ptr<runtime::RuntimeObject> {
                           // The client is looked up at each call, so a test can swap it between
                           // launches without registering the class again.
                           std::lock_guard<std::mutex> lock(script().mutex);
                           return script().client;
                         })
            .registerClass();
    (void)cls;
  }
};

// Wraps the campaign fields as the single value of an outer dictionary. details({}) therefore
// gives an outer dictionary that has an entry, with an empty dictionary inside.
Value details(const Value::Dictionary& campaign) { return Value(Value::Dictionary{{"Version3.1", Value(campaign)}}); }

// The attribution field is true, yet the tests below expect this reply to count as no answer: it
// is retried and no campaign value is stored.
const Value kTestData = details({{"iad-attribution", Value(true)},
                                 {"iad-campaign-id", Value("1234567890")},
                                 {"iad-campaign-name", Value("CampaignName")}});

class SearchAdReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    AttributionClientClass::registerOnce();
    config = APMPersistedConfig::create(APMPersistedConfig::kSuiteName);
    ASSERT_NE(config, nullptr);
  }
  // The reporter goes first, while its client is still in the script. Client and count must then
  // be cleared by hand, because the script outlives the fixture.
  void TearDown() override {
    reporter.reset();
    std::lock_guard<std::mutex> lock(script().mutex);
    script().client.reset();
    script().asked = 0;
  }

  // The client answers every details request with reply.
  void answerDetails(Value reply, foundation::Error error = {}) {
    std::lock_guard<std::mutex> lock(script().mutex);
    script().client = std::make_shared<ScriptedClient>(ScriptedClient::Kind::Details);
    // Reply and error are captured by value, so the same answer can be given for every retry after
    // this function has returned. The answer comes inside the request itself.
    script().details = [reply, error](const APMSearchAdDetailsReply& answer) { answer(reply, error); };
  }
  static int asked() {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().asked;
  }
  // Starts a reporter as the engine does, on the worker queue.
  void launch() {
    // No reporter is made once the stored state says the matter is closed, after ten attempts or a
    // recorded answer. The member is then left null for the test to check.
    reporter = APMSearchAdReporter::create(worker, config);
    if (!reporter) return;
    // Enabling has to come before start(): a reporter started without it arms nothing, as the last
    // test shows.
    reporter->setSearchAdReporterEnabled(true);
    // The synchronous call returns after start() has finished, so isScheduled() can be checked
    // straight away.
    worker->sync([&] { reporter->start(); });
  }
  // Lets every firing now due run to its end.
  void settle() {
    // The queue is serial, so this empty block runs after the work queued before it, and sync()
    // returns only then.
    worker->sync([] {});
  }
  // Waits until the client was asked n times in all and the attempt that
  // asked it has ended. (A firing due at once is handed over by a timer
  // thread of its own; one due after an advance is handed over by then.)
  void attempted(int n) {
    // Waits for at least n requests, then checks for exactly n after settling, so one attempt too
    // many fails as well.
    ASSERT_TRUE(test::waitUntil([n] { return asked() >= n; })) << "attempt " << n << " never came";
    settle();
    ASSERT_EQ(asked(), n);
  }

  // Declared first, the manual clock is in place before the queue, config and recorder are built,
  // and goes away after them.
  base::ManualClockScope clock;
  std::shared_ptr<dispatch::Queue> worker = dispatch::Queue::createSerial("test.searchads.worker");
  std::shared_ptr<APMPersistedConfig> config;
  std::shared_ptr<APMSearchAdReporter> reporter;
  test::FeatureRecorder recorder;
};

TEST_F(SearchAdReporterTest, WithoutAClientNothingIsEverAsked) {
  launch();
  ASSERT_NE(reporter, nullptr);
  EXPECT_FALSE(reporter->isScheduled());
  clock.advance(3 * 86400.0);
  settle();
  // Three days pass without a client and the count stays at 0, so a missing client uses up none of
  // the ten attempts.
  EXPECT_EQ(config->searchAdRetryCount(), 0);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(SearchAdReporterTest, TestDataIsRetriedADayLaterTenTimesInAll) {
  answerDetails(kTestData);
  launch();
  ASSERT_NE(reporter, nullptr);
  attempted(1);  // the first attempt is due at once
  // 86,399 s is one second short of a day, and the single second added below makes up the 86,400 s
  // at which the second attempt is due.
  clock.advance(86399.0);
  settle();
  EXPECT_EQ(asked(), 1) << "not before a day has passed";
  clock.advance(1.0);
  attempted(2);
  // Each attempt must have ended before the clock moves on, since the next one is armed a day
  // after it. attempted() sees to that.
  for (int attempt = 3; attempt <= 10; ++attempt) {
    clock.advance(86400.0);
    attempted(attempt);
  }
  EXPECT_FALSE(reporter->isScheduled()) << "ten attempts: no eleventh is armed";
  clock.advance(5 * 86400.0);
  settle();
  EXPECT_EQ(asked(), 10);
  // The count is kept in the config and not in the reporter, which is why the launch below already
  // finds the attempts used up.
  EXPECT_EQ(config->searchAdRetryCount(), 10);
  EXPECT_TRUE(config->searchAdCampaignValue().isNull()) << "test data is never recorded";
  EXPECT_TRUE(recorder.events().empty());

  launch();
  EXPECT_EQ(reporter, nullptr) << "a later launch makes no reporter";
}

TEST_F(SearchAdReporterTest, ANegativeAnswerIsRecordedAndNeverAskedAgain) {
  answerDetails(details({{"iad-attribution", Value(false)}}));
  launch();
  attempted(1);
  // A stored false differs from a null value: it means the question was answered, so neither a
  // timer nor a later launch asks again.
  EXPECT_EQ(config->searchAdCampaignValue(), Value(false));
  EXPECT_FALSE(reporter->isScheduled());
  clock.advance(3 * 86400.0);
  settle();
  EXPECT_EQ(asked(), 1);
  EXPECT_TRUE(recorder.events().empty()) << "a negative answer logs no event";

  launch();
  EXPECT_EQ(reporter, nullptr) << "a later launch makes no reporter";
}

// Each reply must raise the retry count by exactly one, store no campaign value and leave the next
// attempt armed.
TEST_F(SearchAdReporterTest, RepliesWithoutAnAnswerAreCountedAndRetried) {
  struct Case {
    const char* label;
    Value reply;
    bool error;
  };
  const Case cases[] = {
      {"an error", Value(), true},
      {"no details", Value(Value::Dictionary{}), false},
      {"an empty first value", details({}), false},
      {"a first value that is no dictionary", Value(Value::Dictionary{{"Version3.1", Value("yes")}}), false},
      {"test data", kTestData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one config. Without clearing the count and the last lookup time, the next
    // launch would wait out the day instead of asking at once.
    config->setSearchAdRetryCount(0);
    config->setLastSearchAdLookUpTimestamp(0);
    answerDetails(c.reply, c.error ? foundation::Error("ADClientErrorDomain", 1) : foundation::Error());
    launch();
    // Waits on the stored retry count because asked() goes on counting from case to case.
    ASSERT_TRUE(test::waitUntil([&] { return config->searchAdRetryCount() == 1; }));
    settle();
    EXPECT_EQ(config->searchAdRetryCount(), 1);
    EXPECT_TRUE(config->searchAdCampaignValue().isNull());
    EXPECT_TRUE(reporter->isScheduled()) << "the next attempt is armed";
    reporter.reset();
  }
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(SearchAdReporterTest, AttributedInstallsLogOneCampaignEvent) {
  struct Case {
    const char* label;
    ScriptedClient::Kind kind;
    Value::Dictionary campaign;  // for the details client
    // The expected click time is one millisecond before this: 1704067200250 gives 1704067200249
    // and 5000 gives 4999. With 0 the event has no click time.
    int64_t firstOpenMillis;
    Value::Dictionary expected;  // null: no event
  };
  const Value::Dictionary sourceOnly{{"source", Value("Apple")}, {"medium", Value("search")}};
  // Works on a copy, so sourceOnly stays as it is for the other rows. A key present in both would
  // take the value from extra.
  auto with = [&](Value::Dictionary extra) {
    Value::Dictionary all = sourceOnly;
    for (auto& [key, value] : extra) all.insert_or_assign(key, value);
    return all;
  };
  // Empty campaign and keyword strings leave out "campaign" and "term" instead of logging them
  // empty. The attribution field counts as positive both as a boolean and as the string "true",
  // and the campaign ID does not reach the event.
  const Case cases[] = {
      {"campaign and keyword",
       ScriptedClient::Kind::Details,
       {{"iad-attribution", Value(true)},
        {"iad-campaign-name", Value("Spring")},
        {"iad-keyword", Value("pixel camera")},
        {"iad-campaign-id", Value("42")}},
       1704067200250,
       with({{"campaign", Value("Spring")},
             {"term", Value("pixel camera")},
             {"click_timestamp", Value(int64_t{1704067200249})}})},
      {"empty campaign and keyword, no first open",
       ScriptedClient::Kind::Details,
       {{"iad-attribution", Value("true")}, {"iad-campaign-name", Value("")}, {"iad-keyword", Value("")}},
       0,
       sourceOnly},
      {"conversion with an impression",
       ScriptedClient::Kind::Conversion,
       {},
       5000,
       with({{"click_timestamp", Value(int64_t{4999})}})},
      {"install attributed",
       ScriptedClient::Kind::Install,
       {},
       5000,
       with({{"click_timestamp", Value(int64_t{4999})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case stored true here. Left in place, it would make the next launch return no
    // reporter.
    config->userDefaults()->removeObjectForKey(APMPersistedConfig::keyFor("is_search_ad_campaign"));
    config->setSearchAdRetryCount(0);
    config->setLastSearchAdLookUpTimestamp(0);
    config->setFirstOpenTimestampMilliseconds(c.firstOpenMillis);
    recorder.clear();
    {
      // The inner block releases the lock before launch(). The client lookup and the request count
      // take the same mutex, which is not recursive, so holding it any longer would block the
      // attempt.
      std::lock_guard<std::mutex> lock(script().mutex);
      script().client = std::make_shared<ScriptedClient>(c.kind);
      script().details = [reply = details(c.campaign)](const APMSearchAdDetailsReply& answer) {
        answer(reply, foundation::Error());
      };
      script().conversion = [](const APMSearchAdConversionReply& answer) {
        answer(foundation::Date::fromTimeIntervalSince1970(10), foundation::Date::fromTimeIntervalSince1970(5));
      };
      script().install = [](const APMSearchAdInstallReply& answer) { answer(true); };
    }
    launch();
    ASSERT_NE(reporter, nullptr);
    // The stored value marks the answer as handled. Settling afterwards lets the rest of that work
    // end before events and timer are checked.
    ASSERT_TRUE(test::waitUntil([&] { return !config->searchAdCampaignValue().isNull(); }));
    settle();
    ASSERT_EQ(recorder.eventNames(), std::vector<std::string>{"_cmp"});
    EXPECT_EQ(recorder.events().front().origin, "auto");
    EXPECT_EQ(recorder.events().front().parameters, c.expected);
    EXPECT_EQ(config->searchAdCampaignValue(), Value(true));
    EXPECT_FALSE(reporter->isScheduled());

    // A second answer, as from a reply arriving twice, is not logged again.
    reporter->logCampaignEventWithSearchAdCampaign(true, "Again", "");
    // The value true is already stored at this point, so the direct call adds no second event.
    EXPECT_EQ(recorder.events().size(), 1u);
    reporter.reset();
  }
}

TEST_F(SearchAdReporterTest, ARestartAfterAFailedAttemptWaitsOutTheDay) {
  answerDetails(kTestData);
  // Sets up what a failed attempt leaves behind: one attempt used and the time of the last lookup.
  config->setSearchAdRetryCount(1);
  config->setLastSearchAdLookUpTimestamp(clock.clock().wallTime());
  // Three of the 24 hours pass before the restart, so 21 hours remain. The test advances 75,599 s
  // without a request, and one more second brings it.
  clock.advance(3 * 3600.0);
  launch();
  settle();
  EXPECT_EQ(asked(), 0);
  EXPECT_TRUE(reporter->isScheduled());
  clock.advance(21 * 3600.0 - 1.0);
  settle();
  EXPECT_EQ(asked(), 0) << "21 hours after the restart, less a second";
  clock.advance(1.0);
  attempted(1);
  // This is the first request in the test but the second attempt on record, as the stored 1 is
  // carried on.
  EXPECT_EQ(config->searchAdRetryCount(), 2);
}

TEST_F(SearchAdReporterTest, ADisabledReporterArmsNothing) {
  answerDetails(kTestData);
  // Created by hand, because launch() would enable the reporter.
  reporter = APMSearchAdReporter::create(worker, config);
  ASSERT_NE(reporter, nullptr);
  worker->sync([&] { reporter->start(); });
  EXPECT_FALSE(reporter->isScheduled());
  clock.advance(86400.0);
  settle();
  EXPECT_EQ(asked(), 0);
}

}  // namespace
}  // namespace tessera
