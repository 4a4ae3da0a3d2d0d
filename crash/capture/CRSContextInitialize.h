// CRSContextInitialize: the once-per-launch set-up that fills the crash-time
// context for the report of this run and writes its metadata.crsrecord.
//
// Set-up allocates the context, derives every path crash-time code writes,
// and then runs its steps in parallel on the default global queue: host
// facts, user logging, binary images, the previously-crashed path, the
// handlers (signals, fault ports, terminate; skipped with a debugger
// attached) and the metadata file. When all are done the context is marked
// initialized and its read-only region protected. The caller waits for the
// steps at most five seconds; steps still running go on with their own copy
// of the input.
//
// The context's alternate signal stack goes on the calling thread (the main
// thread, in the app): the thread that runs the signal step is a queue
// worker, which has its own. An overflow of a thread with no alternate
// stack at all dies unrecorded.
//
// Thread-safety: CRSContextInitialize runs once per launch, from one thread;
// CRSContextUpdateMetadata and CRSContextRecordMetadata may run on any thread
// afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace tessera {

// The set-up input, filled by the report manager from the new report, the
// settings and the installation identifier.
struct CRSContextInitData {
  // Nothing here sets a delegate.
  void* delegate = nullptr;
  std::string customBundleIdentifier;
  // The report directory of this run; empty stops set-up.
  std::string rootPath;
  // The report tree's root, where "previously-crashed" goes.
  std::string previouslyCrashedFileRootPath;
  std::string sessionId;
  std::string installId;
  std::string betaToken;
  uint32_t machExceptionMask = 0;
  bool errorsEnabled = true;
  bool customExceptionsEnabled = true;
  uint32_t maxCustomExceptions = 8;
  uint32_t maxErrorLogSize = 8;
  uint32_t maxLogSize = 64000;
  uint32_t maxKeyValues = 64;
};

// Runs the set-up. False, with nothing installed and nothing written, when
// the report directory is missing. True once the steps ran or five seconds
// passed ("Error: Delayed initialization").
bool CRSContextInitialize(const CRSContextInitData& input);
// Rewrites the metadata file of the input's report directory.
void CRSContextUpdateMetadata(const CRSContextInitData& input);
// Writes the four metadata lines ("identity", "host", "application",
// "executable") to path, replacing the file. False when it cannot be opened.
bool CRSContextRecordMetadata(const char* path, const CRSContextInitData& input);

}  // namespace tessera
