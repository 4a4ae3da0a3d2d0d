/*
 * Checks how a service address is chosen: the built-in one while the environment variable is
 * unset, or the same path on another base once it is set. Each test works through that one
 * process-wide variable, so the fixture clears it after every test. Faulty bases must be reported
 * in words, and the network client must take its watched host from the same lookup.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

class RULServiceEndpointsTest : public ::testing::Test {
 protected:
  // The variable lives in the process environment and would outlast the test; left set, it would
  // redirect the lookups of whichever test runs next.
  void TearDown() override { unsetenv(RULServicesBaseEnvironmentVariable); }
};

TEST_F(RULServiceEndpointsTest, AddressesComeFromTheBundleAndABaseMovesThemAll) {
  auto measurement = RULServiceEndpoints::urlForService(RULServiceMeasurement);
  ASSERT_TRUE(measurement);
  EXPECT_EQ(measurement->scheme(), "https");
  EXPECT_FALSE(measurement->host().empty());
  EXPECT_FALSE(RULServiceEndpoints::addressForService("NoSuchService"));

  auto installations = RULServiceEndpoints::urlForService(RULServiceInstallations);
  ASSERT_TRUE(installations);
  // The base is given with a trailing slash, yet the expected address is the base without it,
  // followed by the path read before the variable was set.
  setenv(RULServicesBaseEnvironmentVariable, "http://127.0.0.1:8080/", 1);
  auto moved = RULServiceEndpoints::addressForService(RULServiceInstallations);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "http://127.0.0.1:8080" + installations->percentEncodedPath());
  EXPECT_FALSE(RULServiceEndpoints::addressForService("NoSuchService"));
}

TEST_F(RULServiceEndpointsTest, AnUnusableBaseIsNamedWithItsFault) {
  struct Case {
    const char* base;
    const char* fault;  // null: usable
  };
  // An empty base counts as usable, like an unset one. "localhost:8080/v1" could be read as having
  // the scheme "localhost", but has to be reported as having none.
  const Case cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"HTTPS://services.example.test/prefix/", nullptr},
      {"127.0.0.1:8080", "has no scheme"},
      {"localhost:8080/v1", "has no scheme"},
      {"ftp://127.0.0.1:21", "has the scheme \"ftp\""},
      {"http://", "names no host"},
      {"http://[::1:8080", "is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base ? c.base : "(unset)");
    if (c.base) {
      setenv(RULServicesBaseEnvironmentVariable, c.base, 1);
    } else {
      unsetenv(RULServicesBaseEnvironmentVariable);
    }
    std::optional<std::string> problem = RULServiceEndpoints::servicesBaseProblem();
    if (!c.fault) {
      // The streamed message is evaluated only when the check fails, which is when problem holds a
      // value to dereference.
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    ASSERT_TRUE(problem);
    // Position 0 means that the message begins with the variable's name and the quoted value.
    EXPECT_EQ(problem->find(std::string("TESSERA_SERVICES_BASE=\"") + c.base + "\""), 0u) << *problem;
    EXPECT_NE(problem->find(c.fault), std::string::npos) << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos);
  }
}

TEST_F(RULServiceEndpointsTest, TheNetworkClientWatchesTheMeasurementHostByDefault) {
  // Pointed at a local base, the client watches that host instead.
  for (const char* base : {static_cast<const char*>(nullptr), "http://127.0.0.1:9"}) {
    SCOPED_TRACE(base ? base : "bundle address");
    // The null round comes first, while the variable is still unset; the expected host is looked
    // up under the same setting as the client.
    if (base) setenv(RULServicesBaseEnvironmentVariable, base, 1);
    auto network = RULNetwork::create();
    ASSERT_NE(network, nullptr);
    auto expected = RULServiceEndpoints::urlForService(RULServiceMeasurement);
    ASSERT_TRUE(expected);
    EXPECT_EQ(network->reachability().host(), base ? "127.0.0.1" : expected->host());
    EXPECT_TRUE(network->reachability().isActive());
    EXPECT_FALSE(network->isNetworkConnected());  // known only from a reported change
    EXPECT_FALSE(network->hasUploadInProgress());
    EXPECT_EQ(network->timeoutInterval(), 60);
  }
}

}  // namespace
}  // namespace tessera
