// Keeps the process to two cores, the machine recording is meant to run on
// (what `taskset -c 0,1` does from outside).
#pragma once

namespace tessera::bench {

// Restricts the process to its first two allowed cores; returns how many it
// then has (all it had when it cannot be restricted). Call it before any
// thread starts, so that every thread inherits it.
int useTwoCores();

}  // namespace tessera::bench
