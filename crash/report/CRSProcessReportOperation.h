// CRSProcessReportOperation: symbolicates a report directory before it is
// sent. For each crash file with threads it resolves every return address
// (CRSSymbolResolver), demangles C++ names and writes the frames to a
// companion file "<crash file>.symbolicated": one "threads" line, an array of
// threads, each an array of {"symbol", "raw_symbol" (left out when it equals
// "symbol"), "offset", "library"} in the input's frame order.
//
// The three steps are operations sharing one thread array, changed in
// place; they run one after another on the caller's thread. A companion is
// stored whole (an atomic write through the file manager) or not at all.
//
// Thread-safety: an operation is used by one thread at a time. The demangle
// helpers may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/RUDStackFrame.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSSymbolResolver.h"
#include "platform/dispatch/OperationQueue.h"

namespace tessera {

using CRSThreadArray = std::vector<std::vector<std::shared_ptr<RUDStackFrame>>>;

class CRSThreadArrayOperation : public dispatch::Operation {
 public:
  CRSThreadArray threadArray;
  // Threads in order, frames in order; a cancel skips the rest of the
  // current thread.
  void enumerateFramesWithBlock(const std::function<void(RUDStackFrame& frame)>& block);
};

class CRSSymbolicationOperation : public CRSThreadArrayOperation {
 public:
  std::shared_ptr<CRSSymbolResolver> symbolResolver;
  void main() override;
};

class CRSDemangleOperation : public CRSThreadArrayOperation {
 public:
  // The demangler the terminate handler uses too (crash/capture/CRSDemangle.h):
  // "_Z..." demangled; "__Z..._block_invoke..." demangled with its suffix
  // kept; nullopt for anything else or a name that does not demangle.
  static std::optional<std::string> demangleSymbol(const char* symbol);
  // The C++ runtime's demangler; nullopt when it fails.
  static std::optional<std::string> demangleCppSymbol(const char* symbol);
  static std::optional<std::string> demangleBlockInvokeCppSymbol(const char* symbol);
  void main() override;
};

class CRSSerializeSymbolicatedFramesOperation : public CRSThreadArrayOperation {
 public:
  std::string outputPath;
  void main() override;
};

class CRSProcessReportOperation : public dispatch::Operation {
 public:
  CRSProcessReportOperation(std::shared_ptr<CRSInternalReport> report, std::shared_ptr<CRSSymbolResolver> resolver);

  const std::shared_ptr<CRSSymbolResolver>& symbolResolver() const { return symbolResolver_; }
  const std::shared_ptr<CRSInternalReport>& report() const { return report_; }
  std::string binaryImagePath() const { return report_->binaryImagePath(); }

  // Loads the images, then symbolicates each crash file that has threads;
  // without image data nothing is written.
  void main() override;
  // The first "threads" value of the file as frames (addresses only);
  // nullopt without one.
  static std::optional<CRSThreadArray> threadArrayFromFile(const std::string& path);
  // False when the file has no threads; otherwise writes its companion.
  static bool symbolicateFile(const std::string& path, const std::shared_ptr<CRSSymbolResolver>& resolver);
  // The companion of a crash file: its path + ".symbolicated".
  static std::string symbolicatedPathForFile(const std::string& path);
  // Removes the companions of the report's crash files, for a report whose
  // processing a killed launch left unfinished: they are made again.
  static void removeSymbolicatedFiles(const CRSInternalReport& report, const CRSFileManager& files);

 private:
  const std::shared_ptr<CRSSymbolResolver> symbolResolver_;
  const std::shared_ptr<CRSInternalReport> report_;
};

}  // namespace tessera
