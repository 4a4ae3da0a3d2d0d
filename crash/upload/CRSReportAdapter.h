// CRSReportAdapter: one prepared report directory as the crash report message
// (crash/upload/proto/crash_report.proto) the back end reads on the new report
// endpoint. It reads the identifying fields of "metadata.crsrecord" and the
// whole of every record file of the directory, builds the message when it is
// made, and is the transport event's data object: transportBytes() gives the
// encoded message.
//
// Every bytes field of the message is allocated and filled (a missing or null
// value becomes the empty string), so each goes on the wire, an empty one
// with length 0. Failures are logged through CRSErrorLog and leave the field
// concerned empty; making an adapter never fails.
//
// Thread-safety: built on one thread; once built, the const methods may be
// called from any thread (the transport reads the bytes on its own queues).
// setReport is for the thread that owns the adapter, before it is shared.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/report/CRSInternalReport.h"
#include "crash/upload/proto/crash_report.pb.h"
#include "transport/RDTCOREvent.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class CRSReportAdapter final : public RDTCOREventDataObject {
 public:
  // Stores both, reads the metadata (loadMetaDataFile) and builds the
  // message (protoReport): the message is complete when this returns.
  CRSReportAdapter(std::string folderPath, std::string revaviAppID);
  // Releases the message's allocations.
  ~CRSReportAdapter() override;
  CRSReportAdapter(const CRSReportAdapter&) = delete;
  CRSReportAdapter& operator=(const CRSReportAdapter&) = delete;

  // The encoded message, or nullopt when the encoder fails (logged with the
  // encoder's error text). The uploader calls this before it hands anything
  // to the transport, so a message that cannot be encoded is never sent. A
  // successful encoding is kept until setReport.
  std::optional<std::vector<uint8_t>> encodedReport() const;
  // The encoded message as the transport reads it (the kept encoding when
  // there is one). After a failed encode: the bytes written so far,
  // zero-filled to the size the sizing pass gave.
  std::vector<uint8_t> transportBytes() const override;

  // Reads "metadata.crsrecord" and makes identity, host and application from
  // its "identity", "host" and "application" dictionaries.
  void loadMetaDataFile();
  // The dictionaries of all lines merged in line order (a later line's key
  // replaces an earlier one's); an empty object when there are none.
  static nlohmann::json combinedDictionariesFromFilePath(const std::string& path);
  // Each line's JSON object, in order. An unreadable file gives none; empty
  // lines are skipped; a line that does not parse is logged with its line
  // number (counting from 1, empty lines included) and skipped.
  static std::vector<nlohmann::json> dictionariesFromEachLineOfFile(const std::string& path);

  // A new message from the stored fields and the directory's files. The
  // caller owns it (release with pb_release).
  revavi_rarivuviduv_Report protoReport() const;
  // A new payload of every record file, in clsRecordFilePaths() order; a file
  // that cannot be read keeps its entry with empty contents.
  revavi_rarivuviduv_FilesPayload protoFilesPayload() const;
  // Full paths of the directory's entries with the extension "crsrecord" or
  // "symbolicated" (any letter case), sorted ignoring letter case.
  std::vector<std::string> clsRecordFilePaths() const;
  // "ios" 1, "tvos" 2, "mac" 5 after lower-casing; 0 otherwise or for none.
  static revavi_rarivuviduv_Platform protoPlatformFromString(const std::optional<std::string>& platform);

  const std::string& folderPath() const { return folderPath_; }
  const std::string& revaviAppID() const { return revaviAppID_; }
  const CRSRecordIdentity& identity() const { return identity_; }
  const CRSRecordHost& host() const { return host_; }
  const CRSRecordApplication& application() const { return application_; }
  // The message the adapter owns.
  const revavi_rarivuviduv_Report& report() const { return report_; }
  // Takes ownership of report, releasing the message held before.
  void setReport(revavi_rarivuviduv_Report report);

 private:
  // Encodes into out (sized by a first, sizing pass); false on failure, with
  // out holding what was written.
  bool encode(std::vector<uint8_t>& out) const;

  std::string folderPath_;
  std::string revaviAppID_;
  CRSRecordIdentity identity_;
  CRSRecordHost host_;
  CRSRecordApplication application_;
  revavi_rarivuviduv_Report report_ = revavi_rarivuviduv_Report_init_zero;
  // The transport reads the bytes once when the event is given its payload
  // and again for each copy it makes; a report's files are encoded once.
  mutable base::Mutex encodedMutex_;
  mutable std::optional<std::vector<uint8_t>> encoded_ GUARDED_BY(encodedMutex_);
};

}  // namespace tessera
