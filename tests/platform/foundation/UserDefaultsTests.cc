/*
 * Exercises the preferences store against real files in the home's Library/Preferences folder. The
 * usual path is to set values through a suite, drop all suites from memory with resetForTesting,
 * and fetch the suite again so that its answers come from the property list on disk. Without that
 * reset a check would be answered by the shared in-memory state and say nothing about the file.
 * Other tests put odd things in the file's place, make file calls fail, or capture the log to see
 * what is reported.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "tests/common/FaultSweep.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"

namespace tessera::foundation {
namespace {

class UserDefaultsTest : public testing::Test {
 protected:
  // Suites are shared across the process, so without this reset a later test naming the same suite
  // could be handed state left by this one.
  void TearDown() override { UserDefaults::resetForTesting(); }

  std::string preferences() { return appendingPathComponent(homeDirectoryPath(), "Library/Preferences"); }
};

TEST_F(UserDefaultsTest, StandardSuiteIsNamedAfterTheBundle) {
  EXPECT_EQ(UserDefaults::standardSuiteName(), "org.tessera.camera");
  auto standard = UserDefaults::standard();
  // These compare the handles themselves, not the contents: each way of asking must reach the one
  // shared object.
  EXPECT_EQ(standard, UserDefaults::standard());
  EXPECT_EQ(standard, UserDefaults::suite(""));
  EXPECT_EQ(standard->filePath(), appendingPathComponent(preferences(), "org.tessera.camera.plist"));
}

TEST_F(UserDefaultsTest, ValuesPersistAcrossARestart) {
  auto defaults = UserDefaults::suite("zoz.example.suite");
  Value nested = Value::dictionary({{"list", Value::array({1, "two"})}, {"when", Value(Date::fromTimeIntervalSince1970(5))}});
  EXPECT_TRUE(defaults->setObject(Value("pixel"), "mode"));
  EXPECT_TRUE(defaults->setInteger(12, "pixelSize"));
  EXPECT_TRUE(defaults->setDouble(0.5, "precision"));
  EXPECT_TRUE(defaults->setBool(true, "helpAlreadyShown"));
  EXPECT_TRUE(defaults->setObject(Value(Value::Data{1, 2, 3}), "blob"));
  EXPECT_TRUE(defaults->setObject(nested, "nested"));
  EXPECT_TRUE(defaults->setObject(Value("gone"), "removed"));
  defaults->removeObject("removed");

  UserDefaults::resetForTesting();  // what a new process would see
  auto reopened = UserDefaults::suite("zoz.example.suite");
  // A different object shows that the suite was loaded anew, so the getters below are answered
  // from the file.
  EXPECT_NE(reopened, defaults);
  EXPECT_EQ(reopened->stringForKey("mode"), "pixel");
  EXPECT_EQ(reopened->integerForKey("pixelSize"), 12);
  EXPECT_EQ(reopened->doubleForKey("precision"), 0.5);
  EXPECT_TRUE(reopened->boolForKey("helpAlreadyShown"));
  EXPECT_EQ(reopened->dataForKey("blob"), (Value::Data{1, 2, 3}));
  EXPECT_EQ(reopened->objectForKey("nested"), nested);
  EXPECT_TRUE(reopened->objectForKey("removed").isNull());

  // The file is a binary property list holding exactly those values.
  PropertyListFormat format{};
  auto file = PropertyList::readFile(reopened->filePath(), nullptr, &format);
  ASSERT_TRUE(file);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  // Seven keys were set and one was removed, which leaves six. A removal that never reached the
  // file would leave seven.
  EXPECT_EQ(file->size(), 6u);
}

TEST_F(UserDefaultsTest, TypedGettersConvert) {
  auto defaults = UserDefaults::standard();
  defaults->setObject(Value("42"), "text");
  defaults->setObject(Value(7), "number");
  defaults->setObject(Value(2.5), "real");
  defaults->setObject(Value::array({1}), "list");
  // Scalars convert between text and number, but a list is never turned into text, nor a number
  // into a list; those getters come back empty.
  EXPECT_EQ(defaults->integerForKey("text"), 42);
  EXPECT_TRUE(defaults->boolForKey("text"));
  EXPECT_EQ(defaults->stringForKey("number"), "7");
  EXPECT_EQ(defaults->stringForKey("real"), "2.5");
  EXPECT_EQ(defaults->floatForKey("real"), 2.5f);
  EXPECT_FALSE(defaults->stringForKey("list"));
  EXPECT_FALSE(defaults->arrayForKey("number"));
  EXPECT_EQ(defaults->arrayForKey("list")->size(), 1u);
  EXPECT_FALSE(defaults->dictionaryForKey("list"));
  EXPECT_FALSE(defaults->dataForKey("list"));
  // The number and bool getters have no way to say "absent": a missing key reads the same as a
  // stored 0 or false. The string getter does tell the two apart.
  EXPECT_EQ(defaults->integerForKey("absent"), 0);
  EXPECT_FALSE(defaults->boolForKey("absent"));
  EXPECT_FALSE(defaults->stringForKey("absent"));
}

TEST_F(UserDefaultsTest, InvalidKeysAndValuesAreRefused) {
  auto defaults = UserDefaults::standard();
  // Refused in turn are a key with no characters, a null nested inside a container, and text that
  // is not UTF-8, since the byte 0xFF cannot occur in it.
  EXPECT_FALSE(defaults->setObject(Value(1), ""));
  EXPECT_FALSE(defaults->setObject(Value::array({Value()}), "nullInside"));
  EXPECT_FALSE(defaults->setObject(Value(std::string("\xff")), "badText"));
  // A refusal must leave no trace in memory or on disk. The file check works because nothing valid
  // was stored in this test, so no write should have created the file.
  EXPECT_TRUE(defaults->persistentDomain().empty());
  EXPECT_FALSE(FileManager::defaultManager()->fileExists(defaults->filePath()));
}

// A value that would take the suite's file past the bound a launch reads it
// with is refused with a line: the file keeps what it held, and the next
// launch reads it instead of setting a copy aside, launch after launch.
TEST_F(UserDefaultsTest, AValueThatWouldTakeTheSuitePastTheBoundIsRefused) {
  // Two blobs of a third of the bound fit with room for keys and structure. Three come to within
  // two bytes of the bound on their own, so the list's own overhead takes them past it.
  const Value::Data third(kUserDefaultsMaximumLength / 3, 7);
  for (UserDefaults::Persist persist : {UserDefaults::Persist::Now, UserDefaults::Persist::Later}) {
    SCOPED_TRACE(persist == UserDefaults::Persist::Now ? "now" : "later");
    UserDefaults::resetForTesting();
    auto defaults = UserDefaults::suite("zoz.example.grown");
    const std::string path = defaults->filePath();
    std::remove(path.c_str());
    test::LogCapture log;
    EXPECT_TRUE(defaults->setObject(Value(third), "a", persist));
    EXPECT_TRUE(defaults->setObject(Value(third), "b", persist));
    EXPECT_TRUE(defaults->setObject(Value(third), "a", persist)) << "the same size again is no growth";
    // The refusal comes from the set itself, even when the write is put off, so the caller learns
    // of it at once and the suite never holds a value it could not save.
    EXPECT_FALSE(defaults->setObject(Value(third), "c", persist));
    EXPECT_TRUE(log.waitForLine("The preferences file " + path + " would hold ")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(defaults->objectForKey("c").isNull());
    EXPECT_TRUE(defaults->synchronize());

    // Two launches, because each one also writes: the second shows that the small change made by
    // the first left a file that still loads whole.
    for (int launch = 0; launch < 2; ++launch) {
      UserDefaults::resetForTesting();
      auto next = UserDefaults::suite("zoz.example.grown");
      EXPECT_EQ(next->dataForKey("a"), third);
      EXPECT_EQ(next->dataForKey("b"), third);
      EXPECT_TRUE(next->setObject(Value(1), "small"));
    }
    EXPECT_FALSE(FileManager::defaultManager()->fileExists(path + ".moved-aside-1")) << "no copy set aside";
  }
}

// The bound holds to the byte, whether the change is written now or later,
// and on a suite read back from its file: a file of exactly the bound is
// written, one byte more is refused.
TEST_F(UserDefaultsTest, TheBoundHoldsToTheByte) {
  // Measures the list's overhead with a 65536-byte blob; the blob can then grow by whatever room
  // is left below the bound. The starting size matters: a length of 65536 no longer fits in two
  // bytes, so it is stored in the same four-byte form as the larger blob, and the overhead does
  // not change between the two.
  const uint64_t base =
      PropertyList::write(Value::dictionary({{"a", Value(Value::Data(1 << 16))}}), PropertyListFormat::Binary)->size();
  const size_t fits = (1 << 16) + static_cast<size_t>(kUserDefaultsMaximumLength - base);
  for (UserDefaults::Persist persist : {UserDefaults::Persist::Now, UserDefaults::Persist::Later}) {
    SCOPED_TRACE(persist == UserDefaults::Persist::Now ? "now" : "later");
    UserDefaults::resetForTesting();
    auto defaults = UserDefaults::suite("zoz.example.edge");
    // The suite name is used in both passes, so the file left by the first must go before the
    // second starts counting.
    defaults->removePersistentDomain();
    // The oversized blob goes first: had its refusal left anything counted, the exact fit on the
    // next line would be refused too.
    EXPECT_FALSE(defaults->setObject(Value(Value::Data(fits + 1, 1)), "a", persist));
    EXPECT_TRUE(defaults->setObject(Value(Value::Data(fits, 1)), "a", persist));
    ASSERT_TRUE(defaults->synchronize());
    // Compares the real file, which shows that the size worked out when setting a value is the
    // size that gets written.
    EXPECT_EQ(FileManager::defaultManager()->attributesOfItem(defaults->filePath())->size,
              kUserDefaultsMaximumLength);
    UserDefaults::resetForTesting();
    auto next = UserDefaults::suite("zoz.example.edge");
    EXPECT_FALSE(next->setObject(Value(true), "b", persist)) << "the file read back is at the bound";
    // Removing the blob must give its bytes back to the count, or the suite would stay full for
    // good.
    next->removeObject("a");
    EXPECT_TRUE(next->setObject(Value(true), "b", persist));
  }
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerUntilAValueIsStored) {
  auto defaults = UserDefaults::suite("zoz.example.registered");
  defaults->registerDefaults({{"pixelSize", Value(8)}, {"colorMode", Value(0)}});
  // A second registration merges into the first: colorMode goes from 0 to 2 while pixelSize keeps
  // its 8.
  defaults->registerDefaults({{"colorMode", Value(2)}});
  EXPECT_EQ(defaults->integerForKey("pixelSize"), 8);
  EXPECT_EQ(defaults->integerForKey("colorMode"), 2);
  defaults->setInteger(16, "pixelSize");
  EXPECT_EQ(defaults->integerForKey("pixelSize"), 16);
  Value::Dictionary all = defaults->dictionaryRepresentation();
  EXPECT_EQ(all.at("pixelSize"), Value(16));
  EXPECT_EQ(all.at("colorMode"), Value(2));
  EXPECT_EQ(defaults->persistentDomain().size(), 1u);  // defaults are never stored

  // Clears the stored values and their file but not the registered ones, so pixelSize falls back
  // from 16 to 8.
  defaults->removePersistentDomain();
  EXPECT_EQ(defaults->integerForKey("pixelSize"), 8);
  EXPECT_FALSE(FileManager::defaultManager()->fileExists(defaults->filePath()));
}

TEST_F(UserDefaultsTest, CorruptFileReadsEmptyAndIsReplacedOnNextWrite) {
  auto files = FileManager::defaultManager();
  std::string path = appendingPathComponent(preferences(), "zoz.example.corrupt.plist");
  ASSERT_TRUE(files->createDirectory(preferences(), true));
  // Two kinds of damage: bytes that start like a binary list but do not parse, and a list that is
  // well formed but has an array at its root.
  for (std::string_view junk : {std::string_view("bplist00 garbage that is not a plist"),
                                std::string_view("<plist><array><string>not a dictionary</string></array></plist>")}) {
    // Comes before the junk is written, so the suite cached by the previous pass cannot answer in
    // place of the file.
    UserDefaults::resetForTesting();
    ASSERT_TRUE(files->writeFileAtomically(path, junk));
    auto defaults = UserDefaults::suite("zoz.example.corrupt");
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_TRUE(defaults->setObject(Value("fresh"), "key"));
    auto stored = PropertyList::readFile(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, Value::dictionary({{"key", "fresh"}}));
  }
}

// What stands in the file's place is never waited on. A link to a file of
// preferences (kept in a dotfiles folder) is read and written through and
// stays a link; anything else is put out of the way with one line naming it,
// once: what may hold data (a folder, a file too large or not a dictionary)
// is moved aside and kept, the rest (a FIFO, a link to anything else) is
// removed, a link's target untouched. The next write puts a file there, and
// the next launch meets it without a line.
TEST_F(UserDefaultsTest, ALinkToPreferencesIsWrittenThroughAndWhatElseStandsThereIsPutAsideOnce) {
  auto files = FileManager::defaultManager();
  const std::string path = appendingPathComponent(preferences(), "zoz.example.odd.plist");
  const std::string aside = path + ".moved-aside-1";
  const std::string large = appendingPathComponent(homeDirectoryPath(), "large");
  const std::string dotfile = appendingPathComponent(homeDirectoryPath(), "dotfiles/odd.plist");
  ASSERT_TRUE(files->createDirectory(preferences(), true));
  ASSERT_TRUE(files->createDirectory(deletingLastPathComponent(dotfile), true));
  ASSERT_TRUE(files->writeFileAtomically(large, std::string_view("")));
  // Extends the empty file to 67108864 bytes without writing them out, which is the size the log
  // line below must name.
  ASSERT_EQ(::truncate(large.c_str(), 64 << 20), 0);
  const Value::Data kept = *PropertyList::write(Value::dictionary({{"kept", "yes"}}), PropertyListFormat::Xml);
  enum class Then { kThrough, kRemoved, kMovedAside };
  struct Case {
    const char* what;
    // Returns void because the ASSERT macros can be used just in functions that do. A failed one
    // leaves the lambda, not the test around it.
    std::function<void()> place;
    Then then;
    std::string line;  // in the one line that names the path
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, Then::kRemoved, "is a FIFO: it is removed"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, Then::kRemoved,
       "is a symbolic link: it is removed; its target /dev/zero (a device) is left as it is"},
      {"link to a large file", [&] { ASSERT_EQ(::symlink(large.c_str(), path.c_str()), 0); }, Then::kRemoved,
       "is a symbolic link: it is removed; its target " + large + " (a file of 67108864 bytes, more than the " +
           std::to_string(kUserDefaultsMaximumLength) + " allowed) is left as it is"},
      {"dangling link", [&] { ASSERT_EQ(::symlink((path + ".nowhere").c_str(), path.c_str()), 0); },
       Then::kRemoved, "is a symbolic link: it is removed; its target " + path + ".nowhere (missing)"},
      {"oversized", [&] {
         // Starts from a valid list and then grows it to one byte past the bound, so that size is
         // the reason it is turned away.
         ASSERT_TRUE(files->writeFileAtomically(path, kept));
         ASSERT_EQ(::truncate(path.c_str(), kUserDefaultsMaximumLength + 1), 0);
       }, Then::kMovedAside, "is a file of " + std::to_string(kUserDefaultsMaximumLength + 1) + " bytes, more than the " +
           std::to_string(kUserDefaultsMaximumLength) + " allowed: it is moved to " + aside},
      {"not a dictionary", [&] { ASSERT_TRUE(files->writeFileAtomically(path, std::string_view("plain text"))); },
       Then::kMovedAside, "(a file of 10 bytes) is not a property list of a dictionary: it is moved to " + aside},
      {"folder", [&] { ASSERT_TRUE(files->createDirectory(appendingPathComponent(path, "inside"), true)); },
       Then::kMovedAside, "is a folder: it is moved to " + aside},
      {"link to a file of preferences", [&] {
         // The mode 0640 is chosen to be checked later: a write through the link has to keep the
         // target's permissions.
         ASSERT_TRUE(files->writeFileAtomically(dotfile, kept, nullptr, 0640));
         ASSERT_EQ(::symlink(dotfile.c_str(), path.c_str()), 0);
       }, Then::kThrough, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserDefaults::resetForTesting();
    // Removes a link itself and not what it points to, so the shared large file survives from case
    // to case.
    std::filesystem::remove_all(path);
    // The name must be free again, since each case expects its copy under the suffix 1.
    std::filesystem::remove_all(aside);
    c.place();
    test::LogCapture log;
    // Apart from the test thread, so a read that blocks fails the test
    // instead of hanging it.
    auto read = std::make_shared<std::optional<Value::Dictionary>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread is detached and may outlive the test if the wait below gives up, so it holds its
    // own references to the result and the flag. The flag is stored after the result, so whoever
    // sees it true can read the dictionary without a lock.
    std::thread([read, done] {
      *read = UserDefaults::suite("zoz.example.odd")->dictionaryRepresentation();
      done->store(true);
    }).detach();
    ASSERT_TRUE(test::waitUntil([&] { return done->load(); })) << "the read blocked";
    auto defaults = UserDefaults::suite("zoz.example.odd");
    EXPECT_TRUE(defaults->setObject(Value("fresh"), "key"));
    UserDefaults::resetForTesting();  // the next launch
    Value::Dictionary next = UserDefaults::suite("zoz.example.odd")->dictionaryRepresentation();
    // The capture has run since before the first read, so these lines cover both launches. A
    // single line therefore also means that the second launch had nothing to report.
    const std::vector<std::string> lines = log.linesContaining(path);

    auto attributes = files->attributesOfItem(path);
    ASSERT_TRUE(attributes);
    if (c.then == Then::kThrough) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(**read, (Value::Dictionary{{"kept", Value("yes")}}));
      EXPECT_TRUE(attributes->isSymbolicLink) << "the link stays a link";
      EXPECT_EQ(PropertyList::readFile(dotfile), Value::dictionary({{"kept", "yes"}, {"key", "fresh"}}));
      EXPECT_EQ(files->attributesOfItem(dotfile)->permissions, 0640);
      EXPECT_EQ(*files->contentsOfDirectory(deletingLastPathComponent(dotfile)),
                std::vector<std::string>{"odd.plist"}) << "written atomically in the target's folder";
      // For a linked file, clearing the suite writes an empty dictionary into the target, whereas
      // a plain file is deleted.
      UserDefaults::suite("zoz.example.odd")->removePersistentDomain();
      EXPECT_TRUE(files->attributesOfItem(path)->isSymbolicLink) << "emptied through the link, which stays";
      EXPECT_EQ(PropertyList::readFile(dotfile), Value::dictionary());
      std::filesystem::remove_all(dotfile);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << "one line, once, naming the path";
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_TRUE(read->value().empty());
    EXPECT_TRUE(attributes->isRegularFile) << "the next write made the file";
    // The suite now holds just the fresh key, so nothing from the thing that stood there leaked
    // into the new file.
    EXPECT_EQ(next, (Value::Dictionary{{"key", Value("fresh")}}));
    EXPECT_EQ(files->fileExists(aside), c.then == Then::kMovedAside) << "moved aside, still on disk";
  }
  EXPECT_EQ(files->attributesOfItem(large)->size, uint64_t{64} << 20) << "a link's target is not written through";
  EXPECT_FALSE(files->fileExists(path + ".nowhere")) << "nor made by the write";
}

TEST_F(UserDefaultsTest, WritesLeaveNoTemporaryFiles) {
  auto defaults = UserDefaults::suite("zoz.example.atomic");
  for (int i = 0; i < 20; ++i) defaults->setInteger(i, "counter");
  // Comparing the whole listing catches a leftover under any name, after twenty writes that each
  // replace the file.
  EXPECT_EQ(*FileManager::defaultManager()->contentsOfDirectory(preferences()),
            std::vector<std::string>{"zoz.example.atomic.plist"});
}

TEST_F(UserDefaultsTest, ObjectsForOneSuiteShareStateAndFollowTheHome) {
  auto a = UserDefaults::suite("zoz.example.shared");
  auto b = UserDefaults::suite("zoz.example.shared");
  a->setObject(Value("x"), "key");
  EXPECT_EQ(b->stringForKey("key"), "x");
  b->registerDefaults({{"other", Value(1)}});
  EXPECT_EQ(a->integerForKey("other"), 1);

  // A fresh home (as the next test gets) means fresh, empty stores.
  std::string oldHome = homeDirectoryPath();
  std::string newHome = oldHome + "/second-home";
  // Suites are looked up by home as well as by name, so the same name now leads to another store
  // with its own file.
  setenv("TESSERA_HOME", newHome.c_str(), 1);
  auto moved = UserDefaults::suite("zoz.example.shared");
  EXPECT_TRUE(moved->objectForKey("key").isNull());
  EXPECT_EQ(moved->filePath().rfind(newHome, 0), 0u);
  // Going back must find the first store untouched by the detour. It also puts the variable back
  // for whatever runs next in this process.
  setenv("TESSERA_HOME", oldHome.c_str(), 1);
  EXPECT_EQ(UserDefaults::suite("zoz.example.shared")->stringForKey("key"), "x");
}

TEST_F(UserDefaultsTest, FailedWritesStayInMemoryUntilSynchronizeSucceeds) {
  {
    // A full disk: every atomic write fails until the faults are cleared.
    test::FaultyFileManagerScope files({{.method = test::FaultyFileManager::Method::kWriteFileAtomically}});
    auto defaults = UserDefaults::suite("zoz.example.disk");
    // True here means that the value was accepted into memory, not that it reached the disk. The
    // result of synchronize is what tells a caller about the file.
    EXPECT_TRUE(defaults->setObject(Value("kept"), "key"));
    EXPECT_EQ(defaults->stringForKey("key"), "kept");
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_GE(files->failures(), 1);
    EXPECT_FALSE(files->fileExists(defaults->filePath()));

    files->clearFaults();
    // No value is set again: the store remembers that a change is still unwritten and retries it
    // here.
    EXPECT_TRUE(defaults->synchronize());
  }
  // Drops the copy in memory, so "kept" can now come from the file alone.
  UserDefaults::resetForTesting();
  EXPECT_EQ(UserDefaults::suite("zoz.example.disk")->stringForKey("key"), "kept");
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  auto defaults = UserDefaults::suite("zoz.example.threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread fetches the suite itself, so the lookup is raced along with the writes. The
      // keys are all distinct, 4 threads times 25, so one lost update shows as a count below 100.
      auto mine = UserDefaults::suite("zoz.example.threads");
      for (int i = 0; i < 25; ++i) mine->setInteger(i, "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  UserDefaults::resetForTesting();
  EXPECT_EQ(UserDefaults::suite("zoz.example.threads")->persistentDomain().size(), 100u);
}

TEST_F(UserDefaultsTest, SuiteNamesCannotLeaveThePreferencesFolder) {
  auto defaults = UserDefaults::suite("../../escape");
  // The file name is derived from the suite name so that it stays in the folder, while suiteName()
  // still gives back the name as it was asked for.
  EXPECT_EQ(defaults->filePath().rfind(preferences() + "/", 0), 0u);
  EXPECT_EQ(lastPathComponent(defaults->filePath()).find('/'), std::string::npos);
  EXPECT_EQ(defaults->suiteName(), "../../escape");
}

// Every file call of a change failing in turn, once and for good: the file
// holds the old values or the new ones, and a change reported stored is
// stored. A read that fails once must not make the next write drop the
// values it could not read.
TEST_F(UserDefaultsTest, AFailingFileCallLeavesTheOldValuesOrTheNew) {
  const std::string suite = "zoz.example.sweep";
  test::FaultSweep sweep;
  sweep.name = "user defaults";
  // Leaves a known file with a = 1 and b = "kept", then resets, so the operation has to load that
  // file itself and its reads are open to failure too.
  sweep.prepare = [&] {
    UserDefaults::resetForTesting();
    auto defaults = UserDefaults::suite(suite);
    defaults->removePersistentDomain();
    defaults->setInteger(1, "a");
    defaults->setObject(Value("kept"), "b");
    ASSERT_TRUE(defaults->synchronize());
    UserDefaults::resetForTesting();
  };
  sweep.operation = [&] {
    auto defaults = UserDefaults::suite(suite);
    // Both results are needed for a change to count as stored, because setInteger can return true
    // while the write has failed and the value waits in memory.
    return defaults->setInteger(2, "a") && defaults->synchronize();
  };
  // Resets first so that the text describes the file and not memory. Both keys appear in it: a may
  // be 1 or 2, but a missing b would mean that a failed read led to old values being overwritten.
  sweep.read = [&] {
    UserDefaults::resetForTesting();
    return Value(UserDefaults::suite(suite)->persistentDomain()).description();
  };
  test::runFaultSweep(sweep);
}

}  // namespace
}  // namespace tessera::foundation
