/*
 * Runs data and download requests over one session and repeats those the response handler marks
 * for retry. The shorter start overloads enter the full one with tries at 0; the session's
 * callback goes to finishOrRetry, which either calls the completion or schedules the full overload
 * again with tries + 1. The wait depends on the response's retry value and on the number of tries.
 * The client must be held in a std::shared_ptr, since the callbacks and waiting retries keep it
 * alive through a captured copy.
 */
#include "crash/settings/CRSKitNetworkClient.h"

#include <cmath>
#include <cstdlib>

#include "crash/settings/CRSNetworkResponseHandler.h"
#include "platform/net/UrlError.h"

namespace tessera {

namespace {

foundation::Error retryLimitError(const net::UrlRequest& request, int retryLimit) {
  return CRSNetworkResponseHandler::errorForCode(
      CRSNetworkErrorRetryLimitReached,
      foundation::Value::dictionary({{CRSNetworkErrorRetryLimitKey, static_cast<int64_t>(retryLimit)},
                                     {net::kUrlErrorFailingUrlStringKey, request.url().absoluteString()}}));
}

// The one retry rule of both task kinds: the outcome goes to the caller, or
// the same request starts again after the response's retry delay, or the
// caller hears that the limit was reached.
template <typename Payload, typename Completion>
void finishOrRetry(const std::shared_ptr<CRSKitNetworkClient>& self, const net::UrlRequest& request, int retryLimit,
                   int tries, Payload payload, const CRSKitNetworkClient::Response& response,
                   const std::optional<foundation::Error>& error, const Completion& completion,
                   dispatch::Block restart) {
  // The lambda captures by reference and moves payload and restart out, so it has to run before
  // handleCompletedResponse returns, and no more than once.
  CRSNetworkResponseHandler::handleCompletedResponse(
      response.get(), request, error, [&](bool retry, const std::optional<foundation::Error>& outcome) {
        // With retryLimit 3, tries 0, 1 and 2 each schedule a restart and tries 3 reports the
        // limit, so at most four requests are made; a limit of 0 allows one request and no retry.
        // A retry drops the payload, and at the limit the completion gets neither payload nor
        // response.
        if (!retry) {
          completion(std::move(payload), response, outcome);
        } else if (tries < retryLimit) {
          self->runAfterRetryValueFromResponse(response, tries, std::move(restart));
        } else {
          completion(std::nullopt, nullptr, retryLimitError(request, retryLimit));
        }
      });
}

}  // namespace

CRSKitNetworkClient::CRSKitNetworkClient(std::shared_ptr<net::UrlSession> session) : session_(std::move(session)) {}

CRSKitNetworkClient::CRSKitNetworkClient(net::UrlSessionConfiguration configuration,
                                         std::shared_ptr<dispatch::OperationQueue> queue)
    : session_(net::UrlSession::create(std::move(configuration), nullptr, std::move(queue))) {}

std::shared_ptr<CRSKitNetworkClient> CRSKitNetworkClient::create(std::shared_ptr<dispatch::OperationQueue> queue) {
  return create(net::UrlSessionConfiguration::defaultSessionConfiguration(), std::move(queue));
}

std::shared_ptr<CRSKitNetworkClient> CRSKitNetworkClient::create(net::UrlSessionConfiguration configuration,
                                                                 std::shared_ptr<dispatch::OperationQueue> queue) {
  auto session = net::UrlSession::create(std::move(configuration), nullptr, std::move(queue));
  // Clients made by create therefore have a session, which the start methods use without a check
  // of their own.
  if (!session) return nullptr;
  return std::shared_ptr<CRSKitNetworkClient>(new CRSKitNetworkClient(std::move(session)));
}

CRSKitNetworkClient::~CRSKitNetworkClient() {
  // Lets running tasks finish before the session becomes invalid, whereas invalidateAndCancel
  // stops them.
  if (session_) session_->finishTasksAndInvalidate();
}

void CRSKitNetworkClient::startDataTaskWithRequest(const net::UrlRequest& request, DataCompletion completion) {
  startDataTaskWithRequest(request, kDefaultRetryLimit, 0, std::move(completion));
}

void CRSKitNetworkClient::startDataTaskWithRequest(const net::UrlRequest& request, int retryLimit,
                                                   DataCompletion completion) {
  startDataTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void CRSKitNetworkClient::startDataTaskWithRequest(const net::UrlRequest& request, int retryLimit, int tries,
                                                   DataCompletion completion) {
  auto self = shared_from_this();
  auto task = session_->dataTaskWithRequest(
      request, [self, request, retryLimit, tries, completion](std::optional<std::vector<uint8_t>> data,
                                                               Response response,
                                                               std::optional<foundation::Error> error) {
        finishOrRetry(self, request, retryLimit, tries, std::move(data), response, error, completion,
                      [self, request, retryLimit, tries, completion] {
                        self->startDataTaskWithRequest(request, retryLimit, tries + 1, completion);
                      });
      });
  // Without a task no callback will come, so the completion is called here, on the caller's thread
  // and before this method returns. No retry is made.
  if (!task) {
    completion(std::nullopt, nullptr, CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorNoTask));
    return;
  }
  // A new task is created suspended and sends nothing until it is resumed.
  task->resume();
}

void CRSKitNetworkClient::startDownloadTaskWithRequest(const net::UrlRequest& request,
                                                       DownloadCompletion completion) {
  startDownloadTaskWithRequest(request, kDefaultRetryLimit, 0, std::move(completion));
}

void CRSKitNetworkClient::startDownloadTaskWithRequest(const net::UrlRequest& request, int retryLimit,
                                                       DownloadCompletion completion) {
  startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

// Takes the same path as the data variant, with a file location as the payload. When an attempt is
// retried its location is dropped, so the completion hears only of the last attempt.
void CRSKitNetworkClient::startDownloadTaskWithRequest(const net::UrlRequest& request, int retryLimit, int tries,
                                                       DownloadCompletion completion) {
  auto self = shared_from_this();
  auto task = session_->downloadTaskWithRequest(
      request, [self, request, retryLimit, tries, completion](std::optional<foundation::Url> location,
                                                               Response response,
                                                               std::optional<foundation::Error> error) {
        finishOrRetry(self, request, retryLimit, tries, std::move(location), response, error, completion,
                      [self, request, retryLimit, tries, completion] {
                        self->startDownloadTaskWithRequest(request, retryLimit, tries + 1, completion);
                      });
      });
  if (!task) {
    completion(std::nullopt, nullptr, CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorNoTask));
    return;
  }
  task->resume();
}

double CRSKitNetworkClient::randomDoubleWithMin(double min, double max) {
  // drand48 yields values from 0 up to but not including 1; a draw of 0.5 between 0.9 and 1.1
  // gives 0.2 * 0.5 + 0.9 = 1.0. fma rounds once, at the end.
  return std::fma(max - min, drand48(), min);
}

double CRSKitNetworkClient::generateRandomJitter() {
  return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double CRSKitNetworkClient::computeDelayForResponse(const net::HttpUrlResponse* response, int retryCount) {
  double retryValue = CRSNetworkResponseHandler::retryValueForResponse(response);
  double jitter = generateRandomJitter();
  // NaN is tested first because std::max(NaN, 2.0) would return NaN and spoil the whole delay.
  // Retry values below 2 are raised to 2, so the power below grows with the count.
  double base = std::isnan(retryValue) ? 2.0 : std::max(retryValue, 2.0);
  // Without a retry value, counts 0 and 1 both wait about 2 s and count 2 about 4 s; with a retry
  // value of 10 the same counts wait about 10, 10 and 100 s. The exponent is at least 1 because a
  // power of 0 would make the first wait about 1 s whatever the response asked for. The jitter
  // shifts each wait by up to about 10 percent either way.
  return jitter * std::pow(base, std::max(retryCount, 1));
}

void CRSKitNetworkClient::runAfterRetryValueFromResponse(const Response& response, int attempts,
                                                         const std::shared_ptr<dispatch::Queue>& queue,
                                                         dispatch::Block block) {
  double delay = computeDelayForResponse(response.get(), attempts);
  // Whole nanoseconds, as a timer takes them.
  double nanoseconds = std::trunc(delay * 1e9);
  // The whole nanoseconds are turned back into seconds for the queue: 2.0000000015 s becomes
  // 2000000001 ns and then 2.000000001 s.
  queue->after(nanoseconds / 1e9, std::move(block));
}

// finishOrRetry takes this overload, so restarts run on a global queue and not on the operation
// queue given to the session.
void CRSKitNetworkClient::runAfterRetryValueFromResponse(const Response& response, int attempts,
                                                         dispatch::Block block) {
  runAfterRetryValueFromResponse(response, attempts, dispatch::Queue::global(), std::move(block));
}

void CRSKitNetworkClient::invalidateAndCancel() {
  // Retries already waiting on a queue are not withdrawn; their blocks still run and ask the
  // session for a task.
  if (session_) session_->invalidateAndCancel();
}

}  // namespace tessera
