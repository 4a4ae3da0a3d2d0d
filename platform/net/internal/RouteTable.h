// The kernel's routing table and link states as read from /proc and /sys,
// and the reachability flags they give a target. Not for use outside
// platform/net; pure functions over text so they can be checked on fixed
// tables.
//
// Thread safety: stateless; the readers read the files anew on every call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::net::internal {

struct Route {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> destination{};
  int prefixLength = 0;
  bool viaGateway = false;
  bool usable = false;  // up and not a reject route
  std::string interface;
};

struct LinkState {
  bool up = false;
  bool loopback = false;
  bool cellular = false;
};

// What a reachability handle watches.
struct ReachabilityTarget {
  enum class Kind { AnyDefaultRoute, Address } kind = Kind::AnyDefaultRoute;
  int family = 0;
  std::array<uint8_t, 16> address{};
};

// The rows of /proc/net/route and /proc/net/ipv6_route; malformed rows are
// skipped.
std::vector<Route> parseIpv4Routes(std::string_view text);
std::vector<Route> parseIpv6Routes(std::string_view text);

// The target a host name stands for: an address literal is that address,
// "localhost" the IPv4 loopback address, any other name the default route.
ReachabilityTarget targetForName(std::string_view name);

uint32_t reachabilityFlags(const ReachabilityTarget& target, const std::vector<Route>& routes,
                           const std::function<LinkState(const std::string& interface)>& linkState);

// The same over the live tables of this machine.
uint32_t currentReachabilityFlags(const ReachabilityTarget& target);

}  // namespace tessera::net::internal
