// Helpers shared by the network client's tests: a logger delegate that keeps
// every message, a port where nothing listens, and the contents of the
// folders where temporary files could be left. Test-thread only, except
// the logger, which any thread may call.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULNetworkURLSession.h"

namespace tessera::test {

class RecordingNetworkLogger : public RULNetworkLoggerDelegate {
 public:
  struct Message {
    int64_t level;
    int64_t code;
    std::string text;
    std::vector<foundation::Value> contexts;
  };

  void RULNetwork_logWithLevel(int64_t level, int64_t code, const std::string& message,
                               const std::vector<foundation::Value>& contexts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({level, code, message, contexts});
  }
  void RULNetwork_logWithLevel(int64_t level, int64_t code, const std::string& message,
                               const foundation::Value& context) override {
    RULNetwork_logWithLevel(level, code, message, std::vector<foundation::Value>{context});
  }
  void RULNetwork_logWithLevel(int64_t level, int64_t code, const std::string& message) override {
    RULNetwork_logWithLevel(level, code, message, std::vector<foundation::Value>{});
  }

  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The codes logged so far, in order.
  std::vector<int64_t> codes() {
    std::vector<int64_t> out;
    for (const Message& m : messages()) out.push_back(m.code);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// A listener on 127.0.0.1 that reads the start of each request and then
// resets the connection, before a byte of response: a server that falls
// over. (Reset before the request is read, a client may take it for a
// refused connection.)
class ResettingListener {
 public:
  ResettingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // the listener was shut down
        char request[1024];
        [[maybe_unused]] ssize_t read = ::recv(client, request, sizeof request, 0);
        linger abort{1, 0};     // close with a reset, not an orderly end
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
      }
    });
  }
  ~ResettingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  ResettingListener(const ResettingListener&) = delete;
  ResettingListener& operator=(const ResettingListener&) = delete;

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The folder of background upload files.
inline std::string networkTemporaryFolder() {
  return system::applicationSupportDirectory() + "/RUL/Network/RULNetworkTemporaryDirectory";
}

// Every file left in the upload folder and in the home's tmp folder.
inline std::vector<std::string> leftoverFiles() {
  std::vector<std::string> out;
  auto files = foundation::FileManager::defaultManager();
  for (const std::string& folder : {networkTemporaryFolder(), system::temporaryDirectory()})
    if (auto names = files->contentsOfDirectory(folder))
      for (const std::string& name : *names) out.push_back(folder + "/" + name);
  return out;
}

}  // namespace tessera::test
