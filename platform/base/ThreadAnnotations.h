// ThreadAnnotations: locking that the compiler checks. A class states which
// fields each of its mutexes guards, and which methods must (or must not) be
// called with it held; clang's -Wthread-safety then warns at every access
// that breaks the rule. Other compilers see plain code.
//
//   class Counter {
//    public:
//     void add() EXCLUDES(mutex_) {
//       base::MutexLock lock(mutex_);
//       ++count_;
//     }
//    private:
//     base::Mutex mutex_;
//     int count_ GUARDED_BY(mutex_) = 0;
//   };
//
// The standard library's std::mutex carries no annotations, so an annotated
// class holds a base::Mutex and takes it through base::MutexLock, which also
// waits on a std::condition_variable. A predicate handed to a wait runs with
// the mutex held, which the analysis cannot see through the standard
// library: the predicate says so with mutex.assertHeld().
//
// Thread-safety: Mutex and SharedMutex are mutexes; a lock object belongs to
// the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define TESSERA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSERA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability of the analysis).
#define CAPABILITY(x) TESSERA_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its scope.
#define SCOPED_CAPABILITY TESSERA_THREAD_ANNOTATION(scoped_lockable)
// The lock (a field or a global) is taken only while the one(s) named are
// held, or only before them. Checked under -Wthread-safety-beta alone.
#define ACQUIRED_AFTER(...) TESSERA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TESSERA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The field is read and written only with the lock held.
#define GUARDED_BY(x) TESSERA_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) TESSERA_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the lock(s) held, and leaves them held.
#define REQUIRES(...) TESSERA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock(s) itself, so a caller must not hold them.
#define EXCLUDES(...) TESSERA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (or gives back) the lock(s) and returns holding them
// (or not).
#define ACQUIRE(...) TESSERA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSERA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same for a shared (reader's) hold of a lock.
#define ACQUIRE_SHARED(...) TESSERA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TESSERA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function is called with the lock(s) held at least shared.
#define REQUIRES_SHARED(...) TESSERA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) TESSERA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function states (and checks where it can) that the lock is held.
#define ASSERT_CAPABILITY(x) TESSERA_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TESSERA_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the lock given.
#define RETURN_CAPABILITY(x) TESSERA_THREAD_ANNOTATION(lock_returned(x))
// The analysis does not look into the function: for code whose locking it
// cannot follow. Say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS TESSERA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tessera::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the calling thread holds the mutex, where it
  // cannot see so itself (a wait's predicate). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}
  // The standard mutex underneath, for a ClockWaiter's registration (the
  // clock takes it to wake the waiter).
  std::mutex& native() { return mutex_; }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, and waits on condition variables with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex back for the rest of the scope, or until relock(). For
  // calls (callbacks, notifications) that must run unlocked.
  void unlock() RELEASE() { lock_.unlock(); }
  void relock() ACQUIRE() { lock_.lock(); }

  // The waits of std::condition_variable, on this lock: the mutex is given
  // back while waiting and held again when they return.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <typename Predicate>
  void wait(std::condition_variable& condition, Predicate predicate) {
    condition.wait(lock_, std::move(predicate));
  }
  template <typename Rep, typename Period>
  std::cv_status waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& duration) {
    return condition.wait_for(lock_, duration);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& duration,
               Predicate predicate) {
    return condition.wait_for(lock_, duration, std::move(predicate));
  }
  template <typename Clock, typename Duration>
  std::cv_status waitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate predicate) {
    return condition.wait_until(lock_, deadline, std::move(predicate));
  }

  // The standard lock underneath, for the few calls that want one (a
  // ClockWaiter's wait).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex that many readers may hold at once, or one writer alone. Fields it
// guards are read under a ReaderLock (or a WriterLock) and written under a
// WriterLock only.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex shared (as one of its readers) for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mutex_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  // Gives the mutex back for the rest of the scope.
  void unlock() RELEASE() {
    mutex_.unlock_shared();
    held_ = false;
  }

 private:
  SharedMutex& mutex_;
  bool held_ = true;
};

// Holds a SharedMutex alone (as its writer) for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Gives the mutex back for the rest of the scope.
  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mutex_;
  bool held_ = true;
};

}  // namespace tessera::base
