#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

class RULServiceEndpointsTest : public ::testing::Test {
 protected:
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
  setenv(RULServicesBaseEnvironmentVariable, "http://127.0.0.1:8080/", 1);
  auto moved = RULServiceEndpoints::addressForService(RULServiceInstallations);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "http://127.0.0.1:8080" + installations->percentEncodedPath());
  EXPECT_FALSE(RULServiceEndpoints::addressForService("NoSuchService"));
}

TEST_F(RULServiceEndpointsTest, TheNetworkClientWatchesTheMeasurementHostByDefault) {
  // Pointed at a local base, the client watches that host instead.
  for (const char* base : {static_cast<const char*>(nullptr), "http://127.0.0.1:9"}) {
    SCOPED_TRACE(base ? base : "bundle address");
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
