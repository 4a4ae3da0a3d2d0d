// How a test program ends: in builds with the leak check, the check runs
// while every thread is idle (dispatch workers kept from retiring), then the
// program leaves without exit hooks; a leak turns the status into a failure.
// Elsewhere it simply exits with the status.
//
// Thread-safety: call once, from the main thread, after the tests have run.
#pragma once

namespace tessera::test {

[[noreturn]] void exitTestProgram(int status);

}  // namespace tessera::test
