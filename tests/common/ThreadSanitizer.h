// Whether this test program runs under ThreadSanitizer, for the few checks
// that cannot mean there what they mean in the sanitized tree (which runs
// them all):
// - Its shadow memory is twice the memory it covers, so a bound on the
//   process's resident set does not hold.
// - Its runtime holds a signal that arrives asynchronously until the thread
//   it interrupted next enters the runtime, so a thread blocked in the kernel
//   never runs a handler meant to stop it where it is; and a thread the
//   runtime did not start (a raw clone such as the tracing helper) faults in
//   the first instrumented function it runs, so the helper runs none; and
//   the runtime's thread-local storage is larger than the stack the crash
//   handler sets aside at start-up for its server thread, which then cannot
//   start. That code runs at crash time, in the plain crash fixture; its
//   tests in this program's own process are skipped here with the reason
//   below.
//
//   if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
#pragma once

namespace tessera::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

inline constexpr const char* kCrashTimeCodeUnderThreadSanitizer =
    "crash-time code (threads parked by signal or traced from a clone, the handler's server on its set-aside stack) "
    "cannot run under ThreadSanitizer";

}  // namespace tessera::test
