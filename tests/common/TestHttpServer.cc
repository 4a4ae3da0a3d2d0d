#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"

#include <chrono>
#include <stdexcept>

namespace tessera::test {

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {}

TestHttpServer::~TestHttpServer() { stop(); }

int TestHttpServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: no free port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // cpp-httplib 0.11 has no wait_until_ready(): poll until it accepts.
  if (!waitUntil([this] { return server_->is_running(); })) {
    throw std::runtime_error("test server: never came up on 127.0.0.1");
  }
  return port_;
}

void TestHttpServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tessera::test
