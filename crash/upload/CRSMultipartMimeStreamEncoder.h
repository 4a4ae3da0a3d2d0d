// CRSMultipartMimeStreamEncoder: writes a multipart/form-data body (value
// parts and file parts between a header and a footer) to an output stream,
// counting the bytes it wrote. The legacy report upload posts such a body,
// written once into a package file by report packaging.
//
// CRSOutputStream is where the body goes: memory, or a file. A file stream
// collects the body and writes it through foundation::FileManager when it is
// closed, atomically: a package file is either absent or whole, never the
// torn start of a body that the next launch would post.
//
// Thread-safety: an encoder and its stream are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/UrlRequest.h"

namespace tessera {

// What every package begins with (headerData()).
inline constexpr std::string_view kCRSMultipartMimeHeader = "MIME-Version: 1.0\r\n";

class CRSOutputStream {
 public:
  using Data = std::vector<uint8_t>;

  static std::shared_ptr<CRSOutputStream> toMemory();
  // A stream that creates (or replaces) the file at path when it is closed.
  static std::shared_ptr<CRSOutputStream> toFileAtPath(std::string path);
  CRSOutputStream(const CRSOutputStream&) = delete;
  CRSOutputStream& operator=(const CRSOutputStream&) = delete;

  // Starts an empty body.
  void open();
  // Appends the bytes; returns how many were taken (all of them while the
  // stream is open, none otherwise).
  size_t write(const uint8_t* bytes, size_t length);
  // Ends the body. A file stream writes its file now; false when that fails
  // (the file is then left as it was).
  bool close();

  bool isOpen() const { return open_; }
  // What was written since open().
  const Data& data() const { return data_; }
  // The file's path; empty for a memory stream.
  const std::string& path() const { return path_; }

 private:
  explicit CRSOutputStream(std::string path) : path_(std::move(path)) {}
  std::string path_;
  Data data_;
  bool open_ = false;
};

class CRSMultipartMimeStreamEncoder {
 public:
  using Data = std::vector<uint8_t>;

  // A new boundary: an upper-case UUID text of 36 characters.
  static std::string generateBoundary();
  // A boundary of none gets a new one.
  static std::unique_ptr<CRSMultipartMimeStreamEncoder> encoderWithStream(std::shared_ptr<CRSOutputStream> stream,
                                                                          std::optional<std::string> boundary);
  CRSMultipartMimeStreamEncoder(std::shared_ptr<CRSOutputStream> stream, std::optional<std::string> boundary);
  CRSMultipartMimeStreamEncoder(const CRSMultipartMimeStreamEncoder&) = delete;
  CRSMultipartMimeStreamEncoder& operator=(const CRSMultipartMimeStreamEncoder&) = delete;

  // "multipart/form-data; boundary=<boundary>".
  static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);
  std::string contentTypeHTTPHeaderValue() const;
  // length() in decimal.
  std::string contentLengthHTTPHeaderValue() const;

  // beginEncoding, block, endEncoding; returns endEncoding's outcome.
  bool encode(const std::function<void()>& block);
  // Zeroes length, opens the stream and writes the header.
  void beginEncoding();
  // Writes the footer and closes the stream; false when the stream could not
  // be closed (a file that could not be written).
  bool endEncoding();
  Data headerData() const;
  Data footerData() const;

  // A text part. A missing value or empty field name is logged and writes
  // nothing.
  void addValue(const std::optional<std::string>& value, const std::string& fieldName);
  // A file part; no mime type: "application/octet-stream" without a
  // transfer-encoding line. Empty bytes, or an empty field or file name, are
  // logged and write nothing.
  void addFileData(const Data& data, const std::string& fileName, const std::optional<std::string>& mimeType,
                   const std::string& fieldName);
  // Reads the whole file, then addFileData.
  void addFile(const std::string& path, const std::string& fileName, const std::optional<std::string>& mimeType,
               const std::string& fieldName);

  // Writes the bytes and counts them in length(); a write the stream does
  // not take whole is logged and not counted.
  void writeData(const Data& data) { writeData(data.data(), data.size()); }
  void writeData(const std::string& text) { writeData(text.data(), text.size()); }
  // One write, not counted; true when the stream took every byte (logged
  // otherwise).
  bool writeBytes(const void* bytes, size_t length);

  // Encodes into memory with a new boundary and sets the request's
  // "Content-Type", "Content-Length" and body.
  static void populateRequest(net::UrlRequest& request,
                              const std::function<void(CRSMultipartMimeStreamEncoder& encoder)>& block);

  uint64_t length() const { return length_; }
  const std::string& boundary() const { return boundary_; }
  const std::shared_ptr<CRSOutputStream>& outputStream() const { return outputStream_; }

 private:
  void writeData(const void* bytes, size_t length);

  uint64_t length_ = 0;
  std::string boundary_;
  std::shared_ptr<CRSOutputStream> outputStream_;
};

}  // namespace tessera
