// A port on 127.0.0.1 where every connection is refused, for as long as the
// object lives. The socket stays bound without listening: the kernel answers
// each connection with a reset, and no other socket (another test program's
// server on a busy machine) can take the port over meanwhile, as it could a
// port that was merely found free and let go.
//
// TurningAwayPort below fails every ask as promptly, and counts them.
//
// Thread-safety: port(), baseUrl() and asks() may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

 protected:
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RefusingPort : public LoopbackPort {
 public:
  RefusingPort() : LoopbackPort(false) {}
};

// A port on 127.0.0.1 where every request is turned away as soon as it has
// arrived, counted: its connection is reset, nothing answered, so the ask
// fails at once as at a port that refuses. A connection on which nothing is
// asked (a spare one a client opens ahead) is not counted. Its one thread
// ends with the object.
class TurningAwayPort : public LoopbackPort {
 public:
  TurningAwayPort() : LoopbackPort(true) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test port: no pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~TurningAwayPort() {
    const char stop = 's';
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // The requests that arrived whole, each turned away.
  int asks() const { return asks_.load(); }

 private:
  void run() {
    std::map<int, std::string> open;  // connection -> what it sent so far
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd(), POLLIN, 0}};
      for (const auto& entry : open) fds.push_back({entry.first, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) != 0) {
        const int connection = ::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) open[connection];
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int connection = fds[i].fd;
        char buffer[4096];
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got > 0) {
          std::string& sent = open[connection];
          sent.append(buffer, static_cast<size_t>(got));
          if (sent.find("\r\n\r\n") == std::string::npos) continue;
          ++asks_;
          // Reset, not closed in order: the client reads no answer at all.
          const linger reset{1, 0};
          ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if (got < 0 && errno == EINTR) {
          continue;
        }
        ::close(connection);
        open.erase(connection);
      }
    }
    for (const auto& entry : open) ::close(entry.first);
  }

  int wake_[2] = {-1, -1};
  std::atomic<int> asks_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 that takes connections (the kernel completes them)
// and never answers: a request asked of it waits until its own timeout.
class SilentPort : public LoopbackPort {
 public:
  SilentPort() : LoopbackPort(true) {}
};

}  // namespace tessera::test
