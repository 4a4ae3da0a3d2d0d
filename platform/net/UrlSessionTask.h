// UrlSessionTask: one request run by a UrlSession, from its creation
// (suspended) through resume() to its completion, which happens exactly once:
// with the final response and no error, or with an error of kUrlErrorDomain
// (and the response, when one had arrived before the failure).
//
// Kinds: a data task collects the response body in memory, an upload task is
// a data task whose body comes from given bytes or a file, a download task
// writes the response body to a temporary file that exists only while its
// completion (or its delegate's "finished downloading") runs.
//
// Thread safety: every method may be called from any thread. The accessors
// give a snapshot; the state moves on by itself on the session's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/UrlRequest.h"

namespace tessera::net {

class UrlSession;
namespace internal {
struct Transfer;
}

enum class UrlSessionTaskState : int64_t {
  Running = 0,
  Suspended = 1,
  Canceling = 2,
  Completed = 3,
};

class UrlSessionTask : public std::enable_shared_from_this<UrlSessionTask> {
 public:
  enum class Kind { Data, Upload, Download };

  virtual ~UrlSessionTask();
  UrlSessionTask(const UrlSessionTask&) = delete;
  UrlSessionTask& operator=(const UrlSessionTask&) = delete;

  // Unique within the session, counting from 1.
  uint64_t taskIdentifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  // The request the task was made with.
  UrlRequest originalRequest() const;
  // The request being sent now (differs after a redirect was followed).
  UrlRequest currentRequest() const;
  // The latest response received, or none yet.
  std::shared_ptr<const HttpUrlResponse> response() const;
  // The error the task completed with, or none.
  std::optional<foundation::Error> error() const;
  UrlSessionTaskState state() const;

  // Free text for the caller (for example the file an upload belongs to).
  std::string taskDescription() const;
  void setTaskDescription(std::string description);

  // Starts a suspended task; does nothing in any other state.
  void resume();
  // Stops the task: it completes with kUrlErrorCancelled unless it has
  // completed already.
  void cancel();

 protected:
  UrlSessionTask(std::shared_ptr<UrlSession> session, uint64_t identifier, Kind kind, UrlRequest request);

 private:
  friend class UrlSession;
  friend struct internal::Transfer;
  std::shared_ptr<UrlSession> session_;
  const uint64_t identifier_;
  const Kind kind_;
  // Guarded by the session's lock.
  UrlRequest originalRequest_;
  UrlRequest currentRequest_;
  std::shared_ptr<const HttpUrlResponse> response_;
  std::optional<foundation::Error> error_;
  UrlSessionTaskState state_ = UrlSessionTaskState::Suspended;
  std::string description_;
};

class UrlSessionDataTask : public UrlSessionTask {
 protected:
  using UrlSessionTask::UrlSessionTask;
  friend class UrlSession;
};

class UrlSessionUploadTask : public UrlSessionDataTask {
 protected:
  using UrlSessionDataTask::UrlSessionDataTask;
  friend class UrlSession;
};

class UrlSessionDownloadTask : public UrlSessionTask {
 protected:
  using UrlSessionTask::UrlSessionTask;
  friend class UrlSession;
};

}  // namespace tessera::net
