/*
 * Runs a URL session's HTTP exchanges on one libcurl multi handle, driven by a background thread
 * that starts when work is posted and ends when none is left. start() queues a task; the thread
 * reads its record, prepares a Transfer and adds its easy handle, and curl's callbacks then gather
 * the response. finish() turns the outcome into a completion, an error or a redirect handed back
 * to the session. The transfer map belongs to that thread, while the command queue and running
 * flag are guarded by the driver's mutex and task records by the session's. A process-wide flag
 * and thread count let shutdown cancel transfers and wait for the threads.
 */
#include "platform/net/internal/SessionDriver.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/Environment.h"
#include "platform/base/Thread.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/foundation/Uuid.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/UrlError.h"
#include "platform/net/UrlSession.h"
#include "platform/system/Sandbox.h"

namespace tessera::net::internal {

// Read by prepare() for each transfer. While it is true, prepare() behaves as if curl had refused
// to install the certificate callback.
std::atomic<bool>& refuseCertificateCheck() {
  static std::atomic<bool> refuse{false};
  return refuse;
}

// Applies to the whole process and to transfers prepared from now on; one already prepared keeps
// the callback it has. An https request then fails before anything is sent, while plain http still
// goes out.
void refuseCertificateCheckForTesting(bool refuse) { refuseCertificateCheck() = refuse; }

using Clock = std::chrono::steady_clock;
using foundation::Error;
using Data = std::vector<uint8_t>;

namespace {

// Several sessions may be created at once on different threads, so the global set-up is guarded by
// a once flag.
std::once_flag gCurlOnce;

void initialiseCurl() {
  // Never cleaned up: sessions may still be draining while the process ends.
  std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header fields the session writes itself from the request it sends.
bool isReservedHeader(const std::string& name) {
  // These fields frame the message or manage the connection. A caller's Content-Length, for
  // example, could contradict the upload size prepare() gives to curl, so prepare() leaves such
  // fields out.
  static const char* const reserved[] = {"Content-Length", "Connection", "Host", "Transfer-Encoding",
                                         "Upgrade",        "Expect",     "Keep-Alive"};
  for (const char* r : reserved)
    if (equalsIgnoringCase(name, r)) return true;
  return false;
}

// Loopback addresses never go through a proxy, whatever the environment
// says; the rest of the environment's exclusions stay.
std::string noProxyList() {
  std::string list;
  // The lower-case name is looked up first and the first non-empty value wins; the two lists are
  // not joined.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (std::optional<std::string> value = base::nonEmptyEnvironmentVariable(name)) {
      list = std::move(*value);
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// Consulted by finish() only when the session has not forced an error of its own. Codes without a
// case here, such as the abort that follows a failed read of the upload file, become
// kUrlErrorUnknown.
int64_t errorCodeForCurl(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return kUrlErrorUnsupportedUrl;
    case CURLE_URL_MALFORMAT: return kUrlErrorBadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return kUrlErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kUrlErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return kUrlErrorTimedOut;
    case CURLE_WEIRD_SERVER_REPLY: return kUrlErrorBadServerResponse;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kUrlErrorNetworkConnectionLost;
    case CURLE_BAD_CONTENT_ENCODING: return kUrlErrorCannotDecodeContentData;
    case CURLE_PEER_FAILED_VERIFICATION: return kUrlErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED: return kUrlErrorSecureConnectionFailed;
    case CURLE_WRITE_ERROR: return kUrlErrorCannotCreateFile;
    default: return kUrlErrorUnknown;
  }
}

bool isRedirectStatus(int64_t status) {
  // 304 is left out on purpose: it answers a conditional request and names no new place to go. A
  // status listed here still needs a usable Location before the transfer counts as a redirect.
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  // Line ends are stripped only at the back, where curl's header lines carry them. A bare "\r\n"
  // therefore becomes empty, which readResponseHeadLine() takes as the end of the head.
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n'))
    --end;
  return std::string(text.substr(begin, end - begin));
}

bool sameOrigin(const foundation::Url& a, const foundation::Url& b) {
  // Scheme, host and port must all agree, so a move from http to https on the same host is another
  // origin. finish() uses this to decide whether the Authorization field stays in the redirected
  // request.
  return equalsIgnoringCase(a.scheme(), b.scheme()) && equalsIgnoringCase(a.host(), b.host()) &&
         a.port() == b.port();
}

}  // namespace

bool readResponseHeadLine(std::string_view line, int64_t& status, std::string& version, HttpHeaderFields& headers) {
  // Takes one line of a response head and returns true only at the blank line that ends a final
  // response. After "HTTP/1.1 100 Continue" the blank line gives false, since 100 is below 200;
  // the next status line then clears the fields and starts again.
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line starts a response (1xx interim ones included).
    headers = HttpHeaderFields();
    status = 0;
    size_t space = line.find(' ');
    version = trim(line.substr(0, space));
    // For "HTTP/1.1 200 OK" the space is at index 8, so the version is "HTTP/1.1" and the number
    // parsed from "200 OK" is 200. Without a space the status stays 0 and the head never counts as
    // complete.
    if (space != std::string_view::npos) status = std::strtoll(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
    return false;
  }
  std::string text = trim(line);
  if (text.empty()) return status >= 200;
  size_t colon = text.find(':');
  // A line without a colon, or with nothing before it, is skipped rather than failing the whole
  // response.
  if (colon == std::string::npos || colon == 0) return false;
  const std::string_view name = std::string_view(text).substr(0, colon);
  // A field name is a token: a line whose "name" holds blanks or control
  // characters is no field, and no caller should meet it as one.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;
  headers.addValue(trim(std::string_view(text).substr(colon + 1)), name);
  return false;
}

// One HTTP exchange of a task: one request, one final response. A redirect
// followed is a new Transfer of the same task.
struct Transfer {
  // Deliver passes each chunk to the session as it comes, Buffer keeps the body until the end, and
  // Download writes it to a temporary file. begin() chooses by the task's kind and by whether its
  // record has a data completion.
  enum class BodyMode { Deliver, Buffer, Download };

  SessionDriver& driver;
  std::shared_ptr<UrlSessionTask> task;
  UrlRequest request;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // Curl writes its message here during the transfer, so the array must live as long as the easy
  // handle. The same holds for the object itself, whose address is given to the callbacks; the
  // driver keeps it behind a unique_ptr so that it never moves.
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // The request body.
  std::shared_ptr<const Data> bytes;
  // At most one of this file and `bytes` is set; with neither, the request has no body.
  FILE* upload = nullptr;
  curl_off_t uploadSize = 0;
  // For a body in memory this is the index of the next byte to send. It must stay within 0 and
  // uploadSize, because onRead() subtracts it from an unsigned size.
  curl_off_t uploadOffset = 0;

  // The response as it arrives.
  std::string version;
  int64_t status = 0;
  HttpHeaderFields headers;
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<foundation::Url> redirectTarget;
  BodyMode mode = BodyMode::Deliver;
  Data buffer;
  // Body bytes taken so far, against the session's limit.
  int64_t bodyReceived = 0;
  int64_t maximumBody = kDefaultMaximumResponseBodySize;
  FILE* download = nullptr;
  std::string downloadPath;

  // abortStalled() measures idleness from here. The callbacks refresh it when headers, body bytes
  // or progress arrive, and verify() does so after the trust decision.
  Clock::time_point lastActivity = Clock::now();
  double idleTimeout = kDefaultTimeoutInterval;
  // Set when the session (not curl) decided how the transfer fails.
  std::optional<int64_t> forcedError;
  std::string forcedDetail;

  Transfer(SessionDriver& d, std::shared_ptr<UrlSessionTask> t, UrlRequest r)
      : driver(d), task(std::move(t)), request(std::move(r)) {}

  ~Transfer() {
    // The easy handle goes first because it still refers to the header list, which curl does not
    // copy.
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (upload) std::fclose(upload);
    closeDownload();
  }

  void touch() { lastActivity = Clock::now(); }

  bool closeDownload() {
    if (!download) return true;
    // Buffered bytes may reach the disk only now, so a full disk can show up here rather than in
    // fwrite. fclose stands left of the && so that the file is closed even when the flush failed.
    bool ok = std::fflush(download) == 0;
    ok = std::fclose(download) == 0 && ok;
    download = nullptr;
    return ok;
  }

  void discardDownload() {
    closeDownload();
    // The path is empty once finish() has passed the file to the session, or when no file was
    // opened, and then nothing is removed.
    if (!downloadPath.empty()) std::remove(downloadPath.c_str());
    downloadPath.clear();
  }

  bool openDownload() {
    // May be called repeatedly: onBody() calls it for each chunk, and finish() once more so that a
    // response without a body still yields an empty file.
    if (download) return true;
    if (downloadPath.empty())
      downloadPath = system::temporaryDirectory() + "/download-" + foundation::Uuid().uuidString() + ".tmp";
    download = std::fopen(downloadPath.c_str(), "wb");
    if (!download) {
      forcedError = kUrlErrorCannotCreateFile;
      forcedDetail = std::strerror(errno);
      // Nothing was created under this name, so discardDownload() must not try to remove it.
      downloadPath.clear();
    }
    return download != nullptr;
  }

  // --- curl callbacks ---------------------------------------------------

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    // Curl calls this once per header line, and returning the full length tells it to carry on.
    self->touch();
    if (readResponseHeadLine(std::string_view(data, length), self->status, self->version, self->headers))
      self->responseArrived();
    return length;
  }

  void responseArrived() {
    // Built when the head is complete, before any of the final response's body. Curl is not told
    // to follow redirects, so a redirect response arrives here like any other and finish() acts on
    // it.
    response = std::make_shared<HttpUrlResponse>(request.url(), status, headers, version);
    {
      base::MutexLock lock(driver.session.mutex_);
      task->response_ = response;
    }
    redirectTarget.reset();
    if (isRedirectStatus(status)) {
      if (auto location = headers.valueForHTTPHeaderField("Location"); location && !location->empty())
        redirectTarget = foundation::Url::fromString(*location, request.url());
    }
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    self->touch();
    // Written as a subtraction so that the running total cannot overflow. With a limit of 100 and
    // 90 bytes taken, a chunk of 10 passes and a chunk of 11 ends the transfer.
    if (static_cast<int64_t>(length) > self->maximumBody - self->bodyReceived) {
      // Taking fewer bytes than offered makes curl end the transfer here:
      // the rest of an oversized body is never read, let alone kept.
      self->forcedError = kUrlErrorDataLengthExceedsMaximum;
      self->forcedDetail = "the response body exceeds the session's limit of " +
                           std::to_string(self->maximumBody) + " bytes";
      return 0;
    }
    self->bodyReceived += static_cast<int64_t>(length);
    // The body of a redirect is collected whatever the task's mode, so it reaches neither the data
    // delivery nor the download file. finish() hands it over together with the redirect.
    if (self->redirectTarget || self->mode == BodyMode::Buffer) {
      self->buffer.insert(self->buffer.end(), data, data + length);
    } else if (self->mode == BodyMode::Download) {
      if (!self->openDownload()) return 0;
      if (std::fwrite(data, 1, length, self->download) != length) {
        self->forcedError = kUrlErrorCannotCreateFile;
        self->forcedDetail = std::strerror(errno);
        return 0;
      }
    } else {
      self->driver.session.deliverData(self->task, Data(data, data + length));
    }
    return length;
  }

  static size_t onRead(char* out, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    // Returning 0 tells curl that the body has ended. A body of 10 bytes read with room for 4
    // gives 4, 4, 2 and then 0.
    size_t room = size * count;
    self->touch();
    if (self->upload) {
      size_t n = std::fread(out, 1, room, self->upload);
      // A short read caused by an error must not pass for the end of the file, or the body would
      // be cut without notice.
      if (n == 0 && std::ferror(self->upload)) return CURL_READFUNC_ABORT;
      self->uploadOffset += static_cast<curl_off_t>(n);
      return n;
    }
    if (!self->bytes) return 0;
    size_t left = self->bytes->size() - static_cast<size_t>(self->uploadOffset);
    size_t n = std::min(left, room);
    if (n) std::memcpy(out, self->bytes->data() + self->uploadOffset, n);
    self->uploadOffset += static_cast<curl_off_t>(n);
    return n;
  }

  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(user);
    // Curl rewinds when it has to send the body again, for instance after a reused connection
    // turned out to be closed. An offset past the end is refused, as it would make the remaining
    // size in onRead() wrap around.
    if (origin != SEEK_SET || offset < 0 || offset > self->uploadSize) return CURL_SEEKFUNC_FAIL;
    if (self->upload && fseeko(self->upload, static_cast<off_t>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    self->uploadOffset = offset;
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* self = static_cast<Transfer*>(user);
    // Curl also calls this when nothing has moved. Only a changed byte count is activity;
    // refreshing the time on each call would keep a silent server from ever timing out.
    if (downloaded != self->lastDownloaded || uploaded != self->lastUploaded) {
      self->lastDownloaded = downloaded;
      self->lastUploaded = uploaded;
      self->touch();
    }
    return 0;
  }
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;

  static CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    // Every server certificate is checked by verify() below; the handshake
    // fails when it refuses, so peer verification is always on here even
    // though curl's own check is switched off.
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // `user` is the Transfer set as CURLOPT_SSL_CTX_DATA. OpenSSL calls onVerify() in place of its
    // own chain check, so the result of verify() alone decides about the certificate.
    SSL_CTX_set_cert_verify_callback(context, &Transfer::onVerify, user);
    return CURLE_OK;
  }

  static int onVerify(X509_STORE_CTX* context, void* user) {
    auto* self = static_cast<Transfer*>(user);
    bool trusted = self->verify(context);
    // The store's error is set along with the return value so that what OpenSSL reports agrees
    // with the decision.
    X509_STORE_CTX_set_error(context, trusted ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
    return trusted ? 1 : 0;
  }

  bool verify(X509_STORE_CTX* context) {
    std::vector<ServerTrust::Certificate> chain;
    auto append = [&](X509* certificate) {
      // The first call only measures the DER encoding and the second writes it. i2d_X509 moves the
      // pointer it is given past the output, hence the separate `p`. A certificate that cannot be
      // encoded is left out of the chain.
      int length = i2d_X509(certificate, nullptr);
      if (length <= 0) return;
      ServerTrust::Certificate der(static_cast<size_t>(length));
      unsigned char* p = der.data();
      i2d_X509(certificate, &p);
      chain.push_back(std::move(der));
    };
    // The get0 calls lend their pointers, so nothing here is freed.
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (leaf) append(leaf);
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* certificate = sk_X509_value(sent, i);
        // The certificates the server sent usually include the leaf, which is already first in the
        // chain; it is skipped so that it does not appear twice.
        if (!leaf || X509_cmp(certificate, leaf) != 0) append(certificate);
      }
    }
    auto trust = std::make_shared<ServerTrust>(request.url().host(), std::move(chain));
    bool trusted = driver.session.decideTrust(task, trust, request, idleTimeout, forcedError, forcedDetail);
    touch();  // time spent waiting for the delegate is not idleness of the server
    return trusted;
  }

  // --- set-up -----------------------------------------------------------

  // Prepares the easy handle. Returns the error that ends the task before
  // anything is sent, or none.
  std::optional<Error> prepare(const UrlSession::Body& body, double resourceSeconds) {
    const std::string& url = request.url().absoluteString();
    easy = curl_easy_init();
    if (!easy) return makeUrlError(kUrlErrorUnknown, url, "cannot create a transfer");

    const UrlSessionConfiguration& configuration = driver.session.configuration();
    maximumBody = configuration.maximumResponseBodySize();
    double requestTimeout = request.timeoutInterval();
    double sessionTimeout = configuration.timeoutIntervalForRequest();
    // The shorter of the two positive limits wins, and a limit of zero or less counts as not set.
    // A request of 30 with a session of 60 gives 30, 0 with 60 gives 60, and 0 with 0 gives the
    // default.
    idleTimeout = requestTimeout > 0 && sessionTimeout > 0 ? std::min(requestTimeout, sessionTimeout)
                  : requestTimeout > 0                      ? requestTimeout
                  : sessionTimeout > 0                      ? sessionTimeout
                                                            : kDefaultTimeoutInterval;

    // Upload body: the task's own (upload tasks) or the request's.
    std::string method = request.HTTPMethod().empty() ? "GET" : request.HTTPMethod();
    // GET and HEAD go out without a body even if the task or the request has one. This also drops
    // an upload task's body once a redirect has turned the method into GET.
    bool bodyAllowed = method != "GET" && method != "HEAD";
    bool hasBody = false;
    if (bodyAllowed && body.kind == UrlSession::Body::Kind::File) {
      struct stat info {};
      // A missing file has its own error; any other failure of stat is reported as lack of
      // permission to read.
      if (::stat(body.path.c_str(), &info) != 0)
        return makeUrlError(errno == ENOENT ? kUrlErrorFileDoesNotExist : kUrlErrorNoPermissionsToReadFile, url,
                            body.path);
      if (S_ISDIR(info.st_mode)) return makeUrlError(kUrlErrorFileIsDirectory, url, body.path);
      upload = std::fopen(body.path.c_str(), "rb");
      if (!upload) return makeUrlError(kUrlErrorNoPermissionsToReadFile, url, body.path);
      uploadSize = static_cast<curl_off_t>(info.st_size);
      hasBody = true;
    } else if (bodyAllowed && body.kind == UrlSession::Body::Kind::Bytes && body.bytes) {
      bytes = body.bytes;
      uploadSize = static_cast<curl_off_t>(bytes->size());
      hasBody = true;
    } else if (bodyAllowed && body.kind == UrlSession::Body::Kind::None && request.HTTPBody()) {
      bytes = std::make_shared<const Data>(*request.HTTPBody());
      uploadSize = static_cast<curl_off_t>(bytes->size());
      hasBody = true;
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // A URL with another scheme, such as file or ftp, fails in curl and is reported as
    // kUrlErrorUnsupportedUrl.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would be unsound with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // HTTP/2 is offered over TLS only; plain http stays with HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // A proxy's answer to CONNECT would otherwise pass through onHeader() and be taken for the
    // server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyList().c_str());  // curl keeps its own copy
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleTimeout * 1000));
    // Curl reads 0 as no limit at all, so the value is kept at 1 ms or more: 0.0004 s left is 0.4
    // ms and would be cut to 0.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, resourceSeconds * 1000)));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // Curl's own certificate check is off: ours, installed here, is the only
    // one. A libcurl that refuses to install it (built without the option,
    // or with a TLS library it cannot hand over) would talk TLS to anyone,
    // so such a request fails before it is sent; plain http has no
    // certificate to check.
    CURLcode checked = refuseCertificateCheck().load()
                           ? CURLE_UNKNOWN_OPTION
                           : curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    if (checked == CURLE_OK) checked = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    if (checked != CURLE_OK && request.url().scheme() != "http")
      return makeUrlError(kUrlErrorSecureConnectionFailed, url,
                          std::string("server certificates cannot be checked: ") + curl_easy_strerror(checked));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);

    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (hasBody || method == "POST") {
      // CURLOPT_POST makes curl send a body for whichever method has one; CURLOPT_CUSTOMREQUEST
      // below then changes only the verb, so a PUT with a body goes out as PUT. A POST without a
      // body takes this path too, with a size of 0.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, uploadSize);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HttpHeaderFields fields = configuration.HTTPAdditionalHeaders();
    fields.merge(request.allHTTPHeaderFields());
    for (const auto& [name, value] : fields.fields()) {
      // A line break would let a value write header lines of its own.
      if (isReservedHeader(name) || name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        continue;
      // "Name;" is curl's spelling of a field sent with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // Curl copies the line into the list, but CURLOPT_HTTPHEADER keeps only a pointer to the
      // list, so headerList has to outlive the easy handle.
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip before bodies.
    headerList = curl_slist_append(headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    return std::nullopt;
  }
};

// --- the driver ------------------------------------------------------------

SessionDriver::SessionDriver(UrlSession& s) : session(s) {
  // Must come before curl_multi_init, as curl's global state has to exist before its other calls.
  initialiseCurl();
  multi = curl_multi_init();
}

namespace {

// The drivers' threads of the whole process, and whether the process ends
// (stopAllTransfers below): then no thread starts and each running one
// cancels its transfers and ends.
struct TransferThreads {
  base::Mutex mutex;
  std::condition_variable ended;
  // Raised by post() before a thread starts and lowered by run() as the thread's last act, so a
  // thread about to start is already counted.
  int count GUARDED_BY(mutex) = 0;
};
// Never destroyed: a detached thread may still count itself out while the
// process's exit handlers run.
TransferThreads& transferThreads() {
  static TransferThreads* const threads = new TransferThreads;
  return *threads;
}
// Set once and never cleared. It is atomic because run() reads it without the mutex.
std::atomic<bool> gStopping{false};

// The end of the process: from now on no session starts a transfer, and
// every transfer under way is cancelled (its task completes with
// kUrlErrorCancelled). Waits up to `seconds` for the drivers' threads to
// end; a driver looks at the flag at least every 100 ms (its poll's limit).
bool stopAllTransfers(double seconds) {
  // Set before the mutex is taken. post() tests the flag and raises the count under that mutex, so
  // a new thread is either counted here or sees the flag and is not started.
  gStopping.store(true);
  base::MutexLock threads(transferThreads().mutex);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
  return threads.waitUntil(transferThreads().ended, deadline, [] {
    transferThreads().mutex.assertHeld();  // the wait runs its predicate locked
    return transferThreads().count == 0;
  });
}

}  // namespace

SessionDriver::~SessionDriver() {
  // Transfers go before the multi handle, since their easy handles may still belong to it.
  transfers_.clear();
  if (multi) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

void SessionDriver::start(std::shared_ptr<UrlSessionTask> task) {
  // begin() must run on the driver's thread, which alone works on transfers_ and drives the multi
  // handle; the caller returns at once.
  post([this, task = std::move(task)] { begin(task); });
}

void SessionDriver::wake() {
  // An empty command is not queued. It only ends the poll early, so that a cancellation, say, is
  // noticed without waiting for the poll's limit. With no thread running it starts one, which ends
  // again if there is nothing to do.
  post(nullptr);
}

void SessionDriver::closeConnections() {
  post([this] {
    // Destroying the multi handle closes the connections it keeps for reuse, which is possible
    // only with no transfer on it. If one is under way the command does nothing and is not tried
    // again.
    if (!transfers_.empty()) return;
    // Under the lock: other threads wake the multi handle through it.
    base::MutexLock lock(mutex_);
    curl_multi_cleanup(static_cast<CURLM*>(multi));
    multi = curl_multi_init();
  });
}

void SessionDriver::post(std::function<void()> command) {
  bool launch = false;
  {
    base::MutexLock lock(mutex_);
    if (command) commands_.push_back(std::move(command));
    // Tested and set under the lock, so that two callers cannot both start a thread for this
    // driver.
    if (!threadRunning_) {
      threadRunning_ = true;
      launch = true;
    } else {
      curl_multi_wakeup(static_cast<CURLM*>(multi));
    }
  }
  if (launch) {
    {
      base::MutexLock threads(transferThreads().mutex);
      if (gStopping.load()) {
        // Here the driver's mutex is taken inside the one for the threads. Code that needs both
        // has to keep this order, or two threads could block each other.
        base::MutexLock lock(mutex_);
        threadRunning_ = false;
        return;
      }
      ++transferThreads().count;
    }
    static std::once_flag stopperAdded;
    std::call_once(stopperAdded,
                   [] { dispatch::addThreadStopper("the URL sessions' transfers", stopAllTransfers); });
    // The thread holds the session alive until it has nothing left to do.
    base::Thread::startDetached("url session", [this, keepAlive = session.shared_from_this()]() mutable {
      run(std::move(keepAlive));
    });
  }
}

void SessionDriver::run(std::shared_ptr<UrlSession> keepAlive) {
  for (;;) {
    std::vector<std::function<void()>> commands;
    {
      base::MutexLock lock(mutex_);
      commands.swap(commands_);
      // The queue is emptied and tested under one lock, so a command posted at this moment is
      // either in the batch just taken or finds threadRunning_ false and starts a new thread.
      if (commands.empty() && transfers_.empty()) {
        // The last thing this thread does with the driver: a later post()
        // starts a new thread.
        threadRunning_ = false;
        break;
      }
    }
    if (gStopping.load()) {
      // Each transfer is marked before finish() runs, so its task completes as cancelled even if
      // curl had already received the whole response.
      for (auto& entry : transfers_) entry.second->forcedError = kUrlErrorCancelled;
      // Commands not run (transfers never begun) stay unstarted.
      std::map<void*, std::unique_ptr<Transfer>> cancelled;
      cancelled.swap(transfers_);
      for (auto& entry : cancelled) finish(*entry.second, CURLE_ABORTED_BY_CALLBACK);
      base::MutexLock lock(mutex_);
      threadRunning_ = false;
      break;
    }
    for (auto& command : commands)
      if (command) command();

    abortStalled();
    // Read afresh on each pass, because a closeConnections() command may just have replaced the
    // handle.
    CURLM* handle = static_cast<CURLM*>(multi);
    int running = 0;
    curl_multi_perform(handle, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(message->easy_handle);
      if (it == transfers_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      transfers_.erase(it);
      // The result is passed by value: finish() removes the easy handle from the multi handle, and
      // `message` is no longer valid after that.
      finish(*transfer, message->data.result);
    }
    // Returns early on socket activity or a wake-up. The limit of 100 ms also sets how late an
    // idle timeout or the stop flag may be noticed.
    if (!transfers_.empty()) curl_multi_poll(handle, nullptr, 0, 100, nullptr);
  }
  keepAlive.reset();  // may destroy the session, and this driver with it
  // Counted out only after the session is released, so a caller waiting in stopAllTransfers() also
  // waits for any teardown that release sets off.
  base::MutexLock threads(transferThreads().mutex);
  --transferThreads().count;
  transferThreads().ended.notify_all();
}

void SessionDriver::begin(const std::shared_ptr<UrlSessionTask>& task) {
  UrlSession::Body body;
  double resourceSeconds = 0;
  bool cancelled = false;
  UrlRequest request = task->currentRequest();
  Transfer::BodyMode mode = Transfer::BodyMode::Deliver;
  {
    // What is needed from the record is copied under the session's lock, and the calls to
    // completeTask() below are made after it is released.
    base::MutexLock lock(session.mutex_);
    UrlSession::TaskRecord* record = session.record(task->taskIdentifier());
    if (!record) return;  // completed meanwhile
    cancelled = record->cancelRequested;
    body = record->body;
    // The time left until the record's deadline, which prepare() passes to curl as the limit for
    // the whole exchange. At zero or below the task times out without a request being sent.
    resourceSeconds = std::chrono::duration<double>(record->deadline - Clock::now()).count();
    if (task->kind() == UrlSessionTask::Kind::Download) {
      mode = Transfer::BodyMode::Download;
    } else if (record->dataCompletion) {
      mode = Transfer::BodyMode::Buffer;
    }
  }
  const std::string url = request.url().absoluteString();
  if (cancelled) {
    session.completeTask(task, nullptr, std::nullopt, std::nullopt, makeUrlError(kUrlErrorCancelled, url));
    return;
  }
  if (resourceSeconds <= 0) {
    session.completeTask(task, nullptr, std::nullopt, std::nullopt, makeUrlError(kUrlErrorTimedOut, url));
    return;
  }
  auto transfer = std::make_unique<Transfer>(*this, task, std::move(request));
  transfer->mode = mode;
  if (auto error = transfer->prepare(body, resourceSeconds)) {
    session.completeTask(task, nullptr, std::nullopt, std::nullopt, std::move(error));
    return;
  }
  CURL* easy = transfer->easy;
  if (curl_multi_add_handle(static_cast<CURLM*>(multi), easy) != CURLM_OK) {
    session.completeTask(task, nullptr, std::nullopt, std::nullopt,
                         makeUrlError(kUrlErrorUnknown, url, "cannot start the transfer"));
    return;
  }
  // The idle time starts when curl takes over, not when the Transfer was built.
  transfer->touch();
  // Keyed by the easy handle, which is how curl's completion messages name a transfer in run().
  transfers_.emplace(easy, std::move(transfer));
}

// Cancelled tasks and transfers idle past their timeout end here, before
// curl gets to them again.
void SessionDriver::abortStalled() {
  auto now = Clock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    Transfer& transfer = *it->second;
    bool cancelled = false;
    {
      base::MutexLock lock(session.mutex_);
      UrlSession::TaskRecord* record = session.record(transfer.task->taskIdentifier());
      // A record that is gone means the task has already been completed, so its transfer is
      // dropped like a cancelled one.
      cancelled = !record || record->cancelRequested;
    }
    double idle = std::chrono::duration<double>(now - transfer.lastActivity).count();
    // The limit itself is still allowed: with a timeout of 60, 60.0 s of silence goes on and 60.1
    // s ends as kUrlErrorTimedOut.
    if (!cancelled && idle <= transfer.idleTimeout) {
      ++it;
      continue;
    }
    // Ownership leaves the map before finish() runs, which keeps both the object and the iterator
    // valid.
    std::unique_ptr<Transfer> owned = std::move(it->second);
    it = transfers_.erase(it);
    owned->forcedError = cancelled ? kUrlErrorCancelled : kUrlErrorTimedOut;
    finish(*owned, CURLE_ABORTED_BY_CALLBACK);
  }
}

void SessionDriver::finish(Transfer& transfer, int result) {
  // Callers have already taken the transfer out of transfers_. It is detached from the multi
  // handle first, so no callback can run while its state is being handed over.
  curl_multi_remove_handle(static_cast<CURLM*>(multi), transfer.easy);
  if (transfer.upload) {
    std::fclose(transfer.upload);
    transfer.upload = nullptr;
  }
  const std::string url = transfer.request.url().absoluteString();
  std::optional<Error> error;
  {
    base::MutexLock lock(session.mutex_);
    UrlSession::TaskRecord* record = session.record(transfer.task->taskIdentifier());
    // Cancellation outranks everything, even a response that arrived complete. After it come an
    // error forced by the session, curl's own result, and last a transfer that ended without a
    // final response.
    if (!record || record->cancelRequested) transfer.forcedError = kUrlErrorCancelled;
  }
  if (transfer.forcedError) {
    error = makeUrlError(*transfer.forcedError, url, transfer.forcedDetail);
  } else if (result != CURLE_OK) {
    error = makeUrlError(errorCodeForCurl(static_cast<CURLcode>(result)), url, transfer.errorBuffer);
  } else if (!transfer.response) {
    error = makeUrlError(kUrlErrorBadServerResponse, url, "no response");
  }

  if (error) {
    transfer.discardDownload();
    session.completeTask(transfer.task, transfer.response, std::nullopt, std::nullopt, std::move(error));
    return;
  }

  if (transfer.redirectTarget) {
    const UrlRequest& sent = transfer.request;
    UrlRequest next = sent;
    next.setUrl(*transfer.redirectTarget);
    const std::string& method = sent.HTTPMethod();
    // 303 turns any method but HEAD into GET, and 301 and 302 do so only for POST. A PUT answered
    // with 302, or a POST with 307 or 308, keeps its method and body.
    bool toGet = (transfer.status == 303 && method != "HEAD") ||
                 ((transfer.status == 301 || transfer.status == 302) && method == "POST");
    if (toGet) {
      next.setHTTPMethod("GET");
      next.setHTTPBody(std::nullopt);
      HttpHeaderFields fields = next.allHTTPHeaderFields();
      // These fields describe a body that is no longer sent.
      for (const char* name : {"Content-Type", "Content-Encoding", "Content-Length"})
        fields.removeValueForHTTPHeaderField(name);
      next.setAllHTTPHeaderFields(std::move(fields));
    }
    if (!sameOrigin(sent.url(), next.url())) {
      // Credentials meant for one server are not handed to another.
      HttpHeaderFields fields = next.allHTTPHeaderFields();
      fields.removeValueForHTTPHeaderField("Authorization");
      next.setAllHTTPHeaderFields(std::move(fields));
    }
    session.redirect(transfer.task, transfer.response, std::move(next), std::move(transfer.buffer));
    return;
  }

  std::optional<Data> data;
  std::optional<std::string> downloadPath;
  if (transfer.mode == Transfer::BodyMode::Download) {
    // openDownload() does nothing if chunks have already opened the file. Closing is part of the
    // test, because a write error may surface only then, and a file that is not fully stored must
    // not be reported as a success.
    bool stored = transfer.openDownload() && transfer.closeDownload();
    if (!stored) {
      transfer.discardDownload();
      session.completeTask(transfer.task, transfer.response, std::nullopt, std::nullopt,
                           makeUrlError(kUrlErrorCannotCreateFile, url, transfer.forcedDetail));
      return;
    }
    downloadPath = transfer.downloadPath;
    transfer.downloadPath.clear();  // now the session's to remove
  } else if (transfer.mode == Transfer::BodyMode::Buffer) {
    data = std::move(transfer.buffer);
  }
  session.completeTask(transfer.task, transfer.response, std::move(data), std::move(downloadPath), std::nullopt);
}

}  // namespace tessera::net::internal

