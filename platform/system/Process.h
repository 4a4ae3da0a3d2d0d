// Process: facts about the running process and the machine it runs on:
// launch arguments, process id and name, environment, memory, processors,
// uptime and boot time.
//
// Launch arguments are handed over once by main() with setArguments(); until
// then arguments() reads them from /proc/self/cmdline.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"

namespace tessera::system {

// Records the launch arguments (argv[0] included). Called from main().
void setArguments(int argc, const char* const* argv);
// The launch arguments, argv[0] first.
std::vector<std::string> arguments();
// True when one launch argument equals argument exactly ("-SomeSwitch").
bool hasArgument(const std::string& argument);

int64_t processIdentifier();
// The program's file name without its folder ("tessera").
std::string processName();
// The environment variable, or nullopt when it is not set.
std::optional<std::string> environment(const std::string& name);

// Installed memory in bytes.
uint64_t physicalMemory();
// Processors online.
int processorCount();
// Seconds since the machine started, time asleep included (monotonic), as
// the current clock (base::Clock) reads it.
double systemUptime();
// When the machine started, in whole seconds, as the kernel keeps it: the
// same value on every call until the wall clock is set, so two equal boot
// times mean the same boot. now - bootTime() equals systemUptime() to within
// a second.
foundation::Date bootTime();

}  // namespace tessera::system
