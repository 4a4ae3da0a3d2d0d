// CRSPackageReportOperation: packages one report directory for the legacy
// report service: a multipart/form-data body with the organisation ID, the
// report ID and every report file gzip-compressed, written into one file
// "<boundary>.multipartmime" in prepared-legacy. The uploader posts that file
// as the request body; its name gives the boundary, its size the length.
//
// Each report file's compressed copy ("<name>.gz") is left in the report
// directory, which the uploader removes after a successful packaging; a later
// packaging of the same directory skips those copies. Compression failures
// and unreadable files are written to the report's sdk.log.
//
// Thread-safety: runs synchronously on the thread that calls start(); nothing
// is shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/upload/CRSMultipartMimeStreamEncoder.h"
#include "platform/dispatch/OperationQueue.h"

namespace tessera {

class CRSPackageReportOperation : public dispatch::Operation {
 public:
  // orgID: the organisation ID of the server settings, none before they
  // were downloaded. It is all packaging reads of them.
  CRSPackageReportOperation(std::shared_ptr<CRSInternalReport> report, std::shared_ptr<CRSFileManager> fileManager,
                            std::optional<std::string> orgID);

  // Packages the report. Without an organisation ID nothing is written and
  // finalPath() stays empty; the report waits for a run with settings. A
  // cancel (checked between files) removes the package; a package file that
  // cannot be written leaves finalPath() empty.
  void main() override;

  // The package's path once packaging succeeded; nullopt before or after a
  // failure.
  const std::optional<std::string>& finalPath() const { return finalPath_; }
  void setFinalPath(std::optional<std::string> path) { finalPath_ = std::move(path); }

  std::string reportPath() const { return report_->path(); }
  std::string destinationDirectory() const { return fileManager_->legacyPreparedPath(); }
  // "<destinationDirectory>/<name>.multipartmime".
  std::string packagedPathWithName(const std::string& name) const;

  // Adds the file part of one report file: its gzip-compressed copy written
  // beside it, or, when compression fails, its own bytes as "text/plain".
  void encode(CRSMultipartMimeStreamEncoder& encoder, const foundation::Value::Data& data, const std::string& path);
  // Writes the bytes as a gzip file at path (zlib's default level). False
  // for empty bytes or any failure, logged to sdk.log.
  static bool compressData(const foundation::Value::Data& data, const std::string& path);

  const std::shared_ptr<CRSInternalReport>& report() const { return report_; }
  const std::shared_ptr<CRSFileManager>& fileManager() const { return fileManager_; }
  const std::optional<std::string>& orgID() const { return orgID_; }

 private:
  const std::shared_ptr<CRSInternalReport> report_;
  const std::shared_ptr<CRSFileManager> fileManager_;
  const std::optional<std::string> orgID_;
  std::optional<std::string> finalPath_;
};

}  // namespace tessera
