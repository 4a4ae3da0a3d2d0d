/*
 * Builds stack frames and exception models behind shared pointers and renders a frame as one line
 * of text. Frames made from an address or a lone symbol start empty and are filled through
 * setters, so they stay unsymbolicated; the constructor taking file and line sets the flag that
 * description() tests first.
 */
#include "crash/capture/RUDStackFrame.h"

#include <cinttypes>
#include <cstdio>

namespace tessera {

std::shared_ptr<RUDStackFrame> RUDStackFrame::stackFrame() { return std::make_shared<RUDStackFrame>(); }

std::shared_ptr<RUDStackFrame> RUDStackFrame::stackFrameWithAddress(uint64_t address) {
  auto frame = stackFrame();
  frame->setAddress(address);
  return frame;
}

std::shared_ptr<RUDStackFrame> RUDStackFrame::stackFrameWithSymbol(const std::string& symbol) {
  auto frame = stackFrame();
  frame->setSymbol(symbol);
  frame->setRawSymbol(symbol);
  return frame;
}

std::shared_ptr<RUDStackFrame> RUDStackFrame::stackFrameWithSymbol(const std::string& symbol, const std::string& file,
                                                                   uint32_t line) {
  return std::make_shared<RUDStackFrame>(symbol, file, line);
}

// rawSymbol_ stays empty here, unlike in a frame made from the symbol alone, which stores the text
// in both.
RUDStackFrame::RUDStackFrame(const std::string& symbol, const std::string& file, uint32_t line)
    : isSymbolicated_(true), lineNumber_(line), symbol_(symbol), fileName_(file) {}

std::string RUDStackFrame::description() const {
  // Holds only the numeric prefix, at most 35 characters with 16 hex and 10 decimal digits; names
  // of unbounded length are appended as std::string, so they are never cut.
  char head[64];
  if (isSymbolicated_) return "{" + fileName_ + " - " + symbol_ + ":" + std::to_string(lineNumber_) + "}";
  if (!fileName_.empty()) {
    std::snprintf(head, sizeof head, "{[0x%" PRIx64 "] ", address_);
    return head + fileName_ + " - " + symbol_ + ":" + std::to_string(lineNumber_) + "}";
  }
  std::snprintf(head, sizeof head, "{[0x%" PRIx64 " + %u] ", address_, lineNumber_);
  return head + symbol_ + "}";
}

std::shared_ptr<RUDExceptionModel> RUDExceptionModel::exceptionModelWithName(const std::string& name,
                                                                             const std::string& reason) {
  return std::make_shared<RUDExceptionModel>(name, reason);
}

}  // namespace tessera
