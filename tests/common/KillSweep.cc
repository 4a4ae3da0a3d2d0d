#include "tests/common/KillSweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "platform/foundation/FileManager.h"

namespace tessera::test {

namespace {

using foundation::Date;
using foundation::Error;
using foundation::FileAttributes;
using foundation::FileManager;
using foundation::Value;

constexpr const char* kKillAtVariable = "TESSERA_KILL_AT";
constexpr const char* kKillStepsVariable = "TESSERA_KILL_STEPS";
constexpr const char* kKillRequestsVariable = "TESSERA_KILL_REQUESTS";
constexpr const char* kLaunchEnded = "launch ended ";
constexpr const char* kKillWalksVariable = "TESSERA_KILL_SWEEP_WALKS";
constexpr const char* kKillLogVariable = "TESSERA_KILL_LOG";
constexpr const char* kKillSeedVariable = "TESSERA_KILL_SWEEP_SEED";

// ---- child side ----

struct Counter {
  std::mutex mutex;
  bool installed = false;
  long killAt = 0;
  long steps = 0;
  std::string stepsPath;
  int logFd = -1;
  std::function<bool(std::string_view)> counts;
  std::function<bool(std::string_view, std::string_view)> countsStep;
};

// Never destroyed: queues may still write while the process exits.
Counter& counter() {
  static auto* instance = new Counter;
  return *instance;
}

// Plain POSIX, uncounted and unsynced: SIGKILL keeps what reached the page
// cache, and the parent reads it after the child is gone.
void writeWhole(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* bytes = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, bytes, left);
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  ::close(fd);
}

// The step file is replaced whole (a temporary file renamed over it), so
// the parent, which may read it while the child runs, reads one count or
// the next, never a file cut empty between the two.
void writeSteps(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  writeWhole(temporary, text);
  ::rename(temporary.c_str(), path.c_str());
}

void count(std::string_view kind, std::string_view path) {
  Counter& state = counter();
  if (!state.installed) return;
  if (state.counts && !state.counts(path)) return;
  std::lock_guard lock(state.mutex);
  if (state.countsStep && !state.countsStep(kind, path)) return;
  ++state.steps;
  const std::string line = std::to_string(state.steps) + " " + std::string(kind) + " " + std::string(path) + "\n";
  if (!state.stepsPath.empty()) writeSteps(state.stepsPath, line);
  if (state.logFd >= 0 && ::write(state.logFd, line.data(), line.size()) < 0) {
    // A step log cut short reads as a run of fewer steps, which the sweep
    // reports; the launch itself goes on.
  }
  if (state.steps == state.killAt) {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
}

void countAtomicWriteStep(foundation::AtomicWriteStep step, const std::string& path) {
  count(step == foundation::AtomicWriteStep::kTemporaryWritten ? "write" : "rename", path);
}

class CountingFileWriter final : public foundation::FileWriter {
 public:
  explicit CountingFileWriter(std::unique_ptr<foundation::FileWriter> inner) : inner_(std::move(inner)) {}
  const std::string& path() const override { return inner_->path(); }
  bool write(uint64_t offset, const void* bytes, size_t length, Error* error) override {
    if (!inner_->write(offset, bytes, length, error)) return false;
    count("piece", inner_->path());
    return true;
  }
  bool synchronize(Error* error) override {
    if (!inner_->synchronize(error)) return false;
    count("sync", inner_->path());
    return true;
  }

 private:
  std::unique_ptr<foundation::FileWriter> inner_;
};

// Forwards every call to the manager it wraps and counts the durable ones.
// A folder is made one level at a time and removed one entry at a time, as
// the system does it, so a kill can land between any two.
class CountingFileManager final : public FileManager {
 public:
  explicit CountingFileManager(std::shared_ptr<FileManager> inner) : inner_(std::move(inner)) {}

  bool createDirectory(const std::string& path, bool withIntermediates, Error* error) override {
    if (!withIntermediates) {
      if (!inner_->createDirectory(path, false, error)) return false;
      count("mkdir", path);
      return true;
    }
    std::vector<std::string> missing;
    for (std::string at = path; !at.empty() && at != "/" && !inner_->fileExists(at);
         at = foundation::deletingLastPathComponent(at)) {
      missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (inner_->createDirectory(*it, false, nullptr)) {
        count("mkdir", *it);
      } else if (!inner_->fileExists(*it)) {
        break;  // the whole call below reports why
      }
    }
    return inner_->createDirectory(path, true, error);
  }
  bool writeFileAtomically(const std::string& path, const void* bytes, size_t length, Error* error,
                           mode_t permissions) override {
    return inner_->writeFileAtomically(path, bytes, length, error, permissions);  // the hook counts
  }
  std::optional<Value::Data> readFile(const std::string& path, Error* error) override {
    return inner_->readFile(path, error);
  }
  bool removeEntry(const std::string& path, Error* error) override {
    if (!inner_->removeEntry(path, error)) return false;
    count("remove", path);
    return true;
  }
  bool moveItem(const std::string& from, const std::string& to, Error* error) override {
    if (!inner_->moveItem(from, to, error)) return false;
    Counter& state = counter();
    count("move", state.counts && !state.counts(to) ? from : to);
    return true;
  }
  // A file is copied as an atomic write, whose two steps the hook counts. A
  // folder is copied as the system copies one: the folder made, then each
  // entry in turn, a file written in place; each counted once done, so a
  // kill can land between any two.
  bool copyItem(const std::string& from, const std::string& to, Error* error) override {
    std::optional<FileAttributes> attributes = inner_->attributesOfItem(from, nullptr);
    if (!attributes || !attributes->isDirectory || attributes->isSymbolicLink || inner_->fileExists(to)) {
      return inner_->copyItem(from, to, error);  // a file, or refused as the real copy refuses it
    }
    if (!inner_->createDirectory(to, false, error)) return false;
    count("mkdir", to);
    std::optional<std::vector<std::string>> names = inner_->contentsOfDirectory(from, error);
    if (!names) return false;
    for (const std::string& name : *names) {
      const std::string source = foundation::appendingPathComponent(from, name);
      const std::string target = foundation::appendingPathComponent(to, name);
      std::optional<FileAttributes> entry = inner_->attributesOfItem(source, error);
      if (!entry) return false;
      if (entry->isDirectory && !entry->isSymbolicLink) {
        if (!copyItem(source, target, error)) return false;
        continue;
      }
      std::error_code copied;
      std::filesystem::copy(source, target, std::filesystem::copy_options::copy_symlinks, copied);
      if (copied) {
        if (error) *error = Error::withDescription("tessera.kill-sweep", copied.value(), "Copying to " + target);
        return false;
      }
      count("copy", target);
    }
    return true;
  }
  bool linkItem(const std::string& from, const std::string& to, Error* error) override {
    if (!inner_->linkItem(from, to, error)) return false;
    count("link", to);
    return true;
  }
  // A file written in pieces (a movie's fragments): made, each piece, each
  // sync.
  std::unique_ptr<foundation::FileWriter> createFile(const std::string& path, mode_t permissions,
                                                     Error* error) override {
    std::unique_ptr<foundation::FileWriter> file = inner_->createFile(path, permissions, error);
    if (!file) return nullptr;
    count("create", path);
    return std::make_unique<CountingFileWriter>(std::move(file));
  }
  bool replaceItem(const std::string& from, const std::string& to, Error* error) override {
    if (!inner_->replaceItem(from, to, error)) return false;
    count("replace", to);
    return true;
  }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) override {
    return inner_->contentsOfDirectory(path, error);
  }
  bool fileExists(const std::string& path, bool* isDirectory) override { return inner_->fileExists(path, isDirectory); }
  std::optional<std::string> canonicalPath(const std::string& path, Error* error) override {
    return inner_->canonicalPath(path, error);
  }
  std::optional<FileAttributes> attributesOfItem(const std::string& path, Error* error) override {
    return inner_->attributesOfItem(path, error);
  }
  bool setPermissions(const std::string& path, mode_t permissions, Error* error) override {
    return inner_->setPermissions(path, permissions, error);
  }
  bool setModificationDate(const std::string& path, Date date, Error* error) override {
    if (!inner_->setModificationDate(path, date, error)) return false;
    count("touch", path);
    return true;
  }
  std::optional<bool> isImmutable(const std::string& path, Error* error) override {
    return inner_->isImmutable(path, error);
  }
  bool setImmutable(const std::string& path, bool immutable, Error* error) override {
    return inner_->setImmutable(path, immutable, error);
  }
  bool isWritableFile(const std::string& path) override { return inner_->isWritableFile(path); }
  std::optional<uint64_t> freeSpaceOfFileSystem(const std::string& path) override {
    return inner_->freeSpaceOfFileSystem(path);
  }
  bool setExtendedAttribute(const std::string& path, const std::string& name, std::string_view value,
                            Error* error) override {
    return inner_->setExtendedAttribute(path, name, value, error);
  }
  std::optional<std::string> extendedAttribute(const std::string& path, const std::string& name,
                                               Error* error) override {
    return inner_->extendedAttribute(path, name, error);
  }

 private:
  std::shared_ptr<FileManager> inner_;
};

// ---- the counting SQLite VFS: the real default one, with its writes,
// truncations, syncs and deletions counted ----

sqlite3_vfs* realVfs = nullptr;

struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;
};

constexpr int kRealFileOffset = (sizeof(CountingFile) + 15) & ~15;

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<CountingFile*>(file)->real; }
const std::string& pathOf(sqlite3_file* file) { return *reinterpret_cast<CountingFile*>(file)->path; }

int fileClose(sqlite3_file* file) {
  auto* self = reinterpret_cast<CountingFile*>(file);
  int rc = self->real->pMethods ? self->real->pMethods->xClose(self->real) : SQLITE_OK;
  delete self->path;
  self->path = nullptr;
  return rc;
}
int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(file)->pMethods->xRead(realOf(file), buffer, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  int rc = realOf(file)->pMethods->xWrite(realOf(file), buffer, amount, offset);
  if (rc == SQLITE_OK) count("sqlite-write", pathOf(file));
  return rc;
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  int rc = realOf(file)->pMethods->xTruncate(realOf(file), size);
  if (rc == SQLITE_OK) count("sqlite-truncate", pathOf(file));
  return rc;
}
int fileSync(sqlite3_file* file, int flags) {
  int rc = realOf(file)->pMethods->xSync(realOf(file), flags);
  if (rc == SQLITE_OK) count("sqlite-sync", pathOf(file));
  return rc;
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) { return realOf(file)->pMethods->xFileSize(realOf(file), size); }
int fileLock(sqlite3_file* file, int level) { return realOf(file)->pMethods->xLock(realOf(file), level); }
int fileUnlock(sqlite3_file* file, int level) { return realOf(file)->pMethods->xUnlock(realOf(file), level); }
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}
int fileControl(sqlite3_file* file, int op, void* argument) {
  return realOf(file)->pMethods->xFileControl(realOf(file), op, argument);
}
int fileSectorSize(sqlite3_file* file) { return realOf(file)->pMethods->xSectorSize(realOf(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}
int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) { realOf(file)->pMethods->xShmBarrier(realOf(file)); }
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return realOf(file)->pMethods->xFetch(realOf(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return realOf(file)->pMethods->xUnfetch(realOf(file), offset, pointer);
}

// Version 3 forwards everything; a real file of an older version gets the
// methods its version has (SQLite reads iVersion before the newer ones).
sqlite3_io_methods countingMethods[4];

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* self = reinterpret_cast<CountingFile*>(file);
  self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealFileOffset);
  self->real->pMethods = nullptr;
  self->path = nullptr;
  int rc = realVfs->xOpen(realVfs, name, self->real, flags, outFlags);
  if (!self->real->pMethods) {
    self->base.pMethods = nullptr;
    return rc;
  }
  self->path = new std::string(name ? name : "");
  self->base.pMethods = &countingMethods[std::min(self->real->pMethods->iVersion, 3)];
  return rc;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  int rc = realVfs->xDelete(realVfs, name, syncDir);
  if (rc == SQLITE_OK) count("sqlite-delete", name ? name : "");
  return rc;
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return realVfs->xAccess(realVfs, name, flags, out); }
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return realVfs->xFullPathname(realVfs, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return realVfs->xDlOpen(realVfs, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { realVfs->xDlError(realVfs, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return realVfs->xDlSym(realVfs, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { realVfs->xDlClose(realVfs, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) { return realVfs->xRandomness(realVfs, size, out); }
int vfsSleep(sqlite3_vfs*, int microseconds) { return realVfs->xSleep(realVfs, microseconds); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return realVfs->xCurrentTime(realVfs, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return realVfs->xGetLastError ? realVfs->xGetLastError(realVfs, size, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return realVfs->xCurrentTimeInt64(realVfs, out); }

void installCountingVfs() {
  static sqlite3_vfs vfs;
  if (realVfs) return;
  sqlite3_initialize();
  realVfs = sqlite3_vfs_find(nullptr);
  if (!realVfs) return;
  for (int version = 1; version <= 3; ++version) {
    sqlite3_io_methods& methods = countingMethods[version];
    methods = {};
    methods.iVersion = version;
    methods.xClose = fileClose;
    methods.xRead = fileRead;
    methods.xWrite = fileWrite;
    methods.xTruncate = fileTruncate;
    methods.xSync = fileSync;
    methods.xFileSize = fileSize;
    methods.xLock = fileLock;
    methods.xUnlock = fileUnlock;
    methods.xCheckReservedLock = fileCheckReservedLock;
    methods.xFileControl = fileControl;
    methods.xSectorSize = fileSectorSize;
    methods.xDeviceCharacteristics = fileDeviceCharacteristics;
    if (version >= 2) {
      methods.xShmMap = fileShmMap;
      methods.xShmLock = fileShmLock;
      methods.xShmBarrier = fileShmBarrier;
      methods.xShmUnmap = fileShmUnmap;
    }
    if (version >= 3) {
      methods.xFetch = fileFetch;
      methods.xUnfetch = fileUnfetch;
    }
  }
  countingMethods[0] = countingMethods[1];
  vfs = {};
  vfs.iVersion = std::min(realVfs->iVersion, 2);
  vfs.szOsFile = kRealFileOffset + realVfs->szOsFile;
  vfs.mxPathname = realVfs->mxPathname;
  vfs.zName = "tessera-kill-count";
  vfs.xOpen = vfsOpen;
  vfs.xDelete = vfsDelete;
  vfs.xAccess = vfsAccess;
  vfs.xFullPathname = vfsFullPathname;
  vfs.xDlOpen = vfsDlOpen;
  vfs.xDlError = vfsDlError;
  vfs.xDlSym = vfsDlSym;
  vfs.xDlClose = vfsDlClose;
  vfs.xRandomness = vfsRandomness;
  vfs.xSleep = vfsSleep;
  vfs.xCurrentTime = vfsCurrentTime;
  vfs.xGetLastError = vfsGetLastError;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  sqlite3_vfs_register(&vfs, 1);
}

// ---- parent side ----

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string result = text.str();
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

constexpr int kMostFailedRuns = 5;
constexpr int kMostStrayedRuns = 3;

// The failed expectations of the running test so far.
int failedParts() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

// Where a shard records its walk: <folder>/<name>/shard-<first>, the folder
// named by TESSERA_KILL_SWEEP_WALKS ("" when it is not set).
std::string walkRecordPath(const std::string& name, int first) {
  const char* folder = std::getenv(kKillWalksVariable);
  if (!folder || !*folder) return "";
  std::string key = name;
  for (char& c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return std::string(folder) + "/" + key + "/shard-" + std::to_string(first);
}

// A folder of the sweep's own, outside the home that prepare lays anew.
std::string makeSweepFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessera-kill-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

void installKillPoints(KillPointOptions options) {
  Counter& state = counter();
  {
    std::lock_guard lock(state.mutex);
    const char* killAt = std::getenv(kKillAtVariable);
    state.killAt = killAt && *killAt ? std::strtol(killAt, nullptr, 10) : 0;
    const char* stepsPath = std::getenv(kKillStepsVariable);
    state.stepsPath = stepsPath ? stepsPath : "";
    const char* logPath = std::getenv(kKillLogVariable);
    if (state.logFd >= 0) ::close(state.logFd);
    state.logFd = logPath && *logPath ? ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644) : -1;
    state.counts = std::move(options.counts);
    state.countsStep = std::move(options.countsStep);
    state.steps = 0;
  }
  if (options.sqlite) installCountingVfs();
  // Wrapped once: a second call starts the count afresh without counting
  // every step twice.
  if (!std::dynamic_pointer_cast<CountingFileManager>(FileManager::defaultManager())) {
    FileManager::setDefaultManagerForTesting(std::make_shared<CountingFileManager>(FileManager::defaultManager()));
  }
  FileManager::setAtomicWriteStepHookForTesting(countAtomicWriteStep);
  std::lock_guard lock(state.mutex);
  state.installed = true;
  if (!state.stepsPath.empty()) writeSteps(state.stepsPath, "0\n");
}

void countDurableStep(std::string_view kind, std::string_view path) { count(kind, path); }

void serveKilledLaunches(const std::function<void()>& launch) {
  const char* path = std::getenv(kKillRequestsVariable);
  ASSERT_TRUE(path) << kKillRequestsVariable << " is not set";
  FILE* requests = std::fopen(path, "re");
  ASSERT_TRUE(requests) << "cannot read " << path;
  char* line = nullptr;
  size_t size = 0;
  ssize_t length;
  while ((length = ::getline(&line, &size, requests)) > 0) {
    std::string request(line, static_cast<size_t>(length));
    if (request.back() == '\n') request.pop_back();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      size_t start = 0;
      while (start < request.size()) {
        size_t end = request.find('\t', start);
        if (end == std::string::npos) end = request.size();
        const std::string entry = request.substr(start, end - start);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        start = end + 1;
      }
      launch();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0) {
      tellParent(std::string(kLaunchEnded) + "unstarted");
    } else if (WIFSIGNALED(status)) {
      tellParent(std::string(kLaunchEnded) + "signal " + std::to_string(WTERMSIG(status)));
    } else {
      tellParent(std::string(kLaunchEnded) + "exit " + std::to_string(WEXITSTATUS(status)));
    }
  }
  std::free(line);
  std::fclose(requests);
}

KilledLaunchServer::KilledLaunchServer(const std::string& testName, const std::vector<std::string>& environment,
                                       ChildOptions options)
    : folder_(makeSweepFolder()) {
  const std::string path = folder_ + "/requests";
  if (folder_.empty() || ::mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "no pipe for the launch server's requests";
    return;
  }
  // Read and write: opening does not wait for the server, and a server that
  // is gone shows as the end of its output, not as a blocked write.
  requests_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<std::string> entries = environment;
  entries.push_back(std::string(kKillRequestsVariable) + "=" + path);
  options.captureOutput = true;
  child_ = std::make_unique<ChildRun>(ChildRun::test(testName, entries, options));
}

KilledLaunchServer::~KilledLaunchServer() {
  if (requests_ >= 0) ::close(requests_);  // the server reads the end and returns
  if (child_) child_->wait();
  child_.reset();
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

bool KilledLaunchServer::start(const std::vector<std::string>& environment) {
  output_.clear();
  if (!child_ || requests_ < 0) return false;
  std::string request;
  for (const std::string& entry : environment) request += (request.empty() ? "" : "\t") + entry;
  request += "\n";
  if (::write(requests_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "the launch server's requests cannot be written";
    return false;
  }
  return true;
}

std::string KilledLaunchServer::ended(std::vector<std::string>* told) {
  if (!child_) return "";
  while (std::optional<std::string> line = child_->readLine()) {
    if (line->rfind("> ", 0) != 0) {
      output_ += *line + "\n";
      continue;
    }
    const std::string text = line->substr(2);
    if (text.rfind(kLaunchEnded, 0) != 0) {
      if (told) told->push_back(text);
      continue;
    }
    return text.substr(std::strlen(kLaunchEnded));
  }
  ADD_FAILURE() << "the launch server ended:\n" << output_ << child_->errorOutput();
  return "";
}

std::string KilledLaunchServer::errorOutput() const { return child_ ? child_->errorOutput() : ""; }

bool KilledLaunchServer::launch(const std::vector<std::string>& environment, std::vector<std::string>* told) {
  if (!start(environment)) return false;
  const std::string end = ended(told);
  if (end.empty()) return false;
  if (end == "signal " + std::to_string(SIGKILL)) return true;
  if (end != "exit 0") ADD_FAILURE() << "the launch ended with " << end << ":\n" << output_;
  return false;
}

KillStepFile readKillSteps(const std::string& path) {
  KillStepFile file;
  const std::string text = readText(path);
  if (text.empty()) return file;
  file.steps = std::atoi(text.c_str());
  const size_t space = text.find(' ');
  if (space != std::string::npos) file.last = text.substr(space + 1);
  return file;
}

std::vector<KillLogStep> readKillLog(const std::string& path) {
  std::vector<KillLogStep> steps;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    int n = 0;
    KillLogStep step;
    if (!(words >> n >> step.kind) || n != static_cast<int>(steps.size()) + 1) break;
    std::getline(words >> std::ws, step.path);
    steps.push_back(std::move(step));
  }
  return steps;
}

namespace {

// Where a step's repeats are made: a folder for the steps of its entries, a
// file for those within one (a database's pages).
std::string stepPlace(const std::string& kind, const std::string& path) {
  return std::ranges::find(kFolderEntryStepKinds, kind) != kFolderEntryStepKinds.end()
             ? foundation::deletingLastPathComponent(path)
             : path;
}

// "<kind> <place>" of a step as "<kind> <path>" (its place: stepPlace),
// the place's numbers each read as "#": what two runs' steps at one N must
// share to be the same step (the names of entries, and of folders named by
// a time or a count, differ from run to run).
std::string stepKey(const std::string& kind, const std::string& path) {
  std::string key = kind + " ";
  for (char c : stepPlace(kind, path)) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c));
    if (!digit || key.back() != '#') key += digit ? '#' : c;
  }
  return key;
}
std::string stepKey(const std::string& last) {
  const size_t space = last.find(' ');
  return space == std::string::npos ? last : stepKey(last.substr(0, space), last.substr(space + 1));
}

// Whether a step of this kind in this place is one the sweep declared alike
// with its neighbours; *what names the declaration.
bool declaredAlike(const std::vector<AlikeSteps>& alike, const std::string& kind, const std::string& place,
                   std::string* what = nullptr) {
  for (const AlikeSteps& steps : alike) {
    if (steps.kind == kind && (!steps.place || steps.place(place))) {
      if (what) *what = steps.what;
      return true;
    }
  }
  return false;
}

// Where the middle entries of a walk are drawn from: the sweep's own seed,
// else the environment's, else a fresh one.
uint64_t sweepSeed(const KillSweep& sweep) {
  if (sweep.seed != 0) return sweep.seed;
  const char* given = std::getenv(kKillSeedVariable);
  if (given && *given) return std::strtoull(given, nullptr, 10);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32 | device()) | 1;
}

// The kills a merged run stands on: its first, second and last entry, and
// the middle one drawn (when it has one).
std::vector<int> mergedKills(const RepeatedSteps& run, uint64_t seed) {
  std::vector<int> kills = {run.first, run.first + 1};
  if (const int middle = middleEntry(run, seed)) kills.push_back(middle);
  kills.push_back(run.last);
  return kills;
}

std::string describeMerged(const RepeatedSteps& run, const std::vector<int>& kills) {
  std::string killed;
  for (int n : kills) killed += (killed.empty() ? "" : ", ") + std::to_string(n);
  return run.kind + " in " + run.place + ": steps " + std::to_string(run.first) + "-" + std::to_string(run.last) +
         " killed at " + killed;
}

}  // namespace

std::vector<RepeatedSteps> repeatedSteps(const std::vector<KillLogStep>& steps, const std::vector<AlikeSteps>& alike) {
  std::vector<RepeatedSteps> runs;
  for (size_t i = 0; i < steps.size();) {
    const std::string place = stepPlace(steps[i].kind, steps[i].path);
    size_t end = i + 1;
    if (declaredAlike(alike, steps[i].kind, place)) {
      while (end < steps.size() && steps[end].kind == steps[i].kind &&
             stepPlace(steps[end].kind, steps[end].path) == place) {
        ++end;
      }
    }
    // Three or more: the first, the second and the last stay kill points.
    if (end - i >= 3) runs.push_back({static_cast<int>(i) + 1, static_cast<int>(end), steps[i].kind, place});
    i = end;
  }
  return runs;
}

int middleEntry(const RepeatedSteps& run, uint64_t seed) {
  const int between = run.last - run.first - 2;  // the entries after the second and before the last
  if (between <= 0) return 0;
  // splitmix64 of the seed and the run's first step: the same run draws the
  // same entry in every shard of one seed.
  uint64_t x = seed + 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(run.first);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return run.first + 2 + static_cast<int>(x % static_cast<uint64_t>(between));
}


KillSweepFigures runKillSweep(const KillSweep& sweep) {
  KillSweepFigures figures;
  const std::string folder = makeSweepFolder();
  if (folder.empty()) {
    ADD_FAILURE() << "kill sweep " << sweep.name << ": no folder for the step count";
    return figures;
  }
  const std::string stepsPath = folder + "/steps";
  const std::string logPath = folder + "/log";
  const int stride = std::max(sweep.stride, 1);
  const int first = sweep.first > 0 ? sweep.first : stride;
  const bool merging = !sweep.alike.empty();
  const uint64_t seed = merging ? sweepSeed(sweep) : 0;
  const std::string record = stride > 1 ? walkRecordPath(sweep.name, first) : "";
  if (!record.empty()) std::filesystem::remove(record);
  int failedRuns = 0;
  // One launch at n (0: the full run, with its steps logged) and its check;
  // answers whether it was killed, or nullopt when the sweep must stop.
  // With an expected step ("<kind> <place>"), *strayed tells whether the
  // kill fell on another.
  auto run = [&](int n, const std::string& expectedKey, bool* strayed) -> std::optional<bool> {
    std::filesystem::remove(stepsPath);
    sweep.prepare();
    std::vector<std::string> environment = {std::string(kKillAtVariable) + "=" + std::to_string(n),
                                            std::string(kKillStepsVariable) + "=" + stepsPath};
    if (n == 0) environment.push_back(std::string(kKillLogVariable) + "=" + logPath);
    const bool killed = sweep.killedLaunch(n, environment);
    ++figures.runs;
    const KillStepFile counted = readKillSteps(stepsPath);
    const std::string last = counted.steps > 0 ? std::to_string(counted.steps) + " " + counted.last : "0 (no step)";
    const std::string at = "kill sweep " + sweep.name + ": N=" + std::to_string(n) + ", last step " + last;
    if (killed && counted.steps != n) {
      ADD_FAILURE() << at << ": the launch was killed with "
                    << (counted.steps < 0 ? "no" : std::to_string(counted.steps)) << " steps counted, not at its step";
    }
    if (strayed) *strayed = killed && !expectedKey.empty() && stepKey(counted.last) != expectedKey;
    if (strayed && *strayed) {
      std::printf("%s: the full run's step %d was %s, another step here\n", at.c_str(), n, expectedKey.c_str());
    }
    if (killed) figures.walked.push_back(n);
    if (!killed) figures.steps = std::max(counted.steps, 0);
    const int failuresBefore = failedParts();
    {
      SCOPED_TRACE(at);
      sweep.check(n);
    }
    if (failedParts() > failuresBefore) {
      std::printf("%s: failed%s\n", at.c_str(), killed ? "" : " (the full run)");
      std::fflush(stdout);
      // A sweep that fails at every N need not walk them all to say so.
      if (++failedRuns >= kMostFailedRuns && killed) {
        ADD_FAILURE() << "kill sweep " << sweep.name << ": stopped after " << failedRuns << " failed runs";
        return std::nullopt;
      }
    }
    return killed;
  };

  std::vector<RepeatedSteps> merged;
  if (!merging) {
    for (int n = first;; n += stride) {
      if (n > sweep.maxSteps) {
        ADD_FAILURE() << "kill sweep " << sweep.name << ": still killed past step " << sweep.maxSteps;
        break;
      }
      const std::optional<bool> killed = run(n, "", nullptr);
      if (!killed || !*killed) break;
    }
  } else if (std::optional<bool> killed = run(0, "", nullptr); killed && !*killed) {
    // The full run first, its steps logged: the kill points are its steps
    // but those inside a run of repeated entries. A shard takes every
    // stride-th point.
    const std::vector<KillLogStep> steps = readKillLog(logPath);
    if (static_cast<int>(steps.size()) != figures.steps) {
      ADD_FAILURE() << "kill sweep " << sweep.name << ": the full run counted " << figures.steps << " steps and logged "
                    << steps.size();
    }
    merged = repeatedSteps(steps, sweep.alike);
    // The kinds of step the sweep kills at, each with its place, in the
    // order the full run first took them.
    std::vector<std::pair<std::string, int>> kinds;
    for (const KillLogStep& step : steps) {
      const std::string key = stepKey(step.kind, step.path);
      auto known = std::ranges::find(kinds, key, &std::pair<std::string, int>::first);
      if (known == kinds.end()) {
        kinds.push_back({key, 1});
      } else {
        ++known->second;
      }
    }
    std::string listed;
    for (const auto& [key, count] : kinds) listed += "\n  " + key + " x" + std::to_string(count);
    std::printf("kill sweep %s: the full run's steps by kind and place:%s\n", sweep.name.c_str(), listed.c_str());
    // Every shard's points stand in the same order whatever its seed draws
    // (a run's middle kill sits between its second and its last), so the
    // shards' strides still cover them together.
    std::vector<int> points;
    size_t next = 0;
    for (int n = 1; n <= static_cast<int>(steps.size()); ++n) {
      while (next < merged.size() && merged[next].last < n) ++next;
      if (next < merged.size() && n > merged[next].first + 1 && n < merged[next].last &&
          n != middleEntry(merged[next], seed)) {
        continue;
      }
      points.push_back(n);
    }
    for (size_t i = static_cast<size_t>(first - 1); i < points.size(); i += static_cast<size_t>(stride)) {
      const int n = points[i];
      // Threads of a launch may take steps in another order now and then:
      // a kill that fell on another step is checked like any, and the step
      // tried again.
      const std::string key = stepKey(steps[n - 1].kind, steps[n - 1].path);
      std::optional<bool> killedAt;
      bool strayed = false;
      for (int attempt = 1; attempt <= kMostStrayedRuns; ++attempt) {
        killedAt = run(n, key, &strayed);
        if (!killedAt || !*killedAt || !strayed) break;
      }
      if (strayed) {
        ADD_FAILURE() << "kill sweep " << sweep.name << ": N=" << n << ": the full run's step " << n << " was " << key
                      << ", another step in " << kMostStrayedRuns << " launches";
      }
      if (!killedAt) break;
      if (!*killedAt) {
        ADD_FAILURE() << "kill sweep " << sweep.name << ": the launch at N=" << n << " ran to its end, "
                      << "the full run took " << steps.size() << " steps";
        break;
      }
    }
    for (const RepeatedSteps& run : merged) {
      std::string what;
      declaredAlike(sweep.alike, run.kind, run.place, &what);
      std::printf("kill sweep %s: merged as repeated entries (%s): %s\n", sweep.name.c_str(), what.c_str(),
                  describeMerged(run, mergedKills(run, seed)).c_str());
    }
    if (!merged.empty()) {
      std::printf("kill sweep %s: the middle entries were drawn with seed %llu (%s=%llu walks them again)\n",
                  sweep.name.c_str(), static_cast<unsigned long long>(seed), kKillSeedVariable,
                  static_cast<unsigned long long>(seed));
    }
  } else if (killed) {
    ADD_FAILURE() << "kill sweep " << sweep.name << ": the full run was killed";
  }
  std::filesystem::remove_all(folder);
  std::printf("kill sweep %s: %d steps, %d runs\n", sweep.name.c_str(), figures.steps, figures.runs);
  std::fflush(stdout);
  EXPECT_GE(figures.steps, sweep.minSteps)
      << "kill sweep " << sweep.name << ": the full run took fewer steps than it must cover";
  if (!record.empty()) {
    std::string text = "steps " + std::to_string(figures.steps) + "\nwalked";
    for (int n : figures.walked) text += " " + std::to_string(n);
    text += "\n";
    for (const RepeatedSteps& run : merged) {
      text += "merged " + std::to_string(run.first) + " " + std::to_string(run.last) + " " + run.kind + " " +
              run.place + "\n";
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(record).parent_path(), error);
    writeWhole(record + ".tmp", text);
    if (::rename((record + ".tmp").c_str(), record.c_str()) != 0) {
      ADD_FAILURE() << "kill sweep " << sweep.name << ": its walk cannot be recorded in " << record;
    }
  }
  return figures;
}

void expectShardsWalkedEveryStep(const std::string& name, int shards) {
  if (walkRecordPath(name, 1).empty()) {
    GTEST_SKIP() << "the shards record their walks only where " << kKillWalksVariable
                 << " names a folder (CTest sets it, and runs the shards first)";
  }
  int longest = 0;
  std::set<int> walked;
  std::vector<RepeatedSteps> merged;
  std::string shardFigures;
  for (int shard = 1; shard <= shards; ++shard) {
    const std::string path = walkRecordPath(name, shard);
    std::istringstream record(readText(path));
    std::string line, word;
    int steps = -1;
    std::getline(record, line);
    std::istringstream head(line);
    std::getline(record, line);
    std::istringstream walk(line);
    if (!(head >> word >> steps) || word != "steps" || !(walk >> word) || word != "walked") {
      ADD_FAILURE() << "kill sweep " << name << ": shard " << shard << " left no record of its walk (" << path << ")";
      continue;
    }
    int last = 0;
    for (int n; walk >> n;) {
      walked.insert(n);
      last = std::max(last, n);
    }
    // The shards' full runs are alike: the merged runs of any one stand.
    std::vector<RepeatedSteps> runs;
    while (std::getline(record, line)) {
      std::istringstream words(line);
      RepeatedSteps run;
      if (words >> word >> run.first >> run.last >> run.kind && word == "merged") {
        std::getline(words >> std::ws, run.place);
        runs.push_back(std::move(run));
      }
    }
    if (steps > longest) merged = std::move(runs);
    longest = std::max(longest, steps);
    shardFigures += " shard " + std::to_string(shard) + ": full run " + std::to_string(steps) + " steps, killed up to " +
                    std::to_string(last) + ";";
  }
  // A step inside a run of repeated entries is met by the kills at the
  // run's first, second and last entry and at one between (each shard drew
  // its own; one walked is enough).
  std::string mergedFigures;
  std::set<int> mergedSteps;
  for (const RepeatedSteps& run : merged) {
    if (!walked.contains(run.first) || !walked.contains(run.first + 1) || !walked.contains(run.last)) continue;
    std::vector<int> kills = {run.first, run.first + 1};
    for (int n = run.first + 2; n < run.last; ++n) {
      if (walked.contains(n)) kills.push_back(n);
    }
    if (run.last - run.first >= 3 && kills.size() == 2) continue;  // no middle entry walked
    kills.push_back(run.last);
    for (int n = run.first + 2; n < run.last; ++n) {
      if (!walked.contains(n)) mergedSteps.insert(n);
    }
    mergedFigures += (mergedFigures.empty() ? " " : "; ") + describeMerged(run, kills);
  }
  std::string missed;
  int missing = 0;
  for (int n = 1; n <= longest; ++n) {
    if (walked.contains(n) || mergedSteps.contains(n)) continue;
    if (++missing <= 20) missed += " " + std::to_string(n);
  }
  const int merges = static_cast<int>(mergedSteps.size());
  std::printf("kill sweep %s: the shards walked %d of the %d steps of the longest run%s%s;%s\n", name.c_str(),
              longest - missing - merges, longest,
              merges ? (", and " + std::to_string(merges) + " merged as repeated entries:").c_str() : "",
              mergedFigures.c_str(), shardFigures.c_str());
  std::fflush(stdout);
  EXPECT_GT(longest, 0) << "kill sweep " << name << ": no shard recorded a full run";
  EXPECT_EQ(missing, 0) << "kill sweep " << name << ": steps of the longest run that no shard walked:" << missed
                        << (missing > 20 ? " ..." : "") << " (" << shardFigures << ")";
}

}  // namespace tessera::test
