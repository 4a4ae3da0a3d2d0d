/*
 * Drives a RULNetworkURLSession directly against local HTTP and HTTPS servers and checks what it
 * reports, what it logs and which files it leaves. A test makes a fetcher, starts a GET or POST
 * with the block of a Result, and then runs the main queue until that block has been called.
 * Completions arrive through the main queue, so whatever is checked between the start and the wait
 * is the state of a request not yet reported. The server's handlers run off the test's thread and
 * share the fixture's fields with it: the expected file path is set before the request starts, and
 * what a handler saw is read after the answer is in. Where a second call must be ruled out, the
 * test goes on draining the main queue after the first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/UrlError.h"
#include "support/utilities/RULNetworkURLSession.h"
#include "tests/common/Bytes.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/TestHome.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/TestHttpsServer.h"
#include "tests/common/Wait.h"
#include "tests/support/utilities/RULNetworkTesting.h"

namespace tessera {
namespace {

using foundation::FileManager;
using foundation::Url;
using Data = std::vector<uint8_t>;

// The text must parse: the optional is dereferenced unchecked, so a malformed address here is
// undefined behaviour, not a failed test.
Url sessionUrl(const std::string& text) { return *Url::fromString(text); }
using test::text;

// What a fetcher's block was called with, and how often. The fields are plain, not atomic, because
// the block is expected on the main thread, the same one that runs wait() and reads them. A block
// that ran elsewhere would race with the test.
struct Result {
  int calls = 0;
  bool onMain = false;
  std::shared_ptr<const net::HttpUrlResponse> response;
  std::optional<Data> data;
  std::string sessionID;
  std::optional<foundation::Error> error;

  // The block keeps a bare pointer to this Result, so the Result must stay in scope until the
  // block has run or can no longer run. The parameters hide the fields of the same names, hence
  // the explicit this-> on the assignments.
  RULNetworkURLSession::CompletionHandler handler() {
    return [this](auto response, auto data, const std::string& sessionID, auto error) {
      ++calls;
      onMain = dispatch::RunLoop::isMainThread();
      this->response = response;
      this->data = data;
      this->sessionID = sessionID;
      this->error = error;
    };
  }
  // Runs the main queue until the first call and returns false if the deadline passes without one.
  // It stops at that first call, so calls == 1 right afterwards does not prove that no second call
  // is on its way.
  bool wait() { return dispatch::RunLoop::runUntil([this] { return calls > 0; }, test::kWaitDeadlineSeconds); }
};

// A POST with a 30 second timeout. The background upload test reads that 30 back from the
// session's configuration, so the two must change together.
net::UrlRequest post(const std::string& address, const std::string& body) {
  net::UrlRequest request(sessionUrl(address), net::UrlRequestCachePolicy::ReloadIgnoringLocalCacheData, 30);
  request.setHTTPMethod("POST");
  request.setHTTPBody(Data(body.begin(), body.end()));
  return request;
}

// Fixture with one plain HTTP server and one recording logger per test. The handlers capture the
// fixture, so it must outlive the server's work.
class RULNetworkURLSessionTest : public ::testing::Test {
 protected:
  // Routes are registered before the server starts. A test that needs another server, such as the
  // TLS one, sets it up itself.
  void SetUp() override {
    // Looks at the disk from inside the request, the one moment when the body file must exist:
    // before the start it is not written yet, and after completion it has been removed.
    server.server().Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      // While the upload runs, its body file is where it belongs.
      fileDuringUpload = std::filesystem::exists(expectedFile);
      // The mark is an optional string, which cannot be atomic as the flag above is, so it is
      // written under the lock and read under it.
      std::lock_guard<std::mutex> lock(markMutex);
      markDuringUpload = FileManager::defaultManager()->extendedAttribute(
          expectedFile, foundation::kBackupExclusionAttributeName);
      // Echoes the body, so that a test can tell from the answer alone which bytes arrived,
      // whether they were sent from a file or from memory.
      res.set_content("got " + req.body, "text/plain");
    });
    // The status comes from the path: /redirect/302 answers 302 with a Location of /final. The
    // bodies tell the outcomes apart: "moved" means the redirect itself was handed back, "final"
    // that it was followed.
    server.server().Get("/redirect/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", server.baseUrl() + "/final");
      res.set_content("moved", "text/plain");
    });
    server.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("final", "text/plain");
    });
    server.start();
  }
  // Stopped here, while the fields the handlers write to still exist.
  void TearDown() override { server.stop(); }

  // Fetchers made here share the fixture's logger, so its codes add up over a test. Tests that
  // count lines or compare whole sequences per round make a logger of their own.
  std::shared_ptr<RULNetworkURLSession> makeFetcher() { return RULNetworkURLSession::create(logger); }

  std::shared_ptr<test::RecordingNetworkLogger> logger = std::make_shared<test::RecordingNetworkLogger>();
  test::TestHttpServer server;
  std::atomic<bool> fileDuringUpload{false};
  // Read by the upload handler without a lock, so it has to be set before the request is started
  // and left alone while that request runs.
  std::string expectedFile;
  std::mutex markMutex;
  std::optional<std::string> markDuringUpload;  // the body file's backup mark, read by the server
};

// Follows a background POST from start to end: the sweep at its start, the body file during the
// transfer, and the removal of that file afterwards.
TEST_F(RULNetworkURLSessionTest, BackgroundPostUploadsFromItsFileAndSweepsIt) {
  auto files = FileManager::defaultManager();
  const std::string folder = test::networkTemporaryFolder();
  files->createDirectory(folder, true);
  // Both names have the full shape of an upload file, prefix and identifier included. With a
  // looser name the sweep would leave the file whatever its age, and the check on the stale one
  // would fail.
  const std::string stale = folder + "/RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F1";
  const std::string recent = folder + "/RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F2";
  files->writeFileAtomically(stale, std::string_view("left by a run that died"));
  files->writeFileAtomically(recent, std::string_view("another upload's"));
  // One file on each side of the expiry: 3700 seconds old must go, 10 seconds old may belong to an
  // upload still running and must stay.
  files->setModificationDate(stale, foundation::Date::fromTimeIntervalSinceNow(-3700));
  files->setModificationDate(recent, foundation::Date::fromTimeIntervalSinceNow(-10));

  auto fetcher = makeFetcher();
  fetcher->setBackgroundNetworkEnabled(true);
  // The fetcher knows its session ID before any request, which lets the path be handed to the
  // server's handler ahead of the upload.
  expectedFile = folder + "/RULUpload_temp_" + fetcher->sessionID();
  Result result;
  auto id = fetcher->sessionIDFromAsyncPOSTRequest(post(server.baseUrl() + "/upload", "payload"), result.handler());
  ASSERT_EQ(id, fetcher->sessionID());
  EXPECT_FALSE(std::filesystem::exists(stale));  // swept when the POST started
  EXPECT_TRUE(std::filesystem::exists(recent));
  ASSERT_TRUE(fetcher->sessionConfig());
  // An identifier on the configuration marks a background session; the fallback to memory, tested
  // further down, has none.
  EXPECT_EQ(fetcher->sessionConfig()->identifier(), id);
  EXPECT_EQ(fetcher->sessionConfig()->timeoutIntervalForRequest(), 30);
  // The map gives back this very fetcher while its request is outstanding. The main queue has not
  // run since the start, so the completion cannot have been reported yet.
  EXPECT_EQ(RULNetworkURLSession::sessionFromFetcherMapForSessionID(*id), fetcher);

  ASSERT_TRUE(result.wait());
  // Set by the server's handler before it answered, so it is settled by the time the block has
  // run. Together with the next check it shows that the file existed during the upload and was
  // removed after it.
  EXPECT_TRUE(fileDuringUpload);
  EXPECT_FALSE(std::filesystem::exists(expectedFile));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_TRUE(result.onMain);
  EXPECT_EQ(result.sessionID, *id);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(text(result.data.value_or(Data())), "got payload");
  EXPECT_EQ(result.response->statusCode(), 200);
}

// The sweep of old upload files takes the session's own and nothing else,
// however old: what someone keeps in its folder, a folder or a link under
// an upload's name, stays, and a removal asked of one says so.
TEST_F(RULNetworkURLSessionTest, TheSweepTakesOnlyTheSessionsOwnFiles) {
  namespace fs = std::filesystem;
  auto files = FileManager::defaultManager();
  const std::string folder = test::networkTemporaryFolder();
  files->createDirectory(folder, true);
  // Lies beside the upload folder, not in it, and serves as the target of the link below. A sweep
  // that followed the link would damage this file.
  const std::string outside = folder + "/../outside";
  files->writeFileAtomically(outside, std::string_view("elsewhere"));
  // The flag says whether the sweep should take the entry. The near misses each fail in one way: a
  // short identifier, a prefix without its "p", or an unrelated name. The entries ending in F3 and
  // F4 have a perfect name but are made below as a folder and a link, so the name alone must not
  // decide.
  const struct {
    const char* name;
    bool own;
  } entries[] = {
      {"RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F1", true},
      {"RULUpload_temp_stale", false},  // not the shape the session names its files
      {".RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F1.tmp-Ab12Cd", true},
      {".my-notes", false},
      {"photos-backup.tar.gz", false},
      {"RULUpload_tem_stale", false},
      {"RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F3", false},
      {"RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F4", false},
  };
  // The entries are all backdated by 3700 seconds, past the expiry, so one that survives was kept
  // for what it is and not for its age. The date is set after the entry is filled, because writing
  // inside a folder renews the folder's own date, and it is set without following links, so that
  // the link ages and not its target.
  for (const auto& entry : entries) {
    const std::string path = folder + "/" + entry.name;
    if (std::string(entry.name) == "RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F3") {
      files->createDirectory(path, true);
      files->writeFileAtomically(path + "/inside", std::string_view("someone's"));
    } else if (std::string(entry.name) == "RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F4") {
      fs::create_symlink(outside, path);
    } else {
      files->writeFileAtomically(path, std::string_view("x"));
    }
    ::timespec old[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::time(nullptr) - 3700), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
  auto fetcher = makeFetcher();
  // Called directly, with no request behind it. The sweep is done when the call returns, so the
  // checks follow without running the main queue.
  fetcher->maybeRemoveTempFilesAtURL(foundation::Url::fileUrlWithPath(folder),
                                     RULNetworkURLSession::kTemporaryFileExpiry);
  for (const auto& entry : entries) {
    // symlink_status looks at the link itself. A plain exists would follow it, and a link whose
    // target had been deleted would wrongly count as removed.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/" + entry.name)), !entry.own) << entry.name;
  }
  // Guards against a recursive delete: the folder could only be taken along with what someone
  // keeps in it.
  EXPECT_EQ(files->readTextFile(folder + "/RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F3/inside"), "someone's");
  EXPECT_EQ(files->readTextFile(outside), "elsewhere");

  // A direct removal, where age plays no part, must refuse the folder just as the sweep did.
  fetcher->removeTempItemAtURL(foundation::Url::fileUrlWithPath(folder + "/RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F3"));
  EXPECT_EQ(files->readTextFile(folder + "/RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F3/inside"), "someone's");
  bool said = false;
  // Code and wording have to match in the same message. The search covers the whole log, since
  // other lines may stand around it.
  for (const auto& message : logger->messages()) {
    said = said || (message.code == 901013 && message.text.find("not an upload file") != std::string::npos);
  }
  EXPECT_TRUE(said) << "kept without a word";
}

// The body file of a background upload, and the folder made for it, carry
// the backup mark the other stores carry; a refused mark is logged (with
// why) and the upload still goes from the file.
TEST_F(RULNetworkURLSessionTest, BackgroundUploadFilesAreKeptOutOfBackups) {
  const std::string folder = test::networkTemporaryFolder();
  // The same upload twice: first with a file manager that works, then with one that refuses to set
  // the attribute.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the mark refused" : "marked");
    // The folder is marked when it is made, so it has to be made afresh in both rounds. Left over
    // from the first, it would still carry the mark in the second, where none is expected.
    std::filesystem::remove_all(folder);
    std::unique_ptr<test::FaultyFileManagerScope> files;
    if (refused)
      files = std::make_unique<test::FaultyFileManagerScope>(std::initializer_list<test::FaultyFileManager::Fault>{
          {.method = test::FaultyFileManager::Method::kSetExtendedAttribute, .posixError = ENOTSUP}});
    // Hides the fixture's logger on purpose: the count of 901016 lines below must cover this round
    // alone.
    auto logger = std::make_shared<test::RecordingNetworkLogger>();
    auto fetcher = RULNetworkURLSession::create(logger);
    fetcher->setBackgroundNetworkEnabled(true);
    expectedFile = folder + "/RULUpload_temp_" + fetcher->sessionID();
    Result result;
    ASSERT_TRUE(fetcher->sessionIDFromAsyncPOSTRequest(post(server.baseUrl() + "/upload", "marked"), result.handler()));
    ASSERT_TRUE(result.wait());
    EXPECT_TRUE(fileDuringUpload);
    EXPECT_FALSE(result.error);
    const std::optional<std::string> marked = refused ? std::nullopt : std::optional<std::string>("false");
    {
      // Written on the server's thread, hence the lock, even though the answer has already
      // arrived.
      std::lock_guard<std::mutex> lock(markMutex);
      EXPECT_EQ(markDuringUpload, marked) << "the body file";
    }
    EXPECT_EQ(FileManager::defaultManager()->extendedAttribute(folder, foundation::kBackupExclusionAttributeName),
              marked)
        << "the folder";
    std::vector<test::RecordingNetworkLogger::Message> lines;
    for (const auto& m : logger->messages())
      if (m.code == 901016) lines.push_back(m);
    ASSERT_EQ(lines.size(), refused ? 2u : 0u) << "one line for the folder, one for the file";
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, 3);
      EXPECT_EQ(line.text, "Cannot exclude temporary folder from backups");
      ASSERT_EQ(line.contexts.size(), 1u);
      // The reason in the log must be the one injected above: ENOTSUP as the file manager's fault
      // has to come out as the text strerror gives for it.
      EXPECT_NE(line.contexts[0].asString().find(std::strerror(ENOTSUP)), std::string::npos)
          << line.contexts[0].asString();
    }
  }
}

// The counterpart of the background POST, which sweeps at its start. Here the stale file has to be
// seen twice, once still present after the start and once gone after completion.
TEST_F(RULNetworkURLSessionTest, AGetSweepsStaleFilesWhenItCompletesNotWhenItStarts) {
  auto files = FileManager::defaultManager();
  const std::string folder = test::networkTemporaryFolder();
  files->createDirectory(folder, true);
  const std::string stale = folder + "/RULUpload_temp_zoz.rul.network.background-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F1";
  files->writeFileAtomically(stale, std::string_view("left by a run that died"));
  files->setModificationDate(stale, foundation::Date::fromTimeIntervalSinceNow(-3700));

  auto fetcher = makeFetcher();
  fetcher->setBackgroundNetworkEnabled(true);
  Result result;
  ASSERT_TRUE(fetcher->sessionIDFromAsyncGETRequest(net::UrlRequest(sessionUrl(server.baseUrl() + "/final")),
                                                    result.handler()));
  // Must come before the wait: once the main queue runs, the completion may sweep the file.
  EXPECT_TRUE(std::filesystem::exists(stale));
  EXPECT_FALSE(fetcher->uploadingFileURL());  // a GET writes no body file
  ASSERT_TRUE(result.wait());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(text(result.data.value_or(Data())), "final");
}

// An upload file that cannot be written must not cost the caller the request: the fetcher falls
// back to an ordinary session and sends the body from memory.
TEST_F(RULNetworkURLSessionTest, BackgroundPostWhoseFileCannotBeWrittenUploadsFromMemory) {
  // A disk that refuses the upload file, and nothing else.
  test::FaultyFileManagerScope files(
      {{.method = test::FaultyFileManager::Method::kWriteFileAtomically, .pathContains = "RULUpload_temp_"}});
  auto fetcher = makeFetcher();
  fetcher->setBackgroundNetworkEnabled(true);
  Result result;
  ASSERT_TRUE(fetcher->sessionIDFromAsyncPOSTRequest(post(server.baseUrl() + "/upload", "in memory"), result.handler()));
  ASSERT_TRUE(fetcher->sessionConfig());
  EXPECT_FALSE(fetcher->sessionConfig()->identifier());  // the default configuration
  ASSERT_TRUE(result.wait());
  // Without this count the test could pass for the wrong reason, namely that the fetcher never
  // tried to write a file at all.
  EXPECT_EQ(files->failures(), 1) << "the upload file was tried";
  EXPECT_FALSE(result.error);
  EXPECT_EQ(text(result.data.value_or(Data())), "got in memory");
  // The whole log is compared, so the fallback may report its one code and nothing more.
  EXPECT_EQ(logger->codes(), std::vector<int64_t>{901000});
}

TEST_F(RULNetworkURLSessionTest, RedirectsOfTheRefusedKindsEndWithTheirResponse) {
  struct Case {
    int status;
    int64_t finalStatus;
    std::string body;
  };
  // Of these five statuses 303 alone is followed: /redirect/303 leads to /final and ends as 200
  // with "final". The others, such as 307, end with their own status and "moved", and count as a
  // result, not as an error.
  for (const Case& c : {Case{302, 302, "moved"}, Case{301, 301, "moved"}, Case{307, 307, "moved"},
                        Case{300, 300, "moved"}, Case{303, 200, "final"}}) {
    SCOPED_TRACE(c.status);
    auto fetcher = makeFetcher();
    Result result;
    net::UrlRequest request(sessionUrl(server.baseUrl() + "/redirect/" + std::to_string(c.status)));
    ASSERT_TRUE(fetcher->sessionIDFromAsyncGETRequest(request, result.handler()));
    ASSERT_TRUE(result.wait());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.response->statusCode(), c.finalStatus);
    EXPECT_EQ(text(result.data.value_or(Data())), c.body);
  }
}

// Calls the completion method by hand with a task that has nothing to report, a state that a real
// transfer would not reliably produce.
TEST_F(RULNetworkURLSessionTest, ATaskThatEndsWithoutResponseOrErrorReportsEmptyResponse) {
  auto fetcher = makeFetcher();
  Result result;
  // Names under .invalid are reserved and never resolve, so the fetcher's own task can bring no
  // response that would compete with the empty one.
  ASSERT_TRUE(fetcher->sessionIDFromAsyncGETRequest(net::UrlRequest(sessionUrl("http://service.tessera.invalid/")),
                                                    result.handler()));
  // Before the fetcher's own task reports (its report waits for the main
  // queue), a task with neither response nor error completes: the fetcher
  // reports that one, and only that one.
  auto session = net::UrlSession::create(net::UrlSessionConfiguration::defaultSessionConfiguration());
  // Created but not started in this test, so it carries no response when it is handed to the
  // fetcher.
  auto task = session->dataTaskWithRequest(net::UrlRequest(sessionUrl(server.baseUrl() + "/final")));
  fetcher->URLSessionTaskDidCompleteWithError(*session, *task, std::nullopt);
  ASSERT_TRUE(result.wait());
  // The fetcher's own task completes too (the name fails without a lookup);
  // once the fetcher is gone its session has reported that it became
  // invalid, after that completion, and every block it sent to the main
  // queue has run: a second call would have been made by then. It may go on
  // another thread, which the run loop does not hear of: the wait polls.
  std::weak_ptr<RULNetworkURLSession> watch = fetcher;
  // The test's own reference has to go first, or the weak pointer could never expire and the wait
  // below would run into its deadline.
  fetcher.reset();
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return watch.expired(); })) << "the fetcher outlived its task";
  ASSERT_EQ(result.calls, 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain(), kRULNetworkErrorDomain);
  EXPECT_EQ(result.error->code(), kRULNetworkErrorCodeEmptyResponse);
  EXPECT_EQ(result.error->userInfo()[kRULNetworkErrorContext].asString(), "Network Error: Empty network response");
}

// The same request with and without the server's certificate authority known to the client, which
// decides whether the transfer goes on or is cancelled.
TEST_F(RULNetworkURLSessionTest, ServerTrustIsEvaluatedBeforeTheRequestGoesOn) {
  test::TestHttpsServer tls(test::homePath());
  tls.server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  tls.start();
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    // SSL_CERT_FILE is the variable OpenSSL reads for its trusted certificates. It belongs to the
    // whole process, so it is set or cleared before the fetcher is made, and cleared again at the
    // end for the tests that follow.
    if (trusted) {
      setenv("SSL_CERT_FILE", tls.caFile().c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    // A new logger in both rounds, so that the first code and the full sequence below belong to
    // this request alone.
    auto logger = std::make_shared<test::RecordingNetworkLogger>();
    auto fetcher = RULNetworkURLSession::create(logger);
    Result result;
    ASSERT_TRUE(fetcher->sessionIDFromAsyncGETRequest(net::UrlRequest(sessionUrl(tls.baseUrl() + "/secure")),
                                                      result.handler()));
    ASSERT_TRUE(result.wait());
    auto codes = logger->codes();
    EXPECT_EQ(codes.front(), 901006);
    if (trusted) {
      EXPECT_FALSE(result.error);
      EXPECT_EQ(text(result.data.value_or(Data())), "secret");
    } else {
      ASSERT_TRUE(result.error);
      // A refused certificate reaches the caller as a cancelled request, because the fetcher
      // itself ends the transfer; the codes in the log tell the cause.
      EXPECT_EQ(result.error->code(), net::kUrlErrorCancelled);
      EXPECT_EQ(codes, (std::vector<int64_t>{901006, 901007, 901017}));
    }
  }
  unsetenv("SSL_CERT_FILE");
  tls.stop();
}

// Covers who gets to run a system handler and when: a foreign identifier, a session that is gone,
// a live one, one that has delivered its events, and refused arguments.
TEST_F(RULNetworkURLSessionTest, SystemHandlersRunOnceForTheirBackgroundSession) {
  const std::string prefix = RULNetworkURLSession::kSessionIDPrefix;
  int runs = 0;
  {
    SCOPED_TRACE("an identifier of someone else's does nothing");
    RULNetworkURLSession::handleEventsForBackgroundURLSessionID("other.background", [&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  {
    // Handlers run through the main queue, so one wrongly queued above would
    // have run by the time this one has, and made two runs.
    SCOPED_TRACE("a session that no longer runs has nothing left: the handler runs at once");
    RULNetworkURLSession::handleEventsForBackgroundURLSessionID(prefix + "-gone", [&] { ++runs; });
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return runs >= 1; }, test::kWaitDeadlineSeconds));
    // A condition that is never true with a time limit of zero: it runs what is already queued and
    // returns. A surplus handler would show up in the count now.
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    EXPECT_EQ(runs, 1);
  }
  {
    SCOPED_TRACE("a live background upload runs it when its events are delivered");
    auto fetcher = makeFetcher();
    fetcher->setBackgroundNetworkEnabled(true);
    Result result;
    auto id = fetcher->sessionIDFromAsyncPOSTRequest(post(server.baseUrl() + "/upload", "x"), result.handler());
    ASSERT_TRUE(id);
    int first = 0, second = 0;
    // Both handlers are handed over before the main queue runs, so the events cannot be delivered
    // between them. They share one identifier, and the later one takes the place of the earlier.
    fetcher->addSystemCompletionHandler([&] { ++first; }, *id);
    RULNetworkURLSession::handleEventsForBackgroundURLSessionID(*id, [&] { ++second; });
    // A handler is queued on the main queue when the events are delivered:
    // one left beside the second would have been queued with it.
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return second == 1 && result.calls == 1; },
                                            test::kWaitDeadlineSeconds));
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    EXPECT_EQ(first, 0);  // replaced by the second
    EXPECT_EQ(second, 1);
    EXPECT_EQ(result.calls, 1);
    auto codes = logger->codes();
    // Searched for anywhere in the log: the fetcher writes other codes too, and their order is not
    // what is tested here.
    EXPECT_NE(std::find(codes.begin(), codes.end(), 901011), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), 901003), codes.end());
    // A handler that has run is also dropped from the dictionary, so it cannot be run again for
    // the same session.
    EXPECT_FALSE(RULNetworkURLSession::sessionIDToSystemCompletionHandlerDictionary().objectForKey(*id));

    // The session has delivered everything: a handler handed over now has
    // nothing to wait for and runs at once, though the fetcher still lives.
    int late = 0;
    RULNetworkURLSession::handleEventsForBackgroundURLSessionID(*id, [&] { ++late; });
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return late == 1; }, 2));
  }
  {
    SCOPED_TRACE("nil handlers and empty identifiers are refused");
    auto fetcher = makeFetcher();
    fetcher->addSystemCompletionHandler(nullptr, "id");
    fetcher->addSystemCompletionHandler([] {}, "");
    auto codes = logger->codes();
    // Just the last two codes, because the shared logger still holds those of the upload above. A
    // missing handler gives 901009 and an empty identifier 901010, in the order of the calls.
    EXPECT_EQ(std::vector<int64_t>(codes.end() - 2, codes.end()), (std::vector<int64_t>{901009, 901010}));
  }
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace {

// The map holds weak pointers, so it does not keep a fetcher alive, but an entry can outlast its
// fetcher until the map is next changed. The test lets six fetchers lapse and checks that
// registering a seventh clears them out.
TEST_F(RULNetworkURLSessionTest, TheFetcherMapHoldsNoMoreThanTheLiveFetchers) {
  // Counts fetchers, not entries: with six lapsed entries still in the map this gives 0 while the
  // map's size could be 6.
  auto live = [] {
    size_t count = 0;
    for (const auto& entry : RULNetworkURLSession::sessionIDToFetcherMap())
      if (!entry.second.expired()) ++count;
    return count;
  };
  for (int i = 0; i < 6; ++i) {
    auto fetcher = makeFetcher();
    Result result;
    ASSERT_TRUE(fetcher->sessionIDFromAsyncGETRequest(net::UrlRequest(sessionUrl(server.baseUrl() + "/final")),
                                                      result.handler()));
    // Also keeps the Result alive until its block has run, as the block writes into it.
    ASSERT_TRUE(result.wait());
  }
  // The foreground fetchers are let go once their sessions have wound down.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return live() == 0; }, 5));
  // Their lapsed entries are dropped by the next change of the map.
  auto fetcher = makeFetcher();
  Result result;
  auto id =
      fetcher->sessionIDFromAsyncGETRequest(net::UrlRequest(sessionUrl(server.baseUrl() + "/final")), result.handler());
  ASSERT_TRUE(id);
  // Read while the seventh request is outstanding, so its entry must be there, and a size of 1
  // proves that no lapsed entry was kept.
  auto map = RULNetworkURLSession::sessionIDToFetcherMap();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, *id);
  // Nothing is checked about the answer. The wait is there so that the block does not run after
  // its Result has gone out of scope.
  ASSERT_TRUE(result.wait());
}

}  // namespace
}  // namespace tessera
