/*
 * Decides whether the certificate chain a server sent is good for its host, using OpenSSL.
 * evaluate parses the DER certificates, hands the first to OpenSSL as the one to verify and the
 * others as untrusted helpers, and turns the outcome into a verdict. The returned status tells
 * whether the evaluation ran, so a refused chain still returns kTrustStatusSuccess. The deleter
 * types tie OpenSSL's objects to unique_ptr, which frees them on the early returns too.
 */
#include "platform/net/ServerTrust.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace tessera::net {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  // Frees the stack together with the certificates in it.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

bool isIpLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::unique_ptr<X509, X509Free> parse(const ServerTrust::Certificate& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy; malformed input yields null.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  return std::unique_ptr<X509, X509Free>(x);
}

}  // namespace

ServerTrust::ServerTrust(std::string host, std::vector<Certificate> chain)
    : host_(std::move(host)), chain_(std::move(chain)) {}

int32_t ServerTrust::evaluate(TrustResultType* result, std::string* failureReason) const {
  // Set first, so that the early returns below leave Invalid behind.
  if (result) *result = TrustResultType::Invalid;
  if (chain_.empty()) return kTrustStatusInvalidChain;
  auto leaf = parse(chain_.front());
  if (!leaf) return kTrustStatusInvalidChain;
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (!intermediates) return kTrustStatusInternal;
  for (size_t i = 1; i < chain_.size(); ++i) {
    auto certificate = parse(chain_[i]);
    if (!certificate) return kTrustStatusInvalidChain;
    if (!sk_X509_push(intermediates.get(), certificate.get())) return kTrustStatusInternal;
    // The stack owns the certificate only after a successful push: releasing earlier would leak it
    // on failure, and not releasing would free it twice.
    certificate.release();
  }

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // Declared last so that it is destroyed first: it points to the store, the leaf and the
  // intermediates without owning them.
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  if (!store || !context) return kTrustStatusInternal;
  // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
  X509_STORE_set_default_paths(store.get());
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1)
    return kTrustStatusInternal;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // An address is matched against the certificate's IP entries, a name against its host names.
  int named = isIpLiteral(host_) ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
  if (named != 1) {
    // A host that cannot even be named in a check cannot be matched.
    if (result) *result = TrustResultType::RecoverableTrustFailure;
    if (failureReason) *failureReason = "the host name cannot be checked";
    return kTrustStatusSuccess;
  }

  bool trusted = X509_verify_cert(context.get()) == 1;
  if (result) *result = trusted ? TrustResultType::Unspecified : TrustResultType::RecoverableTrustFailure;
  if (!trusted && failureReason)
    *failureReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  return kTrustStatusSuccess;
}

std::shared_ptr<UrlCredential> UrlCredential::credentialForTrust(std::shared_ptr<ServerTrust> trust) {
  if (!trust) return nullptr;
  return std::shared_ptr<UrlCredential>(new UrlCredential(std::move(trust)));
}

}  // namespace tessera::net
