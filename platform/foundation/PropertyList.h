// PropertyList: reads property lists (XML or binary, told apart by their
// first bytes) into Values and writes Values as XML or binary property lists.
//
// Mapping: bool, integer, double ("real"), string, data, date, array and
// dictionary map one to one. A property list has no null: writing a Value that
// holds a null anywhere fails. Dates are stored as seconds since 2001 (the
// property-list epoch) and come back as the same Date. Integers keep their
// 64-bit value; an unsigned integer above INT64_MAX in a file is read as a
// double (Value has no unsigned kind).
//
// XML keeps dates to the whole second (its text form has no fraction);
// binary keeps them exactly. XML integers may be written in decimal or "0x" hex.
//
// Hostile input is expected (files written by other programs, fuzzers):
// malformed bytes give an Error of kFoundationErrorDomain /
// kPropertyListReadCorruptError with a readable message, never a crash. Both
// formats are read by our own bounds-checked readers, which refuse what they
// cannot read exactly (a date that is no calendar date, an integer that does
// not fit, unknown elements) instead of guessing.
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera::foundation {

enum class PropertyListFormat { Xml, Binary };

// The length of a binary property list, in parts that add up, so that the
// length a dictionary would take can follow its changes without writing it.
// Each value is one object (a dictionary key another); arrays and
// dictionaries hold references to their objects, whose width, like the
// offset table's, depends on the whole list.
struct BinaryPropertyListSize {
  uint64_t objects = 0;
  uint64_t bytes = 0;       // the objects' bytes but for their references
  uint64_t references = 0;  // the references arrays and dictionaries hold

  BinaryPropertyListSize& operator+=(const BinaryPropertyListSize& other);
  BinaryPropertyListSize& operator-=(const BinaryPropertyListSize& other);
  // The length of the list these objects make (header, objects, offset
  // table, trailer): PropertyList::write(root, Binary)->size() for the
  // objects of root.
  uint64_t encodedLength() const;
};

// The objects of value (and of everything it holds).
BinaryPropertyListSize binaryPropertyListSize(const Value& value);
// The objects a dictionary entry adds: its key's and its value's.
BinaryPropertyListSize binaryPropertyListEntrySize(std::string_view key, const Value& value);
// The dictionary object itself, holding count entries (their objects apart).
BinaryPropertyListSize binaryPropertyListDictionarySize(uint64_t count);

class PropertyList {
 public:
  // The Value held by the property list in bytes[0, length), or nullopt with
  // *error set. *format (when not null) receives the format that was found.
  static std::optional<Value> read(const void* bytes, size_t length, Error* error = nullptr,
                                   PropertyListFormat* format = nullptr);
  static std::optional<Value> read(const Value::Data& bytes, Error* error = nullptr,
                                   PropertyListFormat* format = nullptr);

  // The property list form of value, or nullopt with *error set
  // (kPropertyListWriteInvalidError) when value holds a null or a double that
  // XML cannot spell (NaN, infinity).
  static std::optional<Value::Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);

  // Reads the whole file at path and parses it. A missing or unreadable file
  // gives the file error (kFileNoSuchFileError / kFileReadError).
  static std::optional<Value> readFile(const std::string& path, Error* error = nullptr,
                                       PropertyListFormat* format = nullptr);
  // Writes value to path atomically (see FileManager::writeFileAtomically).
  static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format,
                        Error* error = nullptr);
};

}  // namespace tessera::foundation
