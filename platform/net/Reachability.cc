#include "platform/net/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/Thread.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/net/internal/RouteTable.h"

namespace tessera::net {
namespace {

using internal::ReachabilityTarget;

// Seconds between two readings of the tables when the kernel announces
// nothing (or its announcements cannot be received).
constexpr int kPollMilliseconds = 5000;
// Announcements come in bursts; the tables are read once the burst is over.
constexpr int kSettleMilliseconds = 50;

}  // namespace

// Not file-local: NetworkReachability holds it, and a class named outside
// this file must not hold a type of the file's anonymous namespace
// (compiled in a batch, this file is a header of the batch's source).
namespace internal {
struct HandleState {
  ReachabilityTarget target;
  NetworkReachability* handle = nullptr;
  // Held while a callback runs, so Unschedule and Release can wait for it;
  // recursive so they may be called from inside the callback.
  std::recursive_mutex delivering;
  base::Mutex mutex;
  NetworkReachabilityCallback callback GUARDED_BY(mutex) = nullptr;
  NetworkReachabilityContext context GUARDED_BY(mutex);
  std::shared_ptr<dispatch::Queue> queue GUARDED_BY(mutex);
  bool released GUARDED_BY(mutex) = false;
  std::optional<uint32_t> delivered GUARDED_BY(mutex);
  std::optional<uint32_t> posted;  // monitor's view, guarded by the monitor
};
}  // namespace internal

using internal::HandleState;

struct NetworkReachability {
  std::shared_ptr<HandleState> state;
};

namespace {

// One thread for the whole process, alive while any handle is scheduled:
// it listens to the kernel's announcements and tells each handle's queue
// when its flags changed.
class RouteMonitor {
 public:
  static RouteMonitor& shared() {
    static RouteMonitor* monitor = new RouteMonitor;  // lives to the end of the process
    return *monitor;
  }

  void add(const std::shared_ptr<HandleState>& state) {
    uint32_t flags = internal::currentReachabilityFlags(state->target);
    {
      base::MutexLock lock(mutex_);
      if (std::find(handles_.begin(), handles_.end(), state) == handles_.end()) handles_.push_back(state);
      state->posted = flags;
      if (!worker_.thread.joinable() && !ended_) startLocked();
    }
    post(state, flags);
  }

  void remove(const std::shared_ptr<HandleState>& state) {
    Worker stopping;
    {
      base::MutexLock lock(mutex_);
      handles_.erase(std::remove(handles_.begin(), handles_.end(), state), handles_.end());
      if (!handles_.empty() || !worker_.thread.joinable()) return;
      stopping = std::move(worker_);
      worker_ = Worker();
    }
    stopping.stop();
  }

  // The end of the process: the thread stops for good (it ends within one
  // round of its loop) and none starts again.
  bool end() {
    Worker stopping;
    {
      base::MutexLock lock(mutex_);
      ended_ = true;
      if (!worker_.thread.joinable()) return true;
      stopping = std::move(worker_);
      worker_ = Worker();
    }
    stopping.stop();
    return true;
  }

  static void post(const std::shared_ptr<HandleState>& state, uint32_t flags) {
    std::shared_ptr<dispatch::Queue> queue;
    {
      base::MutexLock lock(state->mutex);
      if (state->released) return;
      queue = state->queue;
    }
    if (!queue) return;
    queue->async([state, flags] {
      std::lock_guard<std::recursive_mutex> running(state->delivering);
      NetworkReachabilityCallback callback;
      void* info;
      {
        base::MutexLock lock(state->mutex);
        if (state->released || !state->queue || !state->callback) return;
        if (state->delivered && *state->delivered == flags) return;
        state->delivered = flags;
        callback = state->callback;
        info = state->context.info;
      }
      callback(state->handle, flags, info);
    });
  }

 private:
  // Each thread has its own stop signal, so a thread being stopped and one
  // just started never share one.
  struct Worker {
    base::Thread thread;
    int stopFd = -1;

    // Wakes the thread's poll through its eventfd and waits for it to end.
    void stop() {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
      thread.join();
      ::close(stopFd);
    }
  };

  RouteMonitor() = default;

  void startLocked() REQUIRES(mutex_) {
    static std::once_flag stopperAdded;
    std::call_once(stopperAdded, [] {
      dispatch::addThreadStopper("the network-route monitor", [](double) { return shared().end(); });
    });
    worker_.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    worker_.thread = base::Thread("reachability", [this, stopFd = worker_.stopFd] { run(stopFd); });
  }

  static int openAnnouncements() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void drain(int fd) {
    char buffer[8192];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  void run(int stopFd) {
    // Without announcements the thread simply polls.
    int announcements = openAnnouncements();
    for (;;) {
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {announcements, POLLIN, 0}};
      int ready = ::poll(fds, announcements >= 0 ? 2 : 1, kPollMilliseconds);
      if (ready > 0 && (fds[0].revents & POLLIN)) break;
      if (ready > 0 && announcements >= 0 && (fds[1].revents & POLLIN)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMilliseconds));
        drain(announcements);
      }
      refresh();
    }
    if (announcements >= 0) ::close(announcements);
  }

  void refresh() {
    std::vector<std::shared_ptr<HandleState>> handles;
    {
      base::MutexLock lock(mutex_);
      handles = handles_;
    }
    for (const auto& state : handles) {
      uint32_t flags = internal::currentReachabilityFlags(state->target);
      {
        base::MutexLock lock(mutex_);
        if (state->posted && *state->posted == flags) continue;
        state->posted = flags;
      }
      post(state, flags);
    }
  }

  base::Mutex mutex_;
  std::vector<std::shared_ptr<HandleState>> handles_ GUARDED_BY(mutex_);
  Worker worker_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
};

NetworkReachability* makeHandle(ReachabilityTarget target) {
  auto* handle = new NetworkReachability;
  handle->state = std::make_shared<HandleState>();
  handle->state->target = target;
  handle->state->handle = handle;
  return handle;
}

bool setQueue(NetworkReachability* target, std::shared_ptr<dispatch::Queue> queue) {
  if (!target) return false;
  auto state = target->state;
  bool scheduling = queue != nullptr;
  {
    std::lock_guard<std::recursive_mutex> running(state->delivering);
    base::MutexLock lock(state->mutex);
    if (state->released) return false;
    state->queue = std::move(queue);
    state->delivered.reset();
  }
  if (scheduling) {
    RouteMonitor::shared().add(state);
  } else {
    RouteMonitor::shared().remove(state);
  }
  return true;
}

}  // namespace

NetworkReachability* NetworkReachabilityCreateWithName(const char* nodename) {
  if (!nodename || !*nodename) return nullptr;
  return makeHandle(internal::targetForName(nodename));
}

NetworkReachability* NetworkReachabilityCreateWithAddress(const sockaddr* address) {
  if (!address) return nullptr;
  ReachabilityTarget target;
  target.kind = ReachabilityTarget::Kind::Address;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    target.family = AF_INET;
    std::memcpy(target.address.data(), &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    target.family = AF_INET6;
    std::memcpy(target.address.data(), &v6->sin6_addr, 16);
  } else {
    return nullptr;
  }
  return makeHandle(target);
}

NetworkReachability* NetworkReachabilityCreateForDefaultRoute() {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  return NetworkReachabilityCreateWithAddress(reinterpret_cast<const sockaddr*>(&any));
}

bool NetworkReachabilitySetCallback(NetworkReachability* target, NetworkReachabilityCallback callback,
                                    const NetworkReachabilityContext* context) {
  if (!target) return false;
  NetworkReachabilityContext old;
  {
    base::MutexLock lock(target->state->mutex);
    old = target->state->context;
    target->state->callback = callback;
    target->state->context = context && callback ? *context : NetworkReachabilityContext();
    if (target->state->context.retain && target->state->context.info)
      target->state->context.retain(target->state->context.info);
  }
  if (old.release && old.info) old.release(old.info);
  return true;
}

bool NetworkReachabilityScheduleWithRunLoop(NetworkReachability* target) {
  return setQueue(target, dispatch::Queue::main());
}

bool NetworkReachabilityUnscheduleFromRunLoop(NetworkReachability* target) { return setQueue(target, nullptr); }

bool NetworkReachabilitySetDispatchQueue(NetworkReachability* target, std::shared_ptr<dispatch::Queue> queue) {
  return setQueue(target, std::move(queue));
}

bool NetworkReachabilityGetFlags(NetworkReachability* target, uint32_t* flags) {
  if (!target || !flags) return false;
  *flags = internal::currentReachabilityFlags(target->state->target);
  return true;
}

void NetworkReachabilityRelease(NetworkReachability* target) {
  if (!target) return;
  auto state = target->state;
  NetworkReachabilityContext context;
  {
    std::lock_guard<std::recursive_mutex> running(state->delivering);
    base::MutexLock lock(state->mutex);
    state->released = true;
    state->queue.reset();
    context = state->context;
    state->context = NetworkReachabilityContext();
    state->callback = nullptr;
  }
  RouteMonitor::shared().remove(state);
  if (context.release && context.info) context.release(context.info);
  delete target;
}

}  // namespace tessera::net
