// Where the message layer's failure lines go. The accessors' lines are meant
// for the system log, the codec's for the console (standard error); both go
// through the process log (platform/base/Log.h), so a test or a fuzzer can
// read or silence them.
//
// Thread-safety: callable from any thread.
#pragma once

namespace tessera::measurement {

// An accessor failure, to the system log.
void NANOLogAccessor(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A codec failure, to standard error.
void NANOLogCodec(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera::measurement
