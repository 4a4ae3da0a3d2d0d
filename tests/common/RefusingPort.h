// A port on 127.0.0.1 where every connection is refused, for as long as the
// object lives. The socket stays bound without listening: the kernel answers
// each connection with a reset, and no other socket (another test program's
// server on a busy machine) can take the port over meanwhile, as it could a
// port that was merely found free and let go.
//
// Thread-safety: port() and baseUrl() may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tessera::test {

// A socket bound to a free port on 127.0.0.1, listening or not; throws when
// none can be had.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listens) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listens && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("test port: cannot bind a socket on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RefusingPort : public LoopbackPort {
 public:
  RefusingPort() : LoopbackPort(false) {}
};

// A port on 127.0.0.1 that takes connections (the kernel completes them)
// and never answers: a request asked of it waits until its own timeout.
class SilentPort : public LoopbackPort {
 public:
  SilentPort() : LoopbackPort(true) {}
};

}  // namespace tessera::test
