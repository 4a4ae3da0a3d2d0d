/*
 * Makes a fresh P-256 key and self-signed certificate, writes both as PEM files, and serves HTTPS
 * with them. The constructor does all of this before any route can be registered, because the TLS
 * server loads its files when it is created. Starting and stopping are left to the functions
 * shared with the plain HTTP server.
 */
#include "tests/common/TestHttpsServer.h"
#include "tests/common/TestHttpServer.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace tessera::test {
namespace {

void addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("test certificate: bad extension " + value);
  // Position -1 appends. The certificate takes its own copy, so the extension is freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

void writeCertificate(const std::string& certificatePath, const std::string& keyPath,
                      const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (!key || !certificate) throw std::runtime_error("test certificate: out of memory");
  // X.509 versions count from zero: 2 means version 3, which extensions require.
  X509_set_version(certificate, 2);
  // The mask keeps the clock value within 31 bits, so the serial number is not negative.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessera test server"),
                             -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  std::string alternatives;
  for (const std::string& name : names) {
    unsigned char buffer[16];
    bool address = inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (address ? "IP:" : "DNS:") + name;
  }
  addExtension(certificate, NID_subject_alt_name, alternatives);
  // Marked as an authority so that clients can use this same certificate as their trust anchor.
  addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers the names, dates and extensions set above.
  X509_sign(certificate, key, EVP_sha256());

  FILE* out = std::fopen(certificatePath.c_str(), "w");
  if (!out) throw std::runtime_error("test certificate: cannot write " + certificatePath);
  PEM_write_X509(out, certificate);
  std::fclose(out);
  out = std::fopen(keyPath.c_str(), "w");
  if (!out) throw std::runtime_error("test certificate: cannot write " + keyPath);
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

}  // namespace

TestHttpsServer::TestHttpsServer(const std::string& folder, const std::vector<std::string>& names)
    : certificatePath_(folder + "/test-server-cert.pem"), keyPath_(folder + "/test-server-key.pem") {
  writeCertificate(certificatePath_, keyPath_, names);
  server_ = std::make_unique<httplib::SSLServer>(certificatePath_.c_str(), keyPath_.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test server: TLS set-up failed");
}

TestHttpsServer::~TestHttpsServer() { stop(); }

int TestHttpsServer::start() { return port_ = startServing(*server_, thread_); }

void TestHttpsServer::stop() { stopServing(*server_, thread_); }

std::string TestHttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace tessera::test
