// The pipeline's one way to report a failure: a console line. Pipeline and
// filter failures are logged and the frame at hand is dropped or passed on
// unchanged; nothing raises. Every message is a line at error level in the
// process's log (platform/base/Log.h), whose sink a test replaces to read it.
//
// Thread-safety: pxImageLog() and setPXImageLogSink() may be called from any
// thread; a sink is called on the logging thread, one call per line.
#pragma once

#include <functional>
#include <string>

namespace tessera {

// Formats like printf and writes one line (the sink's, or stderr's).
void pxImageLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends every later line of the process's log to `sink` instead of stderr (a
// benchmark or fuzzer silencing the log); an empty sink restores stderr.
using PXImageLogSink = std::function<void(const std::string& message)>;
void setPXImageLogSink(PXImageLogSink sink);

}  // namespace tessera
