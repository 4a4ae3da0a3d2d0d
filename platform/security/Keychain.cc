#include "platform/security/Keychain.h"

#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/base/Environment.h"
#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/StateFile.h"
#include "platform/security/Digest.h"

namespace tessera::security {
namespace {

// A service file: magic, format version, the service name, the item count,
// the items, then the SHA-256 of everything before it. The digest lets a read
// tell a file cut short or altered from a valid one.
constexpr char kMagic[4] = {'T', 'S', 'K', 'C'};
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kDigestSize = 32;
// Far above any real service file; a larger file is not one of ours.
constexpr uint64_t kMaxFileSize = 64 << 20;
constexpr std::string_view kWhat = "The keychain file";
constexpr std::string_view kThen = "its items start anew";

using Bytes = std::vector<uint8_t>;

void putU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putBytes(Bytes& out, const void* bytes, size_t length) {
  putU32(out, static_cast<uint32_t>(length));
  auto* p = static_cast<const uint8_t*>(bytes);
  out.insert(out.end(), p, p + length);
}

void putString(Bytes& out, const std::string& s) { putBytes(out, s.data(), s.size()); }

Bytes encode(const std::string& service, const std::vector<Item>& items) {
  Bytes out(kMagic, kMagic + 4);
  out.push_back(kFormatVersion);
  putString(out, service);
  putU32(out, static_cast<uint32_t>(items.size()));
  for (const Item& item : items) {
    putString(out, item.account);
    putString(out, item.accessGroup);
    out.push_back(item.generic ? 1 : 0);
    if (item.generic) putString(out, *item.generic);
    out.push_back(static_cast<uint8_t>(item.accessibility));
    putBytes(out, item.data.data(), item.data.size());
  }
  SHA256Digest digest = sha256(out.data(), out.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// Reads fields from a buffer, never past its end; any shortfall marks the
// reader failed and every later read yields nothing.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t length) : p_(bytes), end_(bytes + length) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return p_ == end_; }
  uint8_t u8() {
    if (!need(1)) return 0;
    return *p_++;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
    p_ += 4;
    return v;
  }
  std::string string() {
    uint32_t n = u32();
    if (!need(n)) return {};
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  Bytes bytes() {
    uint32_t n = u32();
    if (!need(n)) return {};
    Bytes b(p_, p_ + n);
    p_ += n;
    return b;
  }

 private:
  bool need(size_t n) {
    if (ok_ && static_cast<size_t>(end_ - p_) >= n) return true;
    ok_ = false;
    p_ = end_;
    return false;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// The items of a service file, or nothing when the file is not a valid file
// of that service.
std::optional<std::vector<Item>> decode(const std::string& service, const Bytes& file) {
  if (file.size() < sizeof(kMagic) + 1 + kDigestSize) return std::nullopt;
  size_t bodyLength = file.size() - kDigestSize;
  SHA256Digest digest = sha256(file.data(), bodyLength);
  if (std::memcmp(digest.data(), file.data() + bodyLength, kDigestSize) != 0) return std::nullopt;
  if (std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0) return std::nullopt;
  Reader in(file.data() + sizeof(kMagic), bodyLength - sizeof(kMagic));
  if (in.u8() != kFormatVersion) return std::nullopt;
  if (in.string() != service || !in.ok()) return std::nullopt;
  uint32_t count = in.u32();
  std::vector<Item> items;
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    Item item;
    item.service = service;
    item.account = in.string();
    item.accessGroup = in.string();
    if (in.u8()) item.generic = in.string();
    uint8_t accessibility = in.u8();
    if (accessibility > static_cast<uint8_t>(Accessibility::AlwaysThisDeviceOnly)) return std::nullopt;
    item.accessibility = static_cast<Accessibility>(accessibility);
    item.data = in.bytes();
    if (in.ok()) items.push_back(std::move(item));
  }
  if (!in.ok() || !in.atEnd()) return std::nullopt;
  return items;
}

// Service names may hold any bytes; file names keep letters, digits, '_', '-'
// and '.' and escape the rest as %XX. Names too long for the file system are
// replaced by a digest behind a "%s" that escaping never produces, so the two
// kinds of name cannot collide.
std::string fileNameForService(const std::string& service) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : service) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || c == '.';
    if (plain) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
  }
  if (name.size() > 200) {
    SHA256Digest digest = sha256(service);
    name = "%sha256-";
    for (uint8_t b : digest) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
  }
  return name + ".keychain";
}

}  // namespace

// The service files the item store makes in its folder (fileNameForService:
// the service's plain characters and %XX escapes, or a digest's name), each
// starting with the magic, and the temporaries of their writes: all it ever
// removes.
const foundation::OwnNames& keychainFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the keychain")
          .parsedBy([](std::string_view name) {
            constexpr std::string_view kSuffix = ".keychain";
            if (!name.ends_with(kSuffix) || name.size() == kSuffix.size() || name.front() == '.') return false;
            const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
            if (stem.size() > 200 + 3) return false;
            for (size_t i = 0; i < stem.size(); ++i) {
              const char c = stem[i];
              const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
              if (!plain && c != '%') return false;
            }
            return true;
          },
                    {.signature = std::string(kMagic, sizeof kMagic), .largest = kMaxFileSize})
          .withTemporaries());
  return *own;
}

namespace {

bool matches(const Item& item, const ItemQuery& query) {
  return (!query.account || *query.account == item.account) &&
         (!query.accessGroup || *query.accessGroup == item.accessGroup) &&
         (!query.generic || query.generic == item.generic) &&
         (!query.accessibility || *query.accessibility == item.accessibility);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One service's file, opened for a single operation.
class ServiceFile {
 public:
  ServiceFile(const std::string& directory, const std::string& service)
      : service_(service), path_(foundation::appendingPathComponent(directory, fileNameForService(service))) {}

  // Reads the items into *items. A missing file gives none; so does a file
  // that does not decode, or anything but a regular file within the bound in
  // its place (a link is not followed, a FIFO not waited on), which `clear`
  // (set by a caller holding the store lock) puts out of the way with a
  // line, errSecIO when it cannot. *damaged (when given) tells whether such
  // a thing was found.
  OSStatus read(std::vector<Item>* items, bool clear, bool* damaged = nullptr) const {
    items->clear();
    // Secrets of a newer format after a downgrade, or damage: kept aside
    // before any write replaces the file. A place that still holds it
    // refuses the write.
    const foundation::StateFileReading reading = foundation::readDecodedStateFile(
        path_, kMaxFileSize, kWhat, kThen, "does not decode",
        [&](const foundation::Value::Data& content) {
          std::optional<std::vector<Item>> decoded = decode(service_, content);
          if (decoded) *items = std::move(*decoded);
          return decoded.has_value();
        },
        clear ? foundation::StateFileDamage::kClear : foundation::StateFileDamage::kLeave);
    const foundation::BoundedReadStatus status = reading.read.status;
    if (status == foundation::BoundedReadStatus::kReadError) return errSecIO;
    if (damaged) *damaged = !reading.decoded && status != foundation::BoundedReadStatus::kMissing;
    return clear && !reading.writable ? errSecIO : errSecSuccess;
  }

  // Replaces the file with one holding `items` (removes it when there are
  // none), so a reader sees the old file or the new one, never a mixture.
  // The file is owner-only (0600).
  OSStatus write(const std::vector<Item>& items) const {
    auto files = foundation::FileManager::defaultManager();
    if (items.empty()) {
      // Only the file read just before, under the lock: never a recursive
      // removal.
      return foundation::removeOwnFile(*files, path_, keychainFiles()).isGone() ? errSecSuccess : errSecIO;
    }
    Bytes bytes = encode(service_, items);
    // A file past the bound its reader takes would be moved aside at the
    // next read, with every item in it: refused, and the file keeps the
    // items it held.
    if (bytes.size() > kMaxFileSize) {
      base::Log::writef(base::LogLevel::Warning,
                        "%.*s %s would hold %zu bytes, more than the %llu allowed: the change is not stored",
                        static_cast<int>(kWhat.size()), kWhat.data(), path_.c_str(), bytes.size(),
                        static_cast<unsigned long long>(kMaxFileSize));
      return errSecIO;
    }
    return files->writeFileAtomically(path_, bytes, nullptr, S_IRUSR | S_IWUSR) ? errSecSuccess : errSecIO;
  }

  const std::string& path() const { return path_; }

 private:
  std::string service_;
  std::string path_;
};

// Holds the store's exclusive lock for one read-modify-write: a lock on a file
// beside the service files, so writers in other threads and other processes
// wait for each other.
class StoreLock {
 public:
  explicit StoreLock(const std::string& directory) : fd_(open(directory + "/.lock")) {
    if (fd_.get() < 0) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    locked_ = true;
  }
  bool locked() const { return locked_; }

 private:
  // Anything but a regular file where the lock file belongs would refuse
  // every lock, and so every read that meets damage and every write, with
  // no word of why: it is put out of the way with a line first. A link is
  // never followed.
  static int open(const std::string& path) {
    foundation::clearFilePlace(path, "The keychain lock file", "it is made anew");
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR);
  }

  FileDescriptor fd_;
  bool locked_ = false;
};

// Creates the store's directory when it is missing and keeps it owner-only,
// so no other user can even list the service names.
bool ensureDirectory(const std::string& directory) {
  auto files = foundation::FileManager::defaultManager();
  // A file (or a FIFO, a link to no folder) where the folder belongs would
  // refuse every write for good: it is put out of the way with a line.
  foundation::clearFolderPlace(directory, "The keychain folder", "the folder is made anew");
  bool isDirectory = false;
  if (!files->fileExists(directory, &isDirectory)) {
    if (!files->createDirectory(directory, true)) return false;
  } else if (!isDirectory) {
    return false;
  }
  std::optional<foundation::FileAttributes> attributes = files->attributesOfItem(directory);
  if (!attributes) return false;
  return attributes->permissions == S_IRWXU || files->setPermissions(directory, S_IRWXU);
}

// The temporaries an earlier writer of the service's file left when it was
// killed mid-write. Called under the store lock, which every writer holds
// while it writes: one there now is no write under way. Each removal, and
// each file of the shape kept, is said.
void removeDeadWritersTemporaries(const std::string& directory, const std::string& path) {
  foundation::removeKilledWritesTemporaries(*foundation::FileManager::defaultManager(), directory, keychainFiles(),
                                            foundation::lastPathComponent(path));
}

// Runs `change` on the service's items under the store lock and writes the
// result when `change` answers errSecSuccess.
template <typename Change>
OSStatus modify(const std::string& directory, const std::string& service, Change change) {
  if (!ensureDirectory(directory)) return errSecIO;
  StoreLock lock(directory);
  if (!lock.locked()) return errSecIO;
  ServiceFile file(directory, service);
  removeDeadWritersTemporaries(directory, file.path());
  std::vector<Item> items;
  if (OSStatus status = file.read(&items, true); status != errSecSuccess) return status;
  if (OSStatus status = change(items); status != errSecSuccess) return status;
  return file.write(items);
}

bool sameIdentity(const Item& a, const Item& b) { return a.account == b.account && a.accessGroup == b.accessGroup; }

base::Mutex gCurrentMutex;
std::shared_ptr<ItemStore> gCurrent GUARDED_BY(gCurrentMutex);

}  // namespace

FileItemStore::FileItemStore(std::string directory) : directory_(std::move(directory)) {}

std::string FileItemStore::pathForService(const std::string& service) const {
  return ServiceFile(directory_, service).path();
}

OSStatus FileItemStore::copyMatching(const ItemQuery& query, Item* result) {
  std::vector<Item> items;
  ServiceFile file(directory_, query.service);
  bool damaged = false;
  if (OSStatus status = file.read(&items, false, &damaged); status != errSecSuccess) return status;
  if (damaged) {
    // Cleared only under the lock the writers hold, so that a file one of
    // them has just put there is never taken for the damage.
    StoreLock lock(directory_);
    if (lock.locked()) {
      if (OSStatus status = file.read(&items, true); status != errSecSuccess) return status;
    }
  }
  for (Item& item : items) {
    if (!matches(item, query)) continue;
    if (result) *result = std::move(item);
    return errSecSuccess;
  }
  return errSecItemNotFound;
}

OSStatus FileItemStore::add(const ItemQuery& attributes, const std::vector<uint8_t>& data) {
  Item added;
  added.service = attributes.service;
  added.account = attributes.account.value_or("");
  added.accessGroup = attributes.accessGroup.value_or("");
  added.generic = attributes.generic;
  added.accessibility = attributes.accessibility.value_or(Accessibility::WhenUnlocked);
  added.data = data;
  return modify(directory_, attributes.service, [&](std::vector<Item>& items) {
    for (const Item& item : items)
      if (sameIdentity(item, added)) return errSecDuplicateItem;
    items.push_back(std::move(added));
    return errSecSuccess;
  });
}

OSStatus FileItemStore::update(const ItemQuery& query, const ItemChanges& changes) {
  return modify(directory_, query.service, [&](std::vector<Item>& items) {
    bool found = false;
    for (Item& item : items) {
      if (!matches(item, query)) continue;
      found = true;
      if (changes.account) item.account = *changes.account;
      if (changes.generic) item.generic = *changes.generic;
      if (changes.accessibility) item.accessibility = *changes.accessibility;
      if (changes.data) item.data = *changes.data;
    }
    if (!found) return errSecItemNotFound;
    for (size_t i = 0; i < items.size(); ++i)
      for (size_t j = i + 1; j < items.size(); ++j)
        if (sameIdentity(items[i], items[j])) return errSecDuplicateItem;
    return errSecSuccess;
  });
}

OSStatus FileItemStore::remove(const ItemQuery& query) {
  return modify(directory_, query.service, [&](std::vector<Item>& items) {
    size_t before = items.size();
    std::erase_if(items, [&](const Item& item) { return matches(item, query); });
    return items.size() == before ? errSecItemNotFound : errSecSuccess;
  });
}

std::string defaultKeychainDirectory() {
  return foundation::appendingPathComponent(foundation::libraryDirectoryPath(), "Keychains");
}

std::string deviceKeychainDirectory() {
  if (std::optional<std::string> named = base::nonEmptyEnvironmentVariable(kDeviceKeychainEnvironmentVariable))
    return *named;
  if (const std::optional<std::string> state = base::nonEmptyEnvironmentVariable("XDG_STATE_HOME"))
    return foundation::appendingPathComponent(*state, "tessera/device-keychain");
  // No shared folder stands in for a missing home: without one the store
  // has no folder and every call fails.
  const std::string user = foundation::userHomeDirectoryPath();
  if (user.empty()) return {};
  return foundation::appendingPathComponent(user, ".local/state/tessera/device-keychain");
}

std::shared_ptr<ItemStore> currentItemStore() {
  {
    base::MutexLock lock(gCurrentMutex);
    if (gCurrent) return gCurrent;
  }
  return std::make_shared<FileItemStore>(defaultKeychainDirectory());
}

void setCurrentItemStore(std::shared_ptr<ItemStore> store) {
  base::MutexLock lock(gCurrentMutex);
  gCurrent = std::move(store);
}

OSStatus SecItemCopyMatching(const ItemQuery& query, Item* result) {
  return currentItemStore()->copyMatching(query, result);
}
OSStatus SecItemAdd(const ItemQuery& attributes, const std::vector<uint8_t>& data) {
  return currentItemStore()->add(attributes, data);
}
OSStatus SecItemUpdate(const ItemQuery& query, const ItemChanges& changes) {
  return currentItemStore()->update(query, changes);
}
OSStatus SecItemDelete(const ItemQuery& query) { return currentItemStore()->remove(query); }

}  // namespace tessera::security
