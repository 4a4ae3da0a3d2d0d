/*
 * Turns a tree of keyed values and objects into bytes and back. Encoding first builds nodes in
 * memory: each object's encodeWithCoder stores its fields into the node on top of the scope stack,
 * and only the finishing call runs Writer over the tree and appends the checksum. Decoding goes
 * the other way: the signature and checksum are tested, Reader rebuilds the whole tree, and
 * factories then pull fields by key, with the scope stack again selecting the current object. Both
 * directions keep the first error and give no result once one is recorded. Factories live in one
 * process-wide registry behind a mutex.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <zlib.h>

#include <cstring>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/internal/Text.h"

namespace tessera::foundation {
namespace internal {

// One node of an archive tree. Plain subtrees (no objects inside) are kept as
// a single Value; arrays and dictionaries that hold objects keep their nodes.
struct ArchiveNode {
  // The kind selects which of the members below are in use. Reader turns an array or dictionary
  // whose children are all Plain into a single Plain node, so Array and Dictionary nodes from it
  // have a non-plain descendant.
  enum class Kind { Plain, Object, Array, Dictionary };
  Kind kind = Kind::Plain;
  Value value;                 // Plain
  std::string className;       // Object ("" for the archive's top level)
  // The transparent comparator lets lookups take a string_view without building a string. The
  // map's key order is also the order in which fields are written, so the order of the encoding
  // calls does not affect the bytes.
  std::map<std::string, std::unique_ptr<ArchiveNode>, std::less<>> fields;  // Object, Dictionary
  std::vector<std::unique_ptr<ArchiveNode>> items;                           // Array
};

}  // namespace internal

using internal::ArchiveNode;

namespace {

constexpr std::string_view kMagic = KeyedArchiver::kSignature;

// These numbers are written into archives as they stand, so changing or reusing one makes existing
// archives unreadable or misread.
enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInteger = 3,
  kDouble = 4,
  kString = 5,
  kData = 6,
  kDate = 7,
  kArray = 8,
  kDictionary = 9,
  kObject = 10,
};

Error archiveReadError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kArchiveReadCorruptError, "Corrupt archive: " + message);
}

Error archiveWriteError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kArchiveWriteInvalidError, message);
}

Error notAllowedError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kArchiveClassNotAllowedError, message);
}

// zlib takes the length as a uInt, which can be narrower than size_t, so the input goes in as
// pieces of at most 1 GiB. Passing the running value back in gives the same result as one pass
// over all the bytes.
uint32_t checksum(const uint8_t* data, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    uInt chunk = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    crc = crc32(crc, data, chunk);
    data += chunk;
    length -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// Relies on the default kind of a new node being Plain.
std::unique_ptr<ArchiveNode> plainNode(Value value) {
  auto node = std::make_unique<ArchiveNode>();
  node->value = std::move(value);
  return node;
}

struct Registry {
  base::Mutex mutex;
  std::map<std::string, ArchivableFactory, std::less<>> factories GUARDED_BY(mutex);
};

// The instance is created on first use, so classes can register themselves from static
// initialisers in any order.
Registry& registry() {
  static auto* instance = new Registry;  // outlives every static user
  return *instance;
}

// Returns a copy of the factory so that it runs after the lock is released. A factory may decode
// nested objects, which comes back here for the same mutex. An unknown name gives an empty
// function.
ArchivableFactory factoryFor(const std::string& className) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  auto it = r.factories.find(className);
  return it == r.factories.end() ? ArchivableFactory() : it->second;
}

// ---------------------------------------------------------------------------
// Writing.

class Writer {
 public:
  // Writes a node and everything below it, depth first. The top level is depth 0 and depth 256 is
  // still accepted, the same bound Reader applies. After a false return the buffer holds a partial
  // archive, so finish() may only follow a successful write.
  bool write(const ArchiveNode& node, size_t depth) {
    if (depth > KeyedArchiver::kMaxDepth) return fail("archive nested deeper than the limit");
    switch (node.kind) {
      case ArchiveNode::Kind::Plain:
        return writeValue(node.value, depth);
      case ArchiveNode::Kind::Object:
        // The layout is tag, class name, field count, then key and node pairs. A dictionary has
        // the same layout without the class name, which lets Reader share one branch for both.
        put(kObject);
        putString(node.className);
        putVarint(node.fields.size());
        for (const auto& [key, child] : node.fields) {
          if (!putText(key)) return false;
          if (!write(*child, depth + 1)) return false;
        }
        return true;
      case ArchiveNode::Kind::Array:
        put(kArray);
        putVarint(node.items.size());
        for (const auto& child : node.items)
          if (!write(*child, depth + 1)) return false;
        return true;
      case ArchiveNode::Kind::Dictionary:
        put(kDictionary);
        putVarint(node.fields.size());
        for (const auto& [key, child] : node.fields) {
          if (!putText(key)) return false;
          if (!write(*child, depth + 1)) return false;
        }
        return true;
    }
    return false;
  }

  // The checksum covers the signature as well as the tree and is appended low byte first:
  // 0x11223344 becomes 44 33 22 11. The buffer is moved out, so this can be called only once.
  Value::Data finish() {
    uint32_t crc = checksum(out_.data(), out_.size());
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return std::move(out_);
  }

  const std::string& message() const { return message_; }

 private:
  bool fail(const std::string& message) {
    message_ = message;
    return false;
  }

  void put(uint8_t byte) { out_.push_back(byte); }

  // Writes seven bits per byte, lowest first, with the high bit set on every byte but the last.
  // 300 gives AC 02: the low seven bits are 0x2C, marked to 0xAC, and 300 >> 7 leaves 2. Zero
  // still takes one byte.
  void putVarint(uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(value));
  }

  // Shifting instead of copying memory fixes the order as low byte first, whatever the byte order
  // of the machine.
  void putFixed(uint64_t bits) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }

  // Copies the bit pattern, so negative zero, infinities and NaN are stored without conversion.
  void putDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    putFixed(bits);
  }

  void putString(const std::string& text) {
    putVarint(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }

  // Strings must be UTF-8 so that any reader can trust them.
  bool putText(const std::string& text) {
    if (!internal::isValidUtf8(text)) return fail("strings in an archive must be valid UTF-8");
    putString(text);
    return true;
  }

  // Uses the same array and dictionary tags as write(), so the bytes do not show whether a
  // container came from a Value or from nodes. Reader decides that again from the children.
  bool writeValue(const Value& value, size_t depth) {
    // Containers inside a Value recurse here without passing through write(), so the limit has to
    // be tested here too. Depth carries on from the enclosing node.
    if (depth > KeyedArchiver::kMaxDepth) return fail("archive nested deeper than the limit");
    switch (value.type()) {
      case Value::Type::Null: put(kNull); return true;
      case Value::Type::Bool: put(value.asBool() ? kTrue : kFalse); return true;
      case Value::Type::Integer:
        put(kInteger);
        // The cast keeps the two's complement bits, so -1 is stored as eight FF bytes and the cast
        // back in Reader restores it.
        putFixed(static_cast<uint64_t>(value.asInt64()));
        return true;
      case Value::Type::Double:
        put(kDouble);
        putDouble(value.asDouble());
        return true;
      case Value::Type::Date:
        put(kDate);
        putDouble(value.asDate().timeIntervalSince1970());
        return true;
      case Value::Type::String:
        put(kString);
        return putText(value.asString());
      case Value::Type::Data: {
        const auto& bytes = value.asData();
        put(kData);
        putVarint(bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
      }
      case Value::Type::Array:
        put(kArray);
        putVarint(value.asArray().size());
        for (const Value& item : value.asArray())
          if (!writeValue(item, depth + 1)) return false;
        return true;
      case Value::Type::Dictionary:
        put(kDictionary);
        putVarint(value.asDictionary().size());
        for (const auto& [key, item] : value.asDictionary()) {
          if (!putText(key) || !writeValue(item, depth + 1)) return false;
        }
        return true;
    }
    return false;
  }

  // Starting with the signature already in place is what brings it under the checksum in finish().
  Value::Data out_{kMagic.begin(), kMagic.end()};
  std::string message_;
};

// ---------------------------------------------------------------------------
// Reading: every length and count is checked against the bytes that remain.

class Reader {
 public:
  // Borrows the bytes, which must stay alive until read() returns. The range given holds only the
  // node tree, without signature or checksum.
  Reader(const uint8_t* data, size_t length) : data_(data), end_(length) {}

  // A non-empty message is the mark of failure, so each call to fail() needs some text. Bytes left
  // over after a complete tree also reject the archive.
  std::unique_ptr<ArchiveNode> read(std::string* message) {
    auto node = readNode(0);
    if (node && pos_ != end_) fail("bytes after the end of the archive");
    if (!message_.empty()) {
      *message = message_;
      return nullptr;
    }
    return node;
  }

 private:
  // Keeps the first message, which is the one closest to the cause. The nullptr_t result lets
  // functions that return a node write "return fail(...)", while the bool functions add ", false".
  std::nullptr_t fail(const std::string& message) {
    if (message_.empty()) message_ = message;
    return nullptr;
  }

  size_t remaining() const { return end_ - pos_; }

  // Reverses putVarint: AC 02 gives 0x2C | (2 << 7) = 300. The position moves forward even when
  // the call fails, which does no harm because a failure ends the whole read.
  bool readVarint(uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= end_) return fail("truncated"), false;
      uint8_t byte = data_[pos_++];
      // Nine bytes have supplied 63 bits by now, so the tenth has room for one more. Anything
      // above 1 would lose bits in the shift or announce an eleventh byte.
      if (shift == 63 && byte > 1) return fail("number too large"), false;
      result |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) {
        *value = result;
        return true;
      }
    }
    return fail("number too long"), false;
  }

  bool readFixed(uint64_t* bits) {
    if (remaining() < 8) return fail("truncated"), false;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += 8;
    *bits = value;
    return true;
  }

  bool readDouble(double* d) {
    uint64_t bits;
    if (!readFixed(&bits)) return false;
    std::memcpy(d, &bits, 8);
    return true;
  }

  bool readText(std::string* text) {
    uint64_t length;
    if (!readVarint(&length)) return false;
    // Comparing with the bytes that remain, rather than adding the length to the position, avoids
    // overflow. It also happens before the narrowing to size_t, so a huge length cannot wrap to a
    // small one.
    if (length > remaining()) return fail("truncated string"), false;
    text->assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    if (!internal::isValidUtf8(*text)) return fail("string is not valid UTF-8"), false;
    return true;
  }

  // Each element takes at least one byte, which bounds every count.
  bool readCount(uint64_t* count) {
    // This only caps the loops that follow: a count of a billion in a short archive is refused at
    // once. A count that passes can still run out of bytes, which readNode or readText then
    // reports.
    if (!readVarint(count)) return false;
    if (*count > remaining()) return fail("count larger than the archive"), false;
    return true;
  }

  // Reads one node with everything below it, or returns nullptr with a message recorded. The depth
  // test comes first because the nesting is set by the input and each level uses stack.
  std::unique_ptr<ArchiveNode> readNode(size_t depth) {
    if (depth > KeyedArchiver::kMaxDepth) return fail("nested deeper than the limit");
    if (pos_ >= end_) return fail("truncated");
    uint8_t tag = data_[pos_++];
    switch (tag) {
      case kNull: return plainNode(Value());
      case kFalse: return plainNode(Value(false));
      case kTrue: return plainNode(Value(true));
      case kInteger: {
        uint64_t bits;
        if (!readFixed(&bits)) return nullptr;
        return plainNode(Value(static_cast<int64_t>(bits)));
      }
      case kDouble:
      case kDate: {
        double d;
        if (!readDouble(&d)) return nullptr;
        return plainNode(tag == kDouble ? Value(d) : Value(Date::fromTimeIntervalSince1970(d)));
      }
      case kString: {
        std::string text;
        if (!readText(&text)) return nullptr;
        return plainNode(Value(std::move(text)));
      }
      case kData: {
        uint64_t length;
        if (!readVarint(&length)) return nullptr;
        if (length > remaining()) return fail("truncated data");
        auto node = plainNode(Value::data(data_ + pos_, static_cast<size_t>(length)));
        pos_ += static_cast<size_t>(length);
        return node;
      }
      case kArray: {
        uint64_t count;
        if (!readCount(&count)) return nullptr;
        auto node = std::make_unique<ArchiveNode>();
        node->kind = ArchiveNode::Kind::Array;
        // Stays true while all children are plain. [1, [2, 3]] becomes one Value, because the
        // inner array has already been folded when the outer one is checked; one object anywhere
        // inside keeps every container above it as nodes. An empty array also ends up plain.
        bool plain = true;
        for (uint64_t i = 0; i < count; ++i) {
          auto child = readNode(depth + 1);
          if (!child) return nullptr;
          plain = plain && child->kind == ArchiveNode::Kind::Plain;
          node->items.push_back(std::move(child));
        }
        if (!plain) return node;
        Value::Array values;
        values.reserve(node->items.size());
        for (auto& child : node->items) values.push_back(std::move(child->value));
        return plainNode(Value(std::move(values)));
      }
      case kDictionary:
      case kObject: {
        auto node = std::make_unique<ArchiveNode>();
        node->kind = tag == kObject ? ArchiveNode::Kind::Object : ArchiveNode::Kind::Dictionary;
        if (tag == kObject && !readText(&node->className)) return nullptr;
        uint64_t count;
        if (!readCount(&count)) return nullptr;
        // Objects start as not plain, so one whose fields are all plain values, or that has no
        // fields, still keeps its node and class name.
        bool plain = tag == kDictionary;
        for (uint64_t i = 0; i < count; ++i) {
          std::string key;
          if (!readText(&key)) return nullptr;
          auto child = readNode(depth + 1);
          if (!child) return nullptr;
          plain = plain && child->kind == ArchiveNode::Kind::Plain;
          // Writer takes its keys from maps and so never repeats one. Without this test a repeated
          // key would silently lose its second value.
          if (!node->fields.emplace(std::move(key), std::move(child)).second) return fail("duplicate key");
        }
        if (!plain) return node;
        Value::Dictionary values;
        for (auto& [key, child] : node->fields) values.emplace(key, std::move(child->value));
        return plainNode(Value(std::move(values)));
      }
      default:
        return fail("unknown node type " + std::to_string(tag));
    }
  }

  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_;
  std::string message_;
};

}  // namespace

// A later registration under the same name replaces the earlier one. Registering an empty function
// has the same effect as not registering, since lookups test only whether the function is empty.
void registerArchivableClass(const std::string& className, ArchivableFactory factory) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  r.factories[className] = std::move(factory);
}

bool isArchivableClassRegistered(const std::string& className) { return static_cast<bool>(factoryFor(className)); }

// ---------------------------------------------------------------------------

KeyedArchiver::KeyedArchiver() : top_(std::make_unique<ArchiveNode>()) {
  // The top level is an object with an empty class name, so store() treats it like any other
  // scope. Its entry stays at the bottom of the stack, which therefore always has a back().
  top_->kind = ArchiveNode::Kind::Object;
  scopes_.push_back(top_.get());
}

// Defined here because destroying the unique_ptr members needs the complete ArchiveNode, which the
// header only declares.
KeyedArchiver::~KeyedArchiver() = default;

std::optional<Value::Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
  KeyedArchiver archiver;
  return archiver.finishWithRoot(root, error);
}

std::optional<Value::Data> KeyedArchiver::archivedDataWithRootObject(const Archivable& root, Error* error) {
  KeyedArchiver archiver;
  return archiver.finishWithRoot(root, error);
}

// Writes into the object being encoded at this moment, or the top level when none is. Replacing an
// entry destroys the node stored there before.
void KeyedArchiver::store(std::string_view key, std::unique_ptr<ArchiveNode> node) {
  auto& fields = scopes_.back()->fields;
  auto it = fields.find(key);
  if (it != fields.end()) it->second = std::move(node);
  else fields.emplace(std::string(key), std::move(node));
}

// The value is taken as a whole. Its strings and nesting are checked only when Writer reaches
// them, so a bad value makes the finishing call fail, not this one.
void KeyedArchiver::encodeObject(const Value& value, std::string_view key) { store(key, plainNode(value)); }

// When encoding fails nothing is stored, and the recorded error makes the finishing call return
// nullopt.
void KeyedArchiver::encodeObject(const Archivable& object, std::string_view key) {
  if (auto node = encodeArchivable(object)) store(key, std::move(node));
}

void KeyedArchiver::encodeObject(const std::shared_ptr<const Archivable>& object, std::string_view key) {
  if (object) encodeObject(*object, key);
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) { store(key, plainNode(Value(value))); }
void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) { store(key, plainNode(Value(value))); }
void KeyedArchiver::encodeDouble(double value, std::string_view key) { store(key, plainNode(Value(value))); }

// The array is stored only once every element has been encoded, so a failure leaves no partial
// array. The pointers must not be null; the header's template filters those out.
void KeyedArchiver::encodeObjectArrayImpl(const std::vector<const Archivable*>& objects, std::string_view key) {
  auto node = std::make_unique<ArchiveNode>();
  node->kind = ArchiveNode::Kind::Array;
  for (const Archivable* object : objects) {
    auto child = encodeArchivable(*object);
    if (!child) return;
    node->items.push_back(std::move(child));
  }
  store(key, std::move(node));
}

void KeyedArchiver::encodeObjectDictionaryImpl(const std::vector<std::pair<std::string, const Archivable*>>& objects,
                                               std::string_view key) {
  auto node = std::make_unique<ArchiveNode>();
  node->kind = ArchiveNode::Kind::Dictionary;
  for (const auto& [name, object] : objects) {
    auto child = encodeArchivable(*object);
    if (!child) return;
    node->fields[name] = std::move(child);
  }
  store(key, std::move(node));
}

// Builds the node for one object but leaves storing it to the caller, because a field key or a
// container may be its destination.
std::unique_ptr<ArchiveNode> KeyedArchiver::encodeArchivable(const Archivable& object) {
  if (error_) return nullptr;
  // The stack holds the top level plus each object still being encoded, so the 257th nested object
  // is refused. This ends a cycle of objects that would otherwise recurse without limit. Arrays
  // and dictionaries in between are not counted here, but Writer counts them later.
  if (scopes_.size() > kMaxDepth) {
    failWithError(archiveWriteError("Objects nested deeper than the archive allows (a cycle?)"));
    return nullptr;
  }
  auto node = std::make_unique<ArchiveNode>();
  node->kind = ArchiveNode::Kind::Object;
  node->className = object.archiveClassName();
  // The empty name is reserved for the top level, which create() recognises by it.
  if (node->className.empty()) {
    failWithError(archiveWriteError("An archived object needs a class name"));
    return nullptr;
  }
  // Encoding calls made by the object now land in its own node. The stack holds a plain pointer
  // while the local unique_ptr keeps ownership, so the pop has to come before the node is handed
  // on.
  scopes_.push_back(node.get());
  object.encodeWithCoder(*this);
  scopes_.pop_back();
  if (error_) return nullptr;
  return node;
}

void KeyedArchiver::failWithError(Error error) {
  if (!error_) error_ = std::move(error);
}

bool KeyedArchiver::hasError() const { return error_.has_value(); }

// The root is stored last, so it replaces anything the caller put under the same key earlier.
std::optional<Value::Data> KeyedArchiver::finishWithRoot(const Value& root, Error* error) {
  encodeObject(root, KeyedUnarchiver::kRootObjectKey);
  return finish(error);
}

std::optional<Value::Data> KeyedArchiver::finishWithRoot(const Archivable& root, Error* error) {
  encodeObject(root, KeyedUnarchiver::kRootObjectKey);
  return finish(error);
}

// Errors come from two stages: those recorded while objects were encoding, and those Writer finds
// in the finished tree, such as invalid UTF-8 or too much nesting.
std::optional<Value::Data> KeyedArchiver::finish(Error* error) {
  if (error_) {
    setError(error, *error_);
    return std::nullopt;
  }
  Writer writer;
  if (!writer.write(*top_, 0)) {
    setError(error, archiveWriteError(writer.message()));
    return std::nullopt;
  }
  return writer.finish();
}

// ---------------------------------------------------------------------------

KeyedUnarchiver::KeyedUnarchiver() = default;
KeyedUnarchiver::~KeyedUnarchiver() = default;

std::unique_ptr<KeyedUnarchiver> KeyedUnarchiver::create(const Value::Data& data, Error* error) {
  return create(data.data(), data.size(), error);
}

std::unique_ptr<KeyedUnarchiver> KeyedUnarchiver::create(const void* bytes, size_t length, Error* error) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  // The order matters: the length test protects both the comparison of the signature and the
  // subtraction below, which would wrap for fewer than four bytes. The shortest input that passes
  // is 8 bytes, signature plus checksum.
  if (!data || length < kMagic.size() + 4 || std::memcmp(data, kMagic.data(), kMagic.size()) != 0) {
    setError(error, archiveReadError("not an archive"));
    return nullptr;
  }
  size_t body = length - 4;
  uint32_t crc = checksum(data, body);
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= uint32_t{data[body + i]} << (8 * i);
  if (stored != crc) {
    setError(error, archiveReadError("checksum mismatch (truncated or altered)"));
    return nullptr;
  }
  std::string message;
  // Runs only after the checksum matches. A matching checksum does not prove the structure is
  // valid, so Reader still checks each length, tag and depth itself.
  auto top = Reader(data + kMagic.size(), body - kMagic.size()).read(&message);
  if (!top) {
    setError(error, archiveReadError(message));
    return nullptr;
  }
  // Reader keeps an object without fields as an Object, so this case is a top level tagged as a
  // dictionary with no entries. It opens as an archive in which no key is found.
  if (top->kind == ArchiveNode::Kind::Plain && top->value.isDictionary() && top->value.empty()) {
    top->kind = ArchiveNode::Kind::Object;  // an archive with nothing at its top level
  }
  if (top->kind != ArchiveNode::Kind::Object || !top->className.empty()) {
    setError(error, archiveReadError("the top level is not a keyed object"));
    return nullptr;
  }
  std::unique_ptr<KeyedUnarchiver> unarchiver(new KeyedUnarchiver());
  unarchiver->top_ = std::move(top);
  // Scopes point into the tree owned by top_, which must stay in place and unchanged as long as
  // the unarchiver is in use.
  unarchiver->scopes_.push_back(unarchiver->top_.get());
  return unarchiver;
}

std::optional<Value> KeyedUnarchiver::unarchivedValue(const Value::Data& data, Error* error) {
  auto unarchiver = create(data, error);
  if (!unarchiver) return std::nullopt;
  // decodeValue gives null both for a missing key and for a stored null, so the missing root has
  // to be detected separately.
  if (!unarchiver->containsValueForKey(kRootObjectKey)) {
    setError(error, archiveReadError("the archive has no root"));
    return std::nullopt;
  }
  Value value = unarchiver->decodeValue(kRootObjectKey);
  if (unarchiver->error_) {
    setError(error, *unarchiver->error_);
    return std::nullopt;
  }
  return value;
}

// A null result with *error left alone is possible: the root was stored as null, or its factory
// returned nullptr without reporting a failure.
std::shared_ptr<Archivable> KeyedUnarchiver::unarchivedObjectOfClasses(const std::set<std::string>& allowedClasses,
                                                                       const Value::Data& data, Error* error) {
  auto unarchiver = create(data, error);
  if (!unarchiver) return nullptr;
  if (!unarchiver->containsValueForKey(kRootObjectKey)) {
    setError(error, archiveReadError("the archive has no root"));
    return nullptr;
  }
  auto object = unarchiver->decodeObjectOfClasses(allowedClasses, kRootObjectKey);
  if (unarchiver->error_) {
    setError(error, *unarchiver->error_);
    return nullptr;
  }
  return object;
}

// The mapping is applied once and not followed further: with A mapped to B and B to C, an object
// archived as A is rebuilt as B.
void KeyedUnarchiver::setClassForClassName(const std::string& registeredName, const std::string& archivedName) {
  classMap_[archivedName] = registeredName;
}

// Searches only the innermost scope, so a factory sees the keys of its own object and not those of
// the objects around it. The pointer returned belongs to the tree.
const ArchiveNode* KeyedUnarchiver::lookup(std::string_view key) const {
  const ArchiveNode* scope = scopes_.back();
  if (scope->kind == ArchiveNode::Kind::Plain) {
    return nullptr;
  }
  auto it = scope->fields.find(key);
  return it == scope->fields.end() ? nullptr : it->second.get();
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return lookup(key) != nullptr; }

void KeyedUnarchiver::failTypeMismatch(std::string_view key, const char* wanted) {
  failWithError(archiveReadError("the value for key \"" + std::string(key) + "\" is not " + wanted));
}

// Null can mean an absent key, a stored null or a mismatch; only the last one records an error.
Value KeyedUnarchiver::decodeValue(std::string_view key) {
  const ArchiveNode* node = lookup(key);
  if (!node) return Value();
  if (node->kind != ArchiveNode::Kind::Plain) {
    failTypeMismatch(key, "a plain value");
    return Value();
  }
  return node->value;
}

// Null passes for every type. There is no conversion between numbers, so an integer stored under
// the key fails a request for a double.
Value KeyedUnarchiver::decodeValueOfType(Value::Type type, std::string_view key) {
  Value value = decodeValue(key);
  if (value.isNull() || value.type() == type) return value;
  failTypeMismatch(key, Value::typeName(type));
  return Value();
}

// An absent key or a stored null gives the default silently, while a string or a container gives
// it and also fails the decoding. decodeInt64 and decodeDouble follow the same pattern.
bool KeyedUnarchiver::decodeBool(std::string_view key) {
  Value value = decodeValue(key);
  if (!value.isNull() && !value.isNumber()) failTypeMismatch(key, "a number");
  return value.isNumber() && value.asBool();
}

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) {
  Value value = decodeValue(key);
  if (!value.isNull() && !value.isNumber()) failTypeMismatch(key, "a number");
  return value.isNumber() ? value.asInt64() : 0;
}

double KeyedUnarchiver::decodeDouble(std::string_view key) {
  Value value = decodeValue(key);
  if (!value.isNull() && !value.isNumber()) failTypeMismatch(key, "a number");
  return value.isNumber() ? value.asDouble() : 0;
}

std::shared_ptr<Archivable> KeyedUnarchiver::decodeObjectOfClasses(const std::set<std::string>& allowedClasses,
                                                                   std::string_view key) {
  const ArchiveNode* node = lookup(key);
  if (!node || (node->kind == ArchiveNode::Kind::Plain && node->value.isNull())) return nullptr;
  if (node->kind != ArchiveNode::Kind::Object) {
    failTypeMismatch(key, "an object");
    return nullptr;
  }
  return materialize(*node, allowedClasses);
}

std::vector<std::shared_ptr<Archivable>> KeyedUnarchiver::decodeObjectArrayOfClasses(
    const std::set<std::string>& allowedClasses, std::string_view key) {
  std::vector<std::shared_ptr<Archivable>> result;
  const ArchiveNode* node = lookup(key);
  if (!node) return result;
  // An empty array holds no objects, so it was written as a plain value.
  if (node->kind == ArchiveNode::Kind::Plain && node->value.isArray() && node->value.empty()) return result;
  if (node->kind != ArchiveNode::Kind::Array) {
    failTypeMismatch(key, "an array of objects");
    return result;
  }
  for (const auto& item : node->items) {
    // One element that is not an object fails the whole call, and the objects already rebuilt are
    // dropped.
    if (item->kind != ArchiveNode::Kind::Object) {
      failTypeMismatch(key, "an array of objects");
      return {};
    }
    auto object = materialize(*item, allowedClasses);
    // materialize returns nullptr both for an error and for a factory that declines, so the error
    // has to be tested first. A declined element is left out, which makes the result shorter than
    // the archived array and shifts later indexes.
    if (error_) return {};
    if (object) result.push_back(std::move(object));
  }
  return result;
}

std::map<std::string, std::shared_ptr<Archivable>> KeyedUnarchiver::decodeObjectDictionaryOfClasses(
    const std::set<std::string>& allowedClasses, std::string_view key) {
  std::map<std::string, std::shared_ptr<Archivable>> result;
  const ArchiveNode* node = lookup(key);
  if (!node) return result;
  // Reader folds an empty dictionary into a plain value, so a dictionary of objects without
  // entries arrives in this form.
  if (node->kind == ArchiveNode::Kind::Plain && node->value.isDictionary() && node->value.empty()) return result;
  if (node->kind != ArchiveNode::Kind::Dictionary) {
    failTypeMismatch(key, "a dictionary of objects");
    return result;
  }
  for (const auto& [name, item] : node->fields) {
    if (item->kind != ArchiveNode::Kind::Object) {
      failTypeMismatch(key, "a dictionary of objects");
      return {};
    }
    auto object = materialize(*item, allowedClasses);
    if (error_) return {};
    if (object) result.emplace(name, std::move(object));
  }
  return result;
}

// Rebuilds one object by running its factory on the node. Nothing is cached, so decoding the same
// key twice runs the factory twice.
std::shared_ptr<Archivable> KeyedUnarchiver::materialize(const ArchiveNode& node,
                                                         const std::set<std::string>& allowedClasses) {
  if (error_) return nullptr;
  std::string className = node.className;
  if (auto mapped = classMap_.find(className); mapped != classMap_.end()) className = mapped->second;
  // The test uses the name after mapping: for an object archived as "Old" and mapped to "New", the
  // caller has to allow "New". It comes before the registry lookup, so no factory runs for a class
  // the caller did not list.
  if (!allowedClasses.count(className)) {
    failWithError(notAllowedError("Class \"" + node.className + "\" is not allowed here"));
    return nullptr;
  }
  ArchivableFactory factory = factoryFor(className);
  if (!factory) {
    failWithError(notAllowedError("No class is registered as \"" + className + "\""));
    return nullptr;
  }
  // Makes the factory's decoding calls read this node's fields; the pop returns the caller to its
  // own. Nested objects come back through here, and the depth limit in Reader bounds that
  // recursion.
  scopes_.push_back(&node);
  auto object = factory(*this);
  scopes_.pop_back();
  // A factory may still return an object after a failed field read, filled with default values. It
  // is discarded here.
  if (error_) return nullptr;
  return object;
}

// Later errors are often consequences of the first, so they are dropped. Plain values can still be
// read after an error, but materialize refuses to build further objects.
void KeyedUnarchiver::failWithError(Error error) {
  if (!error_) error_ = std::move(error);
}

// Used by the header's templates when the rebuilt object fails the cast to the requested C++ type.
// It is defined here because notAllowedError is local to this source.
Error KeyedUnarchiver::classMismatchError(const std::string& className) {
  return notAllowedError("The decoded object is not of the requested class \"" + className + "\"");
}

}  // namespace tessera::foundation
