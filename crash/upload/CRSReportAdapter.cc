/*
 * Turns a report directory into a nanopb Report message and its encoded bytes. Construction reads
 * metadata.crsrecord into identity, host and application records, then builds report_ from them
 * and from the contents of the record files in the folder. The message's strings and arrays are
 * heap blocks owned by report_, and pb_release frees them on replacement or destruction.
 * encodedReport() keeps its bytes under encodedMutex_ until setReport() drops them, while
 * transportBytes() uses kept bytes if there are some and otherwise encodes afresh without storing
 * the result.
 */
#include "crash/upload/CRSReportAdapter.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSReportUtilities.h"
#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

namespace {

// A new counted byte array holding the bytes; null when it cannot be had,
// which leaves the field off the wire.
pb_bytes_array_t* CRSEncodeData(const void* bytes, size_t length) {
  // Allocated with malloc because pb_release later frees the block through nanopb's allocator,
  // which is free() by default. The size macro adds room for the count in front of the bytes.
  auto* array = static_cast<pb_bytes_array_t*>(malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(length)));
  if (array == nullptr) return nullptr;
  array->size = static_cast<pb_size_t>(length);
  // The guard lets callers pass a null pointer with length 0, which gives an empty array rather
  // than a null one.
  if (length > 0) memcpy(array->bytes, bytes, length);
  return array;
}

// A record field as a counted byte array: a string's UTF-8 bytes; a null
// value is logged and, like a missing one (or one that is no string), sent
// as the empty string.
pb_bytes_array_t* CRSEncodeString(const CRSRecordField& value) {
  std::string text;
  if (value && value->is_null()) {
    CRSErrorLog(
        "Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at CRSEncodeString to "
        "debug.");
  } else if (value && value->is_string()) {
    text = value->get_ref<const std::string&>();
  }
  return CRSEncodeData(text.data(), text.size());
}

pb_bytes_array_t* CRSEncodeString(const std::string& text) { return CRSEncodeData(text.data(), text.size()); }

std::optional<std::string> stringField(const CRSRecordField& value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// Returns a reference into combined, so the caller must keep that object alive while using the
// result. A missing section yields the shared null value, which is static so that the reference
// outlives the call.
const nlohmann::json& section(const nlohmann::json& combined, const char* name) {
  static const nlohmann::json none;
  if (!combined.is_object()) return none;
  auto it = combined.find(name);
  return it == combined.end() ? none : *it;
}

}  // namespace

CRSReportAdapter::CRSReportAdapter(std::string folderPath, std::string revaviAppID)
    : folderPath_(std::move(folderPath)),
      revaviAppID_(std::move(revaviAppID)),
      identity_(nlohmann::json()),
      host_(nlohmann::json()),
      application_(nlohmann::json()) {
  // Must come before protoReport(), which reads the three records filled in here.
  loadMetaDataFile();
  report_ = protoReport();
}

CRSReportAdapter::~CRSReportAdapter() { pb_release(revavi_rarivuviduv_Report_fields, &report_); }

// Takes over the report's heap blocks: the struct is copied shallowly and its pointers are
// released with report_, so the caller must not release them too. The kept encoding belongs to the
// old message and is dropped.
void CRSReportAdapter::setReport(revavi_rarivuviduv_Report report) {
  pb_release(revavi_rarivuviduv_Report_fields, &report_);
  report_ = report;
  base::MutexLock lock(encodedMutex_);
  encoded_.reset();
}

void CRSReportAdapter::loadMetaDataFile() {
  nlohmann::json combined =
      combinedDictionariesFromFilePath(foundation::appendingPathComponent(folderPath_, "metadata.crsrecord"));
  identity_ = CRSRecordIdentity(section(combined, CRSRecordSection::kIdentity));
  host_ = CRSRecordHost(section(combined, CRSRecordSection::kHost));
  application_ = CRSRecordApplication(section(combined, CRSRecordSection::kApplication));
}

nlohmann::json CRSReportAdapter::combinedDictionariesFromFilePath(const std::string& path) {
  nlohmann::json combined = nlohmann::json::object();
  for (const nlohmann::json& line : dictionariesFromEachLineOfFile(path)) {
    if (!line.is_object()) continue;
    // Later lines win key by key: {"a":1} followed by {"a":2,"b":3} gives {"a":2,"b":3}. The
    // replacement is of whole values, so nested objects are not merged.
    for (auto it = line.begin(); it != line.end(); ++it) combined[it.key()] = it.value();
  }
  return combined;
}

std::vector<nlohmann::json> CRSReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
  std::vector<nlohmann::json> lines;
  auto bytes =
      foundation::readFileWithMaximumLength(*foundation::FileManager::defaultManager(), path, kCRSFileMaximumReadLength);
  if (!bytes) return lines;
  const std::optional<std::string> text = std::string(bytes->begin(), bytes->end());
  size_t start = 0;
  int lineNumber = 0;
  // With "{}\n{}" (5 bytes) the pieces are 0-2 and 3-5, then start becomes 6 and the loop ends. A
  // trailing newline yields one last empty piece, which is skipped.
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    // Counted before the blank-line check, so the number logged for a bad line matches its
    // position in the file.
    ++lineNumber;
    std::string_view piece(text->data() + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    try {
      lines.push_back(nlohmann::json::parse(piece));
    } catch (const nlohmann::json::exception& error) {
      // A line that does not parse, such as one cut off in mid-write, is logged and dropped; the
      // lines around it are kept.
      CRSErrorLog("Failed to read JSON from file (%s) line (%d) with error: %s", path.c_str(), lineNumber,
                  error.what());
    }
  }
  return lines;
}

std::vector<std::string> CRSReportAdapter::clsRecordFilePaths() const {
  std::vector<std::string> paths;
  foundation::Error error;
  auto names = foundation::FileManager::defaultManager()->contentsOfDirectory(folderPath_, &error);
  if (!names) {
    CRSErrorLog("Failed to find .crsrecords from %s with error: %s", folderPath_.c_str(),
                error.localizedDescription().c_str());
    return paths;
  }
  for (const std::string& name : *names) {
    // The extension is compared in lower case, so "X.CRSRECORD" is picked up as well.
    std::string extension = CRSLowercased(foundation::pathExtension(name));
    if (extension == "crsrecord" || extension == "symbolicated")
      paths.push_back(foundation::appendingPathComponent(folderPath_, name));
  }
  // Letter case does not order the files; names equal but for case keep a
  // fixed order between them.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return CRSLowercased(a) < CRSLowercased(b);
  });
  return paths;
}

revavi_rarivuviduv_FilesPayload CRSReportAdapter::protoFilesPayload() const {
  revavi_rarivuviduv_FilesPayload payload = revavi_rarivuviduv_FilesPayload_init_zero;
  std::vector<std::string> paths = clsRecordFilePaths();
  if (paths.empty()) return payload;
  using File = revavi_rarivuviduv_FilesPayload_File;
  // Zeroed memory matters here: a filename or contents whose allocation fails stays null, which
  // nanopb treats as absent. The array passes to the returned payload and is freed with the report
  // that holds it.
  auto* files = static_cast<File*>(calloc(paths.size(), sizeof(File)));
  if (files == nullptr) return payload;
  auto fileManager = foundation::FileManager::defaultManager();
  for (size_t i = 0; i < paths.size(); ++i) {
    files[i].filename = CRSEncodeString(foundation::lastPathComponent(paths[i]));
    foundation::Error error;
    auto contents = foundation::readFileWithMaximumLength(*fileManager, paths[i], kCRSFileMaximumReadLength, &error);
    if (!contents) {
      CRSErrorLog("Failed to read from %s with error: %s", paths[i].c_str(), error.localizedDescription().c_str());
      // An unreadable file keeps its entry, with its name and empty contents, so files_count still
      // equals the number of paths.
      files[i].contents = CRSEncodeData(nullptr, 0);
    } else {
      files[i].contents = CRSEncodeData(contents->data(), contents->size());
    }
  }
  payload.files = files;
  payload.files_count = static_cast<pb_size_t>(paths.size());
  return payload;
}

// Letter case is ignored, so "iOS" and "ios" give the same value. A missing name and an unlisted
// one both end as unknown.
revavi_rarivuviduv_Platform CRSReportAdapter::protoPlatformFromString(const std::optional<std::string>& platform) {
  if (!platform) return revavi_rarivuviduv_Platform_PLATFORM_UNKNOWN;
  std::string name = CRSLowercased(*platform);
  if (name == "ios") return revavi_rarivuviduv_Platform_PLATFORM_IOS;
  if (name == "tvos") return revavi_rarivuviduv_Platform_PLATFORM_TVOS;
  if (name == "mac") return revavi_rarivuviduv_Platform_PLATFORM_MAC;
  return revavi_rarivuviduv_Platform_PLATFORM_UNKNOWN;
}

// Each call allocates a new message that the caller owns and must release, or hand to setReport().
revavi_rarivuviduv_Report CRSReportAdapter::protoReport() const {
  revavi_rarivuviduv_Report report = revavi_rarivuviduv_Report_init_zero;
  report.sdk_version = CRSEncodeString(identity_.build_version);
  report.vad_app_id = CRSEncodeString(revaviAppID_);
  report.platform = protoPlatformFromString(stringField(host_.platform));
  report.installation_uuid = CRSEncodeString(identity_.install_id);
  report.build_version = CRSEncodeString(application_.build_version);
  report.display_version = CRSEncodeString(application_.display_version);
  report.apple_payload = protoFilesPayload();
  // nanopb leaves a submessage out unless its has_ flag is set, so a folder without record files
  // sends no payload at all.
  report.has_apple_payload = report.apple_payload.files_count > 0;
  return report;
}

bool CRSReportAdapter::encode(std::vector<uint8_t>& out) const {
  out.clear();
  // The first pass stores nothing and merely counts bytes, so the buffer can be sized exactly for
  // the second. Both passes must see the same report_, or the size would no longer fit.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, revavi_rarivuviduv_Report_fields, &report_)) {
    CRSErrorLog("Error in nanopb encoding for size: %s", PB_GET_ERROR(&sizing));
    return false;
  }
  out.assign(sizing.bytes_written, 0);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  if (!pb_encode(&stream, revavi_rarivuviduv_Report_fields, &report_)) {
    CRSErrorLog("Error in nanopb encoding for bytes: %s", PB_GET_ERROR(&stream));
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> CRSReportAdapter::encodedReport() const {
  // Held during encoding too, so callers arriving together share one encoding. A failure is not
  // remembered, and the next call tries again.
  base::MutexLock lock(encodedMutex_);
  if (!encoded_) {
    std::vector<uint8_t> bytes;
    if (!encode(bytes)) return std::nullopt;
    encoded_ = std::move(bytes);
  }
  return encoded_;
}

std::vector<uint8_t> CRSReportAdapter::transportBytes() const {
  {
    // The lock covers just the copy of the kept bytes; the encoding below runs without it.
    base::MutexLock lock(encodedMutex_);
    if (encoded_) return *encoded_;
  }
  std::vector<uint8_t> bytes;
  encode(bytes);
  return bytes;
}

}  // namespace tessera
