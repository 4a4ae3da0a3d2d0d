// RUDExceptionModel and RUDStackFrame: the values with which an application
// records an exception of its own, with its own stack frames; symbolication
// fills frames of the same kind.
//
// Thread-safety: plain values; one thread at a time may change one, copies
// may be used anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessera {

class RUDStackFrame {
 public:
  // An empty frame: every field zero or empty, not symbolicated.
  static std::shared_ptr<RUDStackFrame> stackFrame();
  static std::shared_ptr<RUDStackFrame> stackFrameWithAddress(uint64_t address);
  // symbol and rawSymbol both set to the text; not symbolicated.
  static std::shared_ptr<RUDStackFrame> stackFrameWithSymbol(const std::string& symbol);
  // symbol, fileName and lineNumber set; symbolicated.
  static std::shared_ptr<RUDStackFrame> stackFrameWithSymbol(const std::string& symbol, const std::string& file,
                                                             uint32_t line);

  RUDStackFrame() = default;
  RUDStackFrame(const std::string& symbol, const std::string& file, uint32_t line);

  bool isSymbolicated() const { return isSymbolicated_; }
  void setIsSymbolicated(bool value) { isSymbolicated_ = value; }
  uint32_t lineNumber() const { return lineNumber_; }
  void setLineNumber(uint32_t value) { lineNumber_ = value; }
  const std::string& symbol() const { return symbol_; }
  void setSymbol(std::string value) { symbol_ = std::move(value); }
  const std::string& rawSymbol() const { return rawSymbol_; }
  void setRawSymbol(std::string value) { rawSymbol_ = std::move(value); }
  const std::string& library() const { return library_; }
  void setLibrary(std::string value) { library_ = std::move(value); }
  const std::string& fileName() const { return fileName_; }
  void setFileName(std::string value) { fileName_ = std::move(value); }
  uint64_t offset() const { return offset_; }
  void setOffset(uint64_t value) { offset_ = value; }
  uint64_t address() const { return address_; }
  void setAddress(uint64_t value) { address_ = value; }

  // "{file - symbol:line}" when symbolicated; else "{[0xaddr] file -
  // symbol:line}" with a file name, "{[0xaddr + line] symbol}" without.
  std::string description() const;

 private:
  bool isSymbolicated_ = false;
  uint32_t lineNumber_ = 0;
  std::string symbol_;
  std::string rawSymbol_;
  std::string library_;
  std::string fileName_;
  uint64_t offset_ = 0;
  uint64_t address_ = 0;
};

class RUDExceptionModel {
 public:
  static std::shared_ptr<RUDExceptionModel> exceptionModelWithName(const std::string& name, const std::string& reason);
  RUDExceptionModel(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}

  const std::vector<std::shared_ptr<RUDStackFrame>>& stackTrace() const { return stackTrace_; }
  void setStackTrace(std::vector<std::shared_ptr<RUDStackFrame>> frames) { stackTrace_ = std::move(frames); }
  const std::string& name() const { return name_; }
  void setName(std::string value) { name_ = std::move(value); }
  const std::string& reason() const { return reason_; }
  void setReason(std::string value) { reason_ = std::move(value); }

 private:
  std::vector<std::shared_ptr<RUDStackFrame>> stackTrace_;
  std::string name_;
  std::string reason_;
};

}  // namespace tessera
