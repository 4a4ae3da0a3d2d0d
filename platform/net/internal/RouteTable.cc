/*
 * Works out from the kernel's routing tables and link state whether a network target can be
 * reached, and reports the answer as reachability flags. The text of the two /proc/net tables is
 * parsed into one list of routes, and a target, such as one made from a host name, is matched
 * against it. The decision itself takes the routes and a link lookup as arguments and reads no
 * files; currentReachabilityFlags supplies both from the running system. Nothing is cached, so
 * each call sees the tables as they are at that moment.
 */
#include "platform/net/internal/RouteTable.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/net/Reachability.h"

namespace tessera::net::internal {
namespace {

constexpr unsigned kRouteUp = 0x0001;       // RTF_UP
constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY
constexpr unsigned kRouteReject = 0x0200;   // RTF_REJECT

bool parseHex(std::string_view text, unsigned long long* value) {
  // Sixteen hex digits fill 64 bits, so longer text is refused before conversion. The copy
  // supplies the terminating null that strtoull needs and a string_view does not promise.
  if (text.empty() || text.size() > 16) return false;
  std::string copy(text);
  char* end = nullptr;
  *value = std::strtoull(copy.c_str(), &end, 16);
  return end && *end == '\0';
}

bool parseHexBytes(std::string_view text, std::array<uint8_t, 16>* bytes) {
  // Two digits for each of 16 bytes, without colons. A bad pair further on leaves the earlier
  // bytes already written, so the result must be dropped on false.
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned long long byte = 0;
    if (!parseHex(text.substr(i * 2, 2), &byte)) return false;
    (*bytes)[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

bool isLoopback(const ReachabilityTarget& target) {
  if (target.family == AF_INET) return target.address[0] == 127;
  if (target.family == AF_INET6) {
    for (int i = 0; i < 15; ++i)
      if (target.address[i] != 0) return false;
    return target.address[15] == 1;
  }
  return false;
}

bool isUnspecified(const ReachabilityTarget& target) {
  int length = target.family == AF_INET ? 4 : 16;
  for (int i = 0; i < length; ++i)
    if (target.address[i] != 0) return false;
  return true;
}

bool matches(const Route& route, const ReachabilityTarget& target) {
  int whole = route.prefixLength / 8;
  int rest = route.prefixLength % 8;
  if (std::memcmp(route.destination.data(), target.address.data(), static_cast<size_t>(whole)) != 0) return false;
  // Needed for more than speed: a /128 route has whole equal to 16, and the lines below would
  // index past the 16-byte arrays.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (route.destination[whole] & mask) == (target.address[whole] & mask);
}

// A file that cannot be opened reads as empty text, which the route parsers turn into an empty
// list.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

LinkState liveLinkState(const std::string& interface) {
  LinkState state;
  // The name becomes one directory of a sysfs path, so a slash in it would point the reads
  // elsewhere.
  if (interface.empty() || interface.find('/') != std::string::npos) return state;
  std::string base = "/sys/class/net/" + interface + "/";
  unsigned long long flags = 0;
  std::string flagText = readFile(base + "flags");
  while (!flagText.empty() && (flagText.back() == '\n' || flagText.back() == ' ')) flagText.pop_back();
  if (flagText.rfind("0x", 0) == 0) flagText.erase(0, 2);
  if (!parseHex(flagText, &flags)) return state;
  std::string operstate = readFile(base + "operstate");
  while (!operstate.empty() && operstate.back() == '\n') operstate.pop_back();
  // "unknown" is what links without carrier reporting (loopback, tunnels,
  // some virtual links) say while they work.
  state.up = (flags & IFF_UP) && (operstate == "up" || operstate == "unknown");
  state.loopback = (flags & IFF_LOOPBACK) != 0;
  state.cellular = readFile(base + "uevent").find("DEVTYPE=wwan") != std::string::npos;
  return state;
}

}  // namespace

std::vector<Route> parseIpv4Routes(std::string_view text) {
  std::vector<Route> routes;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    auto f = fields(line);
    // The mask is the eighth column. A short or malformed line is skipped by itself, and the rest
    // of the table still counts.
    if (f.size() < 8) continue;
    unsigned long long destination = 0, flags = 0, mask = 0;
    if (!parseHex(f[1], &destination) || !parseHex(f[3], &flags) || !parseHex(f[7], &mask)) continue;
    Route route;
    route.family = AF_INET;
    route.interface = f[0];
    // The kernel prints each address as the host-order reading of its
    // network-order bytes; copying the number back restores the bytes.
    uint32_t address = static_cast<uint32_t>(destination);
    std::memcpy(route.destination.data(), &address, 4);
    uint32_t maskBits = static_cast<uint32_t>(mask);
    // Counting set bits gives the prefix whatever the byte order: 00FFFFFF has 24, hence /24.
    route.prefixLength = __builtin_popcount(maskBits);
    route.viaGateway = (flags & kRouteGateway) != 0;
    route.usable = (flags & kRouteUp) && !(flags & kRouteReject);
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<Route> parseIpv6Routes(std::string_view text) {
  std::vector<Route> routes;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 10) continue;
    Route route;
    route.family = AF_INET6;
    unsigned long long prefix = 0, flags = 0;
    std::array<uint8_t, 16> nextHop{};
    if (!parseHexBytes(f[0], &route.destination) || !parseHex(f[1], &prefix) || !parseHexBytes(f[4], &nextHop) ||
        !parseHex(f[8], &flags) || prefix > 128)
      continue;
    route.prefixLength = static_cast<int>(prefix);
    route.interface = f[9];
    bool hasNextHop = false;
    for (uint8_t byte : nextHop) hasNextHop = hasNextHop || byte != 0;
    // A nonzero next hop counts as a gateway even when the flag is not set.
    route.viaGateway = (flags & kRouteGateway) || hasNextHop;
    route.usable = (flags & kRouteUp) && !(flags & kRouteReject);
    routes.push_back(std::move(route));
  }
  return routes;
}

ReachabilityTarget targetForName(std::string_view name) {
  ReachabilityTarget target;
  std::string text(name);
  // Strips the brackets that URLs put around IPv6 literals, since inet_pton rejects them: "[::1]"
  // becomes "::1". No DNS lookup is made here; a name that is neither numeric nor localhost leaves
  // the kind and family as constructed.
  if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (inet_pton(AF_INET, text.c_str(), target.address.data()) == 1) {
    target.kind = ReachabilityTarget::Kind::Address;
    target.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), target.address.data()) == 1) {
    target.kind = ReachabilityTarget::Kind::Address;
    target.family = AF_INET6;
  } else if (text == "localhost" || text == "localhost.") {
    target.kind = ReachabilityTarget::Kind::Address;
    target.family = AF_INET;
    target.address = {127, 0, 0, 1};
  }
  return target;
}

uint32_t reachabilityFlags(const ReachabilityTarget& target, const std::vector<Route>& routes,
                           const std::function<LinkState(const std::string& interface)>& linkState) {
  if (target.kind == ReachabilityTarget::Kind::Address && isLoopback(target))
    return kNetworkReachabilityFlagsReachable | kNetworkReachabilityFlagsIsLocalAddress |
           kNetworkReachabilityFlagsIsDirect;

  // With no specific address to match, the question becomes whether some default route, of either
  // family, runs over a working link other than loopback.
  if (target.kind == ReachabilityTarget::Kind::AnyDefaultRoute || isUnspecified(target)) {
    uint32_t flags = 0;
    for (const Route& route : routes) {
      if (!route.usable || route.prefixLength != 0) continue;
      LinkState link = linkState(route.interface);
      if (!link.up || link.loopback) continue;
      // A default route over another link is preferred to a cellular one.
      uint32_t these = kNetworkReachabilityFlagsReachable | (link.cellular ? static_cast<uint32_t>(kNetworkReachabilityFlagsIsWWAN) : 0u);
      // Once a link that is not cellular has been found, later routes no longer change the answer;
      // a cellular one stands only until then.
      if (!flags || (flags & kNetworkReachabilityFlagsIsWWAN)) flags = these;
    }
    return flags;
  }

  const Route* best = nullptr;
  for (const Route& route : routes) {
    if (route.family != target.family || !route.usable || !matches(route, target)) continue;
    // The longest matching prefix wins, so a /24 beats a /0; on a tie the route listed first
    // stays, as metrics are not kept.
    if (!best || route.prefixLength > best->prefixLength) best = &route;
  }
  if (!best) return 0;
  LinkState link = linkState(best->interface);
  // There is no fallback to a shorter prefix when the best route's link is down.
  if (!link.up) return 0;
  uint32_t flags = kNetworkReachabilityFlagsReachable;
  if (!best->viaGateway) flags |= kNetworkReachabilityFlagsIsDirect;
  if (link.cellular) flags |= kNetworkReachabilityFlagsIsWWAN;
  return flags;
}

uint32_t currentReachabilityFlags(const ReachabilityTarget& target) {
  std::vector<Route> routes = parseIpv4Routes(readFile("/proc/net/route"));
  std::vector<Route> v6 = parseIpv6Routes(readFile("/proc/net/ipv6_route"));
  routes.insert(routes.end(), v6.begin(), v6.end());
  return reachabilityFlags(target, routes, &liveLinkState);
}

}  // namespace tessera::net::internal
