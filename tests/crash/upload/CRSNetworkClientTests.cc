/*
 * Drives two HTTP clients, one fetching settings and one uploading report packages, against local
 * test servers, and checks which answers are retried, how long the waits are and what error
 * finally comes out. Observing subclasses count a retry once when it is scheduled and again when
 * it runs. The tests that time retries hold time still with a manual clock: they wait for the
 * scheduled count, step the clock around the expected wait, then wait for the run count. Upload
 * results arrive in a recording delegate that the tests poll by snapshot. The response handler's
 * own rules are also checked directly, without a server.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/report/CRSFileManager.h"
#include "crash/settings/CRSKitNetworkClient.h"
#include "crash/settings/CRSNetworkResponseHandler.h"
#include "crash/upload/CRSNetworkClient.h"
#include "platform/base/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/UrlError.h"
#include "support/utilities/RULLogger.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/LogCapture.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestHome.h"
#include "tests/common/TestHttpsServer.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using Route = test::CrashTestServer::Route;
using Answer = test::CrashTestServer::Answer;

constexpr const char* kSettingsPath = "/v1/spi/v2/platforms/ios/vad/1:2:ios:3/settings";
// A Retry-After in its date form. It yields no usable number of seconds, so both clients are
// expected to fall back to waits of 2 s.
constexpr const char* kHttpDate = "Wed, 21 Oct 2026 07:28:00 GMT";

// The settings client, with each retry it schedules counted (after it is
// scheduled) and each one that runs.
class ObservedKitClient : public CRSKitNetworkClient {
 public:
  ObservedKitClient() : CRSKitNetworkClient(net::UrlSessionConfiguration::defaultSessionConfiguration(), nullptr) {}
  using CRSKitNetworkClient::runAfterRetryValueFromResponse;
  void runAfterRetryValueFromResponse(const Response& response, int attempts,
                                      const std::shared_ptr<dispatch::Queue>& queue, dispatch::Block block) override {
    // The block is wrapped so that running it is counted too. The wrapper holds a plain this
    // pointer, so the client has to outlive its pending retries; the test keeps it in a shared
    // pointer for that long.
    CRSKitNetworkClient::runAfterRetryValueFromResponse(response, attempts, queue, [this, block] {
      ++ran;
      block();
    });
    // Counted only after the base class has set up the wait. A test that sees the count may
    // advance the clock at once; were it raised earlier, the clock could move before the retry was
    // waiting on it, and the retry would then come due too late.
    ++scheduled;
  }
  // Atomic because the test thread polls both counters while the client's threads raise them.
  std::atomic<int> scheduled{0};
  std::atomic<int> ran{0};
};

// Advances the manual clock through a retry whose wait is jitter * base,
// jitter in [0.9, 1.1): not due just below the lower bound, run once past
// the upper one.
void expectRetrySpacedBy(base::ManualClockScope& clock, std::atomic<int>& scheduled, std::atomic<int>& ran,
                         int index, double base) {
  // The index counts from 0, so retry 0 is scheduled once the counter reaches 1. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(test::waitUntil([&] { return scheduled >= index + 1; })) << "retry " << index << " never scheduled";
  // For a base of 2 this advances 1.7982 s, just under the lower bound of 1.8. The second step
  // adds 0.42 s, giving 2.2182, just past the upper bound of 2.2. For 900 the two stops are 809.19
  // and 998.19, around 810 and 990.
  clock.advance(base * 0.9 * 0.999);
  EXPECT_EQ(ran, index) << "retry " << index << " ran before " << base * 0.9 << " s";
  clock.advance(base * 0.21);
  ASSERT_TRUE(test::waitUntil([&] { return ran >= index + 1; })) << "retry " << index << " not run by "
                                                                 << base * 1.1 << " s";
}

// Where a case sends its request: the scripted plain server, a port that refuses connections, or
// an HTTPS server whose certificate the client does not trust.
enum class Target { Service, Refused, UntrustedTLS };

struct OutcomeCase {
  const char* name;
  Target target;
  // Given out in order, one for each request, so a case that retries needs an answer for the first
  // attempt and one more for each retry.
  std::vector<Answer> answers;
  // Counts retries, not attempts: a limit of 2 allows three requests.
  int retryLimit;
  // Expected: none for success; else the error's code, its "type" and
  // "status_code" (-1: a transport error, which carries neither).
  std::optional<int64_t> code;
  // A negative type sends the test down the transport error branch. Type and status are compared
  // only for errors that are neither transport errors nor the retry limit; in the success rows
  // they are never read.
  int64_t type;
  int64_t status;
  // The bases of the waits before each retry (jitter * base).
  std::vector<double> retryBases;
};
// GoogleTest finds this overload by argument lookup and prints the case's name in failures instead
// of its raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

// Takes the headers before the content type, the reverse of Answer's own field order, so a row can
// set Retry-After and keep the JSON default. The body is "{}" in every answer.
Answer answer(int status, std::map<std::string, std::string> headers = {},
              std::string contentType = "application/json") {
  return Answer{status, "{}", std::move(contentType), std::move(headers)};
}

class CRSKitNetworkClientOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

// Runs one row from request to outcome: queue the answers, start the task, walk the clock through
// each expected retry, then compare the final error or body.
TEST_P(CRSKitNetworkClientOutcomeTest, SortsRetriesAndSpacesThem) {
  const OutcomeCase& c = GetParam();
  // Declared first, so the manual clock is in place before the client is made and is the last of
  // these locals to be destroyed.
  base::ManualClockScope clock;
  test::CrashTestServer server;
  server.enqueue(Route::Settings, c.answers);
  test::RefusingPort refusing;
  test::TestHttpsServer untrusted(test::homePath());
  // This server would answer any GET with a good JSON page, so a failure in the untrusted case can
  // come only from the TLS handshake.
  untrusted.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  untrusted.start();

  std::string base = c.target == Target::Service   ? server.baseUrl()
                     : c.target == Target::Refused ? refusing.baseUrl()
                                                   : untrusted.baseUrl();
  net::UrlRequest request(*foundation::Url::fromString(base + kSettingsPath));
  request.setValue("application/json", "Accept");
  request.setValue("utf-8", "Accept-Charset");

  auto client = std::make_shared<ObservedKitClient>();
  test::Signal done;
  std::optional<foundation::Error> error;
  std::optional<std::vector<uint8_t>> body;
  client->startDataTaskWithRequest(request, c.retryLimit,
                                   [&](std::optional<std::vector<uint8_t>> data, CRSKitNetworkClient::Response,
                                       std::optional<foundation::Error> outcome) {
                                     body = std::move(data);
                                     error = std::move(outcome);
                                     // Set last: the test thread reads body and error only after
                                     // the wait on this signal returns.
                                     done.set();
                                   });
  // One retry at a time, because the next is scheduled only after the previous attempt has failed.
  for (size_t i = 0; i < c.retryBases.size(); ++i) {
    expectRetrySpacedBy(clock, client->scheduled, client->ran, static_cast<int>(i), c.retryBases[i]);
  }
  ASSERT_TRUE(done.wait());
  // Catches a retry beyond the expected ones, which the loop above would not notice. For a final
  // error such as 404 the count has to be 0.
  EXPECT_EQ(client->scheduled, static_cast<int>(c.retryBases.size()));
  if (c.target == Target::Service) {
    EXPECT_EQ(server.requestCount(Route::Settings), 1 + static_cast<int>(c.retryBases.size()));
  }

  if (!c.code) {
    EXPECT_FALSE(error.has_value()) << error->description();
    EXPECT_TRUE(body.has_value());
    return;
  }
  ASSERT_TRUE(error.has_value());
  if (c.type < 0) {
    EXPECT_EQ(error->domain(), net::kUrlErrorDomain);
    EXPECT_EQ(error->code(), *c.code);
    return;
  }
  EXPECT_EQ(error->domain(), "CRSNetworkError");
  EXPECT_EQ(error->code(), *c.code);
  // This error carries the limit and the URL that failed instead of a type and a status code, so
  // it is checked separately.
  if (*c.code == CRSNetworkErrorRetryLimitReached) {
    EXPECT_EQ(error->userInfo()["retryLimit"].asInt64(), c.retryLimit);
    EXPECT_EQ(error->userInfo()[net::kUrlErrorFailingUrlStringKey].asString(), base + kSettingsPath);
    return;
  }
  EXPECT_EQ(error->userInfo()["type"].asInt64(), c.type);
  EXPECT_EQ(error->userInfo()["status_code"].asInt64(), c.status);
  EXPECT_TRUE(error->userInfo()["request_id"].isString());
}

const std::map<std::string, std::string> kRetryAfter1 = {{"Retry-After", "1"}};

// Rows whose retries run out expect -6 whatever failed last: a 429, a 420, a 500 or a refused
// connection. In RetryAfter30Grows the limit of 3 uses four answers, and the bases are 30, 30 and
// then 900, which is 30 times 30. A 404, a 413, a wrong content type or an untrusted certificate
// ends the task with no retry, although three are allowed.
INSTANTIATE_TEST_SUITE_P(
    HttpOutcomes, CRSKitNetworkClientOutcomeTest,
    testing::Values(
        OutcomeCase{"Ok", Target::Service, {answer(200)}, 3, std::nullopt, 0, 200, {}},
        OutcomeCase{"NotModifiedWithCharset", Target::Service,
                    {answer(304, {}, "application/json; charset=UTF-8")}, 3, std::nullopt, 0, 304, {}},
        OutcomeCase{"HtmlPageIsUnexpected", Target::Service, {answer(200, {}, "text/html")}, 3, -4, 1, 200, {}},
        OutcomeCase{"NonAuthoritativeIsUnexpected", Target::Service, {answer(203)}, 3, -4, 1, 203, {}},
        OutcomeCase{"NotFoundIsRejected", Target::Service, {answer(404)}, 3, -5, 2, 404, {}},
        OutcomeCase{"TooLargeIsRejected", Target::Service, {answer(413)}, 3, -5, 2, 413, {}},
        OutcomeCase{"UnavailableThenOk", Target::Service, {answer(503), answer(200)}, 3, std::nullopt, 0, 200, {2}},
        OutcomeCase{"TimeoutAnswerRetried", Target::Service, {answer(408), answer(200)}, 3, std::nullopt, 0, 200, {2}},
        // Retry-After 1 is raised to 2; the first two retries wait the same.
        OutcomeCase{"ThrottledUntilTheLimit", Target::Service,
                    {answer(429, kRetryAfter1), answer(429, kRetryAfter1), answer(429, kRetryAfter1)}, 2, -6, 4,
                    429, {2, 2}},
        OutcomeCase{"RetryAfter30Grows", Target::Service,
                    {answer(420, {{"Retry-After", "30"}}), answer(420, {{"Retry-After", "30"}}),
                     answer(420, {{"Retry-After", "30"}}), answer(420, {{"Retry-After", "30"}})},
                    3, -6, 4, 420, {30, 30, 900}},
        OutcomeCase{"NegativeRetryAfterCountsAsTwo", Target::Service,
                    {answer(503, {{"Retry-After", "-5"}}), answer(200)}, 3, std::nullopt, 0, 200, {2}},
        OutcomeCase{"HttpDateRetryAfterCountsAsTwo", Target::Service,
                    {answer(503, {{"Retry-After", kHttpDate}}), answer(200)}, 3, std::nullopt, 0, 200, {2}},
        OutcomeCase{"NoRetriesAllowed", Target::Service, {answer(500)}, 0, -6, 3, 500, {}},
        OutcomeCase{"ConnectionRefusedRetried", Target::Refused, {}, 1, -6, 0, 0, {2}},
        OutcomeCase{"UntrustedCertificateIsFinal", Target::UntrustedTLS, {}, 3,
                    net::kUrlErrorServerCertificateUntrusted, -1, 0, {}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(CRSNetworkResponseHandlerTest, RetryableTransportErrors) {
  auto urlError = [](int64_t code) { return net::makeUrlError(code, "https://example.invalid/"); };
  for (int64_t code : {-1001, -1004, -1005, -1009, -1102}) {
    EXPECT_TRUE(CRSNetworkResponseHandler::retryableURLError(urlError(code))) << code;
  }
  for (int64_t code : {-1000, -1002, -1007, -1022, -1100, -1101, -1103, -1200, -1202, -1206}) {
    EXPECT_FALSE(CRSNetworkResponseHandler::retryableURLError(urlError(code))) << code;
  }
  // The domain counts as well as the code: -1009 is retryable as a URL error but not under another
  // domain.
  EXPECT_FALSE(CRSNetworkResponseHandler::retryableURLError(foundation::Error("other", -1009)));
  // These four sit on the edges of the ranges: 431 is rejected while its neighbour 430 is
  // unexpected, and 599 is the last status to be retried before 600 falls outside.
  EXPECT_EQ(CRSNetworkResponseHandler::responseClassForStatus(431), CRSResponseClassRejected);
  EXPECT_EQ(CRSNetworkResponseHandler::responseClassForStatus(430), CRSResponseClassUnexpected);
  EXPECT_EQ(CRSNetworkResponseHandler::responseClassForStatus(599), CRSResponseClassRetry);
  EXPECT_EQ(CRSNetworkResponseHandler::responseClassForStatus(600), CRSResponseClassUnexpected);
}

// ---------------------------------------------------------------------------
// The report upload client

class RecordingDelegate : public CRSNetworkClientDelegate {
 public:
  explicit RecordingDelegate(bool background = false) : background_(background) {}
  bool networkClientCanUseBackgroundSessions(CRSNetworkClient&) override { return background_; }
  void networkClientDidFinishUploadWithPath(CRSNetworkClient&, const std::string& path,
                                            const std::optional<foundation::Error>& error) override {
    // The client reports here while the test thread polls snapshot, so both take the mutex.
    std::lock_guard lock(mutex);
    finished.push_back({path, error});
  }
  struct Finished {
    std::string path;
    std::optional<foundation::Error> error;
  };
  // Returns a copy, so the caller can look through it without the lock while further reports are
  // being added.
  std::vector<Finished> snapshot() {
    std::lock_guard lock(mutex);
    return finished;
  }

 private:
  bool background_;
  std::mutex mutex;
  std::vector<Finished> finished;
};

class ObservedUploadClient : public CRSNetworkClient {
 public:
  ObservedUploadClient(std::shared_ptr<dispatch::OperationQueue> queue, std::shared_ptr<CRSFileManager> files,
                       std::shared_ptr<CRSNetworkClientDelegate> delegate)
      : CRSNetworkClient(std::move(queue), std::move(files), std::move(delegate)) {}
  // Records the wait the client asks for, after any minimum has been applied, then schedules it
  // through the base class and raises the counter last, so a test that sees the count can move the
  // clock at once.
  void runAfterRetryValueFromResponse(double seconds, dispatch::Block block) override {
    {
      // Held only for the push and released before the base class is called, so no scheduling
      // happens under the lock.
      std::lock_guard lock(mutex);
      delays.push_back(seconds);
    }
    CRSNetworkClient::runAfterRetryValueFromResponse(seconds, [this, block] {
      // Raised before the block runs, so a test that sees this count knows the restart has begun,
      // not that its request has reached the server.
      ++ran;
      block();
    });
    ++scheduled;
  }
  std::mutex mutex;
  std::vector<double> delays;
  std::atomic<int> scheduled{0};
  std::atomic<int> ran{0};
};

std::string gzipped(const std::string& text) {
  // The zlib bound allows for the smaller zlib wrapper; the 32 extra bytes leave room for the gzip
  // header and trailer, so a single deflate call can finish the stream.
  std::string out(compressBound(text.size()) + 32, '\0');
  z_stream stream{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip wrapper
  // instead of its own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The cast only satisfies zlib's non-const input pointer; deflate does not write to its input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes produced; the zero bytes left over would otherwise end up in the
  // package.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class CRSNetworkClientTest : public testing::Test {
 protected:
  void SetUp() override {
    files_ = std::make_shared<CRSFileManager>(test::homePath() + "/crash-root");
    ASSERT_TRUE(files_->createReportDirectories());
    queue_ = dispatch::OperationQueue::create("zoz.revavi.vevivide.rarivuviduv.ios.work-queue");
    // Operations run one at a time, which lets a test expect reports in the order the uploads were
    // started.
    queue_->setMaxConcurrentOperationCount(1);
  }

  // A legacy package as the packaging writes it: a preamble line, a value
  // part and one gzip file part.
  std::string writePackage(const std::string& boundary, const std::string& metadata) {
    // Each part opens with two dashes and the boundary, and a blank line parts its headers from
    // its content; the closing boundary has two more dashes at its end. The same boundary has to
    // go to reportRequest, or the server cannot split the body.
    std::string body = "MIME-Version: 1.0\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"org_id\"\r\nContent-Type: text/plain\r\n\r\n"
                       "org-1\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"metadata.crsrecord\"; "
                       "filename=\"metadata.crsrecord.gz\"\r\nContent-Type: application/x-gzip\r\n"
                       "Content-Transfer-Encoding: binary\r\n\r\n" +
                       gzipped(metadata) + "\r\n--" + boundary + "--\r\n";
    std::string path = files_->legacyPreparedPath() + "/" + boundary + ".multipartmime";
    // Built from the string's whole range, because gzip data may contain zero bytes. EXPECT is
    // used since GoogleTest's ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(files_->createFileAtPath(path, foundation::Value::Data(body.begin(), body.end())));
    return path;
  }

  // Sets only the headers; the body comes from the file whose path is given to startUploadRequest.
  net::UrlRequest reportRequest(const test::CrashTestServer& server, const std::string& boundary) {
    net::UrlRequest request(
        *foundation::Url::fromString(server.baseUrl() + "/sdk-api/v1/platforms/ios/apps/org.tessera.camera/reports"));
    request.setHTTPMethod("POST");
    request.setValue("application/json", "Accept");
    request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    return request;
  }

  std::shared_ptr<CRSFileManager> files_;
  std::shared_ptr<dispatch::OperationQueue> queue_;
};

// Two restarts allowed means three requests, and only the last failure is reported. The failures
// must leave the file in place, as each restart and the later upload send it again.
TEST_F(CRSNetworkClientTest, AnUnavailableServiceIsRestartedTwoSecondsApartUntilTheLimit) {
  base::ManualClockScope clock;
  test::CrashTestServer server;
  const std::string boundary = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const std::string path = writePackage(boundary, "{\"identity\":{}}\n");
  const Answer unavailable = answer(503, {{"Retry-After", kHttpDate}});
  server.enqueue(Route::Reports, {unavailable, unavailable, unavailable});

  auto delegate = std::make_shared<RecordingDelegate>();
  auto client = std::make_shared<ObservedUploadClient>(queue_, files_, delegate);
  client->setMaximumRestarts(2);
  client->startUploadRequest(reportRequest(server, boundary), path, CRSDataCollectionToken::validToken(), false);

  for (int restart = 0; restart < 2; ++restart) {
    ASSERT_TRUE(test::waitUntil([&] { return client->scheduled >= restart + 1; }));
    // This client adds no jitter: at 1.9 s nothing may have run, and 0.1 s more brings the restart
    // due at exactly 2 s.
    clock.advance(1.9);
    EXPECT_EQ(client->ran, restart) << "restarted sooner than 2 s";
    clock.advance(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return client->ran >= restart + 1; }));
  }
  ASSERT_TRUE(test::waitUntil([&] { return !delegate->snapshot().empty(); }))
      << "the delegate never heard of the last failure";
  EXPECT_EQ(server.requestCount(Route::Reports), 3);
  EXPECT_EQ(client->delays, (std::vector<double>{2.0, 2.0}));
  auto finished = delegate->snapshot();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].path, path);
  ASSERT_TRUE(finished[0].error.has_value());
  // After its last restart this client reports the 503 itself, not a retry limit error as the
  // settings client does.
  EXPECT_EQ(finished[0].error->code(), CRSNetworkErrorRetryable);
  EXPECT_EQ(finished[0].error->userInfo()["status_code"].asInt64(), 503);

  // The service parsed each attempt's package whole.
  auto packages = server.packages();
  ASSERT_EQ(packages.size(), 3u);
  // Looks at the third attempt, so a package damaged or cut short by a restart would show here.
  const auto* metadata = packages[2].part("metadata.crsrecord");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->filename, "metadata.crsrecord.gz");
  EXPECT_EQ(metadata->contentType, "application/x-gzip");
  EXPECT_EQ(metadata->gunzipped, "{\"identity\":{}}\n");
  ASSERT_NE(packages[2].part("org_id"), nullptr);
  EXPECT_EQ(packages[2].part("org_id")->content, "org-1");

  // Once the service is back, the next upload of the file succeeds.
  client->startUploadRequest(reportRequest(server, boundary), path, CRSDataCollectionToken::validToken(), false);
  // The three queued 503s are used up, so this request gets the server's default answer. The spent
  // restarts do not count against a new upload of the same path.
  ASSERT_TRUE(test::waitUntil([&] { return delegate->snapshot().size() == 2; }));
  EXPECT_FALSE(delegate->snapshot()[1].error.has_value());
}

// With the last argument true, a failed attempt is dropped silently: the 503 gives no report and
// no restart, and the caller has to start the upload again itself.
TEST_F(CRSNetworkClientTest, ImmediateUploadReportsOnlyAnAcceptedPackage) {
  test::CrashTestServer server;
  const std::string boundary = "11111111-2222-3333-4444-555555555555";
  const std::string path = writePackage(boundary, "line\n");
  server.enqueue(Route::Reports, {answer(503)});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto client = CRSNetworkClient::create(queue_, files_, delegate);

  client->startUploadRequest(reportRequest(server, boundary), path, CRSDataCollectionToken::validToken(), true);
  // Waits for the first request to arrive, so that it takes the queued 503 and the second gets the
  // default answer.
  ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(Route::Reports) == 1; }));
  client->startUploadRequest(reportRequest(server, boundary), path, CRSDataCollectionToken::validToken(), true);
  ASSERT_TRUE(test::waitUntil([&] { return !delegate->snapshot().empty(); }));
  EXPECT_EQ(server.requestCount(Route::Reports), 2) << "the 503 must not be restarted nor reported";
  EXPECT_EQ(delegate->snapshot().size(), 1u);
  EXPECT_EQ(delegate->snapshot()[0].path, path);
  EXPECT_FALSE(delegate->snapshot()[0].error.has_value());
}

TEST_F(CRSNetworkClientTest, AnUploadStillRunningIsNotStartedTwice) {
  test::CrashTestServer server;
  const std::string boundary = "22222222-3333-4444-5555-666666666666";
  const std::string path = writePackage(boundary, "line\n");
  auto delegate = std::make_shared<RecordingDelegate>();
  auto client = CRSNetworkClient::create(queue_, files_, delegate);
  // The skip message is logged at debug level, so the level is raised for this test. The
  // destructor sets it to 5 even when an ASSERT returns early.
  struct DebugLevel {
    DebugLevel() { RULLoggerSetLevel(7); }
    ~DebugLevel() { RULLoggerSetLevel(5); }
  } debugLevel;
  test::LogCapture log;

  // Keeps the first request unanswered, so its task still exists when the second start looks for
  // one. It is released only after the skip has been logged.
  server.hold(Route::Reports);
  client->startUploadRequest(reportRequest(server, boundary), path, CRSDataCollectionToken::validToken(), false);
  ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(Route::Reports) == 1; }));
  client->startUploadRequest(reportRequest(server, boundary), path, CRSDataCollectionToken::validToken(), false);
  ASSERT_TRUE(log.waitForLine("[Rarivuviduv:Crash:Client] A task currently exists for this upload, skipping"));
  server.release(Route::Reports);
  ASSERT_TRUE(test::waitUntil([&] { return !delegate->snapshot().empty(); }));
  // Lets queued work finish before counting, so a second upload or report still on its way would
  // be caught.
  queue_->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(server.requestCount(Route::Reports), 1);
  EXPECT_EQ(delegate->snapshot().size(), 1u);
  EXPECT_FALSE(delegate->snapshot()[0].error.has_value());
}

// Covers a path inside the root with no file behind it and a real file outside the root. Both are
// reported as unreadable, and neither leads to a request.
TEST_F(CRSNetworkClientTest, FilesThatCannotBeUploadedReachTheDelegate) {
  test::CrashTestServer server;
  auto delegate = std::make_shared<RecordingDelegate>(/*background=*/true);
  auto client = CRSNetworkClient::create(queue_, files_, delegate);
  EXPECT_TRUE(client->supportsBackgroundRequests());
  const std::string missing = files_->legacyPreparedPath() + "/missing.multipartmime";
  const std::string outside = test::homePath() + "/elsewhere.multipartmime";
  ASSERT_TRUE(files_->createFileAtPath(outside, {'x'}));

  // The relative path comes out even though no such file exists. A path outside the root has none,
  // and neither has the root itself.
  EXPECT_EQ(client->relativeTaskPathForAbsolutePath(missing), "v5/reports/prepared-legacy/missing.multipartmime");
  EXPECT_EQ(client->relativeTaskPathForAbsolutePath(outside), std::nullopt);
  EXPECT_EQ(client->relativeTaskPathForAbsolutePath(files_->rootPath()), std::nullopt);

  for (const std::string& path : {missing, outside}) {
    client->startUploadRequest(reportRequest(server, "B"), path, CRSDataCollectionToken::validToken(), false);
  }
  client->startUploadRequest(reportRequest(server, "B"), missing, nullptr, false);  // no token: nothing at all
  ASSERT_TRUE(test::waitUntil([&] { return delegate->snapshot().size() == 2; }));
  // Two reports are already in; draining the queue gives the start without a token its chance to
  // add a wrong third one.
  queue_->waitUntilAllOperationsAreFinished();
  auto finished = delegate->snapshot();
  ASSERT_EQ(finished.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(finished[i].path, i == 0 ? missing : outside);
    ASSERT_TRUE(finished[i].error.has_value());
    EXPECT_EQ(finished[i].error->code(), CRSNetworkErrorUnreadableFile);
    EXPECT_EQ(finished[i].error->userInfo()["path"].asString(), finished[i].path);
  }
  EXPECT_EQ(server.requestCount(Route::Reports), 0);
  EXPECT_TRUE(files_->fileExistsAtPath(outside));
}

// The server's wait as the retries read it: its leading number, or 2 s when
// there is none that a delay can be made of.
TEST(CRSNetworkResponseHandlerTest, RetryAfterReadsAsAFiniteWait) {
  // Leading space and trailing text are skipped, so " 7s" reads as 7. Negative, non-finite and
  // overflowing values such as 1e999 give 2. The date gives 0 here, not 2; the 2 s waits that
  // other tests see for it come from the clients' own minimum.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 2.0},  {"30", 30.0},  {"2.5", 2.5},  {" 7s", 7.0},
      {"-5", 2.0},          {"nan", 2.0},  {"inf", 2.0},  {"-inf", 2.0},
      {"1e999", 2.0},       {"Wed, 21 Oct 2026 07:28:00 GMT", 0.0},
  };
  for (const auto& [text, wait] : cases) {
    SCOPED_TRACE(text.value_or("(none)"));
    net::HttpHeaderFields fields;
    // The row without a value sends no header at all, which is a different case from a header that
    // cannot be read.
    if (text) fields.setValue(*text, "Retry-After");
    net::HttpUrlResponse response(*foundation::Url::fromString("https://127.0.0.1/"), 429, fields, "HTTP/1.1");
    EXPECT_EQ(CRSNetworkResponseHandler::retryValueForResponse(&response), wait);
  }
}

}  // namespace
}  // namespace tessera
