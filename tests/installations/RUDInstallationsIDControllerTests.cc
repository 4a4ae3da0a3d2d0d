// The ID controller end to end: real keychain and preferences files in the
// test's home, real HTTP against the stateful test service.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/common/InstallationsTestServer.h"
#include "platform/base/Clock.h"
#include "tests/installations/InstallationsTesting.h"
#include "installations/RUDInstallationsErrors.h"
#include "platform/security/Keychain.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using test::InstallationsTestServer;
using Call = InstallationsTestServer::Call;
using Item = RUDInstallationsItem;

// The store, the keychain query and the notification counter all use this name, so rigs built one
// after another over the same home find the same installation.
constexpr const char* kAppName = "secondary-app";

// One server serves a whole test. Tests that loop over cases reset the home but not the server, so
// they compare request counts by difference.
class IDControllerTest : public testing::Test {
 protected:
  // The outcome of a promise of a record, once settled.
  struct Outcome {
    std::optional<Item> item;
    std::optional<foundation::Error> error;
  };
  // A timeout is reported but does not stop the test, so callers still assert that the item or the
  // error is there.
  static Outcome await(const std::shared_ptr<RPMPromise<Item>>& promise) {
    EXPECT_TRUE(test::settle(promise));
    return {promise->value(), promise->error()};
  }
  // Waits until the background registration and token fetch are done.
  void awaitBackgroundWork(const test::ControllerRig& rig) {
    // Rereads the store each round, because the record a caller received may date from before the
    // registration was saved. A timeout is not reported here and shows up in the checks that
    // follow.
    test::runUntil([&] {
      auto stored = rig.store->installationForAppID(test::kTestAppID, kAppName);
      // settle() runs the main queue itself, so the work being waited for goes on inside this
      // nested wait.
      test::settle(stored);
      return stored->value() && stored->value()->registrationStatus == RUDInstallationStatusRegistered;
    });
    // Lets blocks that were queued around the last save run, such as notifications.
    test::drainMainQueue();
  }

  InstallationsTestServer server;
};

TEST_F(IDControllerTest, FirstLaunchRegistersOnceForManyConcurrentCallers) {
  test::FIDChangeCounter changes(kAppName);
  auto rig = test::makeController(kAppName);

  // All 16 slots exist before the threads start, and each thread writes only its own, so the
  // vector needs no lock.
  std::vector<std::shared_ptr<RPMPromise<Item>>> promises(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    // `i` is captured by value since the loop moves on while the threads run. Threads 1, 3, 5 and
    // 7 ask for the ID only, the others for a token.
    threads.emplace_back([&, i] {
      promises[i] = i % 2 ? rig.controller->getInstallationItem() : rig.controller->getAuthTokenForcingRefresh(false);
    });
  }
  // The test thread makes its eight calls while the other threads may still be making theirs. The
  // join below must come before any promise is read.
  for (size_t i = 8; i < promises.size(); ++i) promises[i] = rig.controller->getAuthTokenForcingRefresh(false);
  for (std::thread& thread : threads) thread.join();

  std::optional<std::string> fid;
  for (const auto& promise : promises) {
    Outcome outcome = await(promise);
    ASSERT_TRUE(outcome.item) << outcome.error->description();
    // The first outcome sets the ID that the others must match.
    if (!fid) fid = outcome.item->vevivideInstallationID;
    EXPECT_EQ(outcome.item->vevivideInstallationID, fid);
  }
  awaitBackgroundWork(rig);
  EXPECT_EQ(server.requestCount(Call::Create), 1);
  // The answer to the registration already carries an auth token, so no separate token request is
  // needed.
  EXPECT_EQ(server.requestCount(Call::Generate), 0);
  EXPECT_EQ(changes.count(), 1);
  ASSERT_EQ(server.installations().count(*fid), 1u);
  EXPECT_EQ(server.installations()[*fid].appId, test::kTestAppID);
}

TEST_F(IDControllerTest, ReadingTheIDAloneRegistersAndFetchesATokenInTheBackground) {
  auto rig = test::makeController(kAppName);
  Outcome first = await(rig.controller->getInstallationItem());
  ASSERT_TRUE(first.item);
  // The ID is handed out before the service has answered, hence the unregistered status. The
  // registration follows in the background.
  EXPECT_EQ(first.item->registrationStatus, RUDInstallationStatusUnregistered);
  awaitBackgroundWork(rig);
  EXPECT_EQ(server.requestCount(Call::Create), 1);
  // Reads the store rather than asking the controller, which could start work of its own.
  auto stored = await(rig.store->installationForAppID(test::kTestAppID, kAppName));
  ASSERT_TRUE(stored.item);
  EXPECT_EQ(stored.item->vevivideInstallationID, first.item->vevivideInstallationID);
  EXPECT_TRUE(stored.item->authToken && stored.item->authToken->token);
}

TEST_F(IDControllerTest, IdentityAndTokenSurviveARestart) {
  // Declared outside the block so that it outlives the first rig, which is gone before the second
  // one is built.
  std::optional<Item> before;
  {
    auto rig = test::makeController(kAppName);
    before = await(rig.controller->getAuthTokenForcingRefresh(false)).item;
    ASSERT_TRUE(before);
    awaitBackgroundWork(rig);
  }
  // New objects over the same files, as the next launch builds them.
  auto rig = test::makeController(kAppName);
  Outcome after = await(rig.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(after.item);
  EXPECT_EQ(after.item->vevivideInstallationID, before->vevivideInstallationID);
  EXPECT_EQ(after.item->authToken->token, before->authToken->token);
  // Still the single request of the first launch: the second rig took both the ID and the token
  // from the stored record.
  EXPECT_EQ(server.requestCount(Call::Create), 1);
  EXPECT_EQ(server.requestCount(Call::Generate), 0);
}

TEST_F(IDControllerTest, TokensCloseToExpiryAreRenewedOthersKept) {
  struct Case {
    const char* lifetime;
    bool renewed;
  };
  // A token with less than an hour left is renewed: 3599 seconds is just under, 3601 just over.
  // The process clock runs on here, so the steps up to the second request have about one second
  // before the 3601 case would cross the hour.
  for (const Case& c : {Case{"3599s", true}, Case{"3601s", false}, Case{"0s", true}}) {
    SCOPED_TRACE(c.lifetime);
    // Without this the next case would find the installation of the previous one and not register
    // with its own lifetime.
    test::resetHome();
    server.setTokenLifetime(c.lifetime);
    auto rig = test::makeController(kAppName);
    Outcome registered = await(rig.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(registered.item);
    awaitBackgroundWork(rig);
    // Taken after the background work is done, so that only requests caused by the next call are
    // counted.
    const int generatedBefore = server.requestCount(Call::Generate);
    Outcome next = await(rig.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(next.item);
    EXPECT_EQ(server.requestCount(Call::Generate) - generatedBefore, c.renewed ? 1 : 0);
    // Checks both ways: a renewed token must differ, a kept one must be the same.
    EXPECT_EQ(next.item->authToken->token != registered.item->authToken->token, c.renewed);
    if (c.renewed) {
      EXPECT_EQ(next.item->authToken->token, server.installations()[*next.item->vevivideInstallationID].authToken);
    }
  }
}

TEST_F(IDControllerTest, AnUnforcedRequestJoinsAPendingForcedRefresh) {
  auto rig = test::makeController(kAppName);
  ASSERT_TRUE(await(rig.controller->getAuthTokenForcingRefresh(false)).item);
  awaitBackgroundWork(rig);
  auto forced = rig.controller->getAuthTokenForcingRefresh(true);
  // Compares the promises themselves, not their results. The call follows at once, with no run of
  // the main queue between, so that the forced refresh is still pending.
  EXPECT_EQ(rig.controller->getAuthTokenForcingRefresh(false), forced);
  Outcome outcome = await(forced);
  ASSERT_TRUE(outcome.item);
  // The first token came with the registration, so this one request belongs to the forced refresh
  // that both callers share.
  EXPECT_EQ(server.requestCount(Call::Generate), 1);
}

TEST_F(IDControllerTest, AnInstallationTheServiceNoLongerAcceptsStartsOverWithANewFID) {
  // 404: the service forgot it; 401: its refresh token was revoked.
  for (bool forget : {true, false}) {
    SCOPED_TRACE(forget ? "404" : "401");
    test::resetHome();
    auto rig = test::makeController(kAppName);
    Outcome first = await(rig.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(first.item);
    awaitBackgroundWork(rig);
    const std::string oldFID = *first.item->vevivideInstallationID;
    if (forget) {
      server.forget(oldFID);
    } else {
      server.revokeRefreshToken(oldFID);
    }
    // Made after the first registration, so the notification for the old FID is not counted.
    test::FIDChangeCounter changes(kAppName);
    const int createsBefore = server.requestCount(Call::Create);

    // Forcing is needed: the token is still fresh, and an unforced call would return it without
    // the service being asked.
    Outcome renewed = await(rig.controller->getAuthTokenForcingRefresh(true));
    ASSERT_TRUE(renewed.item) << renewed.error->description();
    EXPECT_NE(renewed.item->vevivideInstallationID, oldFID);
    EXPECT_EQ(renewed.item->registrationStatus, RUDInstallationStatusRegistered);
    EXPECT_EQ(renewed.item->authToken->token, server.installations()[*renewed.item->vevivideInstallationID].authToken);
    // The rejected refresh and the new registration happen within one call; the caller sees only
    // the new record.
    EXPECT_EQ(server.requestCount(Call::Create) - createsBefore, 1);
    test::drainMainQueue();
    EXPECT_EQ(changes.count(), 2);  // deleted, then made anew
    // No backoff was registered: the next request goes out at once.
    EXPECT_TRUE(rig.backoff->isNextRequestAllowed());
  }
}

TEST_F(IDControllerTest, AServiceThatKeepsRejectingTheNewFIDEndsTheRequestInsteadOfLooping) {
  auto rig = test::makeController(kAppName);
  ASSERT_TRUE(await(rig.controller->getAuthTokenForcingRefresh(false)).item);
  awaitBackgroundWork(rig);
  server.enqueue(Call::Generate, {{404}});
  // More rejections are queued than should be used, so that a controller that kept trying would
  // meet another 404 and raise the count below.
  server.enqueue(Call::Create, {{404}, {404}, {404}});
  Outcome outcome = await(rig.controller->getAuthTokenForcingRefresh(true));
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(RUDInstallationsErrorUtil::isAPIError(*outcome.error, 404));
  // One is the successful registration at the start, the other the single attempt with the new
  // FID, whose 404 is passed on to the caller.
  EXPECT_EQ(server.requestCount(Call::Create), 2);
}

// After a failed request the controller refuses further requests (code 2,
// nothing sent) until the backoff interval has passed.
TEST_F(IDControllerTest, FailedRegistrationsBackOffByKindOfAnswer) {
  struct Case {
    int status;
    double blockedFor;  // seconds after which a request is allowed again
  };
  // 429, 500 and 503 are recoverable: a first failure blocks for 2 seconds plus a part below one,
  // so 3 is always enough. 400 and 403 block for a whole day.
  for (const Case& c : {Case{429, 3}, Case{500, 3}, Case{503, 3}, Case{400, 86400}, Case{403, 86400}}) {
    SCOPED_TRACE(c.status);
    test::resetHome();
    auto rig = test::makeController(kAppName);
    // A 500 is retried once by the service client before it counts.
    server.enqueue(Call::Create, c.status == 500 ? std::vector<InstallationsTestServer::Canned>{{500}, {500}}
                                                 : std::vector<InstallationsTestServer::Canned>{{c.status}});
    Outcome failed = await(rig.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(RUDInstallationsErrorUtil::isAPIError(*failed.error, c.status));
    test::drainMainQueue();
    // Counted after the failure, so that the two requests of the 500 case are already included.
    const int sent = server.requestCount(Call::Create);

    {
      // From the moment of the failure on, time moves only when the test
      // moves it. (Not earlier: the service client waits a second on the
      // clock before it tries a 500 again.)
      ASSERT_TRUE(rig.backoff->lastEventData());
      base::ManualClockScope clock(
          std::make_shared<base::ManualClock>(rig.backoff->lastEventData()->lastEventDate().timeIntervalSince1970()));
      // The manual clock stands at the moment of the failure, so this request falls inside the
      // wait. It must fail with the controller's own error and leave the request count as it was.
      Outcome refused = await(rig.controller->getAuthTokenForcingRefresh(false));
      ASSERT_TRUE(refused.error);
      EXPECT_EQ(refused.error->domain(), "zoz.vevivide.installations");
      EXPECT_EQ(refused.error->code(), 2);
      EXPECT_EQ(refused.error->localizedFailureReason(), "Too many server requests.");
      EXPECT_EQ(server.requestCount(Call::Create), sent);
      // A drain for a set time would wait on a clock that stands still here.
      test::runQueuedMainBlocks();

      // For 3 seconds this makes 1.95, below the shortest wait of 2; the next step makes 3.05,
      // above the longest. For a day the two points are 86398.95 and 86400.05.
      clock.advance(c.blockedFor - 1.05);
      EXPECT_FALSE(rig.backoff->isNextRequestAllowed());
      clock.advance(1.1);
      Outcome retried = await(rig.controller->getAuthTokenForcingRefresh(false));
      // The canned failures are used up, so the server answers this request normally.
      EXPECT_TRUE(retried.item) << retried.error->description() << " " << retried.error->localizedFailureReason();
    }
    // The manual clock's scope has ended, so a drain for a set time works again.
    test::drainMainQueue();
  }
}

TEST_F(IDControllerTest, UnusableRegistrationAnswersFailWithoutBackoff) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // Each body gets one step further: not JSON at all, no refresh token, an auth token that is a
  // string instead of an object, and an object without its lifetime. The wrong type in the third
  // is reported as a missing field.
  for (const Case& c : {Case{"not json", "Failed to serialize JSON data."},
                        Case{R"({"fid":"x"})", "A required response field with name refreshToken is missing"},
                        Case{R"({"refreshToken":"r","authToken":"t"})",
                             "A required response field with name authToken is missing"},
                        Case{R"({"refreshToken":"r","authToken":{"token":"t"}})",
                             "A required response field with name authToken.expiresIn is missing"}}) {
    SCOPED_TRACE(c.body);
    test::resetHome();
    auto rig = test::makeController(kAppName);
    server.enqueue(Call::Create, {{200, c.body}});
    Outcome outcome = await(rig.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->localizedFailureReason(), c.reason);
    // The service did answer with 200, so the failure sets no wait and the next request may go out
    // at once.
    EXPECT_TRUE(rig.backoff->isNextRequestAllowed());
    auto stored = await(rig.store->installationForAppID(test::kTestAppID, kAppName));
    ASSERT_TRUE(stored.item);
    // The failed registration leaves the local record saved and unregistered, ready for another
    // attempt.
    EXPECT_EQ(stored.item->registrationStatus, RUDInstallationStatusUnregistered);
    test::drainMainQueue();
  }
}

TEST_F(IDControllerTest, TheServiceMayAssignAnotherFIDWhichIsAnnounced) {
  server.setAssignedFID(std::string("fChosenByService00000A"));
  auto rig = test::makeController(kAppName);
  test::FIDChangeCounter changes(kAppName);
  Outcome outcome = await(rig.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(outcome.item);
  // The caller gets the service's FID, not the one that was made on the device and sent.
  EXPECT_EQ(outcome.item->vevivideInstallationID, "fChosenByService00000A");
  test::drainMainQueue();
  EXPECT_EQ(changes.count(), 2);  // made on the device, then replaced
}

TEST_F(IDControllerTest, WithoutNetworkTheTransportErrorPassesOnAndNothingIsLost) {
  // Stopped before the first request, so no registration can have happened.
  server.stop();
  auto offline = test::makeController(kAppName);
  Outcome outcome = await(offline.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(outcome.error);
  // The transport's error reaches the caller as it is, not wrapped in an error of the
  // installations domain.
  EXPECT_NE(outcome.error->domain(), "zoz.vevivide.installations");
  EXPECT_TRUE(offline.backoff->isNextRequestAllowed());
  auto stored = await(offline.store->installationForAppID(test::kTestAppID, kAppName));
  ASSERT_TRUE(stored.item);
  // The record made on the device was saved although the request failed, so a later attempt can
  // use it.
  EXPECT_EQ(stored.item->registrationStatus, RUDInstallationStatusUnregistered);
}

TEST_F(IDControllerTest, ACorruptKeychainItemGivesANewInstallation) {
  auto rig = test::makeController(kAppName);
  Outcome first = await(rig.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(first.item);
  awaitBackgroundWork(rig);
  security::ItemQuery query;
  // Service and account must be the ones the store saves under, or the update would not hit its
  // record.
  query.service = kRUDInstallationsKeychainService;
  query.account = Item::identifierWithAppID(test::kTestAppID, kAppName);
  security::ItemChanges garbage;
  garbage.data = std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  // Asserted because an update that changed nothing would leave the good record in place, and the
  // test would no longer cover a corrupt one.
  ASSERT_EQ(security::SecItemUpdate(query, garbage), security::errSecSuccess);

  auto restarted = test::makeController(kAppName);
  Outcome second = await(restarted.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(second.item) << second.error->description();
  EXPECT_NE(second.item->vevivideInstallationID, first.item->vevivideInstallationID);
  // The unreadable record is treated like no record: a new FID is made and registered, which adds
  // a second request to the first.
  EXPECT_EQ(server.requestCount(Call::Create), 2);
}

TEST_F(IDControllerTest, DeletionRemovesTheServiceAndTheLocalRecord) {
  auto rig = test::makeController(kAppName);
  Outcome registered = await(rig.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(registered.item);
  awaitBackgroundWork(rig);
  // Made after the registration, so that it counts only what the deletion posts.
  test::FIDChangeCounter changes(kAppName);

  auto deletion = rig.controller->deleteInstallation();
  ASSERT_TRUE(test::settle(deletion));
  EXPECT_TRUE(deletion->isFulfilled());
  EXPECT_EQ(server.installations().count(*registered.item->vevivideInstallationID), 0u);
  EXPECT_EQ(server.lastMethod(Call::Delete), "DELETE");
  EXPECT_EQ(server.lastBody(Call::Delete), "{}");
  EXPECT_EQ(server.lastHeaders(Call::Delete)["Content-Type"], "application/json");
  Outcome gone = await(rig.store->installationForAppID(test::kTestAppID, kAppName));
  // The store reports a missing record as an error, not as an empty value.
  EXPECT_TRUE(gone.error);
  test::drainMainQueue();
  // One post for the removal; no new FID is made in its place.
  EXPECT_EQ(changes.count(), 1);

  // Nothing left to delete: the not-found error of the store.
  auto again = rig.controller->deleteInstallation();
  ASSERT_TRUE(test::settle(again));
  ASSERT_TRUE(again->error());
  EXPECT_EQ(again->error()->localizedFailureReason(),
            std::string("Installation for appID ") + test::kTestAppID + " appName " + kAppName + " not found");
}

TEST_F(IDControllerTest, DeletingWhatTheServiceForgotOrNeverKnewSucceeds) {
  // Unregistered: no request at all.
  server.enqueue(Call::Create, {{503}});
  auto rig = test::makeController(kAppName);
  Outcome unregistered = await(rig.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(unregistered.error);
  test::drainMainQueue();
  auto deletion = rig.controller->deleteInstallation();
  ASSERT_TRUE(test::settle(deletion));
  // The deletion succeeds even though the 503 has just set a wait, and the count below shows that
  // nothing was sent.
  EXPECT_TRUE(deletion->isFulfilled());
  EXPECT_EQ(server.requestCount(Call::Delete), 0);

  // Registered but forgotten by the service: its 404 counts as done.
  test::resetHome();
  auto registeredRig = test::makeController(kAppName);
  Outcome registered = await(registeredRig.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(registered.item);
  awaitBackgroundWork(registeredRig);
  server.forget(*registered.item->vevivideInstallationID);
  auto forgotten = registeredRig.controller->deleteInstallation();
  ASSERT_TRUE(test::settle(forgotten));
  EXPECT_TRUE(forgotten->isFulfilled());
  // The server is the same for both halves, so this one request is the whole total and belongs to
  // the second deletion.
  EXPECT_EQ(server.requestCount(Call::Delete), 1);
}

}  // namespace
}  // namespace tessera
