// Network reachability: whether a host, an address, or the network at large
// can be reached from this machine as the kernel sees it now, as a word of
// flags, and a callback each time that word changes.
//
// The kernel's view is its routing table and the state of its links: a
// target is reachable when a route leads to it over a link that is up. A
// host name is reachable when a default route exists over such a link (no
// name is looked up: asking a name server would itself be network traffic);
// an address literal, "localhost" or a socket address is matched against the
// routes; the all-zero address stands for "any default route". Changes are
// learnt from the kernel's route and link announcements (netlink), with a
// poll every few seconds as a safety net.
//
// Handles are plain pointers made by a create function and ended by
// NetworkReachabilityRelease, so the functions can sit in a table that a
// test replaces.
//
// Thread safety: every function may be called from any thread. A callback
// runs on the main queue (ScheduleWithRunLoop) or the given queue; the first
// one, with the flags of the moment, follows soon after scheduling, later
// ones only when the flags change. Once Unschedule or Release has returned,
// no callback of that handle runs any more; when called on the callback's
// own thread, they wait for no one.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tessera::dispatch {
class Queue;
}

namespace tessera::net {

// Flag bits of a reachability word.
enum NetworkReachabilityFlags : uint32_t {
  kNetworkReachabilityFlagsTransientConnection = 1u << 0,
  kNetworkReachabilityFlagsReachable = 1u << 1,
  kNetworkReachabilityFlagsConnectionRequired = 1u << 2,
  kNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kNetworkReachabilityFlagsInterventionRequired = 1u << 4,
  kNetworkReachabilityFlagsConnectionOnDemand = 1u << 5,
  kNetworkReachabilityFlagsIsLocalAddress = 1u << 16,
  kNetworkReachabilityFlagsIsDirect = 1u << 17,
  // The route leaves through a cellular (wwan) link.
  kNetworkReachabilityFlagsIsWWAN = 1u << 18,
};

struct NetworkReachability;  // opaque

using NetworkReachabilityCallback = void (*)(NetworkReachability* target, uint32_t flags, void* info);

// What the callback is given back. retain is called on info when the
// context is set, release when it is replaced or the handle released; either
// may be null (info is then simply not owned).
struct NetworkReachabilityContext {
  int64_t version = 0;
  void* info = nullptr;
  const void* (*retain)(const void* info) = nullptr;
  void (*release)(const void* info) = nullptr;
  std::string (*copyDescription)(const void* info) = nullptr;
};

// A handle for a host name or address literal; null for an empty name.
NetworkReachability* NetworkReachabilityCreateWithName(const char* nodename);
// A handle for an IPv4 or IPv6 socket address; null for any other family.
NetworkReachability* NetworkReachabilityCreateWithAddress(const sockaddr* address);
// A handle for the all-zero IPv4 address, which follows the default route:
// reachable whenever the machine has some way out.
NetworkReachability* NetworkReachabilityCreateForDefaultRoute();
// Sets (or, with a null callback, clears) the callback. The context is
// copied. Returns false for a null handle.
bool NetworkReachabilitySetCallback(NetworkReachability* target, NetworkReachabilityCallback callback,
                                    const NetworkReachabilityContext* context);
// Starts callbacks on the main queue (the main thread's run loop).
bool NetworkReachabilityScheduleWithRunLoop(NetworkReachability* target);
// Stops callbacks scheduled with ScheduleWithRunLoop.
bool NetworkReachabilityUnscheduleFromRunLoop(NetworkReachability* target);
// Starts callbacks on queue, or stops them for a null queue.
bool NetworkReachabilitySetDispatchQueue(NetworkReachability* target, std::shared_ptr<dispatch::Queue> queue);
// The flags of the moment, read now. Returns false for a null handle.
bool NetworkReachabilityGetFlags(NetworkReachability* target, uint32_t* flags);
// Ends the handle: no callback runs after it returns.
void NetworkReachabilityRelease(NetworkReachability* target);

}  // namespace tessera::net
