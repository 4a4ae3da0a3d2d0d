// Keyed archiving: turns a Value, or a graph of objects that implement
// Archivable, into bytes and back.
//
// An object encodes its fields by key (encodeWithCoder) and is rebuilt by the
// factory registered for its class name, which reads the same keys from a
// KeyedUnarchiver. Decoding is always secure: an object is only rebuilt when
// its class name (after any setClassForClassName mapping) is registered and is
// among the classes the decoding call allows; any other class, a value of the
// wrong kind under a key, or bytes that are truncated, tampered with (a
// checksum covers the whole archive) or nested deeper than kMaxDepth gives an
// Error of kFoundationErrorDomain (kArchiveReadCorruptError or
// kArchiveClassNotAllowedError), never a crash. Plain Values (strings,
// numbers, data, dates, arrays and dictionaries of them) need no class list.
//
// The format is our own: the magic "TKA1", a tree of tagged nodes, and a
// CRC-32 of everything before it.
//
// Thread-safety: the class registry may be used from any thread. An archiver
// or unarchiver object is used by one thread at a time (the one-shot static
// helpers make their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera::foundation {

class KeyedArchiver;
class KeyedUnarchiver;
namespace internal {
struct ArchiveNode;
}

// An object that can be written into a keyed archive.
class Archivable {
 public:
  virtual ~Archivable() = default;
  // The class name written into the archive; decoding finds the factory
  // registered under it.
  virtual std::string archiveClassName() const = 0;
  // Encodes the object's fields into coder by key.
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

// Rebuilds one object from the keys of its archive. Returning nullptr makes
// the object decode as nothing; call coder.failWithError() to make the whole
// decoding fail.
using ArchivableFactory = std::function<std::shared_ptr<Archivable>(KeyedUnarchiver& coder)>;

// Registers (or replaces) the factory for className. Typically called once
// at start-up by the class's own module.
void registerArchivableClass(const std::string& className, ArchivableFactory factory);
// True when a factory is registered for className.
bool isArchivableClassRegistered(const std::string& className);

class KeyedArchiver {
 public:
  // Deepest nesting of objects and containers an archive may hold.
  static constexpr size_t kMaxDepth = 256;
  // The first bytes of every archive: what a file of one starts with.
  static constexpr std::string_view kSignature = "TKA1";

  KeyedArchiver();
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // One-shot: the archive of a plain Value or of one object, or nullopt with
  // *error set (kArchiveWriteInvalidError) when encoding failed.
  static std::optional<Value::Data> archivedDataWithRootObject(const Value& root, Error* error = nullptr);
  static std::optional<Value::Data> archivedDataWithRootObject(const Archivable& root, Error* error = nullptr);

  // Encoding calls, for use inside encodeWithCoder. A later call with the
  // same key replaces the earlier one.
  void encodeObject(const Value& value, std::string_view key);
  void encodeObject(const Archivable& object, std::string_view key);
  // A null pointer encodes nothing under key (it decodes as absent).
  void encodeObject(const std::shared_ptr<const Archivable>& object, std::string_view key);
  void encodeBool(bool value, std::string_view key);
  void encodeInt64(int64_t value, std::string_view key);
  void encodeDouble(double value, std::string_view key);
  // An array of objects (null pointers are skipped).
  template <typename T>
  void encodeObjectArray(const std::vector<std::shared_ptr<T>>& objects, std::string_view key) {
    std::vector<const Archivable*> plain;
    plain.reserve(objects.size());
    for (const auto& object : objects)
      if (object) plain.push_back(object.get());
    encodeObjectArrayImpl(plain, key);
  }
  // A dictionary of objects by string key (null pointers are skipped).
  template <typename T>
  void encodeObjectDictionary(const std::map<std::string, std::shared_ptr<T>>& objects, std::string_view key) {
    std::vector<std::pair<std::string, const Archivable*>> plain;
    for (const auto& [name, object] : objects)
      if (object) plain.emplace_back(name, object.get());
    encodeObjectDictionaryImpl(plain, key);
  }

  // Makes the whole archiving fail with error (for an object that finds it
  // cannot be encoded). The first error wins.
  void failWithError(Error error);
  bool hasError() const;

  // Stores root under KeyedUnarchiver::kRootObjectKey and returns the
  // archive of everything encoded, or nullopt with *error set. Encoding calls
  // made on the archiver itself (outside any encodeWithCoder) land at the
  // archive's top level beside the root.
  // REQUIRES: called once, last.
  std::optional<Value::Data> finishWithRoot(const Value& root, Error* error = nullptr);
  std::optional<Value::Data> finishWithRoot(const Archivable& root, Error* error = nullptr);

 private:
  void encodeObjectArrayImpl(const std::vector<const Archivable*>& objects, std::string_view key);
  void encodeObjectDictionaryImpl(const std::vector<std::pair<std::string, const Archivable*>>& objects,
                                  std::string_view key);
  void store(std::string_view key, std::unique_ptr<internal::ArchiveNode> node);
  std::unique_ptr<internal::ArchiveNode> encodeArchivable(const Archivable& object);
  std::optional<Value::Data> finish(Error* error);

  std::unique_ptr<internal::ArchiveNode> top_;
  std::vector<internal::ArchiveNode*> scopes_;
  std::optional<Error> error_;
};

class KeyedUnarchiver {
 public:
  // The key the root object is stored under at the archive's top level.
  static constexpr const char* kRootObjectKey = "root";

  ~KeyedUnarchiver();
  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  // Opens an archive for reading at its top level (where kRootObjectKey
  // holds the root). nullptr with *error set when the bytes are not a sound
  // archive.
  static std::unique_ptr<KeyedUnarchiver> create(const Value::Data& data, Error* error = nullptr);
  static std::unique_ptr<KeyedUnarchiver> create(const void* bytes, size_t length, Error* error = nullptr);

  // One-shot: the root as a plain Value (nullopt with *error set when the
  // archive is unsound or its root is an object).
  static std::optional<Value> unarchivedValue(const Value::Data& data, Error* error = nullptr);
  // One-shot: the root object when its class is among allowedClasses.
  static std::shared_ptr<Archivable> unarchivedObjectOfClasses(const std::set<std::string>& allowedClasses,
                                                               const Value::Data& data, Error* error = nullptr);
  template <typename T>
  static std::shared_ptr<T> unarchivedObjectOfClass(const std::string& className, const Value::Data& data,
                                                    Error* error = nullptr) {
    return castOrFail<T>(unarchivedObjectOfClasses({className}, data, error), className, error);
  }

  // Reads an object archived under archivedName with the factory registered
  // for registeredName (for archives written by an older class name).
  void setClassForClassName(const std::string& registeredName, const std::string& archivedName);

  // Decoding calls, for use in factories (and at the top level with
  // kRootObjectKey). Absent keys give null / 0 / false / nullptr without an
  // error; a value of the wrong kind fails the whole decoding.
  bool containsValueForKey(std::string_view key) const;
  // Any plain value under key (an object there fails the decoding).
  Value decodeValue(std::string_view key);
  // A plain value of exactly this type (or null when absent).
  Value decodeValueOfType(Value::Type type, std::string_view key);
  // A number (bool, integer or double) converted as Value does.
  bool decodeBool(std::string_view key);
  int64_t decodeInt64(std::string_view key);
  double decodeDouble(std::string_view key);
  // An object whose class is among allowedClasses.
  std::shared_ptr<Archivable> decodeObjectOfClasses(const std::set<std::string>& allowedClasses,
                                                    std::string_view key);
  template <typename T>
  std::shared_ptr<T> decodeObjectOfClass(const std::string& className, std::string_view key) {
    return castOrFailMember<T>(decodeObjectOfClasses({className}, key), className);
  }
  // An array of objects of className.
  template <typename T>
  std::vector<std::shared_ptr<T>> decodeObjectArrayOfClass(const std::string& className, std::string_view key) {
    std::vector<std::shared_ptr<T>> result;
    for (auto& object : decodeObjectArrayOfClasses({className}, key)) {
      if (auto typed = castOrFailMember<T>(std::move(object), className)) result.push_back(std::move(typed));
    }
    return result;
  }
  std::vector<std::shared_ptr<Archivable>> decodeObjectArrayOfClasses(const std::set<std::string>& allowedClasses,
                                                                      std::string_view key);
  std::map<std::string, std::shared_ptr<Archivable>> decodeObjectDictionaryOfClasses(
      const std::set<std::string>& allowedClasses, std::string_view key);

  // Makes the whole decoding fail with error. The first error wins.
  void failWithError(Error error);
  bool hasError() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  KeyedUnarchiver();
  const internal::ArchiveNode* lookup(std::string_view key) const;
  std::shared_ptr<Archivable> materialize(const internal::ArchiveNode& node,
                                          const std::set<std::string>& allowedClasses);
  void failTypeMismatch(std::string_view key, const char* wanted);
  template <typename T>
  static std::shared_ptr<T> castOrFail(std::shared_ptr<Archivable> object, const std::string& className,
                                       Error* error) {
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) setError(error, classMismatchError(className));
    return typed;
  }
  template <typename T>
  std::shared_ptr<T> castOrFailMember(std::shared_ptr<Archivable> object, const std::string& className) {
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) failWithError(classMismatchError(className));
    return typed;
  }
  static Error classMismatchError(const std::string& className);

  std::unique_ptr<internal::ArchiveNode> top_;
  std::vector<const internal::ArchiveNode*> scopes_;
  std::map<std::string, std::string, std::less<>> classMap_;  // archived name -> registered name
  std::optional<Error> error_;
};

}  // namespace tessera::foundation
