/*
 * Each request passes through a short-lived fetcher: postURL and getURL build the request, and
 * send files the fetcher in requests_ under its session ID before starting it. The block made by
 * relay then hops to the caller's queue, takes the entry out and runs the caller's handler.
 * Requests that fail before a fetcher exists go through handleErrorWithCode instead, which logs
 * and queues the handler itself. Fetchers hold this object weakly as their logger delegate, so
 * their messages return to the logging overloads at the end, which either forward them or format
 * them here.
 */
#include "support/utilities/RULNetwork.h"

#include <cstdio>
#include <map>
#include <utility>

#include "platform/base/Log.h"
#include "platform/dispatch/Queue.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULLogger.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

using foundation::Error;
using foundation::Url;
using foundation::Value;

namespace {

constexpr const char* kNetworkService = "[RULNetwork]";
constexpr double kDefaultTimeout = 60.0;
constexpr const char* kCannotCreateRequest = "Failed to create network request";

// Pads to at least six digits: 42 gives "I-NET000042" and 900002 gives "I-NET900002". Even the
// longest 64-bit number fits in the 32 bytes with its prefix and terminator.
std::string formatCode(int64_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "I-NET%06ld", static_cast<long>(code));
  return text;
}

// The level names, made once; other levels have none.
const std::map<int64_t, std::string>& levelNames() {
  // Never freed, so a message logged while the process is exiting still finds the table. Level 5
  // has no entry, and lookups must allow for that.
  static const auto* names =
      new std::map<int64_t, std::string>{{3, "ERROR"}, {4, "WARNING"}, {6, "INFO"}, {7, "DEBUG"}};
  return *names;
}

}  // namespace

std::shared_ptr<RULNetwork> RULNetwork::create() {
  // Service hosts are configuration, not code.
  std::optional<Url> service = RULServiceEndpoints::urlForService(RULServiceMeasurement);
  return createWithReachabilityHost(service ? service->host() : std::string());
}

std::shared_ptr<RULNetwork> RULNetwork::createWithReachabilityHost(const std::string& reachabilityHost) {
  // The constructor is private, which rules out make_shared. The shared_ptr has to exist before
  // the next step, because the checker is handed a weak reference to it.
  std::shared_ptr<RULNetwork> network(new RULNetwork);
  network->reachability_ =
      RULReachabilityChecker::create(std::weak_ptr<RULReachabilityDelegate>(network), reachabilityHost);
  // Returning null drops the only owner, so the destructor runs here too; that is why it tests for
  // a missing checker.
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  return network;
}

RULNetwork::~RULNetwork() {
  if (reachability_) {
    // Stopped first: a status change already under way on the main thread
    // finishes before the delegate is cleared.
    reachability_->stop();
    reachability_->setReachabilityDelegate({});
  }
}

// The count is read synchronously on the dictionary's queue, after the writes already issued. A
// handler asking about its own finished request therefore no longer finds it counted.
bool RULNetwork::hasUploadInProgress() const { return requests_.count() > 0; }

std::shared_ptr<RULNetworkReachabilityDelegate> RULNetwork::reachabilityDelegate() const {
  base::MutexLock lock(delegateMutex_);
  // The caller receives a strong reference, so the delegate stays alive while it is being called,
  // and the call happens outside the mutex. A delegate may therefore call the setters without
  // deadlock.
  return reachabilityDelegate_.lock();
}

void RULNetwork::setReachabilityDelegate(std::weak_ptr<RULNetworkReachabilityDelegate> reachabilityDelegate) {
  base::MutexLock lock(delegateMutex_);
  reachabilityDelegate_ = std::move(reachabilityDelegate);
}

std::shared_ptr<RULNetworkLoggerDelegate> RULNetwork::loggerDelegate() const {
  base::MutexLock lock(delegateMutex_);
  return loggerDelegate_.lock();
}

void RULNetwork::setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate) {
  // Locking catches an expired delegate as well as an empty one. The message goes straight to the
  // shared logger, so the delegate already in place does not receive it.
  if (!loggerDelegate.lock()) {
    RULLoggerWriteError(kNetworkService, false, "I-NET900002",
                        "Cannot set the network logger delegate: delegate does not conform to the network logger "
                        "protocol.");
    return;
  }
  base::MutexLock lock(delegateMutex_);
  loggerDelegate_ = std::move(loggerDelegate);
}

// --- requests ----------------------------------------------------------------

std::optional<std::string> RULNetwork::postURL(const Url& url, const Data& payload,
                                               std::shared_ptr<dispatch::Queue> queue, bool usingBackgroundSession,
                                               CompletionHandler completionHandler) {
  if (url.absoluteString().empty()) {
    handleErrorWithCode(kRULNetworkErrorCodeInvalidURL, std::move(queue), std::move(completionHandler));
    return std::nullopt;
  }
  double timeout = timeoutInterval_ == 0 ? kDefaultTimeout : timeoutInterval_.load();
  net::UrlRequest request(url, net::UrlRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);

  Error gzipError;
  std::optional<Data> compressed = rul_dataByGzippingData(payload, &gzipError);
  // Getting no data without an error counts as a failure only for a non-empty payload; an empty
  // one goes on with an empty body and "Content-Length" "0".
  if (gzipError.isSet() || (!compressed && !payload.empty())) {
    handleErrorWithCode(kRULNetworkErrorCodeGzipFailed, std::move(queue), std::move(completionHandler));
    return std::nullopt;
  }
  Data body = compressed ? std::move(*compressed) : Data();
  // The length must be taken before the body is moved into the request, since the moved-from
  // vector no longer tells its size.
  request.setValue(std::to_string(body.size()), "Content-Length");
  request.setHTTPBody(std::move(body));
  request.setHTTPMethod("POST");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue("gzip", "Content-Encoding");
  return send(url, std::move(request), std::move(queue), usingBackgroundSession, std::move(completionHandler), true);
}

std::optional<std::string> RULNetwork::getURL(const Url& url, const net::HttpHeaderFields& headers,
                                              std::shared_ptr<dispatch::Queue> queue, bool usingBackgroundSession,
                                              CompletionHandler completionHandler) {
  if (url.absoluteString().empty()) {
    handleErrorWithCode(kRULNetworkErrorCodeInvalidURL, std::move(queue), std::move(completionHandler));
    return std::nullopt;
  }
  double timeout = timeoutInterval_ == 0 ? kDefaultTimeout : timeoutInterval_.load();
  net::UrlRequest request(url, net::UrlRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
  request.setHTTPMethod("GET");
  request.setAllHTTPHeaderFields(headers);
  return send(url, std::move(request), std::move(queue), usingBackgroundSession, std::move(completionHandler), false);
}

std::optional<std::string> RULNetwork::send(const Url& url, net::UrlRequest request,
                                            std::shared_ptr<dispatch::Queue> queue, bool usingBackgroundSession,
                                            CompletionHandler completionHandler, bool post) {
  // shared_from_this needs a shared_ptr owner, which both factories guarantee.
  auto fetcher = RULNetworkURLSession::create(std::weak_ptr<RULNetworkLoggerDelegate>(shared_from_this()));
  fetcher->setBackgroundNetworkEnabled(usingBackgroundSession);
  // Kept before the start, so the request counts as in flight however soon
  // it completes; dropped again when it cannot start.
  const std::string identifier = fetcher->sessionID();
  requests_.setObject(fetcher, identifier);
  // The queue is copied because the failure path below still needs it, whereas the handler is
  // moved into the relay block for good.
  auto relayBlock = relay(queue, std::move(completionHandler));
  std::optional<std::string> sessionID = post ? fetcher->sessionIDFromAsyncPOSTRequest(request, std::move(relayBlock))
                                              : fetcher->sessionIDFromAsyncGETRequest(request, std::move(relayBlock));
  if (!sessionID) {
    // No session ID came back, so the entry is removed under the identifier saved before the
    // start. Should the relay block remove the same key, the second erase does nothing.
    requests_.removeObjectForKey(identifier);
    // The fetcher already gave the caller's block its own error (2): the
    // block hears of the failure once; the log still says what happened.
    handleErrorWithCode(kRULNetworkErrorCodeNoRequest, std::move(queue), nullptr);
    return std::nullopt;
  }
  RULNetwork_logWithLevel(7, post ? 900000 : 900001, post ? "Uploading data. Host" : "Downloading data. Host",
                          Value(url.absoluteString()));
  return sessionID;
}

RULNetworkURLSession::CompletionHandler RULNetwork::relay(std::shared_ptr<dispatch::Queue> queue,
                                                          CompletionHandler completionHandler) {
  // A strong reference here could close a cycle from the client through requests_ and the fetcher
  // back to the client.
  std::weak_ptr<RULNetwork> weakSelf = shared_from_this();
  if (!queue) queue = dispatch::Queue::main();
  return [weakSelf, queue, completionHandler = std::move(completionHandler)](
             std::shared_ptr<const net::HttpUrlResponse> response, std::optional<Data> data,
             const std::string& sessionID, std::optional<Error> error) {
    auto self = weakSelf.lock();
    if (!self) return;  // the client has gone: so has its caller's interest
    // From here the queued block owns the client, which therefore survives until the handler has
    // run. If that was the last reference, the destructor runs on the caller's queue.
    queue->async([self, sessionID, completionHandler, response = std::move(response), data = std::move(data),
                  error = std::move(error)]() mutable {
      // Removal is issued before the handler runs, so hasUploadInProgress called inside it already
      // leaves this request out. An empty ID names no entry.
      if (!sessionID.empty()) self->requests_.removeObjectForKey(sessionID);
      if (completionHandler) completionHandler(response, std::move(data), error);
    });
  };
}

void RULNetwork::handleErrorWithCode(int64_t code, std::shared_ptr<dispatch::Queue> queue,
                                     CompletionHandler withHandler) {
  Error error = RULNetworkError(code, kCannotCreateRequest);
  RULNetwork_logWithLevel(4, 900002, "Failed to create network request. Code, error",
                          std::vector<Value>{Value(code), Value(error.description())});
  // The warning above is logged even without a handler; send relies on this when the fetcher has
  // already reported the failure.
  if (!withHandler) return;
  if (!queue) queue = dispatch::Queue::main();
  // The handler is queued rather than called inline, so it cannot run inside the caller's own
  // stack frame.
  queue->async([handler = std::move(withHandler), error] { handler(nullptr, std::nullopt, error); });
}

void RULNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  RULNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID, std::move(completionHandler));
}

// --- reachability --------------------------------------------------------------

void RULNetwork::reachability(RULReachabilityChecker&, RULReachabilityStatus statusChanged) {
  // Stored before the delegate is told, so isNetworkConnected already gives the new answer inside
  // the callback. The delegate hears of each report, even a move from Wi-Fi to cellular that
  // leaves the flag true.
  networkConnected_ = statusChanged == kRULReachabilityViaWifi || statusChanged == kRULReachabilityViaCellular;
  if (auto delegate = reachabilityDelegate()) delegate->reachabilityDidChange();
}

// --- logging ---------------------------------------------------------------------

void RULNetwork::RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                         const std::vector<Value>& contexts) {
  // A delegate gets the message unfiltered; the level test below applies only when the line is
  // formatted here.
  if (auto delegate = loggerDelegate()) {
    delegate->RULNetwork_logWithLevel(level, messageCode, message, contexts);
    return;
  }
  // Outside debug mode this drops levels 5 and 7. Level 6 passes and reaches the console, yet the
  // shared logger still applies its own level and refuses it while that stands at 5.
  if (!debugModeEnabled_ && level != 3 && level != 4 && level != 6) return;
  // The conditional yields a temporary string in both cases, and binding it to a const reference
  // keeps it alive to the end of the function.
  const std::string& text = message.empty() ? std::string("(Message was empty)") : message;
  auto name = levelNames().find(level);
  std::string line =
      "<Revavi/Utilities/Network/" + (name == levelNames().end() ? std::string("(null)") : name->second) + "> " + text;
  if (!contexts.empty()) {
    line += ": ";
    // A null context keeps its place as "(nil)", so the values stay in position: 4, null and 7 end
    // the line with ": 4, (nil), 7".
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (i) line += ", ";
      line += contexts[i].isNull() ? "(nil)" : contexts[i].description();
    }
  }
  // The platform console, then the shared logger.
  base::Log::write(base::Log::levelNearest(level), line);
  // Passing the line as a std::string selects the overload that takes text literally, so a "%20"
  // in a logged URL is not read as a format directive.
  RULLoggerWrite(level, kNetworkService, false, formatCode(messageCode), line);
}

void RULNetwork::RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                         const Value& context) {
  if (auto delegate = loggerDelegate()) {
    delegate->RULNetwork_logWithLevel(level, messageCode, message, context);
    return;
  }
  std::vector<Value> contexts;
  // Unlike a null inside a list, a single null context is left out, and the line ends after the
  // message.
  if (!context.isNull()) contexts.push_back(context);
  RULNetwork_logWithLevel(level, messageCode, message, contexts);
}

void RULNetwork::RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message) {
  if (auto delegate = loggerDelegate()) {
    delegate->RULNetwork_logWithLevel(level, messageCode, message);
    return;
  }
  // The vector type is spelled out to select the list overload, which does the formatting for all
  // three.
  RULNetwork_logWithLevel(level, messageCode, message, std::vector<Value>{});
}

}  // namespace tessera
