// FaultPort: a process-wide registry of fault ports and the channel a
// faulting thread uses to hand its fault to a server thread and wait for the
// answer, before any signal handler records it.
//
// Linux has no exception ports: every fault arrives as a signal on the
// faulting thread. The crash-signal entry (CrashSignals.h) turns a fault the
// kernel made into a request when a port is registered for its type:
//
//   SIGSEGV, SIGBUS  type 1  codes [1 (not mapped) or 2 (no access, SIGBUS), address]
//   SIGILL           type 2  codes [si_code, address]
//   SIGFPE           type 3  codes [si_code, address]
//   SIGTRAP          type 6  codes [si_code, address]
//
// The request carries the thread id as its thread, the process id as its
// task, and the interrupted registers. A port is a socket pair made when it
// is allocated; the request itself waits in a fixed slot and only its index
// travels. The faulting thread waits at most one second for a server to take
// the request (taken or withdrawn in one atomic step), then for the reply. A
// request not taken in time, a failed reply, a port whose server has ended
// and a fault on the server thread itself all leave the fault to the signal
// path.
//
// The registry holds, per exception type, a port, a behaviour and a flavour;
// a swap hands back the entries it replaced (none until something
// registered).
//
// Thread-safety: deliverFault, receiveRequest and replyRequest are
// async-signal-safe and allocate nothing. Registry changes may come from any
// thread. Port allocation and starting the server run at set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process/CrashSignals.h"

namespace tessera::process {

inline constexpr int kExceptionBadAccess = 1;
inline constexpr int kExceptionBadInstruction = 2;
inline constexpr int kExceptionArithmetic = 3;
inline constexpr int kExceptionBreakpoint = 6;
inline constexpr int kExceptionGuard = 12;
// The number of exception types (and of entries a swap can hand back).
inline constexpr uint32_t kExceptionTypeCount = 14;

using FaultPortName = uint32_t;  // 0 is no port

struct ExceptionPorts {
  uint32_t count = 0;
  uint32_t masks[kExceptionTypeCount] = {};
  FaultPortName ports[kExceptionTypeCount] = {};
  int32_t behaviors[kExceptionTypeCount] = {};
  int32_t flavors[kExceptionTypeCount] = {};
};

struct ExceptionRequest {
  uint32_t id = 0;
  int32_t exception = 0;
  uint32_t codeCount = 0;
  int64_t codes[2] = {};
  long thread = 0;
  int task = 0;
  // The faulting thread's registers, the kernel's 23 general ones.
  uint64_t registers[23] = {};
};

// A new port. False (errno kept) when the channel cannot be made.
bool allocatePort(FaultPortName* port);
// Ends a port: its server's receive fails and later faults are not sent to
// it. False for an unknown port.
bool shutdownPort(FaultPortName port);

// Registers port for every type in mask, storing the replaced registrations
// (one entry per type that had a port) in previous. False for a mask outside
// the known types.
bool swapExceptionPorts(uint32_t mask, FaultPortName port, int32_t behavior, int32_t flavor,
                        ExceptionPorts* previous);
// Registers port (0 clears) for every type in mask.
bool setExceptionPorts(uint32_t mask, FaultPortName port, int32_t behavior, int32_t flavor);
// The port registered for a type, or 0.
FaultPortName registeredPort(int exceptionType);

// The process id, the task every request names.
int currentTask();

// Waits without limit for the next request on port and takes it. False when
// the port has ended or the receive fails (errno kept).
bool receiveRequest(FaultPortName port, ExceptionRequest* request);
// Answers a taken request. False when id names no taken request.
bool replyRequest(uint32_t id, bool success);

// From the crash-signal entry: hands a kernel-made fault to the port of its
// type and waits. True when the server recorded it (the caller returns);
// false for the signal path.
bool deliverFault(int signal, const SignalInfo& info, const uint64_t* registers);

// Starts the detached server thread on the given stack, running body with
// argument. False with the failing step's name in *failedStep
// ("pthread_attr_init", "pthread_attr_setdetachstate",
// "pthread_attr_setstack", "pthread_create") and its error in *error.
bool startServerThread(void* stack, size_t size, void (*body)(void*), void* argument, const char** failedStep,
                       int* error);
// The kernel id of the running server thread, 0 when none has started. The
// server calls markServerThread as it starts.
long serverThreadId();
void markServerThread();
// Names the calling thread; Linux keeps 15 bytes of the name.
void setCurrentThreadName(const char* name);

}  // namespace tessera::process
