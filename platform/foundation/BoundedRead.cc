#include "platform/foundation/BoundedRead.h"

#include <cerrno>

#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {

std::optional<Value::Data> readFileWithMaximumLength(FileManager& files, const std::string& path,
                                                     uint64_t maximumLength, Error* error) {
  const std::string action = "Reading file of at most " + std::to_string(maximumLength) + " bytes";
  std::optional<FileAttributes> attributes = files.attributesOfItem(path, error);
  if (!attributes) return std::nullopt;
  if (attributes->size > maximumLength) {
    internal::failFile(error, internal::FileOperation::Read, path, EFBIG, action);
    return std::nullopt;
  }
  std::optional<Value::Data> content = files.readFile(path, error);
  // It may have grown between the two looks.
  if (content && content->size() > maximumLength) {
    internal::failFile(error, internal::FileOperation::Read, path, EFBIG, action);
    return std::nullopt;
  }
  return content;
}

}  // namespace tessera::foundation
