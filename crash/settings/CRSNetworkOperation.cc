/*
 * Gates the start of a network job on a valid data-collection token and builds the requests such
 * jobs send. Both request builders end in the one method that sets the headers, so a subclass
 * overriding the virtual one for another timeout can call the shared one and keep them.
 */
#include "crash/settings/CRSNetworkOperation.h"

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/system/Device.h"

namespace tessera {

CRSNetworkOperation::CRSNetworkOperation(std::string revaviAppID, std::shared_ptr<CRSDataCollectionToken> token,
                                         const std::string& className)
    : CRSKitAsyncOperation(className), token_(std::move(token)), revaviAppID_(std::move(revaviAppID)) {}

CRSNetworkOperation::~CRSNetworkOperation() = default;

void CRSNetworkOperation::startWithToken(const std::shared_ptr<CRSDataCollectionToken>& token) {
  // The argument is tested, not token_, so the caller decides which token counts at start time.
  if (!CRSDataCollectionToken::isValid(token)) {
    CRSErrorLog("Skipping network operation with invalid data collection token");
    return;
  }
  start();
}

net::UrlRequest CRSNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const foundation::Url& url) {
  return mutableRequestWithDefaultHTTPHeadersForURL(url, 10.0);
}

net::UrlRequest CRSNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const foundation::Url& url,
                                                                               double timeout) {
  net::UrlRequest request(url, net::UrlRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
  // Read once so that both language headers carry the same value.
  const std::string locale = localeIdentifier();
  request.setValue(userAgentString(), "User-Agent");
  // CRSNetworkResponseHandler::contentTypeForResponse compares a response's charset with this
  // value, so changing it changes which answers pass.
  request.setValue("utf-8", "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(CRSNetworkDeveloperToken, "X-Rarivuviduv-Developer-Token");
  request.setValue(kCRSSDKBundleID, "X-Rarivuviduv-API-Client-Id");
  request.setValue(CRSSDKVersion(), "X-Rarivuviduv-API-Client-Display-Version");
  request.setValue(revaviAppID_, "X-Rarivuviduv-Revavi-App-Id");
  return request;
}

std::string CRSNetworkOperation::userAgentString() { return std::string(kCRSSDKBundleID) + "/" + CRSSDKVersion(); }

std::string CRSNetworkOperation::localeIdentifier() { return system::localeIdentifier(); }

}  // namespace tessera
