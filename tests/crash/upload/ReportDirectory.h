// Report directories on disk for the tests of the report message, packaging
// and upload: files written byte for byte, a metadata file in the layout the
// context set-up writes, and the message decoded back from its bytes or from
// the collection service's requests.
#pragma once

#include <gtest/gtest.h>
#include <pb_decode.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash/upload/proto/crash_report.pb.h"
#include "tests/common/Bytes.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/TestHome.h"

namespace tessera::test {

inline void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// "metadata.crsrecord" of a run: identity, host and application lines.
inline std::string metadataRecord(const std::string& platform = "ios", const std::string& displayVersion = "4.2",
                                  const std::string& sessionID = "0123456789abcdef0123456789abcdef") {
  return R"({"identity":{"session_id":")" + sessionID +
         R"(","build_version":"7.3.0","install_id":"INSTALL-1"}})"
         "\n"
         R"({"host":{"platform":")" +
         platform +
         R"(","os_display_version":"6.1.0"}})"
         "\n"
         R"({"application":{"build_version":"42","display_version":")" +
         displayVersion + R"("}})" "\n";
}

// A report directory (under the home unless absolute) holding the files.
inline std::string makeReportDirectory(const std::string& name, const std::map<std::string, std::string>& files) {
  std::string dir = name.starts_with("/") ? name : homePath() + "/" + name;
  std::filesystem::create_directories(dir);
  for (const auto& [file, contents] : files) writeFile(dir + "/" + file, contents);
  return dir;
}

// The report message decoded from bytes, released when the holder goes.
struct DecodedReport {
  revavi_rarivuviduv_Report report = revavi_rarivuviduv_Report_init_zero;
  bool ok = false;

  explicit DecodedReport(const std::vector<uint8_t>& bytes) {
    pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
    ok = pb_decode(&stream, revavi_rarivuviduv_Report_fields, &report);
  }
  explicit DecodedReport(const std::string& bytes) : DecodedReport(std::vector<uint8_t>(bytes.begin(), bytes.end())) {}
  ~DecodedReport() { pb_release(revavi_rarivuviduv_Report_fields, &report); }
  DecodedReport(const DecodedReport&) = delete;
  DecodedReport& operator=(const DecodedReport&) = delete;

  static std::string text(const pb_bytes_array_t* bytes) {
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes), bytes->size) : "<absent>";
  }
  // File names and contents in message order.
  std::vector<std::pair<std::string, std::string>> files() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (pb_size_t i = 0; i < report.apple_payload.files_count; ++i)
      out.emplace_back(text(report.apple_payload.files[i].filename), text(report.apple_payload.files[i].contents));
    return out;
  }
};

// The crash reports (log source 1206) the requests carry, from request
// `from` on, each as its files by name; a payload that does not decode is
// left out.
inline std::vector<std::map<std::string, std::string>> decodedCrashReports(
    const std::vector<ReceivedRequest>& requests, size_t from = 0) {
  std::vector<std::map<std::string, std::string>> reports;
  for (size_t i = from; i < requests.size(); ++i) {
    for (const ReceivedSource& source : requests[i].sources) {
      if (source.logSource != 1206) continue;
      for (const std::string& payload : source.payloads) {
        DecodedReport decoded(payload);
        if (!decoded.ok) continue;
        std::map<std::string, std::string> files;
        for (auto& [name, contents] : decoded.files()) files[name] = std::move(contents);
        reports.push_back(std::move(files));
      }
    }
  }
  return reports;
}

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string fileName;  // empty for a value part
  std::string contentType;
  std::string transferEncoding;
  std::string body;
};

// The parts of a body written by the multipart encoder, whose header is
// "MIME-Version: 1.0" and whose parts carry their headers line by line.
// complete says whether the body ended with the closing boundary.
struct MultipartBody {
  bool complete = false;
  std::vector<MultipartPart> parts;
};

inline MultipartBody parseMultipart(const std::string& body, const std::string& boundary) {
  MultipartBody result;
  const std::string header = "MIME-Version: 1.0\r\n";
  if (!body.starts_with(header)) return result;
  const std::string delimiter = "--" + boundary;
  size_t at = header.size();
  while (body.compare(at, delimiter.size(), delimiter) == 0) {
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      result.complete = at + 4 == body.size();
      return result;
    }
    if (body.compare(at, 2, "\r\n") != 0) return result;
    at += 2;
    MultipartPart part;
    size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return result;
    std::string headers = body.substr(at, headersEnd - at + 2);
    for (size_t line = 0; line < headers.size();) {
      size_t end = headers.find("\r\n", line);
      std::string text = headers.substr(line, end - line);
      line = end + 2;
      auto quoted = [&](const std::string& key) {
        size_t start = text.find(key + "=\"");
        if (start == std::string::npos) return std::string();
        start += key.size() + 2;
        return text.substr(start, text.find('"', start) - start);
      };
      if (text.starts_with("Content-Disposition: form-data;")) {
        part.name = quoted("name");
        part.fileName = quoted("filename");
      } else if (text.starts_with("Content-Type: ")) {
        part.contentType = text.substr(14);
      } else if (text.starts_with("Content-Transfer-Encoding: ")) {
        part.transferEncoding = text.substr(27);
      }
    }
    at = headersEnd + 4;
    size_t next = body.find("\r\n" + delimiter, at);
    if (next == std::string::npos) return result;
    part.body = body.substr(at, next - at);
    result.parts.push_back(std::move(part));
    at = next + 2;
  }
  return result;
}

}  // namespace tessera::test
