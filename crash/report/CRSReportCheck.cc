#include "crash/report/CRSReportCheck.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSFileManager.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"

namespace tessera {

namespace {

// A record file as read back: its whole lines (each a JSON object) and the
// pieces that were not.
struct RecordLines {
  bool exists = false;
  // False for anything but a regular file within the bound, read whole.
  bool read = false;
  // What stood at the path when it could not be read ("a FIFO", "a file of
  // ... bytes, more than the ... allowed", "unreadable (...)").
  std::string found;
  uint64_t size = 0;
  foundation::Date modified;
  std::vector<std::string> whole;
  std::vector<nlohmann::json> sections;
  size_t damaged = 0;
  // The file's first line is among the whole ones.
  bool firstLineWhole = false;
};

RecordLines readRecordLines(const std::string& path, uint64_t maximumLength) {
  RecordLines lines;
  auto files = foundation::FileManager::defaultManager();
  foundation::BoundedRead bytes = files->readBoundedFile(path, maximumLength);
  if (bytes.status == foundation::BoundedReadStatus::kMissing) return lines;
  lines.exists = true;
  if (!bytes.isRead()) {
    lines.found = bytes.whatWasFound();
    return lines;
  }
  lines.read = true;
  lines.size = bytes.size;
  if (auto attributes = files->attributesOfItem(path)) lines.modified = attributes->modificationDate;
  const char* text = reinterpret_cast<const char*>(bytes.content.data());
  const size_t size = bytes.content.size();
  bool first = true;
  for (size_t start = 0; start < size;) {
    const void* newline = std::memchr(text + start, '\n', size - start);
    const size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) : size;
    if (end > start) {
      nlohmann::json line = nlohmann::json::parse(text + start, text + end, nullptr, false);
      // Every line a writer finishes is one object; a line cut anywhere
      // is not.
      if (!line.is_discarded() && line.is_object()) {
        lines.whole.emplace_back(text + start, end - start);
        lines.sections.push_back(std::move(line));
        if (first) lines.firstLineWhole = true;
      } else {
        ++lines.damaged;
      }
      first = false;
    }
    start = end + 1;
  }
  return lines;
}

// Rewrites the file with the given lines, keeping its modification time
// (when the run wrote it).
bool rewriteRecord(const std::string& path, const std::vector<std::string>& lines, foundation::Date modified) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  auto files = foundation::FileManager::defaultManager();
  foundation::Error error;
  if (!files->writeFileAtomically(path, std::string_view(text), &error)) {
    CRSErrorLog("Unable to rewrite %s: %s", path.c_str(), error.description().c_str());
    return false;
  }
  files->setModificationDate(path, modified);
  return true;
}

// A record this process wrote is unlinked; anything else in its place (a
// folder, a link, a FIFO) is cleared without deleting what it may hold. What
// became of it, for the caller's line ("removed", "moved aside to ..."), or
// "" when it could not be cleared (said here).
std::string removeFile(const std::string& path) {
  const foundation::PlaceClearing cleared = CRSRemoveOwnFile(path);
  if (cleared.isClear()) return cleared.result == foundation::PlaceOutcome::kMovedAside ? cleared.outcome() : "removed";
  CRSErrorLog("Unable to clear %s: it is %s", path.c_str(),
              cleared.found.empty() ? ("left (" + cleared.failure + ")").c_str() : cleared.outcome().c_str());
  return "";
}

// Why a record cannot be used as it stands; empty when it can.
std::string damageOf(const RecordLines& lines) {
  if (!lines.exists) return "";
  if (!lines.read) return lines.found;
  if (lines.damaged > 0 && lines.whole.empty()) return "no readable line";
  return "";
}

// A record other than the metadata: removed when it cannot be used,
// rewritten with its whole lines when it was cut short. The number of lines
// it holds afterwards.
size_t checkRecord(const std::string& reportPath, const std::string& name) {
  const std::string path = foundation::appendingPathComponent(reportPath, name);
  RecordLines lines = readRecordLines(path, kCRSFileMaximumReadLength);
  const std::string damage = damageOf(lines);
  if (!damage.empty()) {
    const std::string fate = removeFile(path);
    if (!fate.empty()) {
      CRSErrorLog("The report %s holds %s (%s): it is not sent and is %s", reportPath.c_str(), name.c_str(),
                  damage.c_str(), fate.c_str());
    }
    return 0;
  }
  if (lines.damaged == 0) return lines.whole.size();
  if (rewriteRecord(path, lines.whole, lines.modified)) {
    CRSErrorLog("The report %s holds %s cut short (%zu damaged lines dropped): it is sent with the %zu lines it "
                "holds",
                reportPath.c_str(), name.c_str(), lines.damaged, lines.whole.size());
  }
  return lines.whole.size();
}

const char* crashSectionOf(const std::string& name) {
  if (name == "signal.crsrecord") return CRSRecordSection::kSignal;
  if (name == "mach_exception.crsrecord") return CRSRecordSection::kMachException;
  return CRSRecordSection::kException;
}

constexpr const char* kNoCrashLine = "no readable crash line";

// A crash record can be used when its first line, the crash itself, is
// whole: without it the rest says nothing of what happened.
bool crashRecordUsable(const RecordLines& lines, const std::string& name) {
  if (!lines.read || !lines.firstLineWhole || lines.sections.empty()) return false;
  return lines.sections.front().contains(crashSectionOf(name));
}

// The metadata's sections in the order the run writes them.
constexpr const char* kMetadataSections[] = {CRSRecordSection::kIdentity, CRSRecordSection::kHost,
                                             CRSRecordSection::kApplication, CRSRecordSection::kExecutable};

// The one section a metadata line holds, or null when the line is not one.
const char* metadataSectionOf(const nlohmann::json& line) {
  if (line.size() != 1) return nullptr;
  for (const char* name : kMetadataSections) {
    auto it = line.find(name);
    if (it != line.end() && it->is_object()) return name;
  }
  return nullptr;
}

bool hasSessionID(const nlohmann::json& identity) {
  auto it = identity.find(CRSRecordKey::kSessionId);
  return it != identity.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Replaces damaged metadata by one holding its whole sections, the identity
// naming the report by its folder (the run's execution identifier).
void checkMetadata(CRSInternalReport& report) {
  const std::string path = report.metadataPath();
  RecordLines lines = readRecordLines(path, kCRSMetadataMaximumLength);
  nlohmann::json kept[std::size(kMetadataSections)];
  size_t keptCount = 0;
  size_t misplaced = 0;
  for (const nlohmann::json& line : lines.sections) {
    const char* name = metadataSectionOf(line);
    if (name == nullptr) {
      ++misplaced;
      continue;
    }
    for (size_t i = 0; i < std::size(kMetadataSections); ++i) {
      if (std::strcmp(kMetadataSections[i], name) != 0 || !kept[i].is_null()) continue;
      kept[i] = line;
      ++keptCount;
    }
  }
  nlohmann::json& identity = kept[0];
  const bool named = !identity.is_null() && hasSessionID(identity[CRSRecordSection::kIdentity]);
  std::string damage;
  if (!lines.exists) {
    damage = "missing";
  } else if (!lines.read) {
    // A folder in its place would refuse the new file; a link or a FIFO is
    // replaced by it, never written through.
    const std::string fate = removeFile(path);
    damage = "unusable (" + lines.found + (fate.empty() || fate == "removed" ? "" : ", " + fate) + ")";
  } else if (lines.size == 0) {
    damage = "empty";
  } else if (lines.damaged > 0 || misplaced > 0) {
    damage = "damaged (" + std::to_string(lines.damaged + misplaced) + " of its lines)";
  } else if (!named) {
    damage = "without an identifier";
  }
  if (damage.empty()) return;

  if (!named) {
    if (identity.is_null()) identity = {{CRSRecordSection::kIdentity, nlohmann::json::object()}};
    identity[CRSRecordSection::kIdentity][CRSRecordKey::kSessionId] = report.identifier();
  }
  std::vector<std::string> text;
  for (const nlohmann::json& section : kept) {
    if (!section.is_null()) text.push_back(section.dump());
  }
  const bool rewritten = rewriteRecord(path, text, lines.exists ? lines.modified : foundation::Date::now());
  report.forgetMetadata();
  if (!rewritten) return;
  CRSErrorLog("The report %s had its metadata.crsrecord %s: it is replaced by one keeping %zu of its sections%s",
              report.path().c_str(), damage.c_str(), keptCount,
              named ? "" : (", and the report goes with the identifier " + report.identifier() +
                            " from its folder's name").c_str());
}

// The report's own log is never read or sent, but what stands in its place
// instead of a file (a folder, a link, a FIFO) is cleared with a line, as at
// every other file of the report: a folder with anything in it is moved
// aside and kept, the rest removed.
void checkSDKLog(const std::string& reportPath) {
  const std::string path = foundation::appendingPathComponent(reportPath, "sdk.log");
  auto files = foundation::FileManager::defaultManager();
  const foundation::PlaceClearing cleared = foundation::clearStatePlace(*files, path, foundation::PlaceBelongs::kFile);
  if (!cleared.changedThePlace()) return;
  CRSErrorLog("The report %s holds %s for its sdk.log: it is not read and is %s", reportPath.c_str(),
              cleared.found.c_str(), cleared.outcome().c_str());
}

// The records that make a report worth sending besides a crash.
bool isSubmittableRecord(const std::string& name) {
  return name == "custom_exception_a.crsrecord" || name == "custom_exception_b.crsrecord" ||
         name == "errors_a.crsrecord" || name == "errors_b.crsrecord";
}

}  // namespace

bool CRSCheckReportFiles(CRSInternalReport& report) {
  const std::string reportPath = report.path();

  // The crash first: a report whose crash left no usable record goes as a
  // whole, without a line for each of its files.
  bool crashed = false;
  std::vector<std::string> usable;
  // Each unusable crash record's name and what was found in it.
  std::vector<std::pair<std::string, std::string>> unusable;
  for (const std::string& name : CRSInternalReport::crashFileNames()) {
    RecordLines lines = readRecordLines(report.pathForContentFile(name), kCRSFileMaximumReadLength);
    if (!lines.exists) continue;
    crashed = true;
    if (crashRecordUsable(lines, name)) {
      usable.push_back(name);
    } else {
      unusable.emplace_back(name, lines.read ? kNoCrashLine : lines.found);
    }
  }
  if (crashed && usable.empty()) {
    std::string names;
    for (const auto& [name, found] : unusable) {
      names += (names.empty() ? "" : ", ") + name + ": " + found;
      // What is not a record in a record's place goes through the step now:
      // left there, it would pass for a crash at every launch.
      if (found == kNoCrashLine) continue;
      const std::string fate = removeFile(report.pathForContentFile(name));
      if (fate.starts_with("moved aside")) names += ", " + fate;
    }
    CRSErrorLog("A crash left the report %s without a readable record (%s): it is not sent and is removed",
                reportPath.c_str(), names.c_str());
    return false;
  }
  for (const auto& [name, found] : unusable) {
    const std::string fate = removeFile(report.pathForContentFile(name));
    if (fate.empty()) continue;
    if (found == kNoCrashLine) {
      CRSErrorLog("The report %s holds %s without a readable crash line: it is not sent and is %s",
                  reportPath.c_str(), name.c_str(), fate.c_str());
    } else {
      CRSErrorLog("The report %s holds %s (%s): it is not sent and is %s", reportPath.c_str(), name.c_str(),
                  found.c_str(), fate.c_str());
    }
  }

  checkSDKLog(reportPath);

  std::optional<std::vector<std::string>> names =
      foundation::FileManager::defaultManager()->contentsOfDirectory(reportPath);
  bool submittable = crashed;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const std::string extension = foundation::pathExtension(name);
    if (extension != "crsrecord" && extension != "symbolicated") continue;
    if (name == "metadata.crsrecord") continue;
    // A usable crash record is sent whole but for its cut tail.
    const size_t held = checkRecord(reportPath, name);
    if (isSubmittableRecord(name) && held > 0) submittable = true;
  }
  if (!submittable) {
    CRSErrorLog("The report %s holds no readable record to send: it is not sent and is removed", reportPath.c_str());
    return false;
  }
  // Only for a report that goes: one about to be removed gets no new file.
  checkMetadata(report);
  return true;
}

bool CRSCheckMarkerFile(const std::string& path, const char* name) {
  auto files = foundation::FileManager::defaultManager();
  // A bound of 0 reads nothing: it only tells an empty file from one with
  // bytes, and both from what is no file at all.
  foundation::BoundedRead probe = files->readBoundedFile(path, 0);
  if (probe.status == foundation::BoundedReadStatus::kRead || probe.status == foundation::BoundedReadStatus::kMissing)
    return false;
  // A folder would refuse the empty file made in its place, and a link
  // would lead a write elsewhere: the place is cleared now. What may hold
  // data (a file with bytes, a folder with anything in it) is moved aside
  // and kept, the rest removed; an empty file put there meanwhile is left.
  const bool holdsBytes = probe.status == foundation::BoundedReadStatus::kTooLarge;
  const foundation::PlaceClearing cleared = foundation::clearStatePlace(
      *files, path, holdsBytes ? foundation::PlaceBelongs::kNothing : foundation::PlaceBelongs::kFile);
  if (!cleared.changedThePlace()) return false;
  if (holdsBytes) {
    CRSErrorLog("The %s %s holds %llu bytes though it is made empty: it still counts as present, its content is "
                "not read and it is %s",
                name, path.c_str(), static_cast<unsigned long long>(probe.size), cleared.outcome().c_str());
  } else {
    const std::string what = cleared.found.empty() ? probe.whatWasFound() : cleared.found;
    const std::string done =
        cleared.result == foundation::PlaceOutcome::kRemoved ? "is removed" : "is " + cleared.outcome();
    CRSErrorLog("The %s %s is %s, not the empty file it is made as: it still counts as present and %s", name,
                path.c_str(), what.c_str(), done.c_str());
  }
  return cleared.isClear();
}

}  // namespace tessera
