// The public interface: option checks at creation, the component, and what
// callers receive.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDOptions.h"
#include "tests/common/InstallationsTestServer.h"
#include "tests/installations/InstallationsTesting.h"
#include "installations/RUDInstallations.h"
#include "platform/runtime/Runtime.h"

namespace tessera {
namespace {

using test::InstallationsTestServer;

// The defaults give options that pass every check, so a test passes only the value it wants to
// spoil. An empty string stands for a parameter that is present but blank.
std::shared_ptr<RUDOptions> options(std::optional<std::string> APIKey = std::string(InstallationsTestServer::kAPIKey),
                                    std::optional<std::string> projectID = std::string(test::kTestProjectID)) {
  auto result = RUDOptions::createWithRevaviAppID(std::string(test::kTestAppID), std::nullopt);
  result->setAPIKey(APIKey);
  result->setProjectID(projectID);
  return result;
}

// Returns the reason of the raised exception after checking its name. If nothing is raised, the
// result is a visible text rather than an empty string, so a failed comparison explains itself.
// Exceptions of other types pass through.
std::string reasonOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RUDException& exception) {
    EXPECT_EQ(exception.name(), "zoz.vevivide.installations");
    return exception.reason();
  }
  return "<nothing raised>";
}

TEST(RUDInstallationsTest, APIKeysAreCheckedForLengthStartAndCharacters) {
  struct Case {
    std::string key;
    std::vector<std::string> messages;
  };
  const std::string length = "API Key length must be 39 characters";
  const std::string start = "API Key must start with `A`";
  const std::string characters = "API Key must contain only base64 url-safe characters characters";
  // The second key has 38 characters and fails on length alone. The third has 39, so only its
  // start and the dot are wrong. The fourth has 1 + 36 + 1 + 1 = 39 characters in 40 bytes. The
  // empty key gets no message about characters, since it contains no bad one.
  const std::vector<Case> cases = {
      {InstallationsTestServer::kAPIKey, {}},
      {"A" + std::string(37, 'b'), {length}},
      {"B" + std::string(37, 'b') + ".", {start, characters}},
      // Letters of any script count as letters; the length is in characters.
      {"A" + std::string(36, 'b') + "\xC3\xA9_", {}},
      {"", {length, start}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(RUDInstallations::validateAPIKey(c.key), c.messages);
  }
  // Creating an instance raises an exception for a bad key instead of returning an error, and the
  // message is placed in the middle of a longer text.
  EXPECT_EQ(reasonOf([] { RUDInstallations(*options("A" + std::string(37, 'b')), "app"); }),
            "[Vevivide/Installations][I-RIS008000] Could not configure Vevivide Installations due to invalid "
            "VevivideApp options. `VevivideOptions.APIKey` doesn't match the expected format: API Key length must be "
            "39 characters. If you use RevaviServices-Info.plist please download the most recent version from the "
            "Vevivide Console. If you configure Vevivide in code, please make sure you specify all required "
            "parameters.");
}

TEST(RUDInstallationsTest, MissingOptionsAreNamedTogetherBeforeTheKeyIsExamined) {
  // Both values are empty, and a single exception lists them together. An empty key would also
  // fail the format check, but the missing parameters are reported first.
  const std::string reason = reasonOf([] { RUDInstallations(*options(std::string(), std::string()), "app"); });
  EXPECT_NE(reason.find("The following parameters are nil or empty: `VevivideOptions.APIKey`, "
                        "`VevivideOptions.projectID`."),
            std::string::npos)
      << reason;
  EXPECT_NE(reasonOf([] { RUDInstallations(*options(), ""); }).find("`VevivideApp.name`"), std::string::npos);
  // No sender ID is needed.
  EXPECT_NO_THROW(RUDInstallations(*options(), "app"));
}

TEST(RUDInstallationsTest, ALegacyLibraryWithoutItsSwitchStopsCreation) {
  // The body runs in a child process, so the class registered there doesn't stay behind and stop
  // creation in other tests. The child turns its finding into an exit code, 0 when the expected
  // text was found, and `_exit` ends it without running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        runtime::registerClassPair(runtime::allocateClassPair(runtime::rootClass(), "RUDInstanceID"));
        const std::string reason = reasonOf([] { RUDInstallations(*options(), "app"); });
        _exit(reason.find("will not work correctly with current version of Vevivide Instance ID") !=
                          std::string::npos
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
}

class RUDInstallationsAppTest : public testing::Test {
 protected:
  // Apps are kept globally. Without this reset, the default app configured by one test would still
  // exist in the next.
  void TearDown() override { RUDApp::resetApps(); }
  InstallationsTestServer server;
};

TEST_F(RUDInstallationsAppTest, EachAppHasOneInstanceThatServesItsIdentity) {
  // This has to run before an app is configured. The comparison covers only the first 39
  // characters of the reason.
  EXPECT_EQ(reasonOf([] { RUDInstallations::installations(); }).substr(0, 39),
            "The default VevivideApp instance must b");
  // The component is loaded before the app is configured, so that the app has it to hand when
  // `installations()` asks.
  RUDInstallations::load();
  RUDApp::configureWithOptions(options());
  auto installations = RUDInstallations::installations();
  ASSERT_TRUE(installations);
  EXPECT_EQ(RUDInstallations::installationsWithApp(*RUDApp::defaultApp()), installations);
  EXPECT_NE(RUDApp::vevivideUserAgent().find("rud-install/7.3.0"), std::string::npos);

  std::optional<std::string> identifier;
  std::optional<RUDInstallationsAuthTokenResult> token;
  // Starts as true and is combined with each callback's result, so a single callback on another
  // thread makes it false for good.
  bool onMain = true;
  const auto mainThread = std::this_thread::get_id();
  installations->installationIDWithCompletion([&](const auto& id, const auto& error) {
    EXPECT_FALSE(error);
    onMain = onMain && std::this_thread::get_id() == mainThread;
    identifier = id;
  });
  // Issued without waiting for the ID request. Both have to end up with the same registration,
  // which the comparison with the server's entry for `identifier` checks.
  installations->authTokenWithCompletion([&](const auto& result, const auto& error) {
    EXPECT_FALSE(error);
    onMain = onMain && std::this_thread::get_id() == mainThread;
    token = result;
  });
  // The callbacks write to locals by reference, so the test must not go on before both have run.
  ASSERT_TRUE(test::runUntil([&] { return identifier && token; }));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(token->authToken(), server.installations()[*identifier].authToken);
  EXPECT_GT(token->expirationDate().timeIntervalSinceNow(), 3600);
  test::drainMainQueue();

  // The outer optional records that the callback ran, the inner one holds the error it received. A
  // successful deletion is therefore an outer value with an empty inner one, and waiting tests
  // only the outer.
  std::optional<std::optional<foundation::Error>> deleted;
  installations->deleteWithCompletion([&](const auto& error) { deleted = error; });
  ASSERT_TRUE(test::runUntil([&] { return deleted.has_value(); }));
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(server.installations().empty());

  // Nothing is stored any more: deletion reports the not-found error.
  deleted.reset();
  // `deleted` was cleared first; otherwise the wait would end at once on the result of the earlier
  // deletion.
  installations->deleteWithCompletion([&](const auto& error) { deleted = error; });
  ASSERT_TRUE(test::runUntil([&] { return deleted.has_value(); }));
  ASSERT_TRUE(*deleted);
  EXPECT_EQ((*deleted)->localizedFailureReason(),
            std::string("Installation for appID ") + test::kTestAppID + " appName __RUDAPP_DEFAULT not found");
}

TEST_F(RUDInstallationsAppTest, TransportFailuresReachCallersInTheInstallationsDomain) {
  // The server goes down before the instance exists, so the first request already fails in
  // transport and no HTTP answer is received.
  server.stop();
  RUDInstallations installations(*options(), "app");
  std::optional<foundation::Error> failure;
  // Tracks the call separately from `failure`, which would stay empty if the callback came without
  // an error. The wait then still ends, and the check after it fails clearly.
  bool called = false;
  installations.authTokenWithCompletion([&](const auto& result, const auto& error) {
    EXPECT_FALSE(result);
    failure = error;
    called = true;
  });
  ASSERT_TRUE(test::runUntil([&] { return called; }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain(), "zoz.vevivide.installations");
  EXPECT_EQ(failure->code(), 0);
  ASSERT_TRUE(failure->underlyingError());
  // The platform's own error sits underneath with its own domain, so callers can match on the
  // installations domain and still find the cause.
  EXPECT_NE(failure->underlyingError()->domain(), "zoz.vevivide.installations");
  EXPECT_EQ(failure->localizedFailureReason(),
            "Underlying error: " + failure->underlyingError()->localizedDescription());
}

}  // namespace
}  // namespace tessera
