/*
 * Runs a single HTTP request through a session of its own and turns the delegate calls that follow
 * into one completion report. Both request methods build a configuration, a session and a task,
 * then meet in start(), which records the request's state and enters the fetcher in the
 * process-wide map before the task runs. Body bytes gather in downloadedData_ until
 * URLSessionTaskDidCompleteWithError settles the outcome, queues the handler and cleans up.
 * Per-fetcher state is read and written under mutex_, while the fetcher map, the system handlers
 * and trust evaluation each have a process-wide lock.
 */
#include "support/utilities/RULNetworkURLSession.h"

#include <cmath>
#include <map>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Uuid.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/UrlError.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULLogger.h"

namespace tessera {

using foundation::Error;
using foundation::FileManager;
using foundation::Url;
using foundation::Value;

namespace {

// Levels passed to the logger delegate; the lower the number, the more severe the message.
constexpr int64_t kError = 3;
constexpr int64_t kWarning = 4;
constexpr int64_t kInfo = 6;
constexpr int64_t kDebug = 7;

// Class-level state, made once and never freed: fetchers finishing while the
// process ends still find it.
struct FetcherMap {
  base::Mutex lock;
  // Weak references, so an entry does not keep its fetcher alive. Whoever looks one up has to
  // lock() it and be ready for null.
  std::map<std::string, std::weak_ptr<RULNetworkURLSession>> fetchers GUARDED_BY(lock);
};

FetcherMap& fetcherMap() {
  static FetcherMap* map = new FetcherMap;
  return *map;
}

// Makes "take the handler and forget it" one step, so each handler runs once.
std::mutex& systemHandlerLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// One trust evaluation at a time in the whole process.
std::mutex& trustEvaluationLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Errors after which the body that arrived is not the whole body.
bool cutTheBodyShort(const Error& error) {
  // The codes below mean something only within the URL error domain; an error from another domain
  // counts as leaving the body whole, whatever its number.
  if (error.domain() != net::kUrlErrorDomain) return false;
  switch (error.code()) {
    case net::kUrlErrorNetworkConnectionLost:
    case net::kUrlErrorTimedOut:
    case net::kUrlErrorCancelled:
    case net::kUrlErrorBadServerResponse:
    case net::kUrlErrorCannotDecodeContentData:
    case net::kUrlErrorCannotCreateFile:
    case net::kUrlErrorDataLengthExceedsMaximum:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error RULNetworkError(int64_t code, const std::string& text) {
  // The text is stored under both keys, so code reading "Context" and code reading the localized
  // description see the same words.
  return Error(kRULNetworkErrorDomain, code,
               Value::dictionary({{kRULNetworkErrorContext, text}, {foundation::kLocalizedDescriptionKey, text}}));
}

std::shared_ptr<RULNetworkURLSession> RULNetworkURLSession::create(
    std::weak_ptr<RULNetworkLoggerDelegate> networkLoggerDelegate) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
  // object has to be owned by a shared_ptr from the start, because the request methods and
  // callCompletionHandler call shared_from_this().
  return std::shared_ptr<RULNetworkURLSession>(new RULNetworkURLSession(std::move(networkLoggerDelegate)));
}

// The identifier is the prefix, a dash and a fresh UUID. uploadFiles() recognises upload files by
// exactly this shape, so a change here has to be made there too, or old bodies will no longer be
// swept.
RULNetworkURLSession::RULNetworkURLSession(std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate)
    : sessionID_(std::string(kSessionIDPrefix) + "-" + foundation::Uuid().uuidString()),
      networkDirectoryURL_(Url::fileUrlWithPath(
          foundation::appendingPathComponent(system::applicationSupportDirectory(),
                                             "RUL/Network/RULNetworkTemporaryDirectory"),
          true)),
      loggerDelegate_(std::move(loggerDelegate)) {}

RULNetworkURLSession::~RULNetworkURLSession() = default;

std::string RULNetworkURLSession::sessionID() const {
  base::MutexLock lock(mutex_);
  return sessionID_;
}

void RULNetworkURLSession::setSessionID(std::string sessionID) {
  base::MutexLock lock(mutex_);
  sessionID_ = std::move(sessionID);
}

std::shared_ptr<RULNetworkLoggerDelegate> RULNetworkURLSession::loggerDelegate() const {
  base::MutexLock lock(mutex_);
  // Answers a strong reference, so the delegate cannot be destroyed while a caller is still
  // logging to it.
  return loggerDelegate_.lock();
}

void RULNetworkURLSession::setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate) {
  base::MutexLock lock(mutex_);
  loggerDelegate_ = std::move(loggerDelegate);
}

std::optional<net::UrlSessionConfiguration> RULNetworkURLSession::sessionConfig() const {
  base::MutexLock lock(mutex_);
  return sessionConfig_;
}

std::shared_ptr<net::UrlSession> RULNetworkURLSession::URLSession() const {
  base::MutexLock lock(mutex_);
  return URLSession_.lock();
}

std::optional<Url> RULNetworkURLSession::uploadingFileURL() const {
  base::MutexLock lock(mutex_);
  return uploadingFileURL_;
}

// Locks mutex_ through loggerDelegate(), so it must be called with that mutex free; a caller
// holding it would lock it twice. The number of contexts picks the delegate overload: none sends
// the text alone, one sends a bare value, and two, as with 901008, send the whole vector.
void RULNetworkURLSession::log(int64_t level, int64_t code, const std::string& message,
                               const std::vector<Value>& contexts) const {
  auto delegate = loggerDelegate();
  if (!delegate) return;
  if (contexts.empty()) {
    delegate->RULNetwork_logWithLevel(level, code, message);
  } else if (contexts.size() == 1) {
    delegate->RULNetwork_logWithLevel(level, code, message, contexts.front());
  } else {
    delegate->RULNetwork_logWithLevel(level, code, message, contexts);
  }
}

std::string RULNetworkURLSession::requestURLText() const {
  base::MutexLock lock(mutex_);
  // Gives an empty string until start() has stored the request.
  return request_ ? request_->url().absoluteString() : std::string();
}

// --- starting requests -----------------------------------------------------

std::optional<std::string> RULNetworkURLSession::sessionIDFromAsyncPOSTRequest(const net::UrlRequest& request,
                                                                              CompletionHandler completionHandler) {
  // The body's file is named after the identifier read here, and its path is recorded before it is
  // known whether a file will be written. The sweep comes before the write and so deals only with
  // what earlier requests left behind.
  std::string identifier = sessionID();
  Url fileURL = temporaryFilePathWithSessionID(identifier);
  {
    base::MutexLock lock(mutex_);
    uploadingFileURL_ = fileURL;
  }
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kTemporaryFileExpiry);

  // A request without a body is uploaded as zero bytes rather than refused.
  const Data body = request.HTTPBody() ? *request.HTTPBody() : Data();
  std::shared_ptr<net::UrlSession> session;
  std::shared_ptr<net::UrlSessionTask> task;
  bool didWriteFile = false;
  // The folder is looked for, and created if need be, only when background transfer is on. If
  // either half of the test fails, didWriteFile stays false and the upload from memory below takes
  // over.
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
    Error error;
    // The file has to be complete before the task is made, since the background task reads its
    // body from fileURL and not from the request.
    didWriteFile = FileManager::defaultManager()->writeFileAtomically(fileURL.path(), body, &error);
    if (!didWriteFile) log(kError, 901000, "Failed to write request data to file", {Value(error.description())});
    if (didWriteFile) {
      excludeFromBackupForURL(fileURL);
      net::UrlSessionConfiguration configuration = backgroundSessionConfigWithSessionID(identifier);
      populateSessionConfig(configuration, request);
      {
        // A copy is kept for sessionConfig(). The lock covers just this assignment, because the
        // calls around it may log, and logging takes the same mutex.
        base::MutexLock lock(mutex_);
        sessionConfig_ = configuration;
      }
      session = net::UrlSession::create(configuration, shared_from_this(), net::mainOperationQueue());
      task = session->uploadTaskWithRequest(request, fileURL);
    }
  }
  if (!didWriteFile) {
    // Background off, or its file could not be prepared: upload from memory.
    net::UrlSessionConfiguration configuration = net::UrlSessionConfiguration::defaultSessionConfiguration();
    populateSessionConfig(configuration, request);
    {
      base::MutexLock lock(mutex_);
      sessionConfig_ = configuration;
    }
    session = net::UrlSession::create(configuration, shared_from_this(), net::mainOperationQueue());
    task = session->uploadTaskWithRequest(request, body);
  }
  return start(std::move(session), std::move(task), request, std::move(completionHandler));
}

std::optional<std::string> RULNetworkURLSession::sessionIDFromAsyncGETRequest(const net::UrlRequest& request,
                                                                             CompletionHandler completionHandler) {
  // With background transfer on, a GET differs only in its configuration. It writes no body file
  // and leaves uploadingFileURL_ unset, so completion has no file of its own to remove and just
  // runs the general sweep.
  std::string identifier = sessionID();
  net::UrlSessionConfiguration configuration = backgroundNetworkEnabled_
                                                   ? backgroundSessionConfigWithSessionID(identifier)
                                                   : net::UrlSessionConfiguration::defaultSessionConfiguration();
  populateSessionConfig(configuration, request);
  // Sessions here keep no response cache, so there is none to switch off.
  {
    base::MutexLock lock(mutex_);
    sessionConfig_ = configuration;
  }
  auto session = net::UrlSession::create(configuration, shared_from_this(), net::mainOperationQueue());
  std::shared_ptr<net::UrlSessionTask> task = session->downloadTaskWithRequest(request);
  return start(std::move(session), std::move(task), request, std::move(completionHandler));
}

std::optional<std::string> RULNetworkURLSession::start(std::shared_ptr<net::UrlSession> session,
                                                       std::shared_ptr<net::UrlSessionTask> task,
                                                       const net::UrlRequest& request,
                                                       CompletionHandler completionHandler) {
  // Nothing has been stored at this point, so the handler goes straight to callCompletionHandler
  // and the fetcher never enters the map.
  if (!session || !task) {
    callCompletionHandler(std::move(completionHandler), nullptr, std::nullopt,
                          RULNetworkError(kRULNetworkErrorCodeNoSession, "Cannot create network session"));
    return std::nullopt;
  }
  std::string identifier;
  {
    // Everything the delegate calls rely on is set before resume(). Were the task started first,
    // it could complete while completionHandler_ was still empty, and the caller would never hear
    // of it.
    base::MutexLock lock(mutex_);
    URLSession_ = session;
    request_ = request;
    completionHandler_ = std::move(completionHandler);
    identifier = sessionID_;
  }
  // Entered before resume() as well: completion removes the entry of a background session, and an
  // entry made after that would outlive the request. It runs outside mutex_, since replacing an
  // earlier fetcher logs and takes that fetcher's own mutex.
  setSessionInFetcherMap(shared_from_this(), identifier);
  task->resume();
  return identifier;
}

// --- session configuration and temporary files -----------------------------

net::UrlSessionConfiguration RULNetworkURLSession::backgroundSessionConfigWithSessionID(const std::string& sessionID) {
  // The fetcher's identifier becomes the session's. Completion and the background-events call read
  // it back from the session's configuration to find the map entry and the system handler, so the
  // two must be equal.
  return net::UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier(sessionID);
}

void RULNetworkURLSession::populateSessionConfig(net::UrlSessionConfiguration& sessionConfig,
                                                 const net::UrlRequest& withRequest) {
  sessionConfig.setHTTPAdditionalHeaders(withRequest.allHTTPHeaderFields());
  // The request's single timeout sets both limits: a request with 60 seconds gives 60 for the
  // request and 60 for the whole resource.
  sessionConfig.setTimeoutIntervalForRequest(withRequest.timeoutInterval());
  sessionConfig.setTimeoutIntervalForResource(withRequest.timeoutInterval());
  sessionConfig.setRequestCachePolicy(withRequest.cachePolicy());
}

Url RULNetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
  // The fixed start of the name is repeated in uploadFiles(); a file whose name does not fit the
  // pattern there is kept by both the removal and the sweep.
  return networkDirectoryURL_.appendingPathComponent("RULUpload_temp_" + sessionID);
}

bool RULNetworkURLSession::ensureTemporaryDirectoryExists() {
  auto files = FileManager::defaultManager();
  const std::string path = networkDirectoryURL_.path();
  Error error;
  if (files->attributesOfItem(path, &error)) return true;
  // A missing folder is the ordinary first-run case and gets no log line. Other errors are logged,
  // yet creation is still tried, and its result decides the answer.
  if (error.code() != foundation::kFileNoSuchFileError)
    log(kWarning, 901014, "Error while trying to access Network temp folder. Error", {Value(error.description())});
  Error creationError;
  if (!files->createDirectory(path, true, &creationError)) {
    log(kError, 901015, "Cannot create temporary directory. Error", {Value(creationError.description())});
    return false;
  }
  // Only a folder created just now is marked here; each body file receives its own mark when it is
  // written.
  excludeFromBackupForURL(networkDirectoryURL_);
  return true;
}

// Upload bodies are copies of data kept elsewhere: they carry the mark the
// other stores carry, so backup tools skip them. A refused mark costs only
// the backup's size, so the upload goes on; the line says why.
void RULNetworkURLSession::excludeFromBackupForURL(const Url& url) {
  if (url.path().empty()) return;
  Error error;
  if (!FileManager::defaultManager()->setExtendedAttribute(url.path(), foundation::kBackupExclusionAttributeName,
                                                           foundation::kBackupExclusionAttributeValue, &error))
    log(kError, 901016, "Cannot exclude temporary folder from backups", {Value(error.description())});
}

const foundation::OwnNames& RULNetworkURLSession::uploadFiles() {
  // Built once and never freed, like the other shared state. The pattern is "RULUpload_temp_", the
  // session prefix, a dash and a UUID, which is what temporaryFilePathWithSessionID makes of an
  // identifier from the constructor. withTemporaries() adds the names used while a body is being
  // written, so an interrupted write can be swept as well.
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the network session's uploads")
          .shaped(std::string("RULUpload_temp_") + kSessionIDPrefix + "-", foundation::uuidPart(), "")
          .withTemporaries());
  return *own;
}

void RULNetworkURLSession::maybeRemoveTempFilesAtURL(const Url& folderURL, double expiringTime) {
  if (folderURL.absoluteString().empty()) return;
  auto files = FileManager::defaultManager();
  const std::string folder = folderURL.path();
  Error error;
  auto names = files->contentsOfDirectory(folder, &error);
  if (!names) {
    // No folder means no background POST has needed one yet, so there is nothing to sweep and
    // nothing to report.
    if (error.code() != foundation::kFileNoSuchFileError)
      log(kDebug, 901012, "Cannot get files from the temporary network folder. Error", {Value(error.description())});
    return;
  }
  double now = foundation::Date::now().timeIntervalSince1970();
  for (const std::string& name : *names) {
    // Age alone says nothing of whose an entry is: only the session's own
    // names are swept.
    if (!uploadFiles().names(name)) continue;
    std::string path = foundation::appendingPathComponent(folder, name);
    auto attributes = files->attributesOfItem(path);
    // The entry may have gone since the listing, for instance when another fetcher completed and
    // removed its own file; it is simply passed over.
    if (!attributes) continue;
    // The difference is taken without its sign, so a file dated far in the future is swept too
    // instead of staying until the clock catches up. With a limit of 3600 and now at 10000, a file
    // dated 6000 (4000 away) goes, one dated 6400 (exactly 3600) stays, and one dated 14000 goes.
    if (std::fabs(now - attributes->modificationDate.timeIntervalSince1970()) > expiringTime)
      removeTempItemAtURL(Url::fileUrlWithPath(path));
  }
}

void RULNetworkURLSession::removeTempItemAtURL(const Url& url) {
  if (url.absoluteString().empty()) return;
  // The name check is made again inside the removal step, so a URL passed in directly is held to
  // the same rule as a swept entry. Just two results are logged: a failed removal as an error, and
  // an item that is not an upload file as a warning.
  const foundation::Removal removal = foundation::removeOwnFile(*FileManager::defaultManager(), url.path(), uploadFiles());
  if (removal.result == foundation::RemovalResult::kFailed) {
    log(kError, 901013, "Failed to remove temporary uploading data file. Error",
        {Value(removal.error.localizedDescription())});
  } else if (removal.result == foundation::RemovalResult::kNotOwn) {
    log(kWarning, 901013, "Kept an item in the temporary network folder that is not an upload file",
        {Value(url.path() + " (" + removal.found + ")")});
  }
}

void RULNetworkURLSession::callCompletionHandler(CompletionHandler handler,
                                                 std::shared_ptr<const net::HttpUrlResponse> withResponse,
                                                 std::optional<Data> data, std::optional<Error> error) {
  // The error is logged even when there is no handler to receive it.
  if (error) log(kError, 901017, "Encounter network error. Code, error", {Value(error->code()), Value(error->description())});
  if (!handler) return;
  // The handler is queued and never called from within this method, so callers need not expect it
  // to run before they return. Holding self keeps the fetcher alive until then; the session
  // identifier is read when the handler runs, not when it is queued.
  dispatch::Queue::main()->async([self = shared_from_this(), handler = std::move(handler),
                                  response = std::move(withResponse), data = std::move(data),
                                  error = std::move(error)]() mutable {
    handler(response, std::move(data), self->sessionID(), error);
  });
}

// --- URL-session delegate ---------------------------------------------------

void RULNetworkURLSession::URLSessionDataTaskDidReceiveData(net::UrlSession&, net::UrlSessionDataTask&,
                                                            const Data& data) {
  base::MutexLock lock(mutex_);
  // The body stays absent until the first bytes arrive, which lets the handler tell "no body" from
  // one that was received. Later chunks are appended in order of arrival.
  if (!downloadedData_) downloadedData_.emplace();
  downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
}

void RULNetworkURLSession::URLSessionDownloadTaskDidFinishDownloadingToURL(net::UrlSession&,
                                                                           net::UrlSessionDownloadTask&,
                                                                           const Url& location) {
  if (location.path().empty()) {
    // Logged before the lock is taken, because log() needs mutex_ itself.
    log(kError, 901001, "Unable to read downloaded data from empty temp path");
    base::MutexLock lock(mutex_);
    downloadedData_.reset();
    return;
  }
  Error error;
  auto contents = FileManager::defaultManager()->readFile(location.path(), &error);
  if (!contents) log(kError, 901002, "Cannot read the content of downloaded data", {Value(error.description())});
  base::MutexLock lock(mutex_);
  // Replaces whatever was collected. After a failed read contents is empty, so the handler gets no
  // body; the failure itself appears only in the log.
  downloadedData_ = std::move(contents);
}

void RULNetworkURLSession::URLSessionTaskDidCompleteWithError(net::UrlSession& session, net::UrlSessionTask& task,
                                                              const std::optional<Error>& error) {
  CompletionHandler handler;
  std::optional<Data> data;
  std::optional<Url> fileURL;
  {
    base::MutexLock lock(mutex_);
    // The handler is taken out under the lock, so a second completion call would find none. The
    // explicit null is needed because a moved-from std::function is left in an unspecified state
    // and might still test as set.
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    data = downloadedData_;
    fileURL = uploadingFileURL_;
  }
  std::shared_ptr<const net::HttpUrlResponse> response = task.response();
  std::optional<Error> reported = error;
  if (response) {
    // The server answered, so a later transport error is not the outcome...
    // unless it cut the body short: then the body is not handed on as if it
    // were whole, and the error says why.
    if (error && cutTheBodyShort(*error)) {
      data.reset();
    } else {
      reported.reset();
    }
  } else if (!error) {
    reported = RULNetworkError(kRULNetworkErrorCodeEmptyResponse, "Network Error: Empty network response");
  }
  callCompletionHandler(std::move(handler), response, std::move(data), std::move(reported));

  // The body is no longer needed once the task has ended, whether it succeeded or failed. The
  // sweep that follows picks up files of earlier runs that never got this far.
  if (fileURL) removeTempItemAtURL(*fileURL);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kTemporaryFileExpiry);
  session.finishTasksAndInvalidate();
  // A foreground session has no identifier, so the empty string makes this call return without
  // touching the map.
  setSessionInFetcherMap(nullptr, session.configuration().identifier().value_or(""));
}

void RULNetworkURLSession::URLSessionTaskDidReceiveChallenge(net::UrlSession&, net::UrlSessionTask&,
                                                             const net::AuthenticationChallenge& challenge,
                                                             net::AuthChallengeCompletion completionHandler) {
  // Only server trust is judged here; other kinds of challenge, such as a password request, are
  // left to the default handling.
  if (challenge.authenticationMethod != net::kAuthenticationMethodServerTrust) {
    completionHandler(net::AuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  const std::string url = requestURLText();
  if (!challenge.serverTrust) {
    log(kDebug, 901004, "Received empty server trust for host. Host", {Value(url)});
    completionHandler(net::AuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  auto credential = net::UrlCredential::credentialForTrust(challenge.serverTrust);
  if (!credential) {
    log(kWarning, 901005, "Unable to verify server identity. Host", {Value(url)});
    completionHandler(net::AuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
    return;
  }
  log(kDebug, 901006, "Received SSL challenge for host. Host", {Value(url)});
  // Evaluation, and the wait for its process-wide lock, happen on a global queue so that neither
  // holds up the main operation queue. The lambda copies what it needs out of the challenge, which
  // is only a reference here and may be gone by the time it runs.
  dispatch::Queue::global(dispatch::Priority::Default)
      ->async([self = shared_from_this(), trust = challenge.serverTrust, credential, url,
               completionHandler = std::move(completionHandler)] {
        // Starts as false, so an evaluation that fails to complete ends in cancellation just as a
        // rejected certificate does.
        bool trusted = false;
        {
          std::lock_guard<std::mutex> lock(trustEvaluationLock());
          net::TrustResultType result = net::TrustResultType::Invalid;
          int32_t status = trust->evaluate(&result);
          if (status != net::kTrustStatusSuccess) {
            self->log(kError, 901008, "Cannot evaluate server trust. Error, host", {Value(status), Value(url)});
          } else {
            // Two results are accepted: Proceed and Unspecified, the latter being the usual answer
            // for a valid chain on which the user has set no explicit choice. Any other result
            // cancels the challenge.
            trusted = result == net::TrustResultType::Proceed || result == net::TrustResultType::Unspecified;
          }
        }
        // The lock has been released by now, so the completion handler does not delay the next
        // evaluation.
        if (trusted) {
          completionHandler(net::AuthChallengeDisposition::UseCredential, credential);
        } else {
          self->log(kDebug, 901007, "Cancelling authentication challenge for host. Host", {Value(url)});
          completionHandler(net::AuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
        }
      });
}

void RULNetworkURLSession::URLSessionTaskWillPerformHTTPRedirection(net::UrlSession&, net::UrlSessionTask&,
                                                                    const net::HttpUrlResponse& response,
                                                                    const net::UrlRequest& newRequest,
                                                                    RedirectCompletion completionHandler) {
  // For these four codes the answer is no request, which refuses the redirect. Other codes go on
  // with the proposed request: a 302 stops here, while a 303 or 308 is followed.
  switch (response.statusCode()) {
    case 302:
    case 301:
    case 307:
    case 300:
      completionHandler(std::nullopt);
      return;
    default:
      completionHandler(newRequest);
  }
}

void RULNetworkURLSession::URLSessionDidFinishEventsForBackgroundURLSession(net::UrlSession& session) {
  std::string identifier = session.configuration().identifier().value_or("");
  {
    base::MutexLock lock(mutex_);
    // Set before the handler is looked up. handleEventsForBackgroundURLSessionID works the other
    // way round, storing its handler and then reading this flag, so whichever order the two
    // threads fall into, at least one of them finds the handler.
    eventsFinished_ = true;
  }
  log(kDebug, 901003, "Background session finished", {Value(identifier)});
  callSystemCompletionHandler(identifier);
}

// --- system handlers and the fetcher map ------------------------------------

RULMutableDictionary<RULNetworkURLSession::SystemCompletionHandler>&
RULNetworkURLSession::sessionIDToSystemCompletionHandlerDictionary() {
  static auto* handlers = new RULMutableDictionary<SystemCompletionHandler>;
  return *handlers;
}

void RULNetworkURLSession::addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& forSession) {
  if (!handler) {
    log(kError, 901009, "Cannot store nil system completion handler in network");
    return;
  }
  if (forSession.empty()) {
    log(kError, 901010, "Cannot store system completion handler with empty network session identifier");
    return;
  }
  // The lookup and the store share one lock, so the warning matches what is really replaced, and
  // the handler cannot be taken by callSystemCompletionHandler between the two steps.
  std::lock_guard<std::mutex> lock(systemHandlerLock());
  auto& handlers = sessionIDToSystemCompletionHandlerDictionary();
  if (handlers.objectForKey(forSession))
    log(kWarning, 901011, "Got multiple system handlers for a single session ID", {Value(forSession)});
  handlers.setObject(std::move(handler), forSession);
}

void RULNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  std::optional<SystemCompletionHandler> handler;
  {
    // Lookup and removal form one step. When the delegate call and
    // handleEventsForBackgroundURLSessionID both arrive here for the same identifier, the second
    // finds nothing and returns, and the handler is queued once.
    std::lock_guard<std::mutex> lock(systemHandlerLock());
    auto& handlers = sessionIDToSystemCompletionHandlerDictionary();
    handler = handlers.objectForKey(identifier);
    if (!handler) return;
    handlers.removeObjectForKey(identifier);
  }
  dispatch::Queue::main()->async(std::move(*handler));
}

void RULNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                                 SystemCompletionHandler completionHandler) {
  // rfind with position 0 can match only at the very start, which makes it a prefix test: the
  // result is 0 for an identifier beginning with the prefix and npos for one that merely contains
  // it further on.
  if (sessionID.rfind(kSessionIDPrefix, 0) != 0) return;
  std::shared_ptr<RULNetworkURLSession> fetcher = fetcherWithSessionIdentifier(sessionID);
  if (!fetcher) {
    RULLoggerWriteError("[RULNetwork]", false, "I-NET900003",
                        "Failed to retrieve background session with ID %s after app is relaunched.", sessionID.c_str());
    return;
  }
  // Stored first, checked afterwards. If the check came first, the session could deliver its last
  // event in between, and the handler would then be stored with nobody left to run it.
  fetcher->addSystemCompletionHandler(std::move(completionHandler), sessionID);
  // Transfers end with the process, so a session not running now has no
  // events left for anyone to deliver; nor has one that delivered them all.
  bool nothingLeft = !fetcher->URLSession();
  {
    base::MutexLock lock(fetcher->mutex_);
    nothingLeft = nothingLeft || fetcher->eventsFinished_;
  }
  if (nothingLeft) fetcher->callSystemCompletionHandler(sessionID);
}

std::shared_ptr<RULNetworkURLSession> RULNetworkURLSession::fetcherWithSessionIdentifier(
    const std::string& sessionIdentifier) {
  if (auto fetcher = sessionFromFetcherMapForSessionID(sessionIdentifier)) return fetcher;
  if (sessionIdentifier.rfind(kSessionIDPrefix, 0) != 0) return nullptr;
  // Created without a logger delegate, so its messages are dropped until one is set. The map holds
  // it weakly, which means the returned pointer is what keeps it alive.
  auto fetcher = create({});
  fetcher->setSessionID(sessionIdentifier);
  setSessionInFetcherMap(fetcher, sessionIdentifier);
  return fetcher;
}

std::shared_ptr<RULNetworkURLSession> RULNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& sessionID) {
  FetcherMap& map = fetcherMap();
  base::MutexLock lock(map.lock);
  auto it = map.fetchers.find(sessionID);
  if (it == map.fetchers.end()) return nullptr;
  auto fetcher = it->second.lock();
  if (!fetcher) map.fetchers.erase(it);  // the fetcher has gone: its entry lapses
  return fetcher;
}

std::map<std::string, std::weak_ptr<RULNetworkURLSession>> RULNetworkURLSession::sessionIDToFetcherMap() {
  FetcherMap& map = fetcherMap();
  base::MutexLock lock(map.lock);
  return map.fetchers;
}

void RULNetworkURLSession::setSessionInFetcherMap(std::shared_ptr<RULNetworkURLSession> fetcher,
                                                  const std::string& forSessionID) {
  if (forSessionID.empty()) return;
  // Declared outside the locked block so that the reference to the earlier fetcher is also let go
  // after the map's lock is released.
  std::shared_ptr<RULNetworkURLSession> earlier;
  {
    FetcherMap& map = fetcherMap();
    base::MutexLock lock(map.lock);
    // Foreground fetchers never remove their entries (their sessions have no
    // identifier to do it with): entries of fetchers that have gone are
    // dropped here, so the map holds no more than the fetchers alive.
    std::erase_if(map.fetchers, [&](const auto& entry) {
      return entry.first != forSessionID && entry.second.expired();
    });
    auto it = map.fetchers.find(forSessionID);
    if (it != map.fetchers.end()) earlier = it->second.lock();
    if (fetcher) {
      map.fetchers[forSessionID] = fetcher;
    } else if (it != map.fetchers.end()) {
      map.fetchers.erase(it);
    }
  }
  // Entering the same fetcher again changes nothing. If F2 takes the place of a live F1, F1's
  // session is finished and the discard is logged to F1's own delegate; with a null fetcher the
  // session is finished too, but without that log line.
  if (!earlier || earlier == fetcher) return;
  // Outside the map's lock: the earlier fetcher's calls need no map.
  if (fetcher)
    earlier->log(kInfo, 901019, "Discarding session: <RULNetworkURLSession " + earlier->sessionID() + ">");
  if (auto session = earlier->URLSession()) session->finishTasksAndInvalidate();
}

}  // namespace tessera
