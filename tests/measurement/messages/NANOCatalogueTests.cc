// Every slot of every catalogue against the descriptor nanopb generated from
// measurement.proto: the engine reads and writes the generated structures
// only through the catalogue's offsets, so a slot that disagrees with the
// descriptor would corrupt memory or change the wire bytes.
#include <gtest/gtest.h>
#include <pb_common.h>

#include <set>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOCodec.h"

namespace tessera::measurement {
namespace {

// The runtime type the descriptor must give a slot of these flags.
struct Expected {
  pb_type_t ltype;
  size_t dataSize;  // 0: any (callbacks, sub-messages)
};

// The first matching bit wins, so this gives a sure answer only for flags with one type bit, which
// the slot test checks separately. The optional and repeated bits are ignored, and flags matching
// no scalar, string or bytes bit are taken as a sub-message.
Expected expectedFor(int32_t flags) {
  if (flags & kNANOBool) return {PB_LTYPE_BOOL, sizeof(bool)};
  // An enum must be a signed four-byte varint like an int32, so an enum generated as unsigned or
  // packed into fewer bytes fails the test.
  if (flags & (kNANOInt32 | kNANOEnum)) return {PB_LTYPE_VARINT, 4};
  if (flags & kNANOUInt32) return {PB_LTYPE_UVARINT, 4};
  if (flags & kNANOInt64) return {PB_LTYPE_VARINT, 8};
  if (flags & kNANOUInt64) return {PB_LTYPE_UVARINT, 8};
  if (flags & kNANOFloat) return {PB_LTYPE_FIXED32, 4};
  if (flags & kNANODouble) return {PB_LTYPE_FIXED64, 8};
  if (flags & kNANOString) return {PB_LTYPE_STRING, 0};
  if (flags & kNANOBytes) return {PB_LTYPE_BYTES, 0};
  return {PB_LTYPE_SUBMESSAGE, 0};
}

// Works out twoPass from the slots alone: true if a repeated slot sits in the message or anywhere
// below it through singular sub-messages. A repeated slot returns before its own type is entered,
// so EventParam, which holds itself in repeated slot 5, does not recurse forever.
bool needsTwoPasses(const NANOMessageSchema& schema) {
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    if (field.flags & kNANORepeated) return true;
    if ((field.flags & kNANOMessage) && needsTwoPasses(*field.message)) return true;
  }
  return false;
}

// The builtin takes an unsigned int, hence the cast.
int popcount(int32_t bits) { return __builtin_popcount(static_cast<unsigned>(bits)); }

TEST(NANOCatalogueTest, EverySlotMatchesTheGeneratedDescriptor) {
  // Written out so that adding or removing a message has to be acknowledged here.
  ASSERT_EQ(kNANOMessageSchemaCount, 29u);
  std::set<std::string> names;
  for (size_t m = 0; m < kNANOMessageSchemaCount; ++m) {
    const NANOMessageSchema& schema = *kNANOMessageSchemas[m];
    SCOPED_TRACE(schema.name);
    EXPECT_TRUE(names.insert(schema.name).second);
    EXPECT_EQ(std::string(schema.className), std::string("APMPB") + schema.name);
    EXPECT_LE(schema.structSize, 1024u) << "the codec's structure room is too small";
    EXPECT_EQ(schema.twoPass, needsTwoPasses(schema));
    EXPECT_EQ(NANOSchemaForDescriptor(schema.descriptor), &schema);
    // Equal counts, distinct tags and a successful lookup of each tag together make slots and
    // descriptor fields match one to one.
    ASSERT_EQ(static_cast<int32_t>(schema.descriptor->field_count), schema.slotCount)
        << "the descriptor has fields the catalogue lacks";

    // The iterator only needs a base address: a field's pointer minus data() is its offset in the
    // generated structure.
    std::vector<unsigned char> structure(schema.structSize);
    pb_field_iter_t iter;
    ASSERT_TRUE(pb_field_iter_begin(&iter, schema.descriptor, structure.data()));
    std::set<uint32_t> tags;
    for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
      const NANOFieldSchema& field = schema.fields[slot];
      SCOPED_TRACE(std::string("slot ") + std::to_string(slot) + " " + field.name);
      EXPECT_EQ(schema.types[slot], field.flags);
      EXPECT_EQ(popcount(field.flags & ~(kNANOOptional | kNANORepeated)), 1) << "one type bit";
      EXPECT_EQ(popcount(field.flags & (kNANOOptional | kNANORepeated)), 1) << "optional or repeated";
      EXPECT_TRUE(tags.insert(field.tag).second);
      // The search wraps around the descriptor, so it also finds tags that go down from one slot
      // to the next, as in the bundle, where 26 is followed by 7.
      ASSERT_TRUE(pb_field_iter_find(&iter, field.tag)) << "tag " << field.tag << " not in the descriptor";

      const bool repeated = field.flags & kNANORepeated;
      // Strings and bytes are callbacks even when singular; other singular slots live inside the
      // structure.
      const bool callback = repeated || (field.flags & (kNANOString | kNANOBytes));
      EXPECT_EQ(PB_HTYPE(iter.type), repeated ? PB_HTYPE_REPEATED : PB_HTYPE_OPTIONAL);
      EXPECT_EQ(PB_ATYPE(iter.type), callback ? PB_ATYPE_CALLBACK : PB_ATYPE_STATIC);
      const Expected expected = expectedFor(field.flags);
      EXPECT_EQ(PB_LTYPE(iter.type), expected.ltype);
      if (!callback && expected.dataSize != 0) {
        EXPECT_EQ(iter.data_size, expected.dataSize);
      }
      if (field.flags & kNANOMessage) {
        ASSERT_NE(field.message, nullptr);
        EXPECT_EQ(iter.submsg_desc, field.message->descriptor);
      } else {
        EXPECT_EQ(field.message, nullptr);
      }
      EXPECT_EQ(static_cast<unsigned char*>(iter.pField) - structure.data(), static_cast<ptrdiff_t>(field.offset));
      if (callback) {
        EXPECT_EQ(field.hasOffset, -1);
      } else {
        // For an optional static field pSize points at its has_ flag, which is what hasOffset must
        // locate. Callback fields have no such flag and carry -1.
        ASSERT_NE(iter.pSize, nullptr);
        EXPECT_EQ(static_cast<unsigned char*>(iter.pSize) - structure.data(), field.hasOffset);
      }
      // Slots follow tags, but for the bundle's two late additions.
      if (std::string(schema.name) != "MeasurementBundle") {
        EXPECT_EQ(field.tag, static_cast<uint32_t>(slot) + 1);
      }
    }
  }
}

TEST(NANOCatalogueTest, BundleSlotsCarryTheirTags) {
  const NANOMessageSchema& bundle = kAPMPBMeasurementBundleSchema;
  ASSERT_EQ(bundle.slotCount, 42);
  // Tags equal slot + 1 up to slot 5. Slot 6 holds 26, so slots 7 to 19 equal their tags; slot 20
  // holds 27, so slots 21 to 26 are one above theirs. From slot 35 (tag 39) on, the numbers have
  // gaps.
  const uint32_t tags[42] = {1,  2,  3,  4,  5,  6,  26, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 27,
                             20, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 39, 41, 45, 47, 50, 52, 53};
  for (int32_t slot = 0; slot < 42; ++slot) EXPECT_EQ(bundle.fields[slot].tag, tags[slot]) << "slot " << slot;
}

}  // namespace
}  // namespace tessera::measurement
