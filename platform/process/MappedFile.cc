#include "platform/process/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessera::process {

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path) {
  // The path comes from a list an earlier run wrote: it may name a FIFO,
  // which must not hold the open until a writer comes, or a terminal, which
  // must not become the process's. What was opened is judged from the
  // descriptor, so nothing put at the path in between is mapped unchecked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  void* mapping = MAP_FAILED;
  size_t size = 0;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size = static_cast<size_t>(status.st_size);
    mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(mapping), size));
}

MappedFile::~MappedFile() { ::munmap(const_cast<uint8_t*>(bytes_), size_); }

}  // namespace tessera::process
