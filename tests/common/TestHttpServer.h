// A real HTTP server on 127.0.0.1, on a free port, for one test. Register the
// routes through server() before start(); the server stops when destroyed.
// Handlers run on the server's own threads, until stop() returns: a client
// that comes late (a web view's spare connection) still reaches them. So
// whatever a handler uses must outlive the server: declare it before the
// server, or stop the server first (in TearDown).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace tessera::test {

// The serving thread both the plain and the TLS server use: binds a free port
// on 127.0.0.1, serves on `thread` and returns the port once the server
// accepts (throws when it cannot); stopServing ends and joins it.
int startServing(httplib::Server& server, std::thread& thread);
void stopServing(httplib::Server& server, std::thread& thread);

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds a free port on 127.0.0.1 and serves until stop(). Returns the port.
  int start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tessera::test
