/*
 * Packs one report directory into a single multipart file by streaming each part through the
 * encoder. main() opens the package under a fresh boundary, writes the ID fields, then hands each
 * readable file to encode(), which asks compressData() for a gzip copy on disk and adds that copy,
 * or the raw bytes if compression fails. The result is published through finalPath_ last, once the
 * encoder has reported success and no cancel is pending.
 */
#include "crash/upload/CRSPackageReportOperation.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

namespace {

// The record-file layer's write loop: the rest of the bytes until all are
// taken, at most 50 calls; a call that takes nothing fails.
bool writeBytesToGZFile(const uint8_t* bytes, size_t length, gzFile file) {
  size_t remaining = length;
  // gzwrite may take fewer bytes than offered, so each pass resumes at the first byte not yet
  // taken: of 10 bytes with 4 taken, the next call starts at offset 4 with 6 left. A length of 0
  // skips the loop and counts as success.
  for (int attempt = 0; attempt < 50 && remaining > 0; ++attempt) {
    errno = 0;
    int written = gzwrite(file, bytes + (length - remaining), static_cast<unsigned>(remaining));
    if (written <= 0) {
      int zlibError = 0;
      const char* zlibText = gzerror(file, &zlibError);
      CRSSDKLogError("Error: failed to write compressed bytes %d, %s, %s \n", zlibError, zlibText, strerror(errno));
      return false;
    }
    remaining -= static_cast<size_t>(written);
  }
  return remaining == 0;
}

}  // namespace

CRSPackageReportOperation::CRSPackageReportOperation(std::shared_ptr<CRSInternalReport> report,
                                                     std::shared_ptr<CRSFileManager> fileManager,
                                                     std::optional<std::string> orgID)
    : report_(std::move(report)), fileManager_(std::move(fileManager)), orgID_(std::move(orgID)) {}

std::string CRSPackageReportOperation::packagedPathWithName(const std::string& name) const {
  return foundation::appendingPathComponent(destinationDirectory(), name + ".multipartmime");
}

void CRSPackageReportOperation::main() {
  if (!orgID_ || orgID_->empty()) {
    CRSDebugLog(
        "[Rarivuviduv:PackageReport] Skipping packaging of report with id '%s' this run of the app because "
        "Organization ID was nil. Report will upload once settings are download successfully",
        report_->identifier().c_str());
    return;
  }
  // Cleared first so that a second run that fails or is cancelled does not leave the earlier run's
  // path behind.
  finalPath_.reset();
  std::string boundary = CRSMultipartMimeStreamEncoder::generateBoundary();
  std::string packagePath = packagedPathWithName(boundary);
  auto stream = CRSOutputStream::toFileAtPath(packagePath);
  CRSMultipartMimeStreamEncoder encoder(stream, boundary);
  bool written = encoder.encode([&] {
    encoder.addValue(*orgID_, "org_id");
    if (!report_->identifier().empty()) encoder.addValue(report_->identifier(), "report_id");
    fileManager_->enumerateFilesInDirectory(reportPath(), [&](const std::string& path, const std::string& extension) {
      // The enumeration cannot be stopped from here, so after a cancel each remaining file is
      // passed over. Skipping "gz" keeps a copy of "a.log" left as "a.log.gz" from being
      // compressed and sent again.
      if (isCancelled() || extension == "gz") return;
      auto data = fileManager_->dataWithContentsOfFile(path);
      if (!data || data->empty()) {
        CRSSDKLogError("Error: unable to read data for compression: %s\n",
                       foundation::lastPathComponent(path).c_str());
        // One unreadable or empty file costs its own part; the rest of the report is still
        // packaged.
        return;
      }
      encode(encoder, *data, path);
    });
  });
  // Checked after encode() has returned, and ahead of finalPath_, so a cancelled run deletes its
  // partial package and publishes no path.
  if (isCancelled()) {
    fileManager_->removeItemAtPath(packagePath, CRSFileManager::Wrote::kFile);
    return;
  }
  if (written) finalPath_ = packagePath;
}

void CRSPackageReportOperation::encode(CRSMultipartMimeStreamEncoder& encoder, const foundation::Value::Data& data,
                                       const std::string& path) {
  if (path.empty()) {
    CRSSDKLogError("Error: path is invalid\n");
    return;
  }
  std::string compressedPath = path + ".gz";
  std::string fieldName = foundation::lastPathComponent(path);
  std::string fileName = foundation::lastPathComponent(compressedPath);
  if (compressData(data, compressedPath)) {
    encoder.addFile(compressedPath, fileName, std::string("application/x-gzip"), fieldName);
  } else {
    CRSSDKLogError("Error: compression failed for %s\n", fileName.c_str());
    encoder.addFileData(data, fileName, std::string("text/plain"), fieldName);
  }
}

bool CRSPackageReportOperation::compressData(const foundation::Value::Data& data, const std::string& path) {
  errno = 0;
  gzFile file = gzopen(path.c_str(), "w");
  if (file == nullptr) {
    CRSSDKLogError("Error: unable to open file for compression %s\n", strerror(errno));
    return false;
  }
  bool written = writeBytesToGZFile(data.data(), data.size(), file);
  // gzclose writes out what zlib still buffers, so a full disk may show up here first. It runs
  // even after a failed write, since it also frees the handle.
  bool closed = gzclose(file) == Z_OK;
  return !data.empty() && written && closed;
}

}  // namespace tessera
