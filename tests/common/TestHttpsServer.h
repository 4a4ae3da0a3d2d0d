// A real HTTPS server on 127.0.0.1, on a free port, for one test, with a
// self-signed certificate made for it on the spot. The certificate names
// the hosts given (by default the address 127.0.0.1 and "localhost"); point
// SSL_CERT_FILE at caFile() to make clients trust it. Register the routes
// through server() before start(); the server stops when destroyed.
// Handlers run on the server's own threads.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessera::test {

class TestHttpsServer {
 public:
  // Writes the certificate and key into folder. Each entry of names is an
  // IP address or a DNS name the certificate is valid for.
  explicit TestHttpsServer(const std::string& folder,
                           const std::vector<std::string>& names = {"127.0.0.1", "localhost"});
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  httplib::Server& server() { return *server_; }
  int start();
  void stop();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;
  // The PEM file of the certificate (its own trust anchor).
  const std::string& caFile() const { return certificatePath_; }

 private:
  std::string certificatePath_;
  std::string keyPath_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tessera::test
