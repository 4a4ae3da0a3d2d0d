// How a test program ends: its queues stop starting work and the blocks
// running finish, so nothing of ours runs beside the exit hooks; in builds
// with the leak check, the check runs while every thread is idle and ends
// the process as a failure when it finds a leak; then the program exits with
// the status, its exit hooks run, and no second check follows.
//
// Thread-safety: call once, from the main thread, after the tests have run.
#pragma once

namespace tessera::test {

[[noreturn]] void exitTestProgram(int status);

}  // namespace tessera::test
