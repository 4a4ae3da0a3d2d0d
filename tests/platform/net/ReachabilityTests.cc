/*
 * Checks reachability flags at two levels. The table test parses made-up kernel routing tables and
 * computes flags from them and from given link states, so its results do not depend on the
 * machine. The live tests go through a NetworkReachability handle: set a callback, schedule it,
 * run the main run loop, then release. Their callback collects what it hears in a Recorded that
 * travels through the context's info pointer. As the machine may be online or not, its answers are
 * compared with each other and not with a fixed value.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/net/Reachability.h"
#include "platform/net/internal/RouteTable.h"
#include "tests/common/Wait.h"

namespace tessera::net {
namespace {

using internal::LinkState;

constexpr uint32_t kReachable = kNetworkReachabilityFlagsReachable;
constexpr uint32_t kDirect = kNetworkReachabilityFlagsIsDirect;
constexpr uint32_t kLocal = kNetworkReachabilityFlagsIsLocalAddress;
constexpr uint32_t kCellular = kNetworkReachabilityFlagsIsWWAN;

const char* kIpv4Header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
// A default route through a gateway on eth0 and the link's own network.
const char* kEthernetRoutes =
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// The same default route through a cellular modem, plus a rejected one.
const char* kCellularRoutes =
    "wwan0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t010200C0\t0203\t0\t0\t0\t00000000\t0\t0\t0\n";
// IPv6: the kernel's rejecting default route on lo, and a usable one.
const char* kIpv6RejectDefault =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
// Its flags column, 00000003, marks a route that is up and goes through a gateway; the rejecting
// route above has the reject bit 0200 set there instead.
const char* kIpv6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n";

TEST(RouteTableTest, FlagsFollowRoutesAndLinks) {
  // One machine and one question: the two routing tables, the links by interface name, the host or
  // address asked for, and the exact flags expected.
  struct Case {
    const char* name;
    std::string ipv4;
    std::string ipv6;
    std::map<std::string, LinkState> links;
    std::string target;
    uint32_t flags;
  };
  // The three values are, in order, whether the link is up, whether it is loopback and whether it
  // is cellular.
  LinkState up{true, false, false};
  LinkState down{false, false, false};
  LinkState modem{true, false, true};
  LinkState loopback{true, true, false};
  const std::vector<Case> cases = {
      {"host over a default route", kEthernetRoutes, "", {{"eth0", up}}, "measurement.example", kReachable},
      {"default route over a link that is down", kEthernetRoutes, "", {{"eth0", down}}, "measurement.example", 0},
      {"no routes at all", "", "", {}, "measurement.example", 0},
      {"cellular default route; the rejected one does not count", kCellularRoutes, "",
       {{"wwan0", modem}, {"eth0", up}}, "measurement.example", kReachable | kCellular},
      {"address on the link's own network", kEthernetRoutes, "", {{"eth0", up}}, "192.0.2.7", kReachable | kDirect},
      {"address reached through the gateway", kEthernetRoutes, "", {{"eth0", up}}, "203.0.113.9", kReachable},
      {"loopback needs no route", "", "", {}, "127.0.0.1", kReachable | kLocal | kDirect},
      {"localhost is loopback", "", "", {}, "localhost", kReachable | kLocal | kDirect},
      {"only a rejecting IPv6 default", "", kIpv6RejectDefault, {{"lo", loopback}}, "measurement.example", 0},
      {"IPv6 default route", "", std::string(kIpv6RejectDefault) + kIpv6Default, {{"eth0", up}, {"lo", loopback}},
       "measurement.example", kReachable},
      {"IPv6 address through the gateway", "", kIpv6Default, {{"eth0", up}}, "2001:db8::1", kReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The IPv4 table gets its header row even when a case has no routes; the IPv6 table is parsed
    // without one.
    auto routes = internal::parseIpv4Routes(std::string(kIpv4Header) + c.ipv4);
    auto v6 = internal::parseIpv6Routes(c.ipv6);
    // Both families go into one list, so a host name counts as reachable through a default route
    // of either.
    routes.insert(routes.end(), v6.begin(), v6.end());
    // A copy, because the lookup below uses operator[], which a const map does not have. It also
    // gives a default LinkState for an interface that is not listed.
    auto links = c.links;
    uint32_t flags = internal::reachabilityFlags(internal::targetForName(c.target), routes,
                                                 [&](const std::string& name) { return links[name]; });
    EXPECT_EQ(flags, c.flags);
  }
}

// Must outlive the handle's callbacks, which write to it through a raw pointer.
struct Recorded {
  std::vector<uint32_t> flags;
  NetworkReachability* target = nullptr;
};

// The flags of each call are kept in order, so a test can count the calls; of the targets only the
// latest stays.
void record(NetworkReachability* target, uint32_t flags, void* info) {
  auto* recorded = static_cast<Recorded*>(info);
  recorded->target = target;
  recorded->flags.push_back(flags);
}

// On this machine, from the kernel's real tables: the first callback comes
// on the main thread with the flags of the moment, and none after release.
TEST(ReachabilityTest, LiveSourceReportsTheCurrentFlagsOnTheMainQueue) {
  Recorded recorded;
  NetworkReachability* handle = NetworkReachabilityCreateWithName("measurement.example");
  ASSERT_NE(handle, nullptr);
  NetworkReachabilityContext context;
  context.info = &recorded;
  ASSERT_TRUE(NetworkReachabilitySetCallback(handle, &record, &context));
  ASSERT_TRUE(NetworkReachabilityScheduleWithRunLoop(handle));
  EXPECT_TRUE(recorded.flags.empty());  // never from inside the scheduling call
  // The callback is delivered by the main run loop, so the test has to run that loop while it
  // waits.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !recorded.flags.empty(); }, test::kWaitDeadlineSeconds));
  // Asked for directly, this is the reference for the callback's value and for the default route
  // checks below.
  uint32_t now = 0;
  ASSERT_TRUE(NetworkReachabilityGetFlags(handle, &now));
  EXPECT_EQ(recorded.flags.front(), now);
  EXPECT_EQ(recorded.target, handle);
  NetworkReachabilityRelease(handle);

  // Loopback flags do not depend on the machine's network, so here the exact value can be checked.
  NetworkReachability* loopback = NetworkReachabilityCreateWithName("127.0.0.1");
  uint32_t flags = 0;
  ASSERT_TRUE(NetworkReachabilityGetFlags(loopback, &flags));
  EXPECT_EQ(flags, kReachable | kLocal | kDirect);
  NetworkReachabilityRelease(loopback);

  // Zeroed, with only the family set, which makes it the address 0.0.0.0.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  NetworkReachability* route = NetworkReachabilityCreateWithAddress(reinterpret_cast<sockaddr*>(&any));
  ASSERT_TRUE(NetworkReachabilityGetFlags(route, &flags));
  EXPECT_EQ(flags, now);  // the all-zero address follows the default route too
  NetworkReachabilityRelease(route);
  NetworkReachability* defaultRoute = NetworkReachabilityCreateForDefaultRoute();
  ASSERT_TRUE(NetworkReachabilityGetFlags(defaultRoute, &flags));
  EXPECT_EQ(flags, now);
  NetworkReachabilityRelease(defaultRoute);

  EXPECT_EQ(NetworkReachabilityCreateWithName(""), nullptr);
}

TEST(ReachabilityTest, NoCallbackAfterUnscheduleOrRelease) {
  Recorded recorded;
  NetworkReachability* handle = NetworkReachabilityCreateWithName("measurement.example");
  NetworkReachabilityContext context;
  context.info = &recorded;
  NetworkReachabilitySetCallback(handle, &record, &context);
  // Scheduling queues the first callback on the main queue at once; running
  // the blocks queued there runs it, and it must not call.
  NetworkReachabilityScheduleWithRunLoop(handle);
  NetworkReachabilityUnscheduleFromRunLoop(handle);
  // The condition is never met and the time allowed is zero, so this runs what is already queued
  // and returns.
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  EXPECT_TRUE(recorded.flags.empty());
  // The second round releases the handle while it is still scheduled, so the queued block has to
  // cope with a handle its owner has given up.
  NetworkReachabilityScheduleWithRunLoop(handle);
  NetworkReachabilityRelease(handle);
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  EXPECT_TRUE(recorded.flags.empty());
}

}  // namespace
}  // namespace tessera::net
