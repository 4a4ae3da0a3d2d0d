// CRSMachOBinary and CRSMachOSlice: an object layer over an executable or
// library file on disk, for describing a build: its slices (an ELF file is
// always one), each with its identifier (the first 16 bytes of the GNU
// build-id as 32 lower-case hex digits), architecture, the libraries it
// loads (DT_NEEDED, in dynamic-table order) and its versions (the minimum
// kernel from the ABI-tag note; the SDK version stays 0.0.0). The instance
// identifier names one build: the SHA-1 of the slices' identifiers in
// architecture-name order.
//
// Malformed or truncated files give empty facts (no identifier, no
// libraries, "unknown" architecture), never a read out of bounds.
//
// Thread-safety: built on the caller's thread, then read-only except for the
// lazily computed instanceIdentifier(), which is not guarded: ask for it once
// before sharing a binary between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSBinaryImage.h"

namespace tessera {

namespace process {
class ElfReader;
class MappedFile;
}  // namespace process

class CRSMachOSlice {
 public:
  // The running executable as the loader mapped it.
  static std::unique_ptr<CRSMachOSlice> runningSlice();
  // Reads the facts of an ELF image (file form, or mapped when mapped).
  CRSMachOSlice(const process::ElfReader& reader, bool mapped);
  CRSMachOSlice(const CRSMachOSlice&) = delete;
  CRSMachOSlice& operator=(const CRSMachOSlice&) = delete;

  // "x86_64", "arm64", or "unknown".
  const std::string& architectureName() const { return architectureName_; }
  // Nullopt without a build-id.
  const std::optional<std::string>& uuid() const { return uuid_; }
  const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
  const CRSVersion& minimumOSVersion() const { return minimumOSVersion_; }
  const CRSVersion& linkedSDKVersion() const { return linkedSDKVersion_; }

 private:
  std::string architectureName_ = "unknown";
  std::optional<std::string> uuid_;
  std::vector<std::string> linkedDylibs_;
  CRSVersion minimumOSVersion_;
  CRSVersion linkedSDKVersion_;
};

class CRSMachOBinary {
 public:
  // Null when the file cannot be opened and mapped.
  static std::unique_ptr<CRSMachOBinary> MachOBinaryWithPath(const std::string& path);
  ~CRSMachOBinary();
  CRSMachOBinary(const CRSMachOBinary&) = delete;
  CRSMachOBinary& operator=(const CRSMachOBinary&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<std::unique_ptr<CRSMachOSlice>>& slices() const { return slices_; }
  // Computed on first use, then kept.
  const std::string& instanceIdentifier();
  // Once per slice, in file order: its identifier (nullopt without one) and
  // architecture name.
  void enumerateUUIDs(const std::function<void(const std::optional<std::string>& uuid,
                                               const std::string& architecture)>& block) const;
  // The first slice of that architecture, or null.
  const CRSMachOSlice* sliceForArchitecture(const std::string& architecture) const;
  // SHA-1 of the text's UTF-8 bytes, 40 lower-case hex digits.
  static std::string hashNSString(const std::string& text);

 private:
  CRSMachOBinary(std::string path, std::unique_ptr<process::MappedFile> file);

  const std::string path_;
  const std::unique_ptr<process::MappedFile> file_;
  std::vector<std::unique_ptr<CRSMachOSlice>> slices_;
  std::optional<std::string> instanceIdentifier_;
};

}  // namespace tessera
