#include "platform/foundation/UserDefaults.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StateFile.h"
#include "platform/foundation/internal/Text.h"

namespace tessera::foundation {

struct UserDefaults::Domain {
  Domain(std::string suite, std::string file) : name(std::move(suite)), path(std::move(file)) {}

  const std::string name;
  const std::string path;
  mutable base::Mutex mutex;
  bool loaded GUARDED_BY(mutex) = false;
  bool dirty GUARDED_BY(mutex) = false;  // memory holds changes the file lacks
  Value::Dictionary values GUARDED_BY(mutex);
  // The parts of the file's length that `values` make, kept with every
  // change: a change checks the bound on the file without writing it.
  BinaryPropertyListSize entriesSize GUARDED_BY(mutex);
  Value::Dictionary registered GUARDED_BY(mutex);

  // Where the values are written: the file itself, or the regular file a
  // link in its place leads to (preferences kept in a dotfiles folder), so
  // that the link stays a link.
  std::string writePath GUARDED_BY(mutex) = path;

  // Whether the stored values are known. A missing or empty file counts as
  // empty. A link to a regular file of at most kUserDefaultsMaximumLength
  // bytes that holds a dictionary is read, and later written, through. What
  // else stands in the file's place is put out of the way with one line
  // (StateFile.h), and the suite starts empty: a file too large or one that
  // is not a dictionary is moved aside, never overwritten; a FIFO, a device
  // or a link that leads to no such file is removed (a link's target is left
  // as it is); a folder is moved aside. A file the disk fails to hand over,
  // or a place that cannot be cleared of data, is not empty: the suite stays
  // unloaded (and is tried again at the next access), so no write replaces
  // values never read.
  bool loadLocked() REQUIRES(mutex) {
    if (loaded) return true;
    auto files = FileManager::defaultManager();
    const std::string then = "the suite " + name + " starts empty";
    BoundedRead read = files->readBoundedFile(path, kUserDefaultsMaximumLength);
    switch (read.status) {
      case BoundedReadStatus::kReadError:
        return false;
      case BoundedReadStatus::kMissing:
        break;
      case BoundedReadStatus::kRead:
        if (std::optional<Value::Dictionary> stored = decode(read.content)) {
          values = std::move(*stored);
        } else if (!setStateFileAside(path, read, kWhat, then, "is not a property list of a dictionary")) {
          return false;
        }
        break;
      case BoundedReadStatus::kSymbolicLink:
        if (!loadThroughLinkLocked(*files, then)) return false;
        break;
      default:
        // A FIFO, a device or a socket holds nothing a write would lose.
        if (!setStateFileAside(path, read, kWhat, then) &&
            (read.status == BoundedReadStatus::kDirectory || read.status == BoundedReadStatus::kTooLarge)) {
          return false;
        }
        break;
    }
    loaded = true;
    entriesSize = {};
    for (const auto& [key, value] : values) entriesSize += binaryPropertyListEntrySize(key, value);
    return true;
  }

  // The length the file would have with `values`.
  uint64_t encodedLengthLocked() const REQUIRES(mutex) {
    BinaryPropertyListSize size = binaryPropertyListDictionarySize(values.size());
    size += entriesSize;
    return size.encodedLength();
  }

  // The file is a link: its target is read when it is a regular file within
  // the bound that holds a dictionary (and written from then on); otherwise
  // the link is removed with a line and the suite starts empty. False when
  // the target cannot be read now.
  bool loadThroughLinkLocked(FileManager& files, const std::string& then) REQUIRES(mutex) {
    std::optional<std::string> target = files.canonicalPath(path);
    BoundedRead through;
    through.status = BoundedReadStatus::kMissing;
    if (target) through = files.readBoundedFile(*target, kUserDefaultsMaximumLength);
    if (through.status == BoundedReadStatus::kReadError) return false;
    if (through.isRead()) {
      if (std::optional<Value::Dictionary> stored = decode(through.content)) {
        values = std::move(*stored);
        writePath = *target;
        return true;
      }
    }
    std::error_code ignored;
    const std::string named = target.value_or(std::filesystem::read_symlink(path, ignored).string());
    BoundedRead link;
    link.status = BoundedReadStatus::kSymbolicLink;
    const std::string targetFound = through.isRead() ? through.whatWasFound() + " that is not a property list of a "
                                                                                "dictionary"
                                                     : through.whatWasFound();
    setStateFileAside(path, link, kWhat, "its target " + named + " (" + targetFound + ") is left as it is, and " + then);
    return true;
  }

  // The dictionary a file holds; an empty file holds an empty one.
  static std::optional<Value::Dictionary> decode(const Value::Data& content) {
    if (content.empty()) return Value::Dictionary();
    auto stored = PropertyList::read(content);
    if (!stored || !stored->isDictionary()) return std::nullopt;
    return stored->asDictionary();
  }

  bool writeLocked() REQUIRES(mutex) {
    auto bytes = PropertyList::write(Value(values), PropertyListFormat::Binary);
    if (!bytes) {
      dirty = true;
      return false;
    }
    return writeLocked(*bytes);
  }

  bool writeLocked(const Value::Data& bytes) REQUIRES(mutex) {
    auto manager = FileManager::defaultManager();
    mode_t permissions = 0600;
    if (writePath == path) {
      manager->createDirectory(deletingLastPathComponent(path), true);
    } else if (auto attributes = manager->attributesOfItem(writePath)) {
      permissions = attributes->permissions;  // the user's own file keeps its permissions
    }
    dirty = !manager->writeFileAtomically(writePath, bytes, nullptr, permissions);
    return !dirty;
  }

  static constexpr const char* kWhat = "The preferences file";
};

namespace {

constexpr int kMaxDefaultsDepth = 512;

struct Cache {
  base::Mutex mutex;
  std::map<std::string, std::shared_ptr<UserDefaults>> byPath GUARDED_BY(mutex);
  std::map<std::string, std::string> bundleIdentifiers GUARDED_BY(mutex);  // bundle path -> suite name
  std::map<std::string, std::string> preferencesFolders GUARDED_BY(mutex);  // home -> its preferences folder
};

Cache& cache() {
  static auto* instance = new Cache;  // used until the very end of the process
  return *instance;
}

// Whether a property list can hold value: no null anywhere, UTF-8 text.
bool isPropertyListValue(const Value& value, int depth) {
  if (depth > kMaxDefaultsDepth) return false;
  switch (value.type()) {
    case Value::Type::Null: return false;
    case Value::Type::String: return internal::isValidUtf8(value.asString());
    case Value::Type::Array:
      for (const Value& item : value.asArray())
        if (!isPropertyListValue(item, depth + 1)) return false;
      return true;
    case Value::Type::Dictionary:
      for (const auto& [key, item] : value.asDictionary())
        if (!internal::isValidUtf8(key) || !isPropertyListValue(item, depth + 1)) return false;
      return true;
    default: return true;
  }
}

// Suite names come from code, but a "/" would still lead the file out of the
// preferences folder.
std::string fileNameForSuite(const std::string& name) {
  std::string safe = name;
  for (char& c : safe)
    if (c == '/' || c == '\0') c = '_';
  return safe + ".plist";
}

}  // namespace

const OwnNames& preferencesFiles() {
  static const auto* own = new OwnNames(
      OwnNames("the preferences")
          .parsedBy(
              [](std::string_view name) {
                constexpr std::string_view kSuffix = ".plist";
                return name.ends_with(kSuffix) && name.size() > kSuffix.size() && name.front() != '.' &&
                       name.find('/') == std::string_view::npos;
              },
              {.signature = "bplist00", .largest = kUserDefaultsMaximumLength})
          .withTemporaries());
  return *own;
}

UserDefaults::UserDefaults(std::shared_ptr<Domain> domain) : domain_(std::move(domain)) {}

UserDefaults::~UserDefaults() = default;

std::string UserDefaults::standardSuiteName() {
  std::string bundle = mainBundlePath();
  Cache& c = cache();
  {
    base::MutexLock lock(c.mutex);
    if (auto it = c.bundleIdentifiers.find(bundle); it != c.bundleIdentifiers.end()) return it->second;
  }
  std::string name = "tessera";
  auto info = PropertyList::readFile(appendingPathComponent(bundle, "Info.plist"));
  if (info && (*info)["CFBundleIdentifier"].isString() && !(*info)["CFBundleIdentifier"].asString().empty())
    name = (*info)["CFBundleIdentifier"].asString();
  base::MutexLock lock(c.mutex);
  c.bundleIdentifiers[bundle] = name;
  return name;
}

std::shared_ptr<UserDefaults> UserDefaults::standard() { return suite(standardSuiteName()); }

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
  if (name.empty()) return standard();
  Cache& c = cache();
  // The folder is made (and its parent's permissions checked) once per home:
  // a store is looked up on every read and write of some callers, and a
  // write makes the folder again should it have gone since.
  const std::string home = homeDirectoryPath();
  std::string folder;
  {
    base::MutexLock lock(c.mutex);
    if (auto it = c.preferencesFolders.find(home); it != c.preferencesFolders.end()) folder = it->second;
  }
  if (folder.empty()) {
    folder = preferencesDirectoryPath();
    base::MutexLock lock(c.mutex);
    c.preferencesFolders[home] = folder;
  }
  std::string path = appendingPathComponent(folder, fileNameForSuite(name));
  base::MutexLock lock(c.mutex);
  auto& slot = c.byPath[path];
  if (!slot) slot.reset(new UserDefaults(std::make_shared<Domain>(name, path)));
  return slot;
}

const std::string& UserDefaults::suiteName() const { return domain_->name; }
const std::string& UserDefaults::filePath() const { return domain_->path; }

Value UserDefaults::objectForKey(std::string_view key) const {
  base::MutexLock lock(domain_->mutex);
  domain_->loadLocked();
  if (auto it = domain_->values.find(key); it != domain_->values.end()) return it->second;
  if (auto it = domain_->registered.find(key); it != domain_->registered.end()) return it->second;
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (value.isString()) return value.asString();
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).asBool(); }
int64_t UserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).asInt64(); }
double UserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).asDouble(); }
float UserDefaults::floatForKey(std::string_view key) const {
  return static_cast<float>(objectForKey(key).asDouble());
}

std::optional<Value::Data> UserDefaults::dataForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (!value.isData()) return std::nullopt;
  return value.asData();
}

std::optional<Value::Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (!value.isArray()) return std::nullopt;
  return value.asArray();
}

std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (!value.isDictionary()) return std::nullopt;
  return value.asDictionary();
}

bool UserDefaults::setObject(const Value& value, std::string_view key, Persist persist) {
  if (key.empty() || !internal::isValidUtf8(key)) return false;
  if (!value.isNull() && !isPropertyListValue(value, 0)) return false;
  base::MutexLock lock(domain_->mutex);
  if (!domain_->loadLocked()) return false;
  auto& values = domain_->values;
  if (value.isNull()) {
    auto it = values.find(key);
    if (it == values.end()) return true;
    domain_->entriesSize -= binaryPropertyListEntrySize(key, it->second);
    values.erase(it);
    if (persist == Persist::Later) {
      domain_->dirty = true;
    } else {
      domain_->writeLocked();
    }
    return true;
  }
  std::optional<Value> previous;
  if (auto it = values.find(key); it != values.end()) previous = it->second;
  const BinaryPropertyListSize before = domain_->entriesSize;
  if (previous) domain_->entriesSize -= binaryPropertyListEntrySize(key, *previous);
  domain_->entriesSize += binaryPropertyListEntrySize(key, value);
  values.insert_or_assign(std::string(key), value);
  // A file past the bound would not be read back: the next launch would set
  // it aside and start empty. The value that would take the suite there is
  // refused instead, and the suite keeps what it held. The length is kept
  // with every change, so a deferred write costs what the value costs,
  // never a write of the whole suite.
  const uint64_t length = domain_->encodedLengthLocked();
  if (length > kUserDefaultsMaximumLength) {
    if (previous) {
      values.insert_or_assign(std::string(key), std::move(*previous));
    } else {
      values.erase(values.find(key));
    }
    domain_->entriesSize = before;
    base::Log::writef(base::LogLevel::Warning,
                      "The preferences file %s would hold %llu bytes with the value for %.*s, more than the %llu "
                      "allowed: the value is not stored",
                      domain_->path.c_str(), static_cast<unsigned long long>(length), static_cast<int>(key.size()),
                      key.data(), static_cast<unsigned long long>(kUserDefaultsMaximumLength));
    return false;
  }
  if (persist == Persist::Later) {
    domain_->dirty = true;
  } else {
    domain_->writeLocked();
  }
  return true;
}

void UserDefaults::removeObject(std::string_view key) { setObject(Value(), key); }

bool UserDefaults::isStorable(const Value& value) { return isPropertyListValue(value, 0); }

void UserDefaults::registerDefaults(const Value::Dictionary& defaults) {
  base::MutexLock lock(domain_->mutex);
  for (const auto& [key, value] : defaults) domain_->registered.insert_or_assign(key, value);
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const {
  base::MutexLock lock(domain_->mutex);
  domain_->loadLocked();
  Value::Dictionary merged = domain_->registered;
  for (const auto& [key, value] : domain_->values) merged.insert_or_assign(key, value);
  return merged;
}

Value::Dictionary UserDefaults::persistentDomain() const {
  base::MutexLock lock(domain_->mutex);
  domain_->loadLocked();
  return domain_->values;
}

void UserDefaults::removePersistentDomain() {
  base::MutexLock lock(domain_->mutex);
  // Loaded first: a link to a file of preferences stays a link, and its
  // file is emptied through it.
  const bool linked = domain_->loadLocked() && domain_->writePath != domain_->path;
  domain_->loaded = true;
  domain_->values.clear();
  domain_->entriesSize = {};
  if (linked) {
    domain_->writeLocked();
    return;
  }
  auto manager = FileManager::defaultManager();
  // The suite's own file goes; anything else standing there (a folder with
  // someone's files) is never emptied by a removal.
  domain_->dirty = !removeOwnFile(*manager, domain_->path, preferencesFiles()).isGone();
}

bool UserDefaults::synchronize() {
  base::MutexLock lock(domain_->mutex);
  if (!domain_->dirty) return true;
  if (domain_->values.empty() && !FileManager::defaultManager()->fileExists(domain_->path)) {
    domain_->dirty = false;
    return true;
  }
  return domain_->writeLocked();
}

bool UserDefaults::synchronizeAll() {
  std::vector<std::shared_ptr<UserDefaults>> suites;
  {
    Cache& c = cache();
    base::MutexLock lock(c.mutex);
    for (const auto& [path, defaults] : c.byPath) suites.push_back(defaults);
  }
  bool written = true;
  for (const auto& defaults : suites) written = defaults->synchronize() && written;
  return written;
}

void UserDefaults::resetForTesting() {
  Cache& c = cache();
  base::MutexLock lock(c.mutex);
  c.byPath.clear();
  c.bundleIdentifiers.clear();
  c.preferencesFolders.clear();
}

}  // namespace tessera::foundation
