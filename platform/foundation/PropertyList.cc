/*
 * Converts between Value trees and property lists in the binary and XML formats, and computes how
 * long a binary file would be without writing it. Reading picks the parser from the first bytes,
 * and the parser either yields a complete Value or a message that becomes an Error. Binary writing
 * first numbers all objects and then encodes them, because the width of a reference depends on how
 * many there are; XML writing is one recursive pass. The size functions repeat the binary writer's
 * rules for markers, strings and integers, so a change to that encoding has to be made in both.
 */
#include "platform/foundation/PropertyList.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <time.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/Environment.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/internal/Text.h"

namespace tessera::foundation {
namespace {

// Deepest nesting of arrays and dictionaries we read or write. Deeper input
// is refused rather than risking the stack.
constexpr int kMaxPlistDepth = 512;

Error plistReadError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kPropertyListReadCorruptError, message);
}

Error plistWriteError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kPropertyListWriteInvalidError, message);
}

// ---------------------------------------------------------------------------
// Binary property lists: our own bounds-checked reader. Every offset, length
// and reference is checked against the file before it is used, cycles and
// excessive nesting are refused, and shared objects are decoded once (so a
// file of repeated references cannot blow up exponentially).

class BinaryReader {
 public:
  BinaryReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  // Decodes the trailer first, since the object numbers, widths and table position that
  // readObject() relies on come from it. The root is object top_, at depth 0.
  std::optional<Value> read(std::string* message) {
    Value result;
    if (!readTrailer() || !readObject(top_, 0, &result)) {
      *message = "Malformed binary property list: " + error_;
      return std::nullopt;
    }
    return result;
  }

 private:
  // Keeps the first message, so the innermost cause survives while callers further up also fail.
  // It returns false so that a check can report and leave in one statement.
  bool fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
  }

  // Does no bounds check of its own: the caller must have shown that size bytes exist at offset,
  // and size must be at most 8 or the high bytes are shifted out.
  uint64_t readBigEndian(size_t offset, size_t size) const {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | data_[offset + i];
    return value;
  }

  // The trailer is the last 32 bytes: the two widths at bytes 6 and 7, then three 8-byte numbers
  // from byte 8. Everything decoded later trusts the ranges established here, so this has to
  // succeed before any object is looked up.
  bool readTrailer() {
    if (length_ < 8 + 32 + 1) return fail("file too short");
    size_t trailer = length_ - 32;
    offsetSize_ = data_[trailer + 6];
    refSize_ = data_[trailer + 7];
    numObjects_ = readBigEndian(trailer + 8, 8);
    top_ = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    auto validSize = [](size_t s) { return s == 1 || s == 2 || s == 4 || s == 8; };
    if (!validSize(offsetSize_) || !validSize(refSize_)) return fail("bad integer sizes in trailer");
    if (numObjects_ == 0 || top_ >= numObjects_) return fail("bad object count or top object");
    if (tableOffset_ < 9 || tableOffset_ > trailer) return fail("offset table outside the file");
    // Dividing the room avoids a product that could wrap: 2^61 objects with 8-byte offsets would
    // multiply to 0 and seem to fit.
    if (numObjects_ > (trailer - tableOffset_) / offsetSize_) return fail("offset table runs past the trailer");
    return true;
  }

  // Turns an object number into its position through the offset table. References come straight
  // from the file, so the index is checked here, and the position must lie after the 8-byte header
  // and before the table, which guarantees that at least the marker byte can be read.
  bool objectOffset(uint64_t index, size_t* offset) {
    if (index >= numObjects_) return fail("object reference out of range");
    uint64_t value = readBigEndian(static_cast<size_t>(tableOffset_ + index * offsetSize_), offsetSize_);
    if (value < 8 || value >= tableOffset_) return fail("object offset out of range");
    *offset = static_cast<size_t>(value);
    return true;
  }

  // Objects lie between the header and the offset table.
  bool have(size_t offset, uint64_t count) const { return count <= tableOffset_ - offset; }

  // The count that follows a marker: the low nibble, or an integer object.
  bool readCount(size_t* pos, uint8_t nibble, uint64_t* count) {
    if (nibble != 0xF) {
      *count = nibble;
      return true;
    }
    // This must pass before the next check: it ensures *pos + 1 is no greater than tableOffset_,
    // so the subtraction in have() cannot wrap.
    if (!have(*pos, 1)) return fail("truncated length");
    uint8_t marker = data_[*pos];
    // Only lengths of 1, 2, 4 or 8 bytes are taken, since a longer one would not fit count. A
    // count of 300 is stored as nibble F, then 0x11, 0x01, 0x2C.
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return fail("bad length marker");
    size_t size = size_t{1} << (marker & 0xF);
    if (!have(*pos + 1, size)) return fail("truncated length");
    *count = readBigEndian(*pos + 1, size);
    *pos += 1 + size;
    return true;
  }

  // Checks the room before resizing, so a huge count in a small file cannot cause a huge
  // allocation. The division cannot be by zero because readTrailer() accepted refSize_.
  bool readRefs(size_t pos, uint64_t count, std::vector<uint64_t>* refs) {
    if (count > (tableOffset_ - pos) / refSize_) return fail("reference list runs past the objects");
    refs->resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) (*refs)[i] = readBigEndian(pos + i * refSize_, refSize_);
    return true;
  }

  // Wraps decodeObject() with the depth limit, the cache and the cycle check. An index still in
  // visiting_ is being decoded further up the call stack, so meeting it again means the object
  // contains itself.
  bool readObject(uint64_t index, int depth, Value* out) {
    if (depth > kMaxPlistDepth) return fail("nesting too deep");
    if (auto it = memo_.find(index); it != memo_.end()) {
      *out = it->second;
      return true;
    }
    if (!visiting_.insert(index).second) return fail("object contains itself");
    bool ok = decodeObject(index, depth, out);
    // Removed once decoded, so that two siblings may refer to the same object; only an ancestor
    // counts as a cycle.
    visiting_.erase(index);
    if (ok) memo_.emplace(index, *out);
    return ok;
  }

  // Decodes one object by its marker byte: the high nibble is the kind, the low nibble a size or
  // count. Containers come back through readObject() for each reference, one level deeper.
  bool decodeObject(uint64_t index, int depth, Value* out) {
    size_t pos;
    if (!objectOffset(index, &pos)) return false;
    // After the increment pos is at most tableOffset_, which is what have() needs for its
    // subtraction.
    uint8_t marker = data_[pos++];
    uint8_t kind = marker >> 4, nibble = marker & 0xF;
    switch (kind) {
      case 0x0:
        if (nibble == 0x8 || nibble == 0x9) {
          *out = Value(nibble == 0x9);
          return true;
        }
        return fail("unsupported object (null or fill)");
      case 0x1: {
        // The nibble is a power of two, so 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
        if (nibble > 4) return fail("bad integer size");
        size_t size = size_t{1} << nibble;
        if (!have(pos, size)) return fail("truncated integer");
        // A 16-byte integer is accepted when its value fits 64 bits: the high half is zero for an
        // unsigned number, or all ones with the low half's top bit set for a negative one.
        // Anything else would lose digits and is refused.
        if (size == 16) {
          uint64_t high = readBigEndian(pos, 8), low = readBigEndian(pos + 8, 8);
          // Integers of 1, 2 and 4 bytes are unsigned while 8 bytes are signed: the single byte
          // 0xFF reads as 255, and eight of them read as -1. BinaryWriter::encode() depends on the
          // same rule.
          if (high == 0) *out = Value(low);  // unsigned; above INT64_MAX becomes a double
          else if (high == ~uint64_t{0} && (low >> 63)) *out = Value(static_cast<int64_t>(low));
          else return fail("integer out of range");
        } else if (size == 8) {
          *out = Value(static_cast<int64_t>(readBigEndian(pos, 8)));
        } else {
          *out = Value(static_cast<int64_t>(readBigEndian(pos, size)));
        }
        return true;
      }
      case 0x2: {
        if (nibble != 2 && nibble != 3) return fail("bad real size");
        size_t size = size_t{1} << nibble;
        if (!have(pos, size)) return fail("truncated real");
        uint64_t bits = readBigEndian(pos, size);
        // The stored bits are copied into a float or double of the same width; a conversion of the
        // number itself would give a different value.
        if (size == 4) {
          uint32_t b32 = static_cast<uint32_t>(bits);
          float f;
          std::memcpy(&f, &b32, 4);
          *out = Value(static_cast<double>(f));
        } else {
          double d;
          std::memcpy(&d, &bits, 8);
          *out = Value(d);
        }
        return true;
      }
      case 0x3: {
        // A date has one form, an 8-byte double counting seconds from the reference date, so any
        // other size nibble is refused.
        if (nibble != 3 || !have(pos, 8)) return fail("bad date");
        uint64_t bits = readBigEndian(pos, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        *out = Value(Date::fromTimeIntervalSinceReferenceDate(d));
        return true;
      }
      // Data, single-byte strings, UTF-16 strings and UTF-8 strings share the layout of a count
      // followed by content. The count is in bytes except for 0x6, where it is in 16-bit units.
      case 0x4: case 0x5: case 0x6: case 0x7: {
        uint64_t count;
        if (!readCount(&pos, nibble, &count)) return false;
        uint64_t bytes = count;
        if (kind == 0x6) {
          // Without this test the doubling below could wrap to a small number and pass the bounds
          // check.
          if (count > std::numeric_limits<uint64_t>::max() / 2) return fail("string too long");
          bytes = count * 2;
        }
        if (!have(pos, bytes)) return fail("truncated data or string");
        const char* start = reinterpret_cast<const char*>(data_ + pos);
        std::string_view raw(start, static_cast<size_t>(bytes));
        if (kind == 0x4) {
          *out = Value::data(start, raw.size());
        } else if (kind == 0x5) {
          *out = Value(internal::latin1ToUtf8(raw));
        } else if (kind == 0x6) {
          // The size check above has already tied count to the bytes present, so this allocation
          // is bounded by the file's length.
          std::u16string units(static_cast<size_t>(count), u'\0');
          for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(readBigEndian(pos + 2 * i, 2));
          auto text = internal::utf16ToUtf8(units);
          if (!text) return fail("invalid UTF-16 string");
          *out = Value(std::move(*text));
        } else {
          if (!internal::isValidUtf8(raw)) return fail("invalid UTF-8 string");
          *out = Value(std::string(raw));
        }
        return true;
      }
      case 0x8: {
        // A UID's length is stored as one less than its bytes, so nibble 0 means one byte. It
        // becomes an ordinary number, and writing that back produces an integer object, not a UID.
        size_t size = size_t{nibble} + 1;
        if (size > 8 || !have(pos, size)) return fail("bad UID");
        *out = Value(readBigEndian(pos, size));
        return true;
      }
      // The three kinds have the same layout and all become arrays, so a set read here does not
      // remember that it was one.
      case 0xA: case 0xB: case 0xC: {
        uint64_t count;
        std::vector<uint64_t> refs;
        if (!readCount(&pos, nibble, &count) || !readRefs(pos, count, &refs)) return false;
        Value::Array items;
        items.reserve(refs.size());
        for (uint64_t ref : refs) {
          Value item;
          if (!readObject(ref, depth + 1, &item)) return false;
          items.push_back(std::move(item));
        }
        *out = Value(std::move(items));
        return true;
      }
      case 0xD: {
        uint64_t count;
        std::vector<uint64_t> refs;
        if (!readCount(&pos, nibble, &count)) return false;
        // The reference list holds two entries per pair, so the count is checked before it is
        // doubled.
        if (count > std::numeric_limits<uint64_t>::max() / 2) return fail("dictionary too large");
        if (!readRefs(pos, count * 2, &refs)) return false;
        Value::Dictionary entries;
        // All key references come first, then all value references in the same order. With two
        // pairs the list is key 0, key 1, value 0, value 1, so the value for key i is at count +
        // i.
        for (uint64_t i = 0; i < count; ++i) {
          Value key, item;
          if (!readObject(refs[i], depth + 1, &key)) return false;
          if (!key.isString()) return fail("dictionary key is not a string");
          if (!readObject(refs[count + i], depth + 1, &item)) return false;
          // A repeated key keeps the last value, as in the XML reader.
          entries.insert_or_assign(key.asString(), std::move(item));
        }
        *out = Value(std::move(entries));
        return true;
      }
      default:
        return fail("unknown object type");
    }
  }

  // Borrowed, not copied: the bytes must stay valid for as long as the reader is used.
  const uint8_t* data_;
  size_t length_;
  size_t offsetSize_ = 0, refSize_ = 0;
  // Taken from the trailer by readTrailer() and constant afterwards. Objects end where the table
  // starts, so tableOffset_ is also the limit for reading them.
  uint64_t numObjects_ = 0, top_ = 0, tableOffset_ = 0;
  // Finished objects by number, and below them the numbers whose decoding is still under way. An
  // index moves from the second to the first when it succeeds.
  std::unordered_map<uint64_t, Value> memo_;
  std::unordered_set<uint64_t> visiting_;
  std::string error_;
};

// The width of a count after a marker, as BinaryWriter::putMarker writes it.
uint64_t markerLength(uint64_t count) {
  // A count up to 14 sits in the marker's nibble. From 15 on there is the marker, a length marker
  // and then 1, 2, 4 or 8 bytes, so 300 takes 1 + 1 + 2 = 4.
  if (count < 15) return 1;
  if (count < 0x100) return 3;
  if (count < 0x10000) return 4;
  if (count < 0x100000000ull) return 6;
  return 10;
}

// The width of an integer, a reference or an offset below limit.
uint64_t widthBelow(uint64_t limit) {
  // The limit itself must fit, not just the numbers below it: 256 objects give 2 bytes although
  // the highest index is 255. BinaryWriter::write() uses the same thresholds, and the computed
  // length is right only while they agree.
  return limit < 0x100 ? 1 : limit < 0x10000 ? 2 : limit < 0x100000000ull ? 4 : 8;
}

// The encoded length of a string including its marker, by the choice putString() makes: one byte
// per character for pure ASCII, otherwise two per UTF-16 unit. A lone "é" is one unit, hence 1 + 2
// = 3 bytes.
uint64_t stringLength(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) return markerLength(text.size()) + text.size();
  const auto units = internal::utf8ToUtf16(text);
  // Invalid UTF-8 has no UTF-16 form, so its byte count stands in for the units. The writer
  // refuses such a string, so this figure describes no real file.
  const uint64_t count = units ? units->size() : text.size();
  return markerLength(count) + 2 * count;
}

// Encodes a Value in two passes. flatten() gives every value and key its own object number,
// without sharing equal ones, and encode() then writes them in that order. The object list points
// into the Value being written, so that must stay alive and unchanged throughout. Nothing is reset
// between calls, so an instance serves for one write().
class BinaryWriter {
 public:
  std::optional<Value::Data> write(const Value& root, std::string* message) {
    if (!flatten(root, nullptr, 0)) {
      *message = error_;
      return std::nullopt;
    }
    uint64_t count = objects_.size();
    // Settled before anything is encoded, because containers write their references with this
    // width and it depends on the final number of objects.
    refSize_ = count < 0x100 ? 1 : count < 0x10000 ? 2 : count < 0x100000000ull ? 4 : 8;
    out_ = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      // Recorded before the object is appended, so entry i of the table is where object i starts.
      // The first is 8, just after the header.
      offsets.push_back(out_.size());
      if (!encode(object)) {
        *message = error_;
        return std::nullopt;
      }
    }
    uint64_t tableOffset = out_.size();
    uint64_t largest = tableOffset;
    // The table starts after the last object, so a width that holds tableOffset holds each
    // object's offset too.
    size_t offsetSize = largest < 0x100 ? 1 : largest < 0x10000 ? 2 : largest < 0x100000000ull ? 4 : 8;
    for (uint64_t offset : offsets) putBigEndian(offset, offsetSize);
    // Six filler bytes put the two widths at trailer bytes 6 and 7, where readTrailer() looks for
    // them. With the three 8-byte numbers that makes 32 bytes.
    for (int i = 0; i < 6; ++i) out_.push_back(0);
    out_.push_back(static_cast<uint8_t>(offsetSize));
    out_.push_back(static_cast<uint8_t>(refSize_));
    putBigEndian(count, 8);
    putBigEndian(0, 8);  // the root is object 0
    putBigEndian(tableOffset, 8);
    return std::move(out_);
  }

 private:
  // One object of the file to be. Exactly one of the two pointers is set, and refs is filled for
  // containers only, already in the order in which it is written.
  struct Object {
    const Value* value = nullptr;     // null for a dictionary key
    const std::string* key = nullptr;  // the key text
    std::vector<uint64_t> refs;
  };

  // Appends value, and then its descendants, to objects_. When key is given, the key text is
  // recorded and value is ignored. Nulls and excessive nesting are refused here, before any byte
  // has been produced.
  bool flatten(const Value& value, const std::string* key, int depth) {
    if (depth > kMaxPlistDepth) {
      error_ = "Value nested too deeply for a property list";
      return false;
    }
    // An index is kept, not a reference, because the recursion below grows objects_ and may move
    // its elements.
    size_t index = objects_.size();
    objects_.push_back(Object{key ? nullptr : &value, key, {}});
    if (key) return true;
    if (value.isNull()) {
      error_ = "A property list cannot hold a null value";
      return false;
    }
    if (value.isArray()) {
      for (const Value& item : value.asArray()) {
        // The child will be stored at the current end of the list, so its number is known before
        // it is added. It has to be read before the recursion, which also appends the child's own
        // descendants.
        uint64_t child = objects_.size();
        if (!flatten(item, nullptr, depth + 1)) return false;
        objects_[index].refs.push_back(child);
      }
    } else if (value.isDictionary()) {
      // The keys are numbered together before any value, then both lists are joined as the format
      // wants them. A dictionary at 0 with two scalar values has keys 1 and 2, values 3 and 4, and
      // refs 1, 2, 3, 4.
      std::vector<uint64_t> keys, values;
      for (const auto& entry : value.asDictionary()) {
        keys.push_back(objects_.size());
        // The result need not be checked: a key can fail only for its depth, and the values below
        // are flattened at that same depth and stop the write.
        flatten(value, &entry.first, depth + 1);
      }
      for (const auto& entry : value.asDictionary()) {
        values.push_back(objects_.size());
        if (!flatten(entry.second, nullptr, depth + 1)) return false;
      }
      keys.insert(keys.end(), values.begin(), values.end());
      objects_[index].refs = std::move(keys);
    }
    return true;
  }

  // Appends the low size bytes of value, highest first: 300 in 2 bytes is 0x01, 0x2C. Higher bytes
  // are dropped silently, so the caller must pick a sufficient width.
  void putBigEndian(uint64_t value, size_t size) {
    for (size_t i = size; i-- > 0;) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  // Writes the kind and count. Nibble 15 announces a separate length, so 14 bytes of data start
  // with 0x4E, but 15 bytes start with 0x4F, 0x10, 0x0F. markerLength() must give the number of
  // bytes appended here.
  void putMarker(uint8_t kind, uint64_t count) {
    if (count < 15) {
      out_.push_back(static_cast<uint8_t>(kind << 4 | count));
      return;
    }
    out_.push_back(static_cast<uint8_t>(kind << 4 | 0xF));
    if (count < 0x100) out_.push_back(0x10), putBigEndian(count, 1);
    else if (count < 0x10000) out_.push_back(0x11), putBigEndian(count, 2);
    else if (count < 0x100000000ull) out_.push_back(0x12), putBigEndian(count, 4);
    else out_.push_back(0x13), putBigEndian(count, 8);
  }

  // One non-ASCII character switches the whole string to UTF-16, as the single-byte kind is kept
  // for pure ASCII. stringLength() makes the same choice.
  bool putString(const std::string& text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) {
      putMarker(0x5, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return true;
    }
    auto units = internal::utf8ToUtf16(text);
    if (!units) {
      error_ = "A property list string must be valid UTF-8";
      return false;
    }
    // The count is in UTF-16 units, so a character outside the basic plane counts as two.
    putMarker(0x6, units->size());
    for (char16_t unit : *units) putBigEndian(unit, 2);
    return true;
  }

  // Writes the bit pattern of the double, not a converted number, so the reader gets back the
  // identical value. Both markers used with it end in nibble 3, which means 8 bytes.
  void putDouble(uint8_t marker, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    out_.push_back(marker);
    putBigEndian(bits, 8);
  }

  // Appends one object to out_. Containers write only the numbers of their children, which are
  // separate entries of objects_, so there is no recursion here.
  bool encode(const Object& object) {
    if (object.key) return putString(*object.key);
    const Value& value = *object.value;
    switch (value.type()) {
      case Value::Type::Bool:
        out_.push_back(value.asBool() ? 0x09 : 0x08);
        return true;
      case Value::Type::Integer: {
        int64_t n = value.asInt64();
        // Short integers are read as unsigned, so they can carry only non-negative numbers: 200
        // becomes 0x10, 0xC8. A negative number needs the full 8 bytes, and -1 is 0x13 followed by
        // eight 0xFF bytes.
        if (n >= 0 && n < 0x100) out_.push_back(0x10), putBigEndian(static_cast<uint64_t>(n), 1);
        else if (n >= 0 && n < 0x10000) out_.push_back(0x11), putBigEndian(static_cast<uint64_t>(n), 2);
        else if (n >= 0 && n < 0x100000000ll) out_.push_back(0x12), putBigEndian(static_cast<uint64_t>(n), 4);
        else out_.push_back(0x13), putBigEndian(static_cast<uint64_t>(n), 8);
        return true;
      }
      case Value::Type::Double:
        putDouble(0x23, value.asDouble());
        return true;
      case Value::Type::Date:
        putDouble(0x33, value.asDate().timeIntervalSinceReferenceDate());
        return true;
      case Value::Type::Data: {
        const auto& bytes = value.asData();
        putMarker(0x4, bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
      }
      case Value::Type::String:
        return putString(value.asString());
      case Value::Type::Array:
      case Value::Type::Dictionary: {
        bool isArray = value.isArray();
        // A dictionary's count is its number of pairs, while refs holds a key and a value for
        // each, hence the half.
        putMarker(isArray ? 0xA : 0xD, isArray ? object.refs.size() : object.refs.size() / 2);
        for (uint64_t ref : object.refs) putBigEndian(ref, refSize_);
        return true;
      }
      // flatten() has already refused nulls, so write() does not get here with one.
      case Value::Type::Null:
        break;
    }
    error_ = "A property list cannot hold a null value";
    return false;
  }

  // Filled by flatten(); a position in this list is the object's number in the file.
  std::vector<Object> objects_;
  std::vector<uint8_t> out_;
  size_t refSize_ = 1;
  std::string error_;
};

// ---------------------------------------------------------------------------
// XML property lists.

// "YYYY-MM-DDTHH:MM:SSZ"; "" for dates outside years 0000-9999.
std::string isoDate(Date date) {
  // Whole seconds only, rounded down: half a second before 1970 becomes 23:59:59 on 1969-12-31. A
  // date saved as XML therefore loses its fraction, which the binary format keeps.
  double seconds = std::floor(date.timeIntervalSince1970());
  // A coarse window, wider than the years 0-9999, that keeps the cast to time_t in range. Being
  // written as a negated test, it also turns away NaN, for which both comparisons are false.
  if (!(seconds > -7e11 && seconds < 3e11)) return {};
  time_t t = static_cast<time_t>(seconds);
  std::optional<struct tm> utc = base::universalTime(t);
  if (!utc) return {};
  const struct tm& parts = *utc;
  // struct tm counts years from 1900 and months from 0, hence the additions here and in the format
  // call.
  int year = parts.tm_year + 1900;
  if (year < 0 || year > 9999) return {};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

// Escapes text for use between tags; quotes stay as they are, so the result does not suit an
// attribute value. On failure out may already hold part of the text, and the caller has to give up
// the whole output.
bool appendEscaped(std::string& out, const std::string& text) {
  if (!internal::isValidUtf8(text)) return false;
  for (char c : text) {
    auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;  // XML 1.0 cannot hold it
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return true;
}

// Appends value as an element on lines of its own. depth serves both as the nesting limit and as
// the number of tabs. On failure message says why and out holds an unfinished document, which
// PropertyList::write() discards.
bool writeXmlValue(std::string& out, const Value& value, int depth, std::string* message) {
  if (depth > kMaxPlistDepth) {
    *message = "Value nested too deeply for a property list";
    return false;
  }
  std::string indent(static_cast<size_t>(depth), '\t');
  out += indent;
  switch (value.type()) {
    case Value::Type::Null:
      *message = "A property list cannot hold a null value";
      return false;
    case Value::Type::Bool:
      out += value.asBool() ? "<true/>\n" : "<false/>\n";
      return true;
    case Value::Type::Integer:
      out += "<integer>" + std::to_string(value.asInt64()) + "</integer>\n";
      return true;
    case Value::Type::Double: {
      double d = value.asDouble();
      // XmlReader does accept "nan" and "inf", and the binary writer stores such values, so this
      // limit belongs to XML output alone.
      if (!std::isfinite(d)) {
        *message = "An XML property list cannot hold NaN or infinity";
        return false;
      }
      char buffer[64];
      // Gives the shortest text that reads back as the same double, whatever the locale. It adds
      // no terminating zero, so the string is built up to result.ptr.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
      out += "<real>" + std::string(buffer, result.ptr) + "</real>\n";
      return true;
    }
    case Value::Type::Date: {
      std::string text = isoDate(value.asDate());
      if (text.empty()) {
        *message = "Date out of range for an XML property list";
        return false;
      }
      out += "<date>" + text + "</date>\n";
      return true;
    }
    case Value::Type::Data: {
      const auto& bytes = value.asData();
      out += "<data>" + base64Encode(bytes) + "</data>\n";
      return true;
    }
    case Value::Type::String:
      out += "<string>";
      if (!appendEscaped(out, value.asString())) {
        *message = "String holds characters an XML property list cannot hold";
        return false;
      }
      out += "</string>\n";
      return true;
    case Value::Type::Array:
      // Empty containers use the self-closing form, which readElement() recognises through its
      // empty flag.
      if (value.asArray().empty()) {
        out += "<array/>\n";
        return true;
      }
      out += "<array>\n";
      for (const Value& item : value.asArray())
        if (!writeXmlValue(out, item, depth + 1, message)) return false;
      out += indent + "</array>\n";
      return true;
    case Value::Type::Dictionary:
      if (value.asDictionary().empty()) {
        out += "<dict/>\n";
        return true;
      }
      out += "<dict>\n";
      // Entries appear in the dictionary's own iteration order, key and value both one level
      // deeper than the <dict> tag.
      for (const auto& [key, item] : value.asDictionary()) {
        out += indent + "\t<key>";
        if (!appendEscaped(out, key)) {
          *message = "Key holds characters an XML property list cannot hold";
          return false;
        }
        out += "</key>\n";
        if (!writeXmlValue(out, item, depth + 1, message)) return false;
      }
      out += indent + "</dict>\n";
      return true;
  }
  // Reached only if the type is none of the listed ones.
  return false;
}

// The XML property-list reader. It reads exactly the elements a property
// list uses and checks every scalar: an integer must be a number that fits,
// a date a real calendar date (any year 0000-9999), data proper base64. A
// lenient reader that turns a bad date into some date, or wraps a far-off one,
// corrupts values silently; refusing the file lets the caller decide.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  // Expects one root element with nothing but whitespace, comments and declarations around it. A
  // byte order mark is skipped first. pos_ stays where parsing stopped, so the message can name
  // the byte.
  std::optional<Value> read(std::string* message) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    Value value;
    bool ok = skipMisc() && readElement(0, &value) && skipMisc();
    if (ok && pos_ != text_.size()) ok = fail("text after the end of the property list");
    if (!ok) {
      *message = "Malformed XML property list: " + error_ + " (at byte " + std::to_string(pos_) + ")";
      return std::nullopt;
    }
    return value;
  }

 private:
  bool fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
  }

  // substr() throws for a start beyond the end, so pos_ must not pass text_.size(); the scanning
  // loops stop there.
  bool at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  bool skipPast(std::string_view terminator) {
    size_t end = text_.find(terminator, pos_);
    if (end == std::string_view::npos) return fail("unterminated markup");
    pos_ = end + terminator.size();
    return true;
  }

  // Whitespace, the XML declaration, processing instructions, comments and a
  // document type declaration (with any internal subset).
  bool skipMisc() {
    // Loops because these items may follow one another in any order. The extra test of text_[pos_]
    // is needed because strchr() also finds the terminating zero of its set, so a zero byte would
    // otherwise count as whitespace.
    for (;;) {
      while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_]) ++pos_;
      if (at("<?")) {
        if (!skipPast("?>")) return false;
      } else if (at("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (at("<!DOCTYPE")) {
        // Brackets are counted because the internal subset has '>' characters of its own: in
        // <!DOCTYPE plist [<!ENTITY a "b">]> only the last one ends the declaration. Entities
        // declared there are not remembered, and readText() refuses them as unknown.
        int brackets = 0;
        for (; pos_ < text_.size(); ++pos_) {
          char c = text_[pos_];
          if (c == '[') ++brackets;
          else if (c == ']') --brackets;
          else if (c == '>' && brackets <= 0) break;
        }
        if (pos_ >= text_.size()) return fail("unterminated document type");
        ++pos_;
      } else {
        return true;
      }
    }
  }

  // Reads "<name attributes...>" or "<name .../>".
  bool readStartTag(std::string* name, bool* empty) {
    if (!at("<")) return fail("expected an element");
    ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    *name = std::string(text_.substr(start, pos_ - start));
    if (name->empty()) return fail("expected an element name");
    // Attributes are skipped, not interpreted. The open quote is tracked so that a '>' or '/'
    // inside a quoted value is not taken for the end of the tag.
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        *empty = pos_ > start && text_[pos_ - 1] == '/';
        ++pos_;
        return true;
      }
    }
    return fail("unterminated tag <" + *name + ">");
  }

  bool readEndTag(const std::string& name) {
    // The result can be ignored: if this fails, pos_ is at the unfinished markup or at the end, so
    // the tag test fails as well, and fail() keeps the first message.
    skipMisc();
    std::string tag = "</" + name;
    if (!at(tag)) return fail("expected </" + name + ">");
    pos_ += tag.size();
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_]) ++pos_;
    // Also catches longer names: "</strings>" matches "</string" above but has an 's' where the
    // '>' must be.
    if (!at(">")) return fail("expected </" + name + ">");
    ++pos_;
    return true;
  }

  // Adds the character of a numeric reference as UTF-8. Zero, surrogates and numbers above
  // 0x10FFFF are refused.
  bool appendCodePoint(std::string& out, uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid character reference");
    std::u16string units;
    if (cp >= 0x10000) {
      // Splits the number into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // give 0xD83D and whose lower ten give 0xDE00.
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
    out += *internal::utf16ToUtf8(units);
    return true;
  }

  // The character data of element name up to its end tag, with entities and
  // CDATA sections resolved.
  bool readText(const std::string& name, std::string* out) {
    std::string end = "</" + name;
    for (;;) {
      if (pos_ >= text_.size()) return fail("unterminated <" + name + ">");
      char c = text_[pos_];
      if (c == '<') {
        if (at("<![CDATA[")) {
          // The 9 is the length of "<![CDATA[". The section's content is copied as it stands, so
          // an "&amp;" inside it remains five characters.
          size_t close = text_.find("]]>", pos_ + 9);
          if (close == std::string_view::npos) return fail("unterminated CDATA section");
          out->append(text_.substr(pos_ + 9, close - pos_ - 9));
          pos_ = close + 3;
        } else if (at("<!--")) {
          if (!skipPast("-->")) return false;
        } else if (at(end)) {
          // Checked once over the finished text, so bytes from plain runs and CDATA sections are
          // judged together.
          if (!internal::isValidUtf8(*out)) return fail("text is not valid UTF-8");
          return readEndTag(name);
        } else {
          return fail("unexpected element inside <" + name + ">");
        }
      } else if (c == '&') {
        size_t semicolon = text_.find(';', pos_);
        // The distance limit keeps a stray '&' from pairing with a semicolon far away. The longest
        // plain reference, "&#x10FFFF;", has a distance of 9.
        if (semicolon == std::string_view::npos || semicolon - pos_ > 12) return fail("bad entity");
        std::string_view entity = text_.substr(pos_ + 1, semicolon - pos_ - 1);
        pos_ = semicolon + 1;
        if (entity == "lt") *out += '<';
        else if (entity == "gt") *out += '>';
        else if (entity == "amp") *out += '&';
        else if (entity == "quot") *out += '"';
        else if (entity == "apos") *out += '\'';
        else if (entity.starts_with("#")) {
          // "&#x41;" leaves "41" to be read in base 16 and "&#65;" leaves "65" in base 10; both
          // give 'A'. A number too large for 32 bits or with anything after its digits is refused
          // below.
          bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
          std::string_view digits = entity.substr(hex ? 2 : 1);
          uint32_t cp = 0;
          auto result = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
          if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
            return fail("bad character reference");
          if (!appendCodePoint(*out, cp)) return false;
        } else {
          return fail("unknown entity &" + std::string(entity) + ";");
        }
      } else {
        *out += c;
        ++pos_;
      }
    }
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
    return s;
  }

  // Takes an optional sign, then an optional 0x prefix, so "-0x10" is -16. The digits are parsed
  // as an unsigned magnitude, which leaves room for 2^63, and from_chars() takes no second sign
  // for an unsigned type.
  bool parseInteger(std::string_view text, Value* out) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
      base = 16;
      text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
      return fail("bad integer");
    if (negative) {
      // The magnitude 2^63 is valid only when negative and is mapped to the minimum directly,
      // because it does not fit int64_t before the sign is applied.
      if (magnitude > (uint64_t{1} << 63)) return fail("integer out of range");
      *out = Value(magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                    : -static_cast<int64_t>(magnitude));
    } else {
      *out = Value(magnitude);  // above INT64_MAX becomes a double, as in binary files
    }
    return true;
  }

  // Handles the special names in any letter case, then requires that the whole trimmed text is one
  // number.
  bool parseReal(std::string_view text, Value* out) {
    text = trim(text);
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const double inf = std::numeric_limits<double>::infinity();
    if (lower == "nan") return *out = Value(std::numeric_limits<double>::quiet_NaN()), true;
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return *out = Value(inf), true;
    if (lower == "-inf" || lower == "-infinity") return *out = Value(-inf), true;
    std::string_view digits = text;
    // from_chars() does not accept a leading plus sign.
    if (digits.starts_with("+")) digits.remove_prefix(1);
    double d = 0;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (digits.empty() || result.ptr != digits.data() + digits.size() ||
        (result.ec != std::errc() && result.ec != std::errc::result_out_of_range))
      return fail("bad real");
    // Out of range covers both too large and too small. from_chars() then leaves d unchanged, so
    // "1e999" would read as 0; the text is converted through Value instead.
    if (result.ec == std::errc::result_out_of_range) d = Value(std::string(digits)).asDouble();
    *out = Value(d);
    return true;
  }

  // Days from 1970-01-01 to the given civil date (proleptic Gregorian).
  static int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count with the year before, so the year starts in March and a leap day
    // comes last. Eras of 400 years have 146097 days each. For 1970-01-01 the era is 4, yoe 369,
    // doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  }

  // "YYYY-MM-DDTHH:MM:SSZ", optionally with fractional seconds.
  bool parseDate(std::string_view text, Value* out) {
    text = trim(text);
    // Reads a field of fixed width made of digits only. The digit test matters because
    // from_chars() would take a minus sign for an int.
    auto number = [&](size_t at, size_t length, int* value) {
      if (at + length > text.size()) return false;
      for (size_t i = at; i < at + length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
      std::from_chars(text.data() + at, text.data() + at + length, *value);
      return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test comes first, as the fixed positions are indexed right after it; 20 is the
    // length of "2024-01-31T12:00:00Z".
    if (text.size() < 20 || !number(0, 4, &year) || text[4] != '-' || !number(5, 2, &month) || text[7] != '-' ||
        !number(8, 2, &day) || text[10] != 'T' || !number(11, 2, &hour) || text[13] != ':' ||
        !number(14, 2, &minute) || text[16] != ':' || !number(17, 2, &second))
      return fail("bad date");
    double fraction = 0;
    size_t i = 19;
    if (i < text.size() && text[i] == '.') {
      size_t start = i;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {}
      if (i == start + 1) return fail("bad date");
      // The parse starts at the dot, so ".25" gives 0.25.
      std::from_chars(text.data() + start, text.data() + i, fraction);
    }
    // The position test stands first, so text[i] is not read when the text ends without a 'Z'.
    // Other time zones are refused.
    if (i + 1 != text.size() || text[i] != 'Z') return fail("bad date");
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes the table. The table allows 29 February, and the leap
    // test then decides: 2000 has that day, 1900 does not. Second 60 is allowed for leap seconds
    // and falls on the start of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60)
      return fail("bad date");
    int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    double seconds = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second + fraction;
    *out = Value(Date::fromTimeIntervalSince1970(seconds));
    return true;
  }

  // Reads one element and, through recursion, what it contains. On success pos_ is just after its
  // end; on failure the whole read is abandoned.
  bool readElement(int depth, Value* out) {
    if (depth > kMaxPlistDepth) return fail("nesting too deep");
    std::string name;
    bool empty = false;
    if (!readStartTag(&name, &empty)) return false;
    if (name == "plist") {
      // An empty <plist/> is refused because there is no value to return. When something inside
      // fails, its own message is kept, as fail() does not overwrite it.
      if (empty || !skipMisc() || !readElement(depth + 1, out) || !readEndTag("plist")) return fail("bad <plist>");
      return true;
    }
    if (name == "true" || name == "false") {
      *out = Value(name == "true");
      // Both <true/> and <true></true> are accepted; text between the tags is not.
      return empty || readEndTag(name);
    }
    if (name == "dict") {
      Value::Dictionary entries;
      // A self-closing tag skips the loop and gives an empty dictionary. Otherwise the loop ends
      // at </dict> or with an error.
      while (!empty) {
        if (!skipMisc()) return false;
        if (at("</")) {
          if (!readEndTag("dict")) return false;
          break;
        }
        std::string keyTag, key;
        bool emptyKey = false;
        if (!readStartTag(&keyTag, &emptyKey)) return false;
        if (keyTag != "key") return fail("expected <key> in <dict>");
        if (!emptyKey && !readText("key", &key)) return false;
        Value item;
        // A key with no value is an error: readStartTag() then meets "</dict>" and finds no
        // element name.
        if (!skipMisc() || !readElement(depth + 1, &item)) return false;
        entries.insert_or_assign(std::move(key), std::move(item));
      }
      *out = Value(std::move(entries));
      return true;
    }
    if (name == "array") {
      Value::Array items;
      while (!empty) {
        if (!skipMisc()) return false;
        if (at("</")) {
          if (!readEndTag("array")) return false;
          break;
        }
        Value item;
        if (!readElement(depth + 1, &item)) return false;
        items.push_back(std::move(item));
      }
      *out = Value(std::move(items));
      return true;
    }
    static const char* const scalars[] = {"string", "integer", "real", "date", "data"};
    // Tested before the content is read, so a foreign element is reported by its name.
    if (std::find(std::begin(scalars), std::end(scalars), name) == std::end(scalars))
      return fail("unknown element <" + name + ">");
    std::string text;
    // A self-closing scalar leaves text empty: that is a valid <string/>, but <integer/>, <real/>
    // and <date/> fail in their parsers.
    if (!empty && !readText(name, &text)) return false;
    if (name == "string") {
      *out = Value(std::move(text));
      return true;
    }
    if (name == "integer") return parseInteger(text, out);
    if (name == "real") return parseReal(text, out);
    if (name == "date") return parseDate(text, out);
    auto bytes = base64Decode(text, Base64Input::kLenient);
    if (!bytes) return fail("bad base64 in <data>");
    *out = Value(std::move(*bytes));
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

// A cheap test of the first visible character after an optional byte order mark. It only selects
// the parser; XmlReader decides whether the content is valid.
bool looksLikeXml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '<';
}

}  // namespace

// Detects the format from the content. format is set as soon as it is recognised, even when
// parsing then fails, and is left untouched for other input. Null bytes count as empty input,
// whatever length says.
std::optional<Value> PropertyList::read(const void* bytes, size_t length, Error* error, PropertyListFormat* format) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  std::string_view text(static_cast<const char*>(bytes), bytes ? length : 0);
  std::string message;
  std::optional<Value> result;
  if (text.substr(0, 6) == "bplist") {
    if (format) *format = PropertyListFormat::Binary;
    if (text.substr(0, 8) != "bplist00") message = "Unsupported binary property list version";
    else result = BinaryReader(data, length).read(&message);
  } else if (looksLikeXml(text)) {
    if (format) *format = PropertyListFormat::Xml;
    result = XmlReader(text).read(&message);
  } else {
    message = text.empty() ? "Empty input is not a property list" : "Input is not a property list";
  }
  if (!result) setError(error, plistReadError(message));
  return result;
}

std::optional<Value> PropertyList::read(const Value::Data& bytes, Error* error, PropertyListFormat* format) {
  return read(bytes.data(), bytes.size(), error, format);
}

// Returns the whole encoding or nothing; a value that cannot be represented sets error. Whatever
// is not Binary is written as XML.
std::optional<Value::Data> PropertyList::write(const Value& value, PropertyListFormat format, Error* error) {
  std::string message;
  if (format == PropertyListFormat::Binary) {
    auto bytes = BinaryWriter().write(value, &message);
    if (!bytes) setError(error, plistWriteError(message));
    return bytes;
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  if (!writeXmlValue(out, value, 0, &message)) {
    setError(error, plistWriteError(message));
    return std::nullopt;
  }
  out += "</plist>\n";
  return Value::Data(out.begin(), out.end());
}

std::optional<Value> PropertyList::readFile(const std::string& path, Error* error, PropertyListFormat* format) {
  auto bytes = FileManager::defaultManager()->readFile(path, error);
  if (!bytes) return std::nullopt;
  // Parsing reports into a separate error, so that the path can be added to its description and
  // details before the caller sees it. An error from reading the file is passed on as it is.
  Error parseError;
  auto value = read(*bytes, &parseError, format);
  if (!value) {
    Value info = parseError.userInfo();
    info.set(kLocalizedDescriptionKey, parseError.localizedDescription() + " (" + path + ")");
    info.set(kFilePathErrorKey, path);
    setError(error, Error(parseError.domain(), parseError.code(), info));
  }
  return value;
}

bool PropertyList::writeFile(const Value& value, const std::string& path, PropertyListFormat format, Error* error) {
  // Encoding is finished before the file is touched, so a value that cannot be written leaves the
  // existing file as it was.
  auto bytes = write(value, format, error);
  if (!bytes) return false;
  return FileManager::defaultManager()->writeFileAtomically(path, *bytes, error);
}

// Sizes add up part by part because references are kept as a count; their width is not known until
// the total number of objects is.
BinaryPropertyListSize& BinaryPropertyListSize::operator+=(const BinaryPropertyListSize& other) {
  objects += other.objects;
  bytes += other.bytes;
  references += other.references;
  return *this;
}

BinaryPropertyListSize& BinaryPropertyListSize::operator-=(const BinaryPropertyListSize& other) {
  objects -= other.objects;
  bytes -= other.bytes;
  references -= other.references;
  return *this;
}

// Adds the 8-byte header, the objects, the references, the offset table and the 32-byte trailer.
// An array holding one true has 2 objects, 2 bytes and 1 reference: the table starts at 8 + 2 + 1
// = 11, and the length is 11 + 2 + 32 = 45.
uint64_t BinaryPropertyListSize::encodedLength() const {
  const uint64_t tableOffset = 8 + bytes + references * widthBelow(objects);
  return tableOffset + objects * widthBelow(tableOffset) + 32;
}

// Counts value and everything in it by the rules of BinaryWriter::encode(), without building the
// file. bytes covers markers and content but not references.
BinaryPropertyListSize binaryPropertyListSize(const Value& value) {
  BinaryPropertyListSize size;
  size.objects = 1;
  switch (value.type()) {
    case Value::Type::Bool:
      size.bytes = 1;
      break;
    case Value::Type::Integer: {
      const int64_t n = value.asInt64();
      size.bytes = 1 + (n >= 0 && n < 0x100 ? 1 : n >= 0 && n < 0x10000 ? 2 : n >= 0 && n < 0x100000000ll ? 4 : 8);
      break;
    }
    // One marker byte and eight bytes of double.
    case Value::Type::Double:
    case Value::Type::Date:
      size.bytes = 9;
      break;
    case Value::Type::Data:
      size.bytes = markerLength(value.asData().size()) + value.asData().size();
      break;
    case Value::Type::String:
      size.bytes = stringLength(value.asString());
      break;
    case Value::Type::Array:
      size.bytes = markerLength(value.asArray().size());
      // The array's own share is its marker and one reference per item; the loop then adds the
      // items themselves.
      size.references = value.asArray().size();
      for (const Value& item : value.asArray()) size += binaryPropertyListSize(item);
      break;
    case Value::Type::Dictionary:
      size = binaryPropertyListDictionarySize(value.asDictionary().size());
      for (const auto& [key, item] : value.asDictionary()) size += binaryPropertyListEntrySize(key, item);
      break;
    // Counted as an object of no bytes, though write() refuses a null, so no file has this size.
    case Value::Type::Null:
      break;
  }
  return size;
}

// What one entry adds besides the dictionary's own share: the key object and the value with its
// contents. For "a" with the integer 1 that is 2 objects and 2 + 2 = 4 bytes. The two references
// are counted by binaryPropertyListDictionarySize().
BinaryPropertyListSize binaryPropertyListEntrySize(std::string_view key, const Value& value) {
  BinaryPropertyListSize size = binaryPropertyListSize(value);
  size.objects += 1;
  size.bytes += stringLength(key);
  return size;
}

// The dictionary's own share without its entries. It does not grow evenly with count: going from
// 14 to 15 entries takes the marker from 1 byte to 3, so a running total has to swap the old share
// for the new one.
BinaryPropertyListSize binaryPropertyListDictionarySize(uint64_t count) {
  BinaryPropertyListSize size;
  size.objects = 1;
  size.bytes = markerLength(count);
  size.references = 2 * count;
  return size;
}

}  // namespace tessera::foundation
