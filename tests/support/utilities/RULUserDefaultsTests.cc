/*
 * Checks a preferences store: values and conversions, refusal of bad keys and values, the delayed
 * flush to disk, and what happens when that flush fails. Writes change the store at once and put
 * off a flush, each new write starting the delay again. A subclass counts the flushes, and a
 * hand-moved clock makes their timing exact. Resetting the shared defaults stands in for a
 * restart, so that values read afterwards must come from disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "support/utilities/RULUserDefaults.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

using foundation::Date;
using foundation::Value;

// Counts its flushes.
class CountingDefaults : public RULUserDefaults {
 public:
  using RULUserDefaults::RULUserDefaults;
  // Scheduled flushes arrive through this virtual call as well, which is what makes them
  // countable; the base still does the writing.
  void synchronize() override {
    ++flushes;
    RULUserDefaults::synchronize();
  }
  std::atomic<int> flushes{0};
};

// The condition is never true, so the loop runs for the whole time given.
void runMainLoop(double seconds) { dispatch::RunLoop::runUntil([] { return false; }, seconds); }

TEST(RULUserDefaultsTest, StoresPropertyListValuesAndConvertsScalars) {
  auto defaults = std::make_shared<RULUserDefaults>("zoz.vevivide.RUDInstallations");
  EXPECT_EQ(defaults->appNameRef(), "zoz.vevivide.RUDInstallations");
  const Value values[] = {Value("text"), Value(int64_t{42}), Value(2.5), Value(true),
                          Value(Value::Data{0, 1, 2}), Value(Date::fromTimeIntervalSince1970(1e9)),
                          Value::array({1, "two"}), Value::dictionary({{"k", "v"}})};
  int index = 0;
  for (const Value& value : values) {
    // The keys run from "key0" to "key7"; "key0" is read again after the reset below.
    std::string key = "key" + std::to_string(index++);
    defaults->setObject(value, key);
    EXPECT_EQ(defaults->objectForKey(key), value) << key;
  }
  defaults->setInteger(7, "int");
  defaults->setBool(true, "flag");
  defaults->setDouble(0.25, "double");
  defaults->setFloat(1.5f, "float");
  // Text holding digits is converted on reading: "12" comes back as the integer 12. A missing key
  // reads as 0, false or null, according to the getter.
  defaults->setObject(Value("12"), "numeric text");
  EXPECT_EQ(defaults->integerForKey("int"), 7);
  EXPECT_TRUE(defaults->boolForKey("flag"));
  EXPECT_EQ(defaults->doubleForKey("double"), 0.25);
  EXPECT_EQ(defaults->floatForKey("float"), 1.5f);
  EXPECT_EQ(defaults->integerForKey("numeric text"), 12);
  EXPECT_EQ(defaults->stringForKey("int"), Value(7));  // the kind is not tested
  EXPECT_EQ(defaults->integerForKey("missing"), 0);
  EXPECT_FALSE(defaults->boolForKey("missing"));
  EXPECT_TRUE(defaults->objectForKey("missing").isNull());

  defaults->removeObjectForKey("int");
  EXPECT_TRUE(defaults->objectForKey("int").isNull());
  // The values are in the suite's file: a new process reads them back.
  foundation::UserDefaults::resetForTesting();
  auto reopened = std::make_shared<RULUserDefaults>("zoz.vevivide.RUDInstallations");
  // The test asks for no flush before the reset, yet the stored values, and the removal of "int",
  // must survive it.
  EXPECT_EQ(reopened->objectForKey("key0"), Value("text"));
  EXPECT_TRUE(reopened->boolForKey("flag"));
  EXPECT_TRUE(reopened->objectForKey("int").isNull());

  // An empty suite name is the application's own preferences.
  auto own = std::make_shared<RULUserDefaults>("");
  own->setObject(Value("mine"), "versionString");
  // Read through the standard defaults rather than through own, to show that both are one store.
  EXPECT_EQ(foundation::UserDefaults::standard()->objectForKey("versionString"), Value("mine"));
  EXPECT_EQ(own->appNameRef(), foundation::UserDefaults::standardSuiteName());
}

TEST(RULUserDefaultsTest, InvalidKeysAndValuesAreRefusedWithWarnings) {
  test::LoggerCapture log;
  auto defaults = std::make_shared<CountingDefaults>("suite");
  defaults->setObject(Value("x"), "");
  EXPECT_TRUE(defaults->objectForKey("").isNull());
  // The null sits one level down, so the check has to look inside containers and not just at the
  // outer value.
  defaults->setObject(Value::array({Value("a"), Value()}), "nested null");
  EXPECT_TRUE(defaults->objectForKey("nested null").isNull());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                " - [RevaviUtilities/UserDefaults][I-RUL000002] Cannot set object for invalid user default key.",
                " - <RevaviUtilities>[I-RUL000001] Cannot get object for invalid user default key.",
                " - [RevaviUtilities/UserDefaults][I-RUL000003] Cannot set invalid object to user defaults. Must be a "
                "string, number, array, dictionary, date, or data. Value: (a, <null>)"}));
  // Longer than the one-second delay, so a flush scheduled by mistake would have run by now.
  runMainLoop(1.3);
  EXPECT_EQ(defaults->flushes, 0);  // refused writes schedule nothing
}

// Writes less than a second apart cost one flush, one second after the last
// of them; the clock is moved by hand.
TEST(RULUserDefaultsTest, BurstOfWritesCostsOneFlushASecondAfterTheLast) {
  base::ManualClockScope clock;
  // Advances the clock and runs the main queue's blocks then due.
  const auto advance = [&](double seconds) {
    clock.advance(seconds);
    dispatch::RunLoop::runUntil([] { return false; }, 0);
  };
  auto defaults = std::make_shared<CountingDefaults>("suite");
  // The three changes fall at 0, 0.6 and 1.2 seconds, so the flush is due at 2.2. The checks then
  // look at 1.2 and 2.19, where there is none yet, and at 2.21, where there is one.
  defaults->setBool(true, "a");
  advance(0.6);
  defaults->setInteger(2, "b");
  advance(0.6);  // past the first write's second: its flush was superseded
  // A removal counts as a write: it starts the second anew.
  defaults->removeObjectForKey("a");
  EXPECT_EQ(defaults->flushes, 0);
  advance(0.99);
  EXPECT_EQ(defaults->flushes, 0) << "flushed within a second of the last write";
  advance(0.02);
  EXPECT_EQ(defaults->flushes, 1);
  // With no new write, the flush must not repeat.
  advance(2);
  EXPECT_EQ(defaults->flushes, 1);

  // A store that goes away drops its pending flush.
  defaults->setBool(false, "c");
  std::weak_ptr<CountingDefaults> weak = defaults;
  defaults.reset();
  advance(1.2);
  // Only the weak pointer is left after the reset, so it shows that a pending flush does not keep
  // the store alive past its due time.
  EXPECT_TRUE(weak.expired());
}

TEST(RULUserDefaultsTest, FailedFlushIsLogged) {
  test::LoggerCapture log;
  auto defaults = std::make_shared<RULUserDefaults>("suite");
  {
    // A read-only disk.
    test::FaultyFileManagerScope files(
        {{.method = test::FaultyFileManager::Method::kWriteFileAtomically, .posixError = EROFS}});
    // Setting the value succeeds in memory; the fault is met by the synchronize call, which
    // therefore has to be made inside this scope.
    defaults->setObject(Value("kept in memory"), "k");
    defaults->synchronize();
  }
  EXPECT_EQ(log.linesContaining("I-RUL000004"),
            (std::vector<std::string>{
                " - [RevaviUtilities/UserDefaults][I-RUL000004] Cannot synchronize user defaults to disk"}));
  // Once the disk takes writes again, the next flush stores the value.
  defaults->synchronize();
  // The value was not set again after the failure, so finding it here shows that the failed flush
  // left it still to be written.
  foundation::UserDefaults::resetForTesting();
  EXPECT_EQ(std::make_shared<RULUserDefaults>("suite")->objectForKey("k"), Value("kept in memory"));
}

}  // namespace
}  // namespace tessera
