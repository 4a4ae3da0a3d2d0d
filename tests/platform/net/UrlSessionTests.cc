/*
 * Runs URL sessions against HTTP and HTTPS servers inside the test process and checks what their
 * tasks deliver. A test makes a session on the main queue, resumes a task and runs the main run
 * loop until a completion handler or the RecordingDelegate has heard the outcome. Pages are
 * answered on other threads, so state they share with a test is atomic or locked. Where a test
 * must show that nothing more comes, it ends the session and waits for the delegate to hear that
 * it is invalid.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/UrlError.h"
#include "platform/net/UrlSession.h"
#include "platform/net/internal/SessionDriver.h"
#include "platform/system/Sandbox.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestHome.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/TestHttpsServer.h"
#include "tests/common/ThreadSanitizer.h"
#include "tests/common/Wait.h"

namespace tessera::net {
namespace {

using foundation::Url;
using Data = std::vector<uint8_t>;

// For texts known to parse: the result is dereferenced at once.
Url url(const std::string& text) { return *Url::fromString(text); }
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// Runs the main run loop while it waits, because delegate calls and completion handlers arrive on
// the main queue; merely blocking the main thread would keep them from running. False means the
// time ran out first.
bool runUntil(const std::function<bool()>& done, double seconds = test::kWaitDeadlineSeconds) {
  return dispatch::RunLoop::runUntil(done, seconds);
}

// Everything a session tells its delegate, in order, with a check that each
// call came on the main thread (the delegate queue of these tests).
class RecordingDelegate : public UrlSessionDelegate {
 public:
  // Both may be set: a body cut short ends with the 200 response and an error.
  struct Completion {
    std::shared_ptr<const HttpUrlResponse> response;
    std::optional<foundation::Error> error;
  };

  void URLSessionDidBecomeInvalidWithError(UrlSession&, const std::optional<foundation::Error>&) override {
    note("invalid");
  }
  void URLSessionDidFinishEventsForBackgroundURLSession(UrlSession&) override { note("finished-events"); }
  void URLSessionTaskDidCompleteWithError(UrlSession&, UrlSessionTask& task,
                                          const std::optional<foundation::Error>& error) override {
    // note takes the mutex and lets it go before this method locks it again. The mutex is not
    // recursive, so note must not be called while it is held.
    note("complete");
    std::lock_guard<std::mutex> lock(mutex);
    completions.push_back({task.response(), error});
  }
  void URLSessionDataTaskDidReceiveData(UrlSession&, UrlSessionDataTask&, const Data& data) override {
    note("data");
    std::lock_guard<std::mutex> lock(mutex);
    // Pieces are joined in the order they come, so the body is whole once the task has completed.
    body.insert(body.end(), data.begin(), data.end());
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(UrlSession&, UrlSessionDownloadTask&,
                                                       const Url& location) override {
    note("downloaded");
    std::lock_guard<std::mutex> lock(mutex);
    downloadPath = location.path();
    // Read inside the callback, because the file is gone once the task has completed. The path is
    // kept so that a test can check exactly that.
    body = *foundation::FileManager::defaultManager()->readFile(downloadPath);
  }
  void URLSessionTaskWillPerformHTTPRedirection(UrlSession&, UrlSessionTask&, const HttpUrlResponse& response,
                                                const UrlRequest& newRequest, RedirectCompletion completion) override {
    note("redirect " + std::to_string(response.statusCode()));
    // Handing back the proposed request follows the redirect. Handing back nothing declines it,
    // and the redirect response itself becomes the task's result.
    if (followRedirects) {
      completion(newRequest);
    } else {
      completion(std::nullopt);
    }
  }
  // Tells the session whether to put challenges to this delegate at all. With no answer set it is
  // not asked, so the handler below can rely on challengeAnswer having a value.
  bool respondsToDidReceiveChallenge() const override { return challengeAnswer.has_value(); }
  void URLSessionTaskDidReceiveChallenge(UrlSession&, UrlSessionTask&, const AuthenticationChallenge& challenge,
                                         AuthChallengeCompletion completion) override {
    note("challenge");
    // The credential made from the server's trust goes along whatever the disposition, so one
    // handler serves the cases that accept, cancel or leave the decision to the session.
    completion(*challengeAnswer, UrlCredential::credentialForTrust(challenge.serverTrust));
  }

  // A copy made under the lock, which the caller can search while further events are recorded.
  std::vector<std::string> eventsSnapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  size_t completed() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions.size();
  }

  // Guards what the callbacks write: events, completions, body, downloadPath and offMainThread.
  // Tests read some of these directly, after waiting for the completion. followRedirects and
  // challengeAnswer are read without the lock, so set them before a task is resumed.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Completion> completions;
  Data body;
  std::string downloadPath;
  bool offMainThread = false;
  bool followRedirects = true;
  std::optional<AuthChallengeDisposition> challengeAnswer;

 private:
  // The thread check sits here because each callback passes through; offMainThread stays set after
  // one call on a wrong thread.
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!dispatch::RunLoop::isMainThread()) offMainThread = true;
    // Consecutive data pieces count once: how the body is cut is the
    // network's business.
    if (event == "data" && !events.empty() && events.back() == "data") return;
    events.push_back(event);
  }
};

class UrlSessionTest : public ::testing::Test {
 protected:
  // All pages are registered before the server starts, so no request can meet a half-filled table.
  void SetUp() override {
    auto& s = server.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello, world", "text/plain");
    });
    // Echoes the method and body, and reports the named fields in a fixed order. A field that did
    // not arrive shows as an empty value, such as "X-Injected=;".
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string headers;
      for (const char* name : {"X-Session", "X-Request", "Content-Type", "X-Injected"})
        headers += std::string(name) + "=" + req.get_header_value(name) + ";";
      res.set_header("X-Seen-Headers", headers);
      res.set_content(req.method + ":" + req.body, "application/octet-stream");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test can see that the request has reached the server and is
      // being held there.
      ++stalls;
      test::waitUntil([this] { return released.load(); });  // held until the test lets go
      res.set_content("late", "text/plain");
    });
    // The head promises 1000 bytes and goes out first, so the client sees a normal 200 before the
    // transfer breaks.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;  // the connection drops with 990 bytes owed
      });
    });
    // An HTTP error status with a readable body; to the session this is a completed exchange, not
    // a failure.
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("<html><body>Service unavailable</body></html>", "text/html");
    });
    // The status is taken from the path, so /redirect/302 answers 302. The short body lets a test
    // tell a declined redirect, which delivers "moved", from a followed one.
    s.Get("/redirect/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", server.baseUrl() + "/hello");
      res.set_content("moved", "text/plain");
    });
    // The location is relative here, so the client has to resolve it against the address it asked
    // for.
    s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/hello");
    });
    // Leads to a scheme the session does not support, to show that a redirect's target is checked
    // as well as the first address.
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    // /bytes/<n>: n bytes, streamed in pieces so the server itself never
    // holds a large body.
    s.Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const size_t total = std::stoull(req.matches[1]);
      res.set_content_provider(total, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // One shared piece serves all requests. A call writes at most 64
                                 // KiB and the server calls again until the total is reached: 4097
                                 // bytes need one write, 1 MiB needs sixteen.
                                 static const std::string piece(64 * 1024, 'x');
                                 (void)offset;
                                 return sink.write(piece.data(), std::min(length, piece.size()));
                               });
    });
    // The body is not compressed, so a client that believes the header fails while decoding it.
    s.Get("/not-gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content("plain bytes that claim to be gzip", "application/octet-stream");
    });
    server.start();
  }
  void TearDown() override {
    // Set before the server stops, so that a handler held in /stall can finish instead of holding
    // up the stop.
    released = true;
    server.stop();
  }

  // The session becomes invalid only once every task has completed, and says
  // so on the delegate queue after their completions: once the delegate has
  // heard it, no completion is still to come.
  static void expectNoMoreCompletions(UrlSession& session, RecordingDelegate& delegate) {
    // Needs a session made with this delegate, and should be its last use: after this call the
    // session makes no new tasks.
    session.finishTasksAndInvalidate();
    auto heardInvalid = [&] {
      const auto events = delegate.eventsSnapshot();
      return std::find(events.begin(), events.end(), "invalid") != events.end();
    };
    EXPECT_TRUE(runUntil(heardInvalid)) << "the session never became invalid";
  }

  // The delegate may be null. With the main queue, handlers run on the thread that runs the loop,
  // so they can write a test's local variables without a lock.
  std::shared_ptr<UrlSession> makeSession(std::shared_ptr<RecordingDelegate> delegate,
                                          UrlSessionConfiguration configuration =
                                              UrlSessionConfiguration::defaultSessionConfiguration()) {
    return UrlSession::create(std::move(configuration), std::move(delegate), mainOperationQueue());
  }

  std::atomic<bool> released{false};
  // Written by the server's threads and read by the test's, hence atomic.
  std::atomic<int> stalls{0};  // requests the stalling page has taken
  // Declared last and so destroyed first, while the members its handlers use still exist.
  test::TestHttpServer server;
};

TEST_F(UrlSessionTest, DataTaskDeliversBodyResponseAndCompletionOnTheDelegateQueue) {
  auto delegate = std::make_shared<RecordingDelegate>();  // hears only the session's end
  auto session = makeSession(delegate);
  std::optional<Data> body;
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<foundation::Error> error;
  int calls = 0;
  bool onMain = false;
  // The handler writes to the locals above by reference. calls goes up first, but the test looks
  // at it only between blocks of the run loop, when the handler has finished.
  auto task = session->dataTaskWithRequest(UrlRequest(url(server.baseUrl() + "/hello")),
                                           [&](auto b, auto r, auto e) {
                                             ++calls;
                                             onMain = dispatch::RunLoop::isMainThread();
                                             body = b;
                                             response = r;
                                             error = e;
                                           });
  // A new task is suspended; its request starts with resume.
  EXPECT_EQ(task->state(), UrlSessionTaskState::Suspended);
  task->resume();
  ASSERT_TRUE(runUntil([&] { return calls > 0; }));
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(error);
  ASSERT_TRUE(body && response);
  EXPECT_EQ(text(*body), "hello, world");
  EXPECT_EQ(response->statusCode(), 200);
  // The page sent the field as X-Answer, so the lookup must ignore case.
  EXPECT_EQ(response->valueForHTTPHeaderField("x-answer"), "42");
  EXPECT_EQ(response->url().absoluteString(), server.baseUrl() + "/hello");
  EXPECT_EQ(task->state(), UrlSessionTaskState::Completed);
  expectNoMoreCompletions(*session, *delegate);
  // Checked again after the session has ended: a second call of the handler would have arrived by
  // now.
  EXPECT_EQ(calls, 1);
}

TEST_F(UrlSessionTest, UploadsSendTheirBodyFromBytesOrFileWithMergedHeaderFields) {
  std::string file = system::temporaryDirectory() + "/body.bin";
  // With the "end" added below this makes 200003 bytes, and the different tail shows that the last
  // read arrived too.
  std::string payload(200000, 'x');  // large enough to need several reads
  payload += "end";
  foundation::FileManager::defaultManager()->writeFileAtomically(file, std::string_view(payload));

  auto configuration = UrlSessionConfiguration::defaultSessionConfiguration();
  // X-Session is set only here, while X-Request is set here and on the request; the request's
  // value has to win.
  configuration.setHTTPAdditionalHeaders({{"X-Session", "session"}, {"X-Request", "from-session"}});
  auto session = makeSession(nullptr, configuration);
  UrlRequest request(url(server.baseUrl() + "/echo"));
  request.setHTTPMethod("POST");
  request.setValue("from-request", "X-Request");
  request.setValue("application/x-test", "Content-Type");
  request.setValue("3", "Content-Length");  // the session sends the real length
  // The value holds a line break that would start a header of its own if written out as it is. The
  // page reports X-Injected to show that no such header arrived.
  request.setValue("1\r\nX-Injected: yes", "X-Evil");  // not sent at all

  struct Case {
    std::shared_ptr<UrlSessionUploadTask> task;
    std::string expected;
  };
  // One slot for each upload: both run at the same time and may finish in either order.
  std::vector<std::string> bodies(2);
  std::vector<std::string> seen(2);
  int done = 0;
  auto collect = [&](int i) {
    // The index is copied because this handler outlives the call of collect that made it; the
    // other captures belong to the test, which waits for both.
    return [&, i](std::optional<Data> body, std::shared_ptr<const HttpUrlResponse> response, auto error) {
      EXPECT_FALSE(error);
      if (body) bodies[i] = text(*body);
      if (response) seen[i] = response->valueForHTTPHeaderField("X-Seen-Headers").value_or("");
      ++done;
    };
  };
  session->uploadTaskWithRequest(request, bytes("small body"), collect(0))->resume();
  session->uploadTaskWithRequest(request, Url::fileUrlWithPath(file), collect(1))->resume();
  // Waits for both uploads, as each handler still refers to the locals above.
  ASSERT_TRUE(runUntil([&] { return done == 2; }));
  EXPECT_EQ(bodies[0], "POST:small body");
  EXPECT_EQ(bodies[1], "POST:" + payload);
  for (const std::string& headers : seen)
    EXPECT_EQ(headers, "X-Session=session;X-Request=from-request;Content-Type=application/x-test;X-Injected=;");
}

TEST_F(UrlSessionTest, DownloadTaskHandsItsFileToTheDelegateThenRemovesIt) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  session->downloadTaskWithRequest(UrlRequest(url(server.baseUrl() + "/hello")))->resume();
  ASSERT_TRUE(runUntil([&] { return delegate->completed() == 1; }));
  // The file is offered before the completion, which lets a delegate move or read it before it is
  // removed.
  EXPECT_EQ(delegate->eventsSnapshot(), (std::vector<std::string>{"downloaded", "complete"}));
  EXPECT_EQ(text(delegate->body), "hello, world");
  EXPECT_FALSE(delegate->completions[0].error);
  EXPECT_FALSE(std::filesystem::exists(delegate->downloadPath));
  EXPECT_FALSE(delegate->offMainThread);
}

// Each failure reaches the delegate exactly once, on its queue, promptly,
// with the URL error that names it, and leaves no file behind.
TEST_F(UrlSessionTest, FailuresCompleteOnceWithTheirError) {
  struct Case {
    std::string name;
    std::string address;
    double timeout;
    std::optional<int64_t> code;  // none: a response without error
    int64_t status;               // expected response status, 0 for none
  };
  // Must live as long as the cases run, since it stands for the port that turns connections down.
  const test::RefusingPort refusing;
  // Only the stalled page has a short timeout; the others have 60, so a timeout is not what ends
  // them. An error can come with a status: the cut body and the false gzip keep their 200, and the
  // redirect to another scheme keeps its 303.
  const std::vector<Case> cases = {
      {"connection refused", refusing.baseUrl() + "/", 60, kUrlErrorCannotConnectToHost, 0},
      {"unknown host", "http://service.tessera.invalid/path", 60, kUrlErrorCannotFindHost, 0},
      {"stalled server", server.baseUrl() + "/stall", 0.5, kUrlErrorTimedOut, 0},
      {"body cut short", server.baseUrl() + "/cut", 60, kUrlErrorNetworkConnectionLost, 200},
      {"unsupported scheme", "ftp://127.0.0.1/file", 60, kUrlErrorUnsupportedUrl, 0},
      {"redirect to another scheme", server.baseUrl() + "/to-ftp", 60, kUrlErrorUnsupportedUrl, 303},
      {"body claims gzip but is not", server.baseUrl() + "/not-gzip", 60, kUrlErrorCannotDecodeContentData, 200},
      {"server error page", server.baseUrl() + "/broken", 60, std::nullopt, 503},
  };
  // Each case runs as a data task and as a download, because the two hand over their results
  // differently. A new delegate and session for each run keep the counts separate.
  for (bool download : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (download ? " (download)" : " (data)"));
      auto delegate = std::make_shared<RecordingDelegate>();
      auto session = makeSession(delegate);
      UrlRequest request(url(c.address));
      request.setTimeoutInterval(c.timeout);
      if (download) {
        session->downloadTaskWithRequest(request)->resume();
      } else {
        session->dataTaskWithRequest(request)->resume();
      }
      ASSERT_TRUE(runUntil([&] { return delegate->completed() == 1; })) << "the task never completed";
      // Ends the session first, so that the count on the next line would also show a late second
      // completion.
      expectNoMoreCompletions(*session, *delegate);
      EXPECT_EQ(delegate->completed(), 1u);
      EXPECT_FALSE(delegate->offMainThread);
      const auto& outcome = delegate->completions[0];
      if (c.code) {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), kUrlErrorDomain);
        EXPECT_EQ(outcome.error->code(), *c.code);
        // The error must also carry the address that failed.
        EXPECT_EQ(outcome.error->userInfo()[kUrlErrorFailingUrlStringKey].asString().empty(), false);
      } else {
        EXPECT_FALSE(outcome.error);
      }
      // Checked for failures too: the response stays available when the error came after the head.
      EXPECT_EQ(outcome.response ? outcome.response->statusCode() : 0, c.status);
      // The delegate fills body from data pieces or from the downloaded file, so this check holds
      // for both kinds of task.
      if (c.name == "server error page") {
        EXPECT_NE(text(delegate->body).find("Service unavailable"), std::string::npos);
      }
      auto events = delegate->eventsSnapshot();
      // A failed download must not announce a file. The server error page has no error code, so
      // its download is left out of this check.
      if (download && c.code) {
        EXPECT_EQ(std::count(events.begin(), events.end(), "downloaded"), 0);
      }
      // Looked at after each run, so a file left behind is reported under the case that left it.
      auto leftovers = foundation::FileManager::defaultManager()->contentsOfDirectory(system::temporaryDirectory());
      EXPECT_TRUE(leftovers && leftovers->empty());
    }
  }
}

// A body up to the session's limit arrives whole in every way a task takes
// it; one byte more fails the task with the size error and leaves nothing.
TEST_F(UrlSessionTest, ResponseBodiesPastTheSessionLimitFailTheTask) {
  // The default limit is 16 << 20 = 16777216 bytes. The runs below set a much smaller one.
  EXPECT_EQ(UrlSessionConfiguration::defaultSessionConfiguration().maximumResponseBodySize(), 16 << 20);
  enum class Mode { Completion, Delegate, Download };
  for (Mode mode : {Mode::Completion, Mode::Delegate, Mode::Download}) {
    // Exactly at the limit, one byte past it, and 1 MiB, which the server sends in many pieces and
    // which goes far beyond it.
    for (size_t size : {size_t{4096}, size_t{4097}, size_t{1} << 20}) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", " + std::to_string(size) + " bytes");
      UrlSessionConfiguration configuration = UrlSessionConfiguration::defaultSessionConfiguration();
      configuration.setMaximumResponseBodySize(4096);
      auto delegate = std::make_shared<RecordingDelegate>();
      auto session = makeSession(delegate, configuration);
      UrlRequest request(url(server.baseUrl() + "/bytes/" + std::to_string(size)));
      std::optional<Data> body;
      std::optional<foundation::Error> error;
      bool done = false;
      if (mode == Mode::Completion) {
        session->dataTaskWithRequest(request, [&](auto b, auto, auto e) {
          body = std::move(b);
          error = std::move(e);
          done = true;
        })->resume();
      } else if (mode == Mode::Delegate) {
        session->dataTaskWithRequest(request)->resume();
      } else {
        session->downloadTaskWithRequest(request)->resume();
      }
      // A task with a completion handler does not report its completion to the delegate, so the
      // wait ends on whichever of the two signs this mode gives.
      ASSERT_TRUE(runUntil([&] { return done || delegate->completed() == 1; }));
      // Brings the delegate's results into the same variables, so that the checks below serve all
      // three modes.
      if (mode != Mode::Completion) {
        error = delegate->completions[0].error;
        body = delegate->body;
      }
      if (size <= 4096) {
        EXPECT_FALSE(error);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), size);
      } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kUrlErrorDomain);
        EXPECT_EQ(error->code(), kUrlErrorDataLengthExceedsMaximum);
        EXPECT_NE(error->localizedFailureReason().find("4096 bytes"), std::string::npos);
        // Pieces may have reached the delegate before the limit was passed. What was handed over
        // must still stay within the limit.
        if (body) {
          EXPECT_LE(body->size(), 4096u);
        }
      }
      auto leftovers = foundation::FileManager::defaultManager()->contentsOfDirectory(system::temporaryDirectory());
      EXPECT_TRUE(leftovers && leftovers->empty());
    }
  }
}

// The resident set, in bytes, from /proc: now, or at its peak since the peak
// was last reset. The reset (clear_refs) may be refused; the peak then runs
// from the start of the process, which only makes the check below stricter.
int64_t residentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
  }
  return -1;
}
// The stream is a temporary, so the value is written and the file closed before the function
// returns.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(UrlSessionTest, AHugeReplyFailsWithoutBeingBuffered) {
  // 64 << 20 = 67108864 bytes, four times the default limit, which this session keeps.
  const size_t huge = size_t{64} << 20;
  auto session = makeSession(nullptr);
  std::optional<Data> body;
  std::optional<foundation::Error> error;
  bool done = false;
  // Read before the peak is reset, so that the difference below covers the whole transfer.
  const int64_t before = residentBytes("VmRSS:");
  ASSERT_GT(before, 0);
  resetPeakResident();
  session->dataTaskWithRequest(UrlRequest(url(server.baseUrl() + "/bytes/" + std::to_string(huge))),
                               [&](auto b, auto, auto e) {
                                 body = std::move(b);
                                 error = std::move(e);
                                 done = true;
                               })->resume();
  ASSERT_TRUE(runUntil([&] { return done; }));
  // Read after the task has completed; the peak keeps a buffer that has been freed by then.
  const int64_t peak = residentBytes("VmHWM:");
  // ThreadSanitizer's shadow memory is twice what it covers, and the test's
  // server builds the whole reply in this process: there the figure says
  // nothing of the client. The sanitized tree checks it.
  if (!test::kUnderThreadSanitizer) {
    // The bound is 100 << 20 = 104857600 bytes of growth, a loose figure because the server and
    // the test itself use memory in the same process.
    EXPECT_LT(peak - before, int64_t{100} << 20) << "the peak resident set grew by " << (peak - before) << " bytes";
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kUrlErrorDataLengthExceedsMaximum);
  // A completion handler gets no partial body, whereas a delegate may already have seen the first
  // pieces.
  EXPECT_FALSE(body);
}

TEST_F(UrlSessionTest, RedirectsArePutToTheDelegate) {
  {
    SCOPED_TRACE("declined: the redirect response ends the task");
    auto delegate = std::make_shared<RecordingDelegate>();
    // Set before the task is made, as the delegate reads it when the redirect comes.
    delegate->followRedirects = false;
    auto session = makeSession(delegate);
    session->dataTaskWithRequest(UrlRequest(url(server.baseUrl() + "/redirect/302")))->resume();
    ASSERT_TRUE(runUntil([&] { return delegate->completed() == 1; }));
    // The "data" event is the redirect's own body, delivered because its response is now the final
    // one.
    EXPECT_EQ(delegate->eventsSnapshot(), (std::vector<std::string>{"redirect 302", "data", "complete"}));
    EXPECT_EQ(delegate->completions[0].response->statusCode(), 302);
    EXPECT_FALSE(delegate->completions[0].error);
    EXPECT_EQ(text(delegate->body), "moved");
  }
  {
    SCOPED_TRACE("followed: a POST answered 303 becomes a GET of the new address");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate);
    UrlRequest request(url(server.baseUrl() + "/see-other"));
    request.setHTTPMethod("POST");
    // The body belongs to the POST alone; the request that follows the 303 is a GET of the new
    // page.
    request.setHTTPBody(bytes("payload"));
    auto task = session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(runUntil([&] { return delegate->completed() == 1; }));
    // Only the final page's body is delivered: a body holding anything besides "hello, world"
    // would fail the check below.
    EXPECT_EQ(delegate->eventsSnapshot(), (std::vector<std::string>{"redirect 303", "data", "complete"}));
    EXPECT_EQ(delegate->completions[0].response->statusCode(), 200);
    EXPECT_EQ(text(delegate->body), "hello, world");
    // The task keeps both requests, so the change of method shows in the current one while the
    // original stays as it was made.
    EXPECT_EQ(task->currentRequest().HTTPMethod(), "GET");
    EXPECT_EQ(task->originalRequest().HTTPMethod(), "POST");
  }
  {
    SCOPED_TRACE("a session without delegate follows");
    auto session = UrlSession::create(UrlSessionConfiguration::defaultSessionConfiguration(), nullptr,
                                      mainOperationQueue());
    std::optional<Data> body;
    // A failure stores an empty body, so the wait ends either way and the comparison below reports
    // the failure.
    session->dataTaskWithRequest(UrlRequest(url(server.baseUrl() + "/redirect/307")),
                                 [&](auto b, auto, auto) { body = b ? b : Data(); })
        ->resume();
    ASSERT_TRUE(runUntil([&] { return body.has_value(); }));
    EXPECT_EQ(text(*body), "hello, world");
  }
}

TEST_F(UrlSessionTest, CancelledTasksCompleteOnceWithCancelled) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate);
  auto running = session->dataTaskWithRequest(UrlRequest(url(server.baseUrl() + "/stall")));
  // This one is never resumed; cancelling it must still complete it.
  auto suspended = session->dataTaskWithRequest(UrlRequest(url(server.baseUrl() + "/hello")));
  running->resume();
  // The count changes on a server thread, so this wait does not need the main run loop. It makes
  // sure that the cancel meets a request in progress.
  ASSERT_TRUE(test::waitUntil([&] { return stalls == 1; })) << "the request never reached the server";
  running->cancel();
  suspended->cancel();
  // A second cancel of the same task must not bring a second completion, which the count of two
  // below checks.
  running->cancel();
  ASSERT_TRUE(runUntil([&] { return delegate->completed() == 2; })) << "a cancelled task never completed";
  expectNoMoreCompletions(*session, *delegate);
  ASSERT_EQ(delegate->completed(), 2u);
  // The two completions may come in either order, so both are held to the same error.
  for (const auto& completion : delegate->completions) {
    ASSERT_TRUE(completion.error);
    EXPECT_EQ(completion.error->code(), kUrlErrorCancelled);
  }
  EXPECT_EQ(running->state(), UrlSessionTaskState::Completed);
}

TEST_F(UrlSessionTest, BackgroundSessionFinishesAfterItsCallerLetGoAndThenBecomesInvalid) {
  // Lives outside the block below, so the test can still read the events after it has let go of
  // the session.
  auto delegate = std::make_shared<RecordingDelegate>();
  {
    auto session = makeSession(delegate, UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier("bg"));
    EXPECT_EQ(session->configuration().identifier(), "bg");
    UrlRequest request(url(server.baseUrl() + "/echo"));
    request.setHTTPMethod("POST");
    session->uploadTaskWithRequest(request, bytes("kept going"))->resume();
    // Lets the running upload finish but closes the session to new tasks, so the next call gives
    // null.
    session->finishTasksAndInvalidate();
    EXPECT_EQ(session->dataTaskWithRequest(request), nullptr);
  }
  // Waits for the session's last event and not just the completion, so that the list compared
  // below is complete.
  ASSERT_TRUE(runUntil([&] {
    auto events = delegate->eventsSnapshot();
    return !events.empty() && events.back() == "invalid";
  }));
  // "finished-events" comes between the last completion and "invalid".
  EXPECT_EQ(delegate->eventsSnapshot(),
            (std::vector<std::string>{"data", "complete", "finished-events", "invalid"}));
  EXPECT_EQ(text(delegate->body), "POST:kept going");
}

TEST_F(UrlSessionTest, GetTasksListsUnfinishedTasksByKind) {
  auto session = makeSession(nullptr);
  UrlRequest request(url(server.baseUrl() + "/hello"));
  // None of the three tasks is resumed, so they cannot finish before they are listed. A suspended
  // task counts as unfinished.
  auto data = session->dataTaskWithRequest(request);
  auto upload = session->uploadTaskWithRequest(request, bytes("x"));
  auto download = session->downloadTaskWithRequest(request);
  download->setTaskDescription("reports/one");
  std::vector<size_t> counts;
  std::string description;
  // The lists arrive later, on the main queue; a filled counts is the sign that they have come.
  session->getTasksWithCompletionHandler([&](auto dataTasks, auto uploadTasks, auto downloadTasks) {
    counts = {dataTasks.size(), uploadTasks.size(), downloadTasks.size()};
    if (!downloadTasks.empty()) description = downloadTasks[0]->taskDescription();
  });
  ASSERT_TRUE(runUntil([&] { return !counts.empty(); }));
  EXPECT_EQ(counts, (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(description, "reports/one");
  // The tasks were never resumed and would not finish by themselves, so the session is ended by
  // cancelling them.
  session->invalidateAndCancel();
}

// Proxies come from the environment; loopback addresses never use them. The
// "proxy" here is a second local server that notes what it was asked.
TEST_F(UrlSessionTest, ProxiesFromTheEnvironmentExceptForLoopback) {
  // Before the server, which stops when it goes: its handler writes these.
  std::string asked;
  // The proxy's handler writes asked on a server thread while the test reads it on the main one.
  std::mutex askedMutex;
  test::TestHttpServer proxy;
  // The pattern matches every path, since a client asking a proxy may send the full address
  // instead of a path.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(askedMutex);
    asked = req.get_header_value("Host");
    res.set_content("from the proxy", "text/plain");
  });
  proxy.start();
  // In place before the session is made, and removed again below so that later tests connect
  // directly.
  setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  auto session = makeSession(nullptr);
  auto fetch = [&](const std::string& address) {
    std::optional<Data> body;
    // As with the redirects, a failed fetch stores an empty body, so that the wait does not run to
    // its deadline.
    session->dataTaskWithRequest(UrlRequest(url(address)), [&](auto b, auto, auto) { body = b ? b : Data(); })->resume();
    EXPECT_TRUE(runUntil([&] { return body.has_value(); }));
    return text(body.value_or(Data()));
  };
  // Runs with the proxy variable set: only a direct connection can bring this text, as the proxy
  // answers everything with its own.
  EXPECT_EQ(fetch(server.baseUrl() + "/hello"), "hello, world");
  // The host need not exist: its name goes to the proxy, which sees it in the Host field.
  EXPECT_EQ(fetch("http://collector.example/batch"), "from the proxy");
  unsetenv("http_proxy");
  std::lock_guard<std::mutex> lock(askedMutex);
  EXPECT_EQ(asked, "collector.example");
}

// Serves the TLS tests with two servers: an HTTPS one that startServer makes anew with the wanted
// certificate, and a plain one as the target of a downgrade. Trust is given through SSL_CERT_FILE,
// which belongs to the whole process, so it is set or cleared with each server and cleared again
// at the end.
class UrlSessionTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    plain.start();
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    // Null when a test never called startServer.
    if (server) server->stop();
    plain.stop();
  }
  // A server whose certificate names the given hosts; trusted by clients
  // when trust is set.
  void startServer(const std::vector<std::string>& names, bool trust) {
    // A test may call this repeatedly, once for each certificate; the earlier server is stopped
    // before it is replaced.
    if (server) server->stop();
    server = std::make_unique<test::TestHttpsServer>(test::homePath(), names);
    server->server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    // The plain server is already running, as SetUp starts it, so its address is known when the
    // page is asked for.
    server->server().Get("/downgrade", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", plain.baseUrl() + "/");
    });
    server->start();
    if (trust) {
      setenv("SSL_CERT_FILE", server->caFile().c_str(), 1);
    } else {
      // Cleared and not just left alone, because an earlier case may have set it.
      unsetenv("SSL_CERT_FILE");
    }
  }

  // Runs one GET; answers the error code (0 for none) and the body.
  std::pair<int64_t, std::string> fetch(const std::string& address, std::shared_ptr<RecordingDelegate> delegate) {
    // Each fetch has a session of its own, made after the environment and the server are set up
    // for the case.
    auto session = UrlSession::create(UrlSessionConfiguration::defaultSessionConfiguration(), delegate,
                                      mainOperationQueue());
    session->dataTaskWithRequest(UrlRequest(url(address)))->resume();
    EXPECT_TRUE(runUntil([&] { return delegate->completed() == 1; }));
    session->finishTasksAndInvalidate();
    // at throws if the wait above ended without a completion, where plain indexing would read past
    // the end.
    const auto& outcome = delegate->completions.at(0);
    return {outcome.error ? outcome.error->code() : 0, text(delegate->body)};
  }

  std::unique_ptr<test::TestHttpsServer> server;
  test::TestHttpServer plain;
};

TEST_F(UrlSessionTlsTest, ServersAreTrustedOnlyThroughTheAnchorsOrTheDelegate) {
  struct Case {
    const char* name;
    bool trustAnchor;
    std::vector<std::string> certificateNames;
    // None means that the delegate is not asked at all, and the session decides by the certificate
    // alone.
    std::optional<AuthChallengeDisposition> answer;
    int64_t code;
  };
  const std::vector<std::string> local = {"127.0.0.1"};
  // The first three cases leave the decision to the session. In the others the delegate can refuse
  // a trusted server or accept an untrusted one, while default handling gives the same result as
  // not being asked.
  const std::vector<Case> cases = {
      {"trusted anchor", true, local, std::nullopt, 0},
      {"unknown anchor", false, local, std::nullopt, kUrlErrorServerCertificateUntrusted},
      {"address not in the certificate", true, {"localhost"}, std::nullopt, kUrlErrorServerCertificateUntrusted},
      {"delegate uses default handling", true, local, AuthChallengeDisposition::PerformDefaultHandling, 0},
      {"delegate's default handling still refuses", false, local, AuthChallengeDisposition::PerformDefaultHandling,
       kUrlErrorServerCertificateUntrusted},
      {"delegate cancels", true, local, AuthChallengeDisposition::CancelAuthenticationChallenge, kUrlErrorCancelled},
      {"delegate trusts an unknown anchor", false, local, AuthChallengeDisposition::UseCredential, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the certificate's names and the trust are fixed when it
    // starts.
    startServer(c.certificateNames, c.trustAnchor);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->challengeAnswer = c.answer;
    auto [code, body] = fetch(server->baseUrl() + "/secure", delegate);
    EXPECT_EQ(code, c.code);
    // A refused connection must not deliver any of the page.
    EXPECT_EQ(body, c.code == 0 ? "secret" : "");
    auto events = delegate->eventsSnapshot();
    // A delegate that answers is asked exactly once, even when the anchor is trusted.
    EXPECT_EQ(std::count(events.begin(), events.end(), "challenge"), c.answer ? 1 : 0);
  }
}

// A response head read line by line: fields with token names are kept, an
// interim head is replaced by the final one, and only the final head's
// blank line ends it.
TEST(ResponseHeadTest, LinesMakeTheFinalHeadsFields) {
  // These carry over from line to line, as the reader is given one line at a time.
  int64_t status = 0;
  std::string version;
  HttpHeaderFields headers;
  // Each line is paired with whether it ends the head. The first blank line closes the interim 100
  // and does not; the 302 line then drops X-Interim. The names "\rBroken" and "Two words" are not
  // tokens, one line has no colon and one has an empty name, so all four are skipped.
  const std::pair<const char*, bool> lines[] = {
      {"HTTP/1.1 100 Continue\r\n", false}, {"X-Interim: 1\r\n", false}, {"\r\n", false},
      {"HTTP/1.1 302 Found\r\n", false},    {"Location:  /next \r\n", false},
      {"\rBroken: 1\r\n", false},            {"Two words: 2\r\n", false},
      {"No-colon\r\n", false},               {": empty\r\n", false},
      {"\r\n", true},
  };
  for (const auto& [line, ends] : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(internal::readResponseHeadLine(line, status, version, headers), ends);
  }
  EXPECT_EQ(status, 302);
  EXPECT_EQ(version, "HTTP/1.1");
  // Compares the whole map, so a field kept by mistake fails too. The spaces around "/next" are
  // gone.
  EXPECT_EQ(headers, (HttpHeaderFields{{"Location", "/next"}}));
}

// A libcurl that cannot take our certificate check must not talk TLS without
// it: the request fails before it is sent, even to a server that would be
// trusted. Plain http has no certificate and goes on.
TEST_F(UrlSessionTlsTest, WithoutTheCertificateCheckHttpsFailsClosed) {
  startServer({"127.0.0.1"}, true);
  // This switch is global, not part of a session. It is turned off again before the results are
  // checked, so the last fetch and later tests run with the check in place.
  internal::refuseCertificateCheckForTesting(true);
  auto [code, body] = fetch(server->baseUrl() + "/secure", std::make_shared<RecordingDelegate>());
  auto [plainCode, plainBody] = fetch(plain.baseUrl() + "/", std::make_shared<RecordingDelegate>());
  internal::refuseCertificateCheckForTesting(false);
  // The code differs from that of an untrusted certificate: the connection was given up before any
  // certificate was judged.
  EXPECT_EQ(code, kUrlErrorSecureConnectionFailed);
  EXPECT_EQ(body, "");
  EXPECT_EQ(plainCode, 0);
  EXPECT_EQ(plainBody, "plain");
  // And with the check in place the same server is reached.
  EXPECT_EQ(fetch(server->baseUrl() + "/secure", std::make_shared<RecordingDelegate>()).second, "secret");
}

TEST_F(UrlSessionTlsTest, RedirectFromHttpsToHttpIsRefused) {
  startServer({"127.0.0.1"}, true);
  // The delegate follows redirects by default, so the refusal comes from the session and not from
  // the delegate.
  auto delegate = std::make_shared<RecordingDelegate>();
  // The plain server would answer with "plain" if the redirect were followed.
  auto [code, body] = fetch(server->baseUrl() + "/downgrade", delegate);
  EXPECT_EQ(code, kUrlErrorSecureConnectionRequired);
  // The redirect response stays available next to the error, so a caller can see where the
  // exchange stopped.
  EXPECT_EQ(delegate->completions[0].response->statusCode(), 302);
}

}  // namespace
}  // namespace tessera::net
