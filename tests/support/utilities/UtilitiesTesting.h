// Helpers shared by the utilities' tests: a capture of the shared logger's
// lines, a small archivable record class, a forked child that reports back,
// and waiting for promises on the main run loop. Test-thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/LogCapture.h"

namespace tessera::test {

// A capture of the process's log (tests/common/LogCapture.h) for the shared
// logger, which writes its lines later on its own queue: lines() first lets
// every line queued before the call arrive. Construct it before the code under
// test logs.
class LoggerCapture : public LogCapture {
 public:
  // Every line written so far, the shared logger's queued ones included.
  std::vector<std::string> lines();
  // The lines that contain text, the same way.
  std::vector<std::string> linesContaining(const std::string& text);

 private:
  int marker_ = 0;
};

// A record with two fields that archives under the class name "TestRecord".
// register_() makes the class known to the archiver (idempotent).
class TestRecord : public foundation::Archivable {
 public:
  TestRecord(std::string name, int64_t number) : name(std::move(name)), number(number) {}
  static void register_();
  std::string archiveClassName() const override { return "TestRecord"; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

  std::string name;
  int64_t number;
  // When set, encoding fails (failWithError) or throws, as a damaged object would.
  bool failEncoding = false;
  bool throwEncoding = false;
};

// Runs body in a forked child and returns what it returned ("<crashed>" or
// "<timed out>" when the child did not finish within 20 s).
// REQUIRES: the process has not started any dispatch work yet, or body uses
// none (a child only inherits the calling thread).
std::string inChild(const std::function<std::string()>& body);

// Drains the main queue until the promise resolved (or 10 s passed).
template <class P>
bool waitFor(const std::shared_ptr<P>& promise) {
  return dispatch::RunLoop::runUntil([&] { return !promise->isPending(); }, 10.0);
}

}  // namespace tessera::test
