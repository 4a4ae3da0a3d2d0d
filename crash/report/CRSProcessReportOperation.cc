/*
 * Turns the crash files of a report into companion files with named stack frames.
 * CRSProcessReportOperation::main loads the binary images, then hands each crash file to
 * symbolicateFile, which reads the addresses and passes one thread array through three operations:
 * resolve, demangle, serialize. The order matters, because demangling reads the raw symbols that
 * resolving fills in, and serializing writes what both left in the frames. The array is moved from
 * step to step, so an operation no longer holds the frames once the next one has them.
 */
#include "crash/report/CRSProcessReportOperation.h"

#include <cstdlib>
#include <cstring>

#include "crash/capture/CRSDemangle.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

void CRSThreadArrayOperation::enumerateFramesWithBlock(const std::function<void(RUDStackFrame& frame)>& block) {
  for (auto& thread : threadArray) {
    for (auto& frame : thread) {
      // Null entries are passed over here, so a block can use its reference without a check.
      if (frame) block(*frame);
      if (isCancelled()) break;
    }
  }
}

void CRSSymbolicationOperation::main() {
  if (!symbolResolver) return;
  // Raw pointers are enough: threadArray keeps owning the frames for the whole call, and the
  // resolver changes them in place. All threads go to it in one batch.
  std::vector<RUDStackFrame*> frames;
  enumerateFramesWithBlock([&](RUDStackFrame& frame) { frames.push_back(&frame); });
  symbolResolver->updateStackFrames(frames);
}

std::optional<std::string> CRSDemangleOperation::demangleSymbol(const char* symbol) {
  return CRSDemangleSymbol(symbol);
}

std::optional<std::string> CRSDemangleOperation::demangleCppSymbol(const char* symbol) {
  return CRSDemangleCppSymbol(symbol);
}

std::optional<std::string> CRSDemangleOperation::demangleBlockInvokeCppSymbol(const char* symbol) {
  return CRSDemangleBlockInvokeCppSymbol(symbol);
}

void CRSDemangleOperation::main() {
  enumerateFramesWithBlock([](RUDStackFrame& frame) {
    // A frame that was not resolved has no raw name to demangle. When demangling fails, the symbol
    // the frame already has stays as it is.
    if (frame.rawSymbol().empty()) return;
    if (auto demangled = demangleSymbol(frame.rawSymbol().c_str())) frame.setSymbol(*demangled);
  });
}

void CRSSerializeSymbolicatedFramesOperation::main() {
  // Formatted whole by the record writer, then stored in one atomic write: a
  // launch killed meanwhile leaves the crash file without its companion,
  // never with part of one.
  std::string text;
  CRSFile file;
  CRSFileInitInMemory(&file, &text);
  CRSFileWriteSectionStart(&file, CRSRecordSection::kThreads);
  CRSFileWriteArrayStart(&file);
  for (const auto& thread : threadArray) {
    CRSFileWriteArrayStart(&file);
    for (const auto& frame : thread) {
      // A null frame gets no entry, but its thread still gets an array, even an empty one, so
      // thread positions match the input.
      if (!frame) continue;
      const std::string& symbol = frame->symbol();
      const std::string& rawSymbol = frame->rawSymbol();
      CRSFileWriteHashStart(&file);
      CRSFileWriteHashEntryString(&file, CRSRecordKey::kSymbol, symbol.empty() ? nullptr : symbol.c_str());
      // With raw symbol "_Z3foov" and symbol "foo()" both keys are written; with "main" in both,
      // only the symbol is.
      if (rawSymbol != symbol) {
        CRSFileWriteHashEntryString(&file, CRSRecordKey::kRawSymbol, rawSymbol.empty() ? nullptr : rawSymbol.c_str());
      }
      CRSFileWriteHashEntryUint64(&file, CRSRecordKey::kOffset, frame->offset());
      const std::string& library = frame->library();
      CRSFileWriteHashEntryString(&file, CRSRecordKey::kLibrary, library.empty() ? nullptr : library.c_str());
      CRSFileWriteHashEnd(&file);
    }
    CRSFileWriteArrayEnd(&file);
  }
  CRSFileWriteArrayEnd(&file);
  CRSFileWriteSectionEnd(&file);
  CRSFileClose(&file);
  if (!foundation::FileManager::defaultManager()->writeFileAtomically(outputPath, std::string_view(text))) {
    CRSErrorLog("Failed to create output file");
  }
}

CRSProcessReportOperation::CRSProcessReportOperation(std::shared_ptr<CRSInternalReport> report,
                                                     std::shared_ptr<CRSSymbolResolver> resolver)
    : symbolResolver_(std::move(resolver)), report_(std::move(report)) {}

void CRSProcessReportOperation::main() {
  // This check has to come first, since binaryImagePath() dereferences report_.
  if (!report_ || !symbolResolver_) return;
  if (!symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
  report_->enumerateSymbolicatableFilesInContent(
      [&](const std::string& path) { symbolicateFile(path, symbolResolver_); });
}

void CRSProcessReportOperation::removeSymbolicatedFiles(const CRSInternalReport& report,
                                                        const CRSFileManager& files) {
  // Companion names are derived from the enumerated crash files rather than listed from the
  // directory, so other files there are not touched.
  report.enumerateSymbolicatableFilesInContent([&](const std::string& path) {
    const std::string companion = symbolicatedPathForFile(path);
    files.removeItemAtPath(companion, CRSFileManager::Wrote::kFile);
  });
}

// Writing and removal both take the name from here, so they cannot drift apart. "signal.crsrecord"
// becomes "signal.crsrecord.symbolicated", whose extension CRSCheckReportFiles looks for.
std::string CRSProcessReportOperation::symbolicatedPathForFile(const std::string& path) {
  return path + ".symbolicated";
}

std::optional<CRSThreadArray> CRSProcessReportOperation::threadArrayFromFile(const std::string& path) {
  auto lines = CRSFileReadSections(path.c_str(), false, [](nlohmann::json line) -> std::optional<nlohmann::json> {
    if (!line.is_object()) return std::nullopt;
    auto threads = line.find(CRSRecordSection::kThreads);
    if (threads == line.end()) return std::nullopt;
    return *threads;
  });
  if (!lines || lines->empty()) return std::nullopt;
  const nlohmann::json& threads = lines->front();
  CRSThreadArray result;
  // A "threads" value that is not an array counts as present but empty: the caller gets an empty
  // array, not nullopt, and still writes a companion.
  if (!threads.is_array()) return result;
  for (const nlohmann::json& thread : threads) {
    std::vector<std::shared_ptr<RUDStackFrame>> frames;
    auto stack = thread.is_object() ? thread.find(CRSRecordKey::kStacktrace) : thread.end();
    if (thread.is_object() && stack != thread.end() && stack->is_array()) {
      for (const nlohmann::json& address : *stack) {
        // Anything but an unsigned number is dropped: [4096, -1, "x"] yields one frame.
        if (address.is_number_unsigned()) frames.push_back(RUDStackFrame::stackFrameWithAddress(address.get<uint64_t>()));
      }
    }
    // A thread without a usable stack is added as an empty list, which keeps later threads at
    // their index.
    result.push_back(std::move(frames));
  }
  return result;
}

// The result tells whether threads were found, not whether the companion was stored. Each start()
// has to finish before the next step takes the array.
bool CRSProcessReportOperation::symbolicateFile(const std::string& path,
                                                const std::shared_ptr<CRSSymbolResolver>& resolver) {
  auto threads = threadArrayFromFile(path);
  if (!threads) return false;
  auto symbolicate = std::make_shared<CRSSymbolicationOperation>();
  symbolicate->threadArray = std::move(*threads);
  symbolicate->symbolResolver = resolver;
  symbolicate->start();
  auto demangle = std::make_shared<CRSDemangleOperation>();
  demangle->threadArray = std::move(symbolicate->threadArray);
  demangle->start();
  auto serialize = std::make_shared<CRSSerializeSymbolicatedFramesOperation>();
  serialize->threadArray = std::move(demangle->threadArray);
  serialize->outputPath = symbolicatedPathForFile(path);
  serialize->start();
  return true;
}

}  // namespace tessera
