#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/net/UrlError.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULNetwork.h"
#include "tests/common/Bytes.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"
#include "tests/support/utilities/RULNetworkTesting.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

using foundation::Url;
using Data = std::vector<uint8_t>;

Url url(const std::string& text) { return *Url::fromString(text); }
using test::text;
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// One caller's view of a request: how often and where its block ran, and
// with what. The block may run on another thread: it fills the fields, then
// counts the call, and the test reads them once it sees the count.
struct Outcome {
  std::atomic<int> calls{0};
  bool onExpectedQueue = false;
  std::shared_ptr<const net::HttpUrlResponse> response;
  std::optional<Data> data;
  std::optional<foundation::Error> error;

  RULNetwork::CompletionHandler handler(std::shared_ptr<dispatch::Queue> expected) {
    return [this, expected](auto response, auto data, auto error) {
      onExpectedQueue = expected ? expected->isCurrent() : dispatch::RunLoop::isMainThread();
      this->response = response;
      this->data = data;
      this->error = error;
      ++calls;
    };
  }
  bool wait(double seconds = test::kWaitDeadlineSeconds) {
    return dispatch::RunLoop::runUntil([this] { return calls > 0; }, seconds);
  }
};

class RULNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    // httplib inflates a gzip request body itself; what arrived on the wire
    // is told by the headers.
    s.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      received = req.body;
      contentLength = req.get_header_value("Content-Length");
      contentType = req.get_header_value("Content-Type");
      contentEncoding = req.get_header_value("Content-Encoding");
      res.set_content("stored", "text/plain");
    });
    s.Get("/config", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("etag=" + req.get_header_value("If-None-Match") + ";app=" + req.get_header_value("X-App"),
                      "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      test::waitUntil([this] { return released.load(); });  // held until the test lets go
      res.set_content("late", "text/plain");
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html><body>Internal error</body></html>", "text/html");
    });
    s.Get("/redirect/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", server.baseUrl() + "/config");
      res.set_content("moved", "text/plain");
    });
    s.Get("/away/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/landing");
      res.set_content("moved away", "text/plain");
    });
    s.Get("/oversized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string((16 << 20) + 1024, 'x'), "application/octet-stream");
    });
    s.Get("/not-gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content("plain bytes that claim to be gzip", "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "application/octet-stream");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "ftp://127.0.0.1/x");
    });
    server.start();
    elsewhere.server().Get("/landing", [this](const httplib::Request&, httplib::Response& res) {
      ++elsewhereVisits;
      res.set_content("landed", "text/plain");
    });
    elsewhere.start();
    network = RULNetwork::createWithReachabilityHost("measurement.example");
    ASSERT_NE(network, nullptr);
  }
  void TearDown() override {
    released = true;
    server.stop();
    elsewhere.stop();
  }

  std::atomic<bool> released{false};
  std::string received, contentLength, contentType, contentEncoding;
  test::TestHttpServer server;
  // Another host, which refused redirects must never reach.
  test::TestHttpServer elsewhere;
  std::atomic<int> elsewhereVisits{0};
  std::shared_ptr<RULNetwork> network;
};

TEST_F(RULNetworkTest, PostSendsTheGzippedPayloadAndAnswersOnTheCallersQueue) {
  for (const std::string& payload : {std::string("measurement batch ") + std::string(5000, 'b'), std::string()}) {
    SCOPED_TRACE(payload.empty() ? "empty payload" : "payload");
    auto queue = dispatch::Queue::createSerial("caller");
    Outcome outcome;
    auto id = network->postURL(url(server.baseUrl() + "/upload"), bytes(payload), queue, false, outcome.handler(queue));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->rfind("zoz.rul.network.background-upload-", 0), 0u);
    EXPECT_TRUE(network->hasUploadInProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onExpectedQueue);
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.response && outcome.data);
    EXPECT_EQ(outcome.response->statusCode(), 200);
    EXPECT_EQ(text(*outcome.data), "stored");
    EXPECT_EQ(received, payload);
    auto gzipped = rul_dataByGzippingData(bytes(payload), nullptr);
    EXPECT_EQ(contentLength, std::to_string(gzipped ? gzipped->size() : 0));
    EXPECT_EQ(contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(contentEncoding, "gzip");
    EXPECT_FALSE(network->hasUploadInProgress());
  }
}

TEST_F(RULNetworkTest, GetSendsTheCallersHeadersAndAnswersOnTheMainQueueByDefault) {
  Outcome outcome;
  net::HttpHeaderFields headers{{"If-None-Match", "v7"}, {"X-App", "camera"}};
  auto id = network->getURL(url(server.baseUrl() + "/config"), headers, nullptr, true, outcome.handler(nullptr));
  ASSERT_TRUE(id);
  // The request's timeout: 60 s by default (0 stands for it too).
  auto fetcher = RULNetworkURLSession::sessionFromFetcherMapForSessionID(*id);
  ASSERT_TRUE(fetcher && fetcher->sessionConfig());
  EXPECT_EQ(fetcher->sessionConfig()->timeoutIntervalForRequest(), 60);
  EXPECT_EQ(fetcher->sessionConfig()->identifier(), id);  // a background transfer
  fetcher.reset();
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.onExpectedQueue);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.data);
  EXPECT_EQ(text(*outcome.data), "etag=v7;app=camera");
  EXPECT_TRUE(test::leftoverFiles().empty());

  for (double timeout : {0.0, 30.0}) {
    network->setTimeoutInterval(timeout);
    auto next = network->getURL(url(server.baseUrl() + "/config"), {}, nullptr, false, nullptr);
    ASSERT_TRUE(next);
    auto nextFetcher = RULNetworkURLSession::sessionFromFetcherMapForSessionID(*next);
    ASSERT_TRUE(nextFetcher);
    EXPECT_EQ(nextFetcher->sessionConfig()->timeoutIntervalForRequest(), timeout == 0 ? 60 : timeout);
  }
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return !network->hasUploadInProgress(); }, 10));
}

// Every failure reaches the caller's block once, on its queue, with the
// error that names it, and leaves no temporary file behind.
TEST_F(RULNetworkTest, FailuresReachTheCallerOnce) {
  struct Case {
    std::string name;
    std::string address;
    std::optional<int64_t> code;   // none: no error
    std::string domain;
    int64_t status;                // 0: no response
    std::optional<std::string> body = std::nullopt;
  };
  const std::string base = server.baseUrl();
  test::ResettingListener resetting;
  const test::RefusingPort refusing;
  const std::vector<Case> cases = {
      {"connection refused", refusing.baseUrl() + "/", net::kUrlErrorCannotConnectToHost, net::kUrlErrorDomain, 0},
      {"connection reset", resetting.baseUrl() + "/a", net::kUrlErrorNetworkConnectionLost, net::kUrlErrorDomain, 0},
      {"unknown host", "http://collector.tessera.invalid/a", net::kUrlErrorCannotFindHost, net::kUrlErrorDomain, 0},
      {"stalled server", base + "/stall", net::kUrlErrorTimedOut, net::kUrlErrorDomain, 0},
      {"body cut short", base + "/cut", net::kUrlErrorNetworkConnectionLost, net::kUrlErrorDomain, 200},
      {"redirect to another scheme", base + "/to-ftp", std::nullopt, "", 303},
      {"302 is not followed", base + "/redirect/302", std::nullopt, "", 302, "moved"},
      {"301 is not followed", base + "/redirect/301", std::nullopt, "", 301},
      {"303 is followed", base + "/redirect/303", std::nullopt, "", 200, "etag=;app="},
      {"302 to another host is not followed", base + "/away/302", std::nullopt, "", 302, "moved away"},
      {"307 to another host is not followed", base + "/away/307", std::nullopt, "", 307, "moved away"},
      {"303 to another host is followed", base + "/away/303", std::nullopt, "", 200, "landed"},
      {"body over the size limit", base + "/oversized", net::kUrlErrorDataLengthExceedsMaximum, net::kUrlErrorDomain,
       200},
      {"body claims gzip but is not", base + "/not-gzip", net::kUrlErrorCannotDecodeContentData, net::kUrlErrorDomain, 200},
      {"client error", base + "/missing", std::nullopt, "", 404, "no such thing"},
      {"server error page", base + "/broken", std::nullopt, "", 500, "<html><body>Internal error</body></html>"},
  };
  for (bool post : {false, true}) {
    for (const Case& c : cases) {
      if (post && c.name != "connection refused" && c.name != "unknown host" && c.name != "connection reset")
        continue;
      SCOPED_TRACE(c.name + (post ? " (POST)" : " (GET)"));
      // Only the stalled server should run into the timeout; the others
      // answer however long a busy machine takes to get round to them.
      network->setTimeoutInterval(c.name == "stalled server" ? 1 : 60);
      auto queue = dispatch::Queue::createSerial("caller");
      Outcome outcome;
      std::optional<std::string> id =
          post ? network->postURL(url(c.address), bytes("x"), queue, true, outcome.handler(queue))
               : network->getURL(url(c.address), {}, queue, false, outcome.handler(queue));
      ASSERT_TRUE(id);
      // The caller's block is relayed through the main queue, which this
      // thread has not run yet: the fetcher is still alive here.
      std::weak_ptr<RULNetworkURLSession> fetcher = RULNetworkURLSession::sessionFromFetcherMapForSessionID(*id);
      ASSERT_FALSE(fetcher.expired());
      ASSERT_TRUE(outcome.wait());
      // A second call could only come from the fetcher: once it is gone (its
      // session has reported that it became invalid and every block it sent
      // to the main queue has run), whatever it relayed is on the caller's
      // queue, and the barrier lets that run too. It may go on another
      // thread, which the run loop does not hear of: the wait polls.
      ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return fetcher.expired(); }))
          << "the fetcher outlived its request";
      queue->sync([] {});
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_TRUE(outcome.onExpectedQueue);
      if (c.code) {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), c.domain);
        EXPECT_EQ(outcome.error->code(), *c.code);
        EXPECT_FALSE(outcome.data);  // a body cut short is not handed on
      } else {
        EXPECT_FALSE(outcome.error) << outcome.error->description();
      }
      EXPECT_EQ(outcome.response ? outcome.response->statusCode() : 0, c.status);
      if (c.body) {
        EXPECT_EQ(text(outcome.data.value_or(Data())), *c.body);
      }
      EXPECT_FALSE(network->hasUploadInProgress());
      EXPECT_TRUE(test::leftoverFiles().empty());
    }
  }
  EXPECT_EQ(elsewhereVisits, 1);  // only through the 303
}

TEST_F(RULNetworkTest, AnEmptyUrlIsReportedOnceWithCodeOne) {
  Outcome outcome;
  auto empty = Url::fromString("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(network->postURL(*empty, bytes("x"), nullptr, false, outcome.handler(nullptr)));
  // Whatever the refusal calls is on the main queue when it returns: running
  // every block there would run a second call too.
  ASSERT_TRUE(outcome.wait());
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), kRULNetworkErrorDomain);
  EXPECT_EQ(outcome.error->code(), 1);
  EXPECT_EQ(outcome.error->userInfo()[kRULNetworkErrorContext].asString(), "Failed to create network request");
  EXPECT_FALSE(outcome.response);
}

TEST_F(RULNetworkTest, NoAnswerOnceTheClientHasGone) {
  Outcome outcome;
  ASSERT_TRUE(network->getURL(url(server.baseUrl() + "/stall"), {}, nullptr, false, outcome.handler(nullptr)));
  network.reset();
  released = true;
  // The transfer still ends (its session finishes on its own), quietly.
  dispatch::RunLoop::runUntil([] { return false; }, 1.0);
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(RULNetworkTest, LoggingGoesToTheDelegateOrTheConsoleAndLogger) {
  test::LoggerCapture capture;
  network->setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate>());
  auto refused = capture.linesContaining("[RULNetwork][I-NET900002] Cannot set the network logger delegate");
  EXPECT_EQ(refused.size(), 1u);

  network->RULNetwork_logWithLevel(7, 900001, "Downloading data. Host", foundation::Value("http://h/"));
  network->handleErrorWithCode(4, nullptr, nullptr);
  auto lines = capture.linesContaining("Revavi/Utilities/Network");
  // The warning, twice: the console line and the shared logger's line.
  ASSERT_EQ(lines.size(), 2u);
  const std::string expected =
      "<Revavi/Utilities/Network/WARNING> Failed to create network request. Code, error: 4, "
      "zoz.rul.network.ErrorDomain 4: Failed to create network request";
  EXPECT_EQ(lines[0], expected);
  EXPECT_NE(lines[1].find("[RULNetwork][I-NET900002] " + expected), std::string::npos);

  network->setIsDebugModeEnabled(true);
  network->RULNetwork_logWithLevel(7, 900001, "", foundation::Value());
  // The console line; whether the shared logger also keeps the debug line
  // is its own level's business.
  auto debugLines = capture.linesContaining("<Revavi/Utilities/Network/DEBUG> (Message was empty)");
  ASSERT_FALSE(debugLines.empty());
  EXPECT_EQ(debugLines[0], "<Revavi/Utilities/Network/DEBUG> (Message was empty)");

  auto logger = std::make_shared<test::RecordingNetworkLogger>();
  network->setLoggerDelegate(logger);
  network->setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate>());  // refused: the logger stays
  ASSERT_TRUE(network->getURL(url(server.baseUrl() + "/config"), {}, nullptr, false, nullptr));
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return !network->hasUploadInProgress(); }, 10));
  auto messages = logger->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].code, 900001);
  EXPECT_EQ(messages[0].level, 7);
  ASSERT_EQ(messages[0].contexts.size(), 1u);
  EXPECT_EQ(messages[0].contexts[0].asString(), server.baseUrl() + "/config");
}

}  // namespace
}  // namespace tessera
