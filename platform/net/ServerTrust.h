// Server trust: the certificate chain a TLS server presented for a host, the
// evaluation of that chain against the system's trust anchors, and the
// challenge through which a session asks its delegate whether to go on.
//
// The trust anchors are OpenSSL's default certificate file and folder (on
// Debian the system CA store); the standard variables SSL_CERT_FILE and
// SSL_CERT_DIR replace them, as for every OpenSSL program. An evaluation
// checks the chain up to an anchor, the validity dates, the server-auth
// purpose and that the certificate names the host (a name, or an IP address
// literal).
//
// ServerTrust and UrlCredential are immutable once made and may be used from
// any thread; evaluate() may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessera::net {

// The verdict of an evaluation. Unspecified is a chain that the anchors
// trust; Proceed would be one the user chose to trust, which never happens
// here; RecoverableTrustFailure is any chain they do not.
enum class TrustResultType : uint32_t {
  Invalid = 0,
  Proceed = 1,
  Deny = 3,
  Unspecified = 4,
  RecoverableTrustFailure = 5,
  FatalTrustFailure = 6,
  OtherError = 7,
};

// Statuses of ServerTrust::evaluate.
inline constexpr int32_t kTrustStatusSuccess = 0;
// The chain is empty or a certificate cannot be parsed.
inline constexpr int32_t kTrustStatusInvalidChain = -50;
// The evaluation itself could not be set up (out of memory).
inline constexpr int32_t kTrustStatusInternal = -26276;

class ServerTrust {
 public:
  using Certificate = std::vector<uint8_t>;  // DER

  // chain: the server's certificates as sent, leaf first.
  ServerTrust(std::string host, std::vector<Certificate> chain);
  ServerTrust(const ServerTrust&) = delete;
  ServerTrust& operator=(const ServerTrust&) = delete;

  const std::string& host() const { return host_; }
  const std::vector<Certificate>& certificateChain() const { return chain_; }

  // Evaluates the chain for host. Returns kTrustStatusSuccess and stores the
  // verdict in *result when the evaluation ran; another status (and
  // TrustResultType::Invalid) when it could not. *failureReason, when given,
  // receives OpenSSL's reason for a refusal.
  int32_t evaluate(TrustResultType* result, std::string* failureReason = nullptr) const;

 private:
  std::string host_;
  std::vector<Certificate> chain_;
};

// What a delegate answers a server-trust challenge with.
class UrlCredential {
 public:
  // A credential that accepts the trust; none for no trust.
  static std::shared_ptr<UrlCredential> credentialForTrust(std::shared_ptr<ServerTrust> trust);
  const std::shared_ptr<ServerTrust>& serverTrust() const { return trust_; }

 private:
  explicit UrlCredential(std::shared_ptr<ServerTrust> trust) : trust_(std::move(trust)) {}
  std::shared_ptr<ServerTrust> trust_;
};

enum class AuthChallengeDisposition : int64_t {
  // Go on with the given credential: the server is trusted.
  UseCredential = 0,
  // Trust the server exactly when the evaluation says so.
  PerformDefaultHandling = 1,
  // Refuse the server; the task fails with kUrlErrorCancelled.
  CancelAuthenticationChallenge = 2,
  // Treated as PerformDefaultHandling: a server trust has no alternative.
  RejectProtectionSpace = 3,
};

inline constexpr const char* kAuthenticationMethodServerTrust = "ServerTrust";

struct AuthenticationChallenge {
  std::string authenticationMethod;  // kAuthenticationMethodServerTrust
  std::string host;
  int port = 0;
  std::shared_ptr<ServerTrust> serverTrust;  // may be empty
};

using AuthChallengeCompletion = std::function<void(AuthChallengeDisposition, std::shared_ptr<UrlCredential>)>;

}  // namespace tessera::net
