// CRSNetworkOperation: the asynchronous operation base of the crash
// reporter's network jobs. It carries the Revavi app ID the job is for and
// the data-collection token that allowed it, and builds requests with the
// crash reporter's default headers (User-Agent, charset, language, the
// developer token, client ID and version, the app ID), the cache policy that
// ignores local data, and a timeout.
//
// Thread-safety: as CRSKitAsyncOperation; the request builders may be called
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "crash/settings/CRSAsyncOperation.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "platform/foundation/Url.h"
#include "platform/net/UrlRequest.h"

namespace tessera {

// The fixed developer token every request of the crash reporter carries.
inline constexpr const char* CRSNetworkDeveloperToken = "5d2f8a0c7e4b19d63fa0e8c2b7d4915e06a3cf82";

class CRSNetworkOperation : public CRSKitAsyncOperation {
 public:
  ~CRSNetworkOperation() override;

  const std::shared_ptr<CRSDataCollectionToken>& token() const { return token_; }
  const std::string& revaviAppID() const { return revaviAppID_; }

  // An invalid token logs "Skipping network operation with invalid data
  // collection token" and does nothing else: the operation is neither
  // started nor finished. Otherwise start().
  void startWithToken(const std::shared_ptr<CRSDataCollectionToken>& token);

  // The default request with a 10 s timeout; subclasses add their own.
  virtual net::UrlRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const foundation::Url& url);
  // GET with the default headers, ignoring local cache data.
  net::UrlRequest mutableRequestWithDefaultHTTPHeadersForURL(const foundation::Url& url, double timeout);

  // "zoz.revavi.vevivide.rarivuviduv.ios/<version>".
  static std::string userAgentString();
  static std::string localeIdentifier();

 protected:
  // REQUIRES: a Revavi app ID (the subclasses' factories give null without
  // one).
  CRSNetworkOperation(std::string revaviAppID, std::shared_ptr<CRSDataCollectionToken> token,
                      const std::string& className = "CRSNetworkOperation");

 private:
  const std::shared_ptr<CRSDataCollectionToken> token_;
  const std::string revaviAppID_;
};

}  // namespace tessera
