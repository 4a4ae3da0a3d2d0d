// fuzz-sources: support/utilities/RULSecureCoding.cc
// fuzz-links: tessera_platform_foundation
// Secure unarchiving of arbitrary bytes: an object of the one allowed class,
// a plain value of the allowed kinds, or an error; never a crash, never
// anything else.
//
// The first input byte picks the form: odd, the rest is decoded as it is;
// even, the rest is an archive body and gets its correct checksum appended,
// so mutations reach the parser behind the checksum test.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/utilities/RULSecureCoding.h"

namespace {

using tessera::foundation::Value;

class Record : public tessera::foundation::Archivable {
 public:
  std::string archiveClassName() const override { return "FuzzRecord"; }
  void encodeWithCoder(tessera::foundation::KeyedArchiver& coder) const override {
    coder.encodeObject(Value(name), "name");
    if (child) coder.encodeObject(child, "child");
  }
  std::string name;
  std::shared_ptr<const tessera::foundation::Archivable> child;
};

bool registerOnce() {
  tessera::foundation::registerArchivableClass("FuzzRecord", [](tessera::foundation::KeyedUnarchiver& coder) {
    auto record = std::make_shared<Record>();
    record->name = coder.decodeValueOfType(Value::Type::String, "name").asString();
    record->child = coder.decodeObjectOfClass<Record>("FuzzRecord", "child");
    return record;
  });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessera::RULSecureCoding;
  static bool registered = registerOnce();
  (void)registered;
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }

  tessera::foundation::Error objectError;
  auto object = RULSecureCoding::unarchivedObjectOfClasses({"FuzzRecord"}, bytes, &objectError);
  if (object && !std::dynamic_pointer_cast<Record>(object)) std::abort();
  if (object) {
    // What decoded must archive again.
    tessera::foundation::Error error;
    if (!RULSecureCoding::archivedDataWithRootObject(*object, &error)) std::abort();
  }

  tessera::foundation::Error valueError;
  auto value = RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary, Value::Type::Date}, bytes,
                                                       &valueError);
  if (value && !value->isDictionary() && !value->isDate()) std::abort();
  if (!value && !valueError.isSet()) std::abort();
  return 0;
}
