// How a test program ends: in builds with the leak check, the check runs
// while every thread is idle (dispatch workers kept from retiring) and ends
// the process as a failure when it finds a leak; then the program exits with
// the status, its exit hooks run, and no second check follows.
//
// Thread-safety: call once, from the main thread, after the tests have run.
#pragma once

namespace tessera::test {

[[noreturn]] void exitTestProgram(int status);

}  // namespace tessera::test
