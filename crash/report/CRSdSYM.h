// CRSdSYM: a debug bundle, a directory holding Contents/Info.plist and the
// debug-only file of one build in Contents/Resources/DWARF/<name> (the same
// build-id as the executable, no dynamic section). Its binary gives the
// instance identifier of the build it describes.
//
// CRSCodeMapping: a URL paired with a source kind (0 unless set).
//
// Thread-safety: built on the caller's thread, then read-only (see
// CRSMachOBinary for its identifier).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crash/report/CRSMachOBinary.h"

namespace tessera {

namespace system {
class Bundle;
}

class CRSdSYM {
 public:
  // Null unless the path is a directory whose Contents/Resources/DWARF is a
  // directory with at least one entry; the first entry (in listing order) is
  // the binary, which is null when it cannot be mapped.
  static std::unique_ptr<CRSdSYM> dSYMWithURL(const std::string& path);
  CRSdSYM(const CRSdSYM&) = delete;
  CRSdSYM& operator=(const CRSdSYM&) = delete;

  CRSMachOBinary* binary() const { return binary_.get(); }
  const std::shared_ptr<system::Bundle>& bundle() const { return bundle_; }
  // The bundle's identifier without a leading "zoz.apple.xcode.dsym.".
  std::string bundleIdentifier() const;
  // "CFBundleVersion" and "CFBundleShortVersionString".
  std::string bundleVersion() const;
  std::string shortBundleVersion() const;
  // The binary's path ("" without a binary).
  std::string executablePath() const;
  void enumerateUUIDs(const std::function<void(const std::optional<std::string>& uuid,
                                               const std::string& architecture)>& block) const;

 private:
  CRSdSYM(std::unique_ptr<CRSMachOBinary> binary, std::shared_ptr<system::Bundle> bundle);
  const std::unique_ptr<CRSMachOBinary> binary_;
  const std::shared_ptr<system::Bundle> bundle_;
};

class CRSCodeMapping {
 public:
  static std::unique_ptr<CRSCodeMapping> mappingWithURL(const std::string& url) {
    return std::make_unique<CRSCodeMapping>(url);
  }
  explicit CRSCodeMapping(std::string url) : URL_(std::move(url)) {}

  int32_t source = 0;
  const std::string& URL() const { return URL_; }
  // Never set.
  std::optional<std::string> sourceName() const { return std::nullopt; }

 private:
  const std::string URL_;
};

}  // namespace tessera
