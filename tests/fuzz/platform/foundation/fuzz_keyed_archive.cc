// Feeds arbitrary bytes to the keyed unarchiver, as a plain value and as an
// object graph of two registered classes. Half of the inputs get a valid
// checksum appended so that the decoder, not just the checksum, is exercised.
// fuzz-sources: platform/foundation/KeyedArchiver.cc platform/foundation/PropertyList.cc
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/KeyedArchiver.h"

using namespace tessera::foundation;

namespace {

class Leaf : public Archivable {
 public:
  std::string archiveClassName() const override { return "FuzzLeaf"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(name, "name"); }
  Value name;
};

// A node holds nodes of its own class as well as a Leaf, so one archive can nest to whatever depth
// the input describes.
class Node : public Archivable {
 public:
  // This has to match the name registered in registerClasses and the one asked for when decoding,
  // or a re-encoded node could not be read back.
  std::string archiveClassName() const override { return "FuzzNode"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeInt64(count, "count");
    coder.encodeObjectArray(children, "children");
    // A null leaf cannot be dereferenced, so its key is left out of the archive.
    if (leaf) coder.encodeObject(*leaf, "leaf");
  }
  int64_t count = 0;
  std::vector<std::shared_ptr<Node>> children;
  std::shared_ptr<Leaf> leaf;
};

void registerClasses() {
  registerArchivableClass("FuzzLeaf", [](KeyedUnarchiver& coder) -> std::shared_ptr<Archivable> {
    auto leaf = std::make_shared<Leaf>();
    leaf->name = coder.decodeValueOfType(Value::Type::String, "name");
    return leaf;
  });
  registerArchivableClass("FuzzNode", [](KeyedUnarchiver& coder) -> std::shared_ptr<Archivable> {
    auto node = std::make_shared<Node>();
    node->count = coder.decodeInt64("count");
    node->children = coder.decodeObjectArrayOfClass<Node>("FuzzNode", "children");
    node->leaf = coder.decodeObjectOfClass<Leaf>("FuzzLeaf", "leaf");
    // encodeWithCoder writes none of these four keys. They are read, and their results dropped, so
    // that hostile input also reaches the bool, double, untyped and dictionary decoders.
    coder.decodeBool("flag");
    coder.decodeDouble("ratio");
    coder.decodeValue("extra");
    coder.decodeObjectDictionaryOfClasses({"FuzzLeaf"}, "map");
    return node;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static's initialiser runs registerClasses once, on the first input; the comma expression
  // then yields true.
  static bool registered = (registerClasses(), true);
  (void)registered;
  if (size == 0) return 0;
  Value::Data bytes(data + 1, data + size);
  if (data[0] & 1) {
    uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
    // The checksum goes last, low byte first: 0x11223344 is appended as 44 33 22 11. An empty
    // payload has a CRC of 0 and becomes four zero bytes.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  if (auto value = KeyedUnarchiver::unarchivedValue(bytes)) {
    auto again = KeyedArchiver::archivedDataWithRootObject(*value);
    // Only readability is checked here, not equality with the first value.
    if (!again || !KeyedUnarchiver::unarchivedValue(*again)) __builtin_trap();
  }
  // The same bytes are tried again as a graph, whether or not they were a plain value.
  if (auto node = KeyedUnarchiver::unarchivedObjectOfClass<Node>("FuzzNode", bytes)) {
    auto again = KeyedArchiver::archivedDataWithRootObject(*node);
    if (!again || !KeyedUnarchiver::unarchivedObjectOfClass<Node>("FuzzNode", *again)) __builtin_trap();
  }
  return 0;
}
