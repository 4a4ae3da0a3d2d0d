/*
 * Builds a multipart/form-data body part by part and hands it to a stream that gathers the bytes
 * in memory. A stream with a path puts them on disk at close, in one atomic write. Parts belong
 * between beginEncoding and endEncoding, because the stream takes bytes only while it is open.
 * What writeData gets through is added to length_, which later becomes the Content-Length value,
 * so that value is final only after endEncoding. A part with unusable input is logged and left
 * out, and the encoding goes on without it.
 */
#include "crash/upload/CRSMultipartMimeStreamEncoder.h"

#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSReportUtilities.h"
#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

std::shared_ptr<CRSOutputStream> CRSOutputStream::toMemory() {
  // The empty path marks a memory stream, which close() tests for. The constructor is private, so
  // std::make_shared could not call it.
  return std::shared_ptr<CRSOutputStream>(new CRSOutputStream(""));
}

std::shared_ptr<CRSOutputStream> CRSOutputStream::toFileAtPath(std::string path) {
  return std::shared_ptr<CRSOutputStream>(new CRSOutputStream(std::move(path)));
}

void CRSOutputStream::open() {
  data_.clear();
  open_ = true;
}

size_t CRSOutputStream::write(const uint8_t* bytes, size_t length) {
  if (!open_) return 0;
  data_.insert(data_.end(), bytes, bytes + length);
  return length;
}

bool CRSOutputStream::close() {
  if (!open_) return false;
  // Cleared before the file is written, so a second close() returns false instead of writing
  // again. After a failed write data_ still holds the body; after a good one it is empty.
  open_ = false;
  // A memory stream keeps its bytes after closing, which populateRequest relies on.
  if (path_.empty()) return true;
  foundation::Error error;
  if (!foundation::FileManager::defaultManager()->writeFileAtomically(path_, data_.data(), data_.size(), &error)) {
    CRSErrorLog("Failed to write multipart file %s: %s", path_.c_str(), error.localizedDescription().c_str());
    return false;
  }
  // The file holds the body now; keep no second copy of it.
  Data().swap(data_);
  return true;
}

std::string CRSMultipartMimeStreamEncoder::generateBoundary() { return CRSGenerateUUID(); }

std::unique_ptr<CRSMultipartMimeStreamEncoder> CRSMultipartMimeStreamEncoder::encoderWithStream(
    std::shared_ptr<CRSOutputStream> stream, std::optional<std::string> boundary) {
  return std::make_unique<CRSMultipartMimeStreamEncoder>(std::move(stream), std::move(boundary));
}

// A given boundary is used unchanged, even an empty one; only a missing one is generated.
CRSMultipartMimeStreamEncoder::CRSMultipartMimeStreamEncoder(std::shared_ptr<CRSOutputStream> stream,
                                                             std::optional<std::string> boundary)
    : boundary_(boundary ? std::move(*boundary) : generateBoundary()), outputStream_(std::move(stream)) {}

std::string CRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

std::string CRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string CRSMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const { return std::to_string(length_); }

bool CRSMultipartMimeStreamEncoder::encode(const std::function<void()>& block) {
  beginEncoding();
  block();
  return endEncoding();
}

void CRSMultipartMimeStreamEncoder::beginEncoding() {
  length_ = 0;
  // Opened before the header goes out, since a closed stream would take none of it. The header
  // counts: it is 19 bytes, and with a 36-character boundary the footer is 42, so a body without
  // parts has length 61.
  outputStream_->open();
  writeData(headerData());
}

bool CRSMultipartMimeStreamEncoder::endEncoding() {
  writeData(footerData());
  // The result is that of close() alone; a part that was skipped or a write that was logged does
  // not make it false.
  return outputStream_->close();
}

CRSMultipartMimeStreamEncoder::Data CRSMultipartMimeStreamEncoder::headerData() const {
  return Data(kCRSMultipartMimeHeader.begin(), kCRSMultipartMimeHeader.end());
}

CRSMultipartMimeStreamEncoder::Data CRSMultipartMimeStreamEncoder::footerData() const {
  std::string footer = "--" + boundary_ + "--\r\n";
  return Data(footer.begin(), footer.end());
}

void CRSMultipartMimeStreamEncoder::addValue(const std::optional<std::string>& value, const std::string& fieldName) {
  // A value that is present but empty passes and gives a part with empty content.
  if (!value || fieldName.empty()) {
    CRSErrorLog("name (%s) or value (%s) is invalid", fieldName.c_str(), value ? value->c_str() : "(null)");
    return;
  }
  // Each part starts with its own delimiter line and ends with a line break, so the next part's
  // delimiter, or the footer, begins on a new line. The blank line after the content type
  // separates the part's headers from its content.
  writeData("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"\r\n");
  writeData(std::string("Content-Type: text/plain\r\n\r\n"));
  writeData(*value + "\r\n");
}

void CRSMultipartMimeStreamEncoder::addFileData(const Data& data, const std::string& fileName,
                                                const std::optional<std::string>& mimeType,
                                                const std::string& fieldName) {
  if (data.empty()) {
    CRSErrorLog("Unable to MIME encode data with zero length (%s)", fieldName.c_str());
    return;
  }
  if (fieldName.empty() || fileName.empty()) {
    CRSErrorLog("name (%s) or fieldname (%s) is invalid", fieldName.c_str(), fileName.c_str());
    return;
  }
  std::string header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName +
                       "\"; filename=\"" + fileName + "\"\r\n";
  if (mimeType) {
    header += "Content-Type: " + *mimeType + "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  } else {
    header += "Content-Type: application/octet-stream\r\n\r\n";
  }
  writeData(header);
  writeData(data);
  writeData(std::string("\r\n"));
}

void CRSMultipartMimeStreamEncoder::addFile(const std::string& path, const std::string& fileName,
                                            const std::optional<std::string>& mimeType,
                                            const std::string& fieldName) {
  auto data = foundation::readFileWithMaximumLength(*foundation::FileManager::defaultManager(), path,
                                                  kCRSFileMaximumReadLength);
  // A read that yields nothing becomes empty bytes, which addFileData logs and turns into no part
  // at all.
  addFileData(data ? *data : Data(), fileName, mimeType, fieldName);
}

void CRSMultipartMimeStreamEncoder::writeData(const void* bytes, size_t length) {
  if (length == 0) return;
  size_t written = outputStream_->write(static_cast<const uint8_t*>(bytes), length);
  // The stream takes either everything or, when closed, nothing, so a mismatch here means that it
  // was not open.
  if (written != length) {
    CRSErrorLog("Failed to write data to stream");
    return;
  }
  length_ += written;
}

bool CRSMultipartMimeStreamEncoder::writeBytes(const void* bytes, size_t length) {
  // length_ is left alone, so bytes sent this way are missing from contentLengthHTTPHeaderValue().
  size_t written = outputStream_->write(static_cast<const uint8_t*>(bytes), length);
  if (written != length) {
    CRSErrorLog("Failed to write bytes to stream");
    return false;
  }
  return true;
}

void CRSMultipartMimeStreamEncoder::populateRequest(
    net::UrlRequest& request, const std::function<void(CRSMultipartMimeStreamEncoder& encoder)>& block) {
  auto stream = CRSOutputStream::toMemory();
  CRSMultipartMimeStreamEncoder encoder(stream, std::nullopt);
  // The block runs before encode returns. The headers and the body are read afterwards, when the
  // footer has been counted and written.
  encoder.encode([&] { block(encoder); });
  request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
  request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
  request.setHTTPBody(stream->data());
}

}  // namespace tessera
