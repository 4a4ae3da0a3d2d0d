// The keychain's file store under failing file calls and under SIGKILL: a
// reader finds the items as they were or as changed, never a broken file, and
// never loses an item whose change was reported done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/security/Keychain.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/FaultSweep.h"
#include "tests/common/KillPoints.h"
#include "tests/common/TestHome.h"

namespace tessera::security {
namespace {

constexpr const char* kChildHomeVariable = "TESSERA_KEYCHAIN_CHILD_HOME";
constexpr const char* kService = "zoz.example.tokens";

using test::bytes;

ItemQuery account(const std::string& name) {
  ItemQuery query;
  query.service = kService;
  query.account = name;
  return query;
}

// Adds the item, or replaces the data of the one already there.
OSStatus store(const std::string& name, const std::string& data) {
  OSStatus status = SecItemAdd(account(name), bytes(data));
  if (status != errSecDuplicateItem) return status;
  ItemChanges changes;
  changes.data = bytes(data);
  return SecItemUpdate(account(name), changes);
}

OSStatus removeAll() {
  ItemQuery query;
  query.service = kService;
  OSStatus status = SecItemDelete(query);
  return status == errSecItemNotFound ? errSecSuccess : status;
}

// Every item of the service as "account=data;", or the failing status.
std::string described() {
  std::string text;
  for (const char* name : {"alice", "bob"}) {
    Item item;
    OSStatus status = SecItemCopyMatching(account(name), &item);
    if (status == errSecItemNotFound) continue;
    if (status != errSecSuccess) return "status " + std::to_string(status);
    text += std::string(name) + "=" + std::string(item.data.begin(), item.data.end()) + ";";
  }
  return text;
}

TEST(KeychainFaultTest, AFailingFileCallLeavesTheOldItemsOrTheNew) {
  struct Case {
    const char* name;
    std::function<bool()> operation;
  };
  const Case cases[] = {
      {"keychain add", [] { return store("bob", "b1") == errSecSuccess; }},
      {"keychain update", [] { return store("alice", "a2") == errSecSuccess; }},
      {"keychain delete", [] { return removeAll() == errSecSuccess; }},
  };
  for (const Case& c : cases) {
    test::FaultSweep sweep;
    sweep.name = c.name;
    sweep.prepare = [] {
      ASSERT_EQ(removeAll(), errSecSuccess);
      ASSERT_EQ(store("alice", "a1"), errSecSuccess);
    };
    sweep.operation = c.operation;
    sweep.read = described;
    test::runFaultSweep(sweep);
  }
}

// Counts an item up as fast as it can and prints each value the store
// reported written, until it is killed.
TEST(KeychainKillChild, DISABLED_CountUntilKilled) {
  ASSERT_FALSE(test::enterParentHome(kChildHomeVariable).empty());
  for (int n = 1; n < 1'000'000; ++n) {
    std::string value = std::to_string(n);
    ASSERT_EQ(store("alice", value), errSecSuccess);
    std::printf("%d\n", n);
    std::fflush(stdout);
  }
}

TEST(KeychainFaultTest, KilledMidWriteTheItemHoldsTheLastReportedValueOrTheNext) {
  SCOPED_TRACE(test::killSeedTrace());
  for (int steps : test::killPoints(5, 1, 300)) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " reported writes");
    ASSERT_EQ(removeAll(), errSecSuccess);
    test::ChildRun child = test::ChildRun::test("KeychainKillChild.DISABLED_CountUntilKilled",
                                                {std::string(kChildHomeVariable) + "=" + test::homePath()},
                                                {.leakCheck = false});
    ASSERT_TRUE(child.started());
    int reported = 0;
    while (reported < steps) {
      std::optional<std::string> line = child.readLine();
      ASSERT_TRUE(line) << "the child stopped after " << reported << " writes";
      reported = std::atoi(line->c_str());
    }
    ASSERT_TRUE(child.kill());
    // Lines already in the pipe were reported before the kill.
    while (std::optional<std::string> line = child.readLine()) reported = std::atoi(line->c_str());

    Item item;
    ASSERT_EQ(SecItemCopyMatching(account("alice"), &item), errSecSuccess) << "the item was lost or torn";
    int found = std::atoi(std::string(item.data.begin(), item.data.end()).c_str());
    EXPECT_TRUE(found == reported || found == reported + 1)
        << "found " << found << " after " << reported << " reported writes";
    EXPECT_EQ(store("alice", "after"), errSecSuccess) << "the store takes writes after the kill";
  }
}

}  // namespace
}  // namespace tessera::security
