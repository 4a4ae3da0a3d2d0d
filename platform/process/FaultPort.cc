/*
 * Carries a fault from the thread that raised it to a server thread and brings the answer back.
 * deliverFault looks up the port registered for the fault's type, fills a free slot, and sends
 * only the slot's index over the port's socket. receiveRequest reads that index and takes the
 * slot, and replyRequest writes the outcome into the slot's state, which deliverFault polls. That
 * atomic state decides who may touch a request at each moment, so the order of its changes matters
 * more than the socket traffic.
 */
#include "platform/process/FaultPort.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/process/SignalSafeIO.h"

namespace tessera::process {
namespace {

constexpr int kMaxPorts = 8;
constexpr int kRequestSlots = 16;
constexpr int64_t kTakeLimitNanoseconds = 1'000'000'000;

// A port's two ends: faults are sent on one, the server receives on the other.
struct Port {
  std::atomic<int> sendEnd{-1};
  std::atomic<int> receiveEnd{-1};
  std::atomic<bool> ended{false};
};
Port ports[kMaxPorts];
// Only grows, so a name given out stays valid for the life of the process.
std::atomic<int> portCount{0};

// Only the port steers delivery; behavior and flavor are stored so that a swap can hand them back.
struct Registration {
  std::atomic<FaultPortName> port{0};
  std::atomic<int32_t> behavior{0};
  std::atomic<int32_t> flavor{0};
};
Registration registry[kExceptionTypeCount];

// A request's slot: 0 free, 1 filling, 2 posted, 3 taken, 4 replied with
// success, 5 replied with failure.
enum SlotState : int { kFree = 0, kFilling = 1, kPosted = 2, kTaken = 3, kSucceeded = 4, kFailed = 5 };
// The state says who owns the request: the faulting thread while filling, the server once taken.
struct Slot {
  std::atomic<int> state{kFree};
  ExceptionRequest request;
};
Slot slots[kRequestSlots];
std::atomic<uint32_t> nextId{1};
std::atomic<long> serverThread{0};

// Names are the index plus one, so name 1 is ports[0] and 0 can mean no port.
Port* portNamed(FaultPortName name) {
  if (name == 0 || name > static_cast<FaultPortName>(portCount.load())) return nullptr;
  return &ports[name - 1];
}

// A signal may end the sleep early, so callers check their condition again after each pause. The
// value must stay below one second, as tv_nsec requires.
void pause(long nanoseconds) {
  struct timespec delay {
    0, nanoseconds
  };
  ::nanosleep(&delay, nullptr);
}

// 0 marks a signal that has no exception type, and deliverFault declines it.
int exceptionTypeOf(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: return kExceptionBadAccess;
    case SIGILL: return kExceptionBadInstruction;
    case SIGFPE: return kExceptionArithmetic;
    case SIGTRAP: return kExceptionBreakpoint;
    default: return 0;
  }
}

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};
// Static because the new thread may read it after startServerThread has returned.
ThreadStart serverStart;

void* serverEntry(void*) {
  // Marked before the body runs, so the server's id is known before it can take a request.
  markServerThread();
  serverStart.body(serverStart.argument);
  return nullptr;
}

}  // namespace

bool allocatePort(FaultPortName* port) {
  if (port == nullptr) return false;
  const int index = portCount.load();
  if (index >= kMaxPorts) {
    errno = ENOSPC;
    return false;
  }
  int ends[2];
  // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole index, and it reports
  // the peer's shutdown as an end.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  ports[index].sendEnd.store(ends[0]);
  ports[index].receiveEnd.store(ends[1]);
  ports[index].ended.store(false);
  // Stored after both ends are in place: portNamed accepts the name from here on.
  portCount.store(index + 1);
  *port = static_cast<FaultPortName>(index + 1);
  return true;
}

bool shutdownPort(FaultPortName name) {
  Port* port = portNamed(name);
  if (port == nullptr) return false;
  // Set before the shutdown so that a woken server finds it, even when its receive returned an
  // index that was still queued.
  port->ended.store(true);
  // Shutting the receiving end down wakes a server blocked in its receive.
  ::shutdown(port->receiveEnd.load(), SHUT_RDWR);
  ::shutdown(port->sendEnd.load(), SHUT_RDWR);
  return true;
}

bool swapExceptionPorts(uint32_t mask, FaultPortName port, int32_t behavior, int32_t flavor,
                        ExceptionPorts* previous) {
  // Bits 0 to 13 pass; a higher bit fails the call before anything changes. Bit 0 is accepted but
  // ignored, since the loop starts at type 1. A mask of 0x42 visits types 1 and 6.
  if ((mask >> kExceptionTypeCount) != 0) return false;
  if (previous != nullptr) *previous = ExceptionPorts{};
  for (uint32_t type = 1; type < kExceptionTypeCount; ++type) {
    if ((mask & (1u << type)) == 0) continue;
    const FaultPortName earlier = registry[type].port.exchange(port);
    const int32_t earlierBehavior = registry[type].behavior.exchange(behavior);
    const int32_t earlierFlavor = registry[type].flavor.exchange(flavor);
    if (earlier != 0 && previous != nullptr) {
      const uint32_t i = previous->count++;
      previous->masks[i] = 1u << type;
      previous->ports[i] = earlier;
      previous->behaviors[i] = earlierBehavior;
      previous->flavors[i] = earlierFlavor;
    }
  }
  return true;
}

bool setExceptionPorts(uint32_t mask, FaultPortName port, int32_t behavior, int32_t flavor) {
  return swapExceptionPorts(mask, port, behavior, flavor, nullptr);
}

FaultPortName registeredPort(int exceptionType) {
  if (exceptionType <= 0 || exceptionType >= static_cast<int>(kExceptionTypeCount)) return 0;
  return registry[exceptionType].port.load();
}

int currentTask() { return ::getpid(); }

bool receiveRequest(FaultPortName name, ExceptionRequest* request) {
  Port* port = portNamed(name);
  if (port == nullptr || request == nullptr) {
    errno = EINVAL;
    return false;
  }
  for (;;) {
    uint32_t index = 0;
    const ssize_t received = ::recv(port->receiveEnd.load(), &index, sizeof(index), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received != static_cast<ssize_t>(sizeof(index)) || port->ended.load()) {
      // An orderly end returns 0 without setting errno, so a reason is supplied for the caller.
      if (received == 0) errno = EPIPE;
      port->ended.store(true);
      return false;
    }
    if (index >= static_cast<uint32_t>(kRequestSlots)) continue;
    int posted = kPosted;
    // The faulting thread may have given up on it already.
    if (!slots[index].state.compare_exchange_strong(posted, kTaken)) continue;
    *request = slots[index].request;
    return true;
  }
}

bool replyRequest(uint32_t id, bool success) {
  for (Slot& slot : slots) {
    // The state is tested first because the id of a slot in any other state may be changing under
    // another thread.
    if (slot.state.load() != kTaken || slot.request.id != id) continue;
    // Hands the slot back to the faulting thread, which may free it at once, so the slot must not
    // be touched afterwards. A second reply to the same id finds no taken slot and returns false.
    slot.state.store(success ? kSucceeded : kFailed, std::memory_order_release);
    return true;
  }
  return false;
}

bool deliverFault(int signal, const SignalInfo& info, const uint64_t* registers) {
  const int type = exceptionTypeOf(signal);
  if (type == 0 || registers == nullptr) return false;
  Port* port = portNamed(registeredPort(type));
  if (port == nullptr || port->ended.load()) return false;
  int index = -1;
  for (int i = 0; i < kRequestSlots && index < 0; ++i) {
    // Reset on each turn, because a failed exchange overwrites it with the state it found.
    int free = kFree;
    if (slots[i].state.compare_exchange_strong(free, kFilling)) index = i;
  }
  // With all 16 slots busy the fault goes to the signal path at once instead of waiting.
  if (index < 0) return false;
  Slot& slot = slots[index];
  ExceptionRequest& request = slot.request;
  request = ExceptionRequest{};
  request.id = nextId.fetch_add(1);
  request.exception = type;
  request.codeCount = 2;
  if (type == kExceptionBadAccess) {
    // The signal is tested as well as the code because code numbers are reused between signals: on
    // Linux BUS_ADRALN has the same value as SEGV_MAPERR.
    request.codes[0] = signal == SIGSEGV && info.code == SEGV_MAPERR ? 1 : 2;
  } else {
    request.codes[0] = info.code;
  }
  request.codes[1] = static_cast<int64_t>(info.address);
  request.thread = currentThreadId();
  request.task = currentTask();
  // Copies 23 registers of 8 bytes, 184 in all, so the caller's array must hold at least that
  // many.
  std::memcpy(request.registers, registers, sizeof(request.registers));
  // Posted before the index is sent: a server that received the index while the slot was still
  // filling would skip it.
  slot.state.store(kPosted, std::memory_order_release);
  const uint32_t message = static_cast<uint32_t>(index);
  // MSG_NOSIGNAL keeps a shut-down port from raising SIGPIPE here, and MSG_DONTWAIT keeps a full
  // queue from blocking the faulting thread.
  if (::send(port->sendEnd.load(), &message, sizeof(message), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(sizeof(message))) {
    slot.state.store(kFree);
    return false;
  }
  const int64_t deadline = monotonicNanoseconds() + kTakeLimitNanoseconds;
  for (;;) {
    if (slot.state.load(std::memory_order_acquire) != kPosted) break;
    if (monotonicNanoseconds() >= deadline) {
      // If the exchange fails, the server took the request at the last moment, and its reply must
      // be awaited.
      int posted = kPosted;
      if (slot.state.compare_exchange_strong(posted, kFree)) return false;  // withdrawn
      break;
    }
    pause(1'000'000);
  }
  // Taken: the recording is bounded, so the reply comes.
  int state = slot.state.load(std::memory_order_acquire);
  // No deadline applies here, since the server owns the request until it answers. Each request a
  // server takes must therefore be given to replyRequest.
  while (state == kTaken) {
    pause(1'000'000);
    state = slot.state.load(std::memory_order_acquire);
  }
  // The outcome is already in the local state, so the slot can be reused from here.
  slot.state.store(kFree, std::memory_order_release);
  return state == kSucceeded;
}

// The thread runs on the caller's memory, which must stay mapped for as long as the thread lives.
// Null failedStep or error pointers are allowed and are redirected to locals.
bool startServerThread(void* stack, size_t size, void (*body)(void*), void* argument, const char** failedStep,
                       int* error) {
  const char* unused = nullptr;
  int ignored = 0;
  if (failedStep == nullptr) failedStep = &unused;
  if (error == nullptr) error = &ignored;
  pthread_attr_t attributes;
  // The pthread calls return their error instead of setting errno, so each result is kept
  // directly.
  if ((*error = ::pthread_attr_init(&attributes)) != 0) {
    *failedStep = "pthread_attr_init";
    return false;
  }
  bool started = false;
  if ((*error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
    *failedStep = "pthread_attr_setdetachstate";
  } else if ((*error = ::pthread_attr_setstack(&attributes, stack, size)) != 0) {
    *failedStep = "pthread_attr_setstack";
  } else {
    // Filled in before pthread_create, which makes it visible to the new thread.
    serverStart = {body, argument};
    pthread_t thread;
    if ((*error = ::pthread_create(&thread, &attributes, serverEntry, nullptr)) != 0) {
      *failedStep = "pthread_create";
    } else {
      started = true;
    }
  }
  ::pthread_attr_destroy(&attributes);
  return started;
}

long serverThreadId() { return serverThread.load(std::memory_order_acquire); }
void markServerThread() { serverThread.store(currentThreadId(), std::memory_order_release); }

// A null name gives an empty one, and a name of 20 characters is cut to its first 15.
void setCurrentThreadName(const char* name) {
  char shortName[16];
  size_t length = 0;
  while (name != nullptr && name[length] != '\0' && length < sizeof(shortName) - 1) {
    shortName[length] = name[length];
    ++length;
  }
  shortName[length] = '\0';
  ::prctl(PR_SET_NAME, shortName, 0, 0, 0);
}

}  // namespace tessera::process
