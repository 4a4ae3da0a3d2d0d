/*
 * Gathers facts about the machine and its system, and writes them as one section of string
 * entries. The small getters fill the caller's buffer and return it, so a call can stand directly
 * as an argument of a write.
 */
#include "crash/capture/CRSHost.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash/capture/CRSRecordNames.h"
#include "platform/process/HostFacts.h"
#include "platform/system/Device.h"

namespace tessera {

// Parts that are missing or do not start with a number become 0: "22.04" gives 22, 4, 0, and an
// empty release gives 0, 0, 0. Anything after the third part is ignored.
CRSOSVersion CRSHostGetOSVersion() {
  const std::string release = system::systemVersion();
  long parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3 && start <= release.size(); ++i) {
    const size_t dot = release.find('.', start);
    const std::string part = release.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    parts[i] = std::strtol(part.c_str(), nullptr, 10);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

// Built from the parsed numbers, not the release text, so "22.04" reads "22.4.0". Output longer
// than capacity is cut.
const char* CRSHostOSDisplayVersion(char* out, size_t capacity) {
  const CRSOSVersion version = CRSHostGetOSVersion();
  std::snprintf(out, capacity, "%ld.%ld.%ld", version.major, version.minor, version.patch);
  return out;
}

const char* CRSHostOSBuildVersion(char* out, size_t capacity) {
  process::hostKernelVersion(out, capacity);
  return out;
}

const char* CRSHostModelInfo(char* out, size_t capacity) {
  process::hostMachine(out, capacity);
  return out;
}

bool CRSHostRecord(CRSFile* file) {
  char model[128], machine[128], build[512], display[64];
  // A failed product name is replaced here, before the section opens, so the entry is still
  // written.
  if (!process::hostProductName(machine, sizeof(machine))) std::snprintf(machine, sizeof(machine), "(failed)");
  const std::string locale = system::localeIdentifier();
  CRSFileWriteSectionStart(file, CRSRecordSection::kHost);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kModel, CRSHostModelInfo(model, sizeof(model)));
  CRSFileWriteHashEntryString(file, CRSRecordKey::kMachine, machine);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kOsBuildVersion, CRSHostOSBuildVersion(build, sizeof(build)));
  CRSFileWriteHashEntryString(file, CRSRecordKey::kOsDisplayVersion, CRSHostOSDisplayVersion(display, sizeof(display)));
  CRSFileWriteHashEntryString(file, CRSRecordKey::kPlatform, "ios");
  CRSFileWriteHashEntryString(file, CRSRecordKey::kLocale, locale.c_str());
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
  return true;
}

}  // namespace tessera
