/*
 * Runs an httplib server on a background thread, through two free functions that work on any
 * server and thread passed to them, with the class holding one of each and the port.
 */
#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"

#include <chrono>
#include <stdexcept>

namespace tessera::test {

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {}

TestHttpServer::~TestHttpServer() { stop(); }

int startServing(httplib::Server& server, std::thread& thread) {
  // Binding before the thread starts makes the port known here.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test server: no free port on 127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // cpp-httplib 0.11 has no wait_until_ready(): poll until it accepts.
  if (!waitUntil([&server] { return server.is_running(); })) {
    throw std::runtime_error("test server: never came up on 127.0.0.1");
  }
  return port;
}

void stopServing(httplib::Server& server, std::thread& thread) {
  // Only a started, not yet joined thread is stopped, so an explicit stop() followed by the
  // destructor's is harmless.
  if (thread.joinable()) {
    server.stop();
    thread.join();
  }
}

int TestHttpServer::start() { return port_ = startServing(*server_, thread_); }

void TestHttpServer::stop() { stopServing(*server_, thread_); }

std::string TestHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tessera::test
