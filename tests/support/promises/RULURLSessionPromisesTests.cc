/*
 * Checks how the promise for a URL session's data task settles, using a local HTTP server,
 * unreachable addresses and sessions that cannot start a task. An HTTP answer fulfils it whatever
 * the status, while a failed transfer or a task that cannot be made rejects it with an error in
 * the session's domain. Each test waits for the promise to resolve before reading its outcome.
 */
#include "support/promises/RULURLSessionPromises.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/net/UrlError.h"
#include "platform/net/UrlRequest.h"
#include "platform/net/UrlSession.h"
#include "tests/common/TestHttpServer.h"
#include "tests/support/promises/PromiseTestSupport.h"

namespace tessera {
namespace {

// The text must parse as a URL, because the result is dereferenced without a check.
net::UrlRequest requestFor(const std::string& text) { return net::UrlRequest(*foundation::Url::fromString(text)); }

std::string bodyText(const RULURLSessionDataResponse& response) {
  // Keeps a missing body distinct from an empty one, which would give an empty string.
  if (!response.HTTPBody()) return "<none>";
  return std::string(response.HTTPBody()->begin(), response.HTTPBody()->end());
}

TEST(RULURLSessionPromisesTest, AnyHttpAnswerFulfilsWithTheResponseAndItsBody) {
  test::TestHttpServer server;
  server.server().Get("/found", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("here it is", "text/plain");
  });
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("no such page", "text/plain");
  });
  server.start();
  auto session = net::UrlSession::create(net::UrlSessionConfiguration::defaultSessionConfiguration());

  struct Case {
    std::string path;
    int64_t status;
    std::string body;
  };
  // The 404 row must fulfil just like the 200 row: judging the status is left to the caller.
  for (const Case& c : std::vector<Case>{{"/found", 200, "here it is"}, {"/missing", 404, "no such page"}}) {
    auto promise = rul_dataTaskPromiseWithRequest(session, requestFor(server.baseUrl() + c.path));
    ASSERT_TRUE(test::waitResolved(promise)) << c.path;
    ASSERT_TRUE(promise->isFulfilled()) << c.path << ": " << test::settled(*promise);
    const RULURLSessionDataResponse response = *promise->value();
    ASSERT_NE(response.HTTPResponse(), nullptr);
    EXPECT_EQ(response.HTTPResponse()->statusCode(), c.status) << c.path;
    EXPECT_EQ(response.HTTPResponse()->url().absoluteString(), server.baseUrl() + c.path);
    EXPECT_EQ(bodyText(response), c.body) << c.path;
  }
}

TEST(RULURLSessionPromisesTest, FailedTransfersRejectWithTheSessionsError) {
  test::TestHttpServer closed;
  // Starting and then stopping a server gives an address where nothing listens any more; the URL
  // is read while the server is still up.
  closed.start();
  std::string closedUrl = closed.baseUrl() + "/";
  closed.stop();
  auto session = net::UrlSession::create(net::UrlSessionConfiguration::defaultSessionConfiguration());

  struct Case {
    std::string url;
    int64_t code;
  };
  // The `.invalid` domain is reserved and never resolves, so this row fails at name lookup, while
  // the other gets as far as connecting.
  for (const Case& c : std::vector<Case>{{"http://unreachable.invalid/", net::kUrlErrorCannotFindHost},
                                         {closedUrl, net::kUrlErrorCannotConnectToHost}}) {
    auto promise = rul_dataTaskPromiseWithRequest(session, requestFor(c.url));
    ASSERT_TRUE(test::waitResolved(promise)) << c.url;
    EXPECT_EQ(test::settled(*promise), std::string("rejected ") + net::kUrlErrorDomain + " " + std::to_string(c.code))
        << c.url;
  }
}

TEST(RULURLSessionPromisesTest, ASessionThatCanMakeNoTaskRejectsInsteadOfHanging) {
  auto session = net::UrlSession::create(net::UrlSessionConfiguration::defaultSessionConfiguration());
  session->invalidateAndCancel();
  // An invalidated session and a null one must end alike, with the cancelled error, so that a
  // caller waiting on the promise is always answered.
  for (const std::shared_ptr<net::UrlSession>& which : {session, std::shared_ptr<net::UrlSession>()}) {
    auto promise = rul_dataTaskPromiseWithRequest(which, requestFor("http://127.0.0.1:1/"));
    ASSERT_TRUE(test::waitResolved(promise));
    EXPECT_EQ(test::settled(*promise), std::string("rejected ") + net::kUrlErrorDomain + " " +
                                           std::to_string(net::kUrlErrorCancelled));
  }
}

}  // namespace
}  // namespace tessera
