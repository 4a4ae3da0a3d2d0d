// The REST calls as they go over the wire, against the test service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "tests/common/InstallationsTestServer.h"
#include "tests/installations/InstallationsTesting.h"
#include "installations/RUDInstallationsAPIService.h"
#include "installations/RUDInstallationsErrors.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

using test::InstallationsTestServer;
using Call = InstallationsTestServer::Call;
using Item = RUDInstallationsItem;

// Each test gets its own server, so request counts start at zero. The server is declared before
// the service and is therefore up first and torn down last.
class APIServiceTest : public testing::Test {
 protected:
  // A record as it stands before its first registration: an ID made on the device, but no tokens.
  Item unregistered() const {
    Item item(test::kTestAppID, "app");
    item.vevivideInstallationID = "fDevice000000000000000";
    item.registrationStatus = RUDInstallationStatusUnregistered;
    return item;
  }
  // Uses EXPECT because it must return a value. After a timeout the promise comes back still
  // pending, so callers check for a value or an error themselves.
  static std::shared_ptr<RPMPromise<Item>> settled(std::shared_ptr<RPMPromise<Item>> promise) {
    EXPECT_TRUE(test::settle(promise));
    return promise;
  }

  InstallationsTestServer server;
  RUDInstallationsAPIService service{InstallationsTestServer::kAPIKey, test::kTestProjectID};
};

TEST_F(APIServiceTest, CreateGenerateAndDeleteSendWhatTheServiceExpects) {
  auto registered = settled(service.registerInstallation(unregistered()));
  ASSERT_TRUE(registered->value()) << registered->error()->description();
  auto headers = server.lastHeaders(Call::Create);
  EXPECT_EQ(headers["X-Revavi-Api-Key"], InstallationsTestServer::kAPIKey);
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_TRUE(headers.count("X-Ios-Bundle-Identifier"));
  EXPECT_TRUE(headers.count("X-vevivide-client"));
  EXPECT_TRUE(headers.count("X-vevivide-client-log-type"));
  // There is no refresh token to authorize with yet; the API key alone identifies the caller.
  EXPECT_FALSE(headers.count("Authorization"));
  EXPECT_FALSE(headers.count("x-revavi-ris-ios-iid-migration-auth"));
  // Comparing parsed JSON leaves key order and white space out of the test, while an extra or a
  // missing field still fails it.
  EXPECT_EQ(nlohmann::json::parse(server.lastBody(Call::Create)),
            nlohmann::json({{"fid", "fDevice000000000000000"},
                            {"authVersion", "RIS_v2"},
                            {"appId", test::kTestAppID},
                            {"sdkVersion", "i:7.3.0"}}));

  const Item item = *registered->value();
  auto refreshed = settled(service.refreshAuthTokenForInstallation(item));
  ASSERT_TRUE(refreshed->value());
  // A new auth token is asked for with the refresh token, not with the old auth token.
  EXPECT_EQ(server.lastHeaders(Call::Generate)["Authorization"], "RIS_v2 " + *item.refreshToken);
  EXPECT_EQ(nlohmann::json::parse(server.lastBody(Call::Generate)),
            nlohmann::json({{"installation", {{"sdkVersion", "i:7.3.0"}}}}));
  // Only the auth token changes. `item` is a copy of the registered record, so it still holds the
  // old one to compare with.
  EXPECT_NE(refreshed->value()->authToken->token, item.authToken->token);
  EXPECT_EQ(refreshed->value()->refreshToken, item.refreshToken);

  auto deleted = settled(service.deleteInstallation(item));
  EXPECT_TRUE(deleted->value());
  EXPECT_EQ(server.lastMethod(Call::Delete), "DELETE");
  EXPECT_TRUE(server.installations().empty());
}

TEST_F(APIServiceTest, OnlyAFirstHTTP500IsRetried) {
  struct Case {
    std::vector<InstallationsTestServer::Canned> answers;
    int requests;
    int failingStatus;  // 0: fulfilled
  };
  // With a single 500 the second request finds no canned answer left and gets the server's normal
  // one, so it succeeds. A second 500 is final, and a 503 is not retried at all. 300, 201 and 299
  // probe the edges of the 2xx range: the last two succeed when the body is complete.
  const std::vector<Case> cases = {
      {{{500}}, 2, 0},
      {{{500}, {500}}, 2, 500},
      {{{503}}, 1, 503},
      {{{300}}, 1, 300},
      {{{201, R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"9s"}})"}}, 1, 0},
      {{{299, R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"9s"}})"}}, 1, 0},
  };
  int before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.front().status);
    server.enqueue(Call::Create, c.answers);
    auto outcome = settled(service.registerInstallation(unregistered()));
    // The server counts over all rows, so each row looks at the difference: two requests for a
    // 500, one for the others.
    EXPECT_EQ(server.requestCount(Call::Create) - before, c.requests);
    before = server.requestCount(Call::Create);
    if (c.failingStatus == 0) {
      EXPECT_TRUE(outcome->value());
    } else {
      ASSERT_TRUE(outcome->error());
      EXPECT_TRUE(RUDInstallationsErrorUtil::isAPIError(*outcome->error(), c.failingStatus));
    }
  }
}

// A base the user set without a scheme reaches no service: the request is
// refused before it is sent, and the error's text, which the token's lines
// print, names the base and what is wrong with it.
TEST_F(APIServiceTest, ABaseWithoutASchemeIsRefusedWithItsCause) {
  // The server points the base at itself; the same without "http://".
  const std::string served = std::getenv(RULServicesBaseEnvironmentVariable);
  const std::string base = served.substr(served.find("://") + 3);
  ASSERT_EQ(::setenv(RULServicesBaseEnvironmentVariable, base.c_str(), 1), 0);
  auto outcome = settled(service.registerInstallation(unregistered()));
  // The base is put back before the outcome is asserted, so a failed ASSERT cannot leave the
  // changed variable to later tests. `served` is a copy because setenv() may invalidate the
  // pointer getenv() returned.
  ASSERT_EQ(::setenv(RULServicesBaseEnvironmentVariable, served.c_str(), 1), 0);
  ASSERT_TRUE(outcome->error());
  const std::string said = outcome->error()->description();
  EXPECT_NE(said.find(std::string(RULServicesBaseEnvironmentVariable) + "=\"" + base + "\" has no scheme"),
            std::string::npos)
      << said;
  EXPECT_EQ(server.requestCount(Call::Create), 0);
}

TEST_F(APIServiceTest, AnInvalidRecordIsRefusedBeforeAnythingIsSent) {
  Item item = unregistered();
  // The status is the only field spoiled, so the reason must name it and nothing else.
  item.registrationStatus = RUDInstallationStatusUnknown;
  auto outcome = settled(service.registerInstallation(item));
  ASSERT_TRUE(outcome->error());
  EXPECT_EQ(outcome->error()->localizedFailureReason(),
            "RUDInstallationsItem validation errors: invalid `registrationStatus`");
  EXPECT_EQ(server.requestCount(Call::Create), 0);
}

}  // namespace
}  // namespace tessera
