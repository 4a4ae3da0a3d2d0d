/*
 * Checks the property list reader and writer by passing values through both formats and by feeding
 * the reader hand-made XML and binary bytes. A value built once as a broad sample goes out through
 * write and back through read, and a recursive comparison then looks at kinds as well as contents.
 * A small assembler builds binary files whose objects, counts or references are wrong, which the
 * writer would not produce. Refusals are judged by an empty result together with the error code.
 * Tests share no state apart from these helpers, and the file test needs TESSERA_HOME set in the
 * environment.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace tessera::foundation {
namespace {

// Entries sit where a kind or width is easily lost: 3.0 could come back as an integer, 1 << 40
// does not fit in 32 bits, and the empty string, data, list and dictionary could come back as
// nothing. Other tests reuse this value, so a new entry must have both an XML and a binary form.
Value sampleValue() {
  return Value::dictionary({
      {"string", "plain"},
      {"unicode", "Grüße, 世界 🎨 \"<&>\""},
      {"empty", ""},
      {"int", 42},
      {"negative", -7},
      {"big", std::numeric_limits<int64_t>::max()},
      {"smallest", std::numeric_limits<int64_t>::min()},
      {"wide", int64_t{1} << 40},
      {"double", 2.5},
      {"fraction", 0.1},
      {"whole double", 3.0},
      {"yes", true},
      {"no", false},
      {"data", Value(Value::Data{0, 1, 2, 255, 128})},
      {"no data", Value(Value::Data{})},
      {"date", Value(Date::fromTimeIntervalSince1970(1700000000))},
      {"list", Value::array({1, "two", Value::array({3.5}), Value::dictionary({{"deep", "yes"}})})},
      {"empty list", Value::array()},
      {"empty dict", Value::dictionary()},
      {"ключ", "значение"},
  });
}

// Kinds must survive exactly, so compare kinds as well as values.
void expectSameKinds(const Value& a, const Value& b, const std::string& path = "") {
  // ASSERT leaves only the current call, so a mismatch here ends this branch while the caller goes
  // on to its siblings. Stopping matters because the code below picks accessors by the type of a
  // alone.
  ASSERT_EQ(a.type(), b.type()) << path;
  if (a.isArray()) {
    ASSERT_EQ(a.size(), b.size()) << path;
    for (size_t i = 0; i < a.size(); ++i) expectSameKinds(a.at(i), b.at(i), path + "/" + std::to_string(i));
  } else if (a.isDictionary()) {
    // With equal keys, b[key] below looks up an entry that b really has.
    ASSERT_EQ(a.keys(), b.keys()) << path;
    for (const auto& key : a.keys()) expectSameKinds(a[key], b[key], path + "/" + key);
  } else {
    // The path names the leaf that differs: 3.5 in the sample is "/list/2/0", the first element of
    // the third item of "list".
    EXPECT_EQ(a, b) << path;
  }
}

TEST(PropertyListTest, RoundTripsEveryKindInBothFormats) {
  Value value = sampleValue();
  for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
    SCOPED_TRACE(format == PropertyListFormat::Xml ? "xml" : "binary");
    Error error;
    auto bytes = PropertyList::write(value, format, &error);
    ASSERT_TRUE(bytes) << error.description();
    // Both passes begin with the same value here, so a reader that left it unset would fail the
    // format check in at least one of them.
    PropertyListFormat found{};
    auto back = PropertyList::read(*bytes, &error, &found);
    ASSERT_TRUE(back) << error.description();
    EXPECT_EQ(found, format);
    expectSameKinds(value, *back);
  }
}

TEST(PropertyListTest, BinaryKeepsSubSecondDatesAndXmlKeepsWholeSeconds) {
  // A quarter second is exact in a double at this size, so the checks can use plain equality
  // without a tolerance.
  Value date(Date::fromTimeIntervalSince1970(1700000000.25));
  auto binary = PropertyList::read(*PropertyList::write(date, PropertyListFormat::Binary));
  EXPECT_EQ(binary->asDate().timeIntervalSince1970(), 1700000000.25);
  auto xml = PropertyList::read(*PropertyList::write(date, PropertyListFormat::Xml));
  EXPECT_EQ(xml->asDate().timeIntervalSince1970(), 1700000000.0);
}

TEST(PropertyListTest, LargeContainersUseWideReferences) {
  // More than 65536 objects forces 4-byte references and offsets.
  Value::Array items;
  // All 70000 items differ (strings "s0", "s3" and so on, integers between them), so even a writer
  // that stores equal objects once cannot get below 65536 objects.
  for (int i = 0; i < 70000; ++i) items.push_back(Value(i % 3 ? Value(i) : Value("s" + std::to_string(i))));
  Value value(items);
  auto back = PropertyList::read(*PropertyList::write(value, PropertyListFormat::Binary));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

// The length measured from a value's parts is the length written: every
// kind, every width of a count, a reference and an offset, and a dictionary
// kept entry by entry as a suite keeps it, through additions and removals.
TEST(PropertyListTest, TheMeasuredBinaryLengthIsTheWrittenOne) {
  Value::Array hundreds, thousands;
  // 300 elements take the object count past 255, which needs 2-byte references, while the integers
  // grow from 0 to 299000 and so cover 1, 2 and 4 bytes.
  for (int i = 0; i < 300; ++i) hundreds.push_back(Value(i * 1000));
  for (int i = 0; i < 70000; ++i) thousands.push_back(Value(i % 2 ? Value("s" + std::to_string(i)) : Value(-i)));
  // Neighbouring values straddle a change in encoding. 255 fits one byte and 256 needs two; a
  // length of 14 fits in the marker byte, while 15 needs a separate count after it. Text outside
  // ASCII is stored as UTF-16, where the lone emoji takes two units.
  const Value values[] = {
      sampleValue(), Value(true), Value(0), Value(255), Value(256), Value(65536), Value(int64_t{1} << 33), Value(-1),
      Value(""), Value(std::string(14, 'a')), Value(std::string(15, 'a')), Value(std::string(300, 'a')),
      Value(std::string(70000, 'a')), Value("\u00e9" + std::string(20, 'a')), Value("\U0001F3A8"),
      Value(Value::Data(70000, 1)), Value(Value::Data(16, 2)), Value(hundreds), Value(thousands),
      Value::dictionary(), Value::array(),
  };
  for (const Value& value : values) {
    const auto written = PropertyList::write(value, PropertyListFormat::Binary);
    ASSERT_TRUE(written);
    // The description is cut to 80 characters so that a failure on a value of 70000 parts stays
    // readable.
    EXPECT_EQ(binaryPropertyListSize(value).encodedLength(), written->size()) << value.description().substr(0, 80);
  }

  Value::Dictionary suite;
  BinaryPropertyListSize entries;
  // The dictionary's own share depends on how many entries it has, so it is measured afresh from
  // suite.size() and the running sum is added to a copy, leaving entries untouched for the next
  // step.
  auto expectLength = [&] {
    BinaryPropertyListSize size = binaryPropertyListDictionarySize(suite.size());
    size += entries;
    EXPECT_EQ(size.encodedLength(), PropertyList::write(Value(suite), PropertyListFormat::Binary)->size())
        << suite.size() << " entries";
  };
  for (int i = 0; i < 400; ++i) {
    const std::string key = "key-" + std::to_string(i);
    // Data grows by 7 bytes per step, from 7 bytes at i = 1 to 2786 at i = 398, so its counts
    // change width; multiples of 3 give non-ASCII strings instead.
    const Value value = i % 3 ? Value(Value::Data(static_cast<size_t>(i) * 7, 3)) : Value(key + "\u00fc");
    entries += binaryPropertyListEntrySize(key, value);
    suite.insert_or_assign(key, value);
    // Checks fall at 1, 98, 195, 292 and 389 entries. With a key and a value per entry plus the
    // dictionary, 98 entries make 197 objects and 195 make 391, so references widen from one byte
    // to two between those checks.
    if (i % 97 == 0) expectLength();
  }
  for (int i = 0; i < 400; i += 2) {
    const std::string key = "key-" + std::to_string(i);
    // The subtraction must come before the erase, because it measures the value still held in the
    // suite. What is taken off has to equal what was added for the same key, or the sum drifts.
    entries -= binaryPropertyListEntrySize(key, suite.at(key));
    suite.erase(key);
  }
  expectLength();
}

TEST(PropertyListTest, ReadsXmlWrittenByOthers) {
  // The forms here are ones another writer may choose: a DOCTYPE, a numeric character reference,
  // base64 with line breaks and indentation around it, and a self-closed empty string. AAEC
  // decodes to the bytes 0, 1, 2.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//X//DTD PLIST 1.0//EN" "http://example.invalid/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Name</key><string>Caf&#233; &amp; bar</string>
  <key>Count</key><integer>-12</integer>
  <key>Ratio</key><real>0.5</real>
  <key>On</key><true/>
  <key>Blob</key><data>
    AAEC
  </data>
  <key>When</key><date>2001-01-01T00:00:10Z</date>
  <key>Items</key><array><string>a</string><string/></array>
</dict>
</plist>)";
  Error error;
  auto value = PropertyList::read(xml.data(), xml.size(), &error);
  ASSERT_TRUE(value) << error.description();
  EXPECT_EQ((*value)["Name"].asString(), "Café & bar");
  EXPECT_EQ((*value)["Count"].asInt64(), -12);
  EXPECT_TRUE((*value)["Count"].isInteger());
  EXPECT_EQ((*value)["Ratio"].asDouble(), 0.5);
  EXPECT_TRUE((*value)["On"].asBool());
  EXPECT_EQ((*value)["Blob"].asData(), (Value::Data{0, 1, 2}));
  EXPECT_EQ((*value)["When"].asDate().timeIntervalSinceReferenceDate(), 10.0);
  EXPECT_EQ((*value)["Items"], Value::array({"a", ""}));
}

TEST(PropertyListTest, XmlScalarsAreReadExactlyOrRefused) {
  // Dates far from 2001 and extreme integers must not wrap or clip.
  for (double seconds : {-2208988800.0, 4102444800.0, -62135596800.0, 0.0}) {
    // In order, the seconds are the starts of the years 1900, 2100, 1 and 1970 in UTC, all whole
    // so that XML can hold them exactly.
    Value date(Date::fromTimeIntervalSince1970(seconds));
    auto back = PropertyList::read(*PropertyList::write(date, PropertyListFormat::Xml));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asDate().timeIntervalSince1970(), seconds);
  }
  struct Case {
    const char* element;
    std::optional<Value> expected;  // nullopt: must be refused
  };
  // Out of range is treated differently by kind: an integer beyond 64 bits is refused, but 1e-400,
  // too small for a double, reads as 0.0. The February dates form a pair, since 29 February exists
  // in 2024 and not in 2023.
  const Case cases[] = {
      {"<integer>0x1F</integer>", Value(31)},
      {"<integer> -9223372036854775808 </integer>", Value(std::numeric_limits<int64_t>::min())},
      {"<integer>99999999999999999999</integer>", std::nullopt},
      {"<integer>1.5</integer>", std::nullopt},
      {"<integer></integer>", std::nullopt},
      {"<real>-inf</real>", Value(-std::numeric_limits<double>::infinity())},
      {"<real>1e-400</real>", Value(0.0)},
      {"<real>twelve</real>", std::nullopt},
      {"<date>2001-01-01T00:00:00.5Z</date>", Value(Date::fromTimeIntervalSinceReferenceDate(0.5))},
      {"<date>2024-02-29T12:00:00Z</date>", Value(Date::fromTimeIntervalSince1970(1709208000))},
      {"<date>2023-02-29T12:00:00Z</date>", std::nullopt},
      {"<date>2024-13-01T00:00:00Z</date>", std::nullopt},
      {"<date>yesterday</date>", std::nullopt},
      {"<data>not base64!</data>", std::nullopt},
      {"<string>a<b/></string>", std::nullopt},
      {"<string>&bogus;</string>", std::nullopt},
      {"<string>&#0;</string>", std::nullopt},
      {"<string><![CDATA[<raw> & ]]>&#x1F3A8;</string>", Value("<raw> & 🎨")},
      {"<set><string/></set>", std::nullopt},
      {"<dict><string>no key</string></dict>", std::nullopt},
      {"<true>yes</true>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // The XML comment before the element makes each case also show that the reader skips comments
    // on the way to the value.
    std::string xml = std::string("<plist version=\"1.0\"><!-- c -->") + c.element + "</plist>";
    Error error;
    auto value = PropertyList::read(xml.data(), xml.size(), &error);
    if (!c.expected) {
      EXPECT_FALSE(value);
      EXPECT_EQ(error.code(), kPropertyListReadCorruptError);
      continue;
    }
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(value->type(), c.expected->type());
    EXPECT_EQ(*value, *c.expected);
  }
}

TEST(PropertyListTest, WritingValuesWithoutAPropertyListFormFails) {
  struct Case {
    const char* name;
    Value value;
    // False marks a value that only XML cannot express: NaN and the control character still have a
    // binary form.
    bool binaryFails;
  };
  const Case cases[] = {
      {"top-level null", Value(), true},
      {"nested null", Value::dictionary({{"a", Value::array({1, Value()})}}), true},
      {"invalid UTF-8", Value(std::string("\xff\xfe")), true},
      {"NaN in XML", Value(std::nan("")), false},
      {"control character in XML", Value(std::string("a\x01")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(PropertyList::write(c.value, PropertyListFormat::Xml, &error));
    EXPECT_EQ(error.code(), kPropertyListWriteInvalidError);
    EXPECT_EQ(PropertyList::write(c.value, PropertyListFormat::Binary).has_value(), !c.binaryFails);
  }
}

// A minimal binary property list assembler for hostile files: objects are
// given as raw bytes; the offset table and trailer are computed (and can be
// overridden) here.
struct RawBinary {
  // An object's position in this list is the number that references use for it.
  std::vector<std::vector<uint8_t>> objects;
  // This is only recorded in the trailer. Objects must already spell their references at this
  // width, high byte first.
  uint8_t refSize = 1;
  uint64_t top = 0;
  uint64_t objectCount = 0;  // 0: the real count

  // Lays out an 8-byte header, the objects, the offset table and a 32-byte trailer: six zeros, two
  // size bytes and three 8-byte numbers. The first object therefore starts at offset 8.
  Value::Data build() const {
    Value::Data out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), object.begin(), object.end());
    }
    uint64_t table = out.size();
    // No offset is larger than the table's own position, so that position decides the width. Two
    // bytes are the most written here, so the objects must end before offset 65536.
    uint8_t offsetSize = table < 256 ? 1 : 2;
    for (uint64_t offset : offsets) {
      if (offsetSize == 2) out.push_back(static_cast<uint8_t>(offset >> 8));
      out.push_back(static_cast<uint8_t>(offset));
    }
    for (int i = 0; i < 6; ++i) out.push_back(0);
    out.push_back(offsetSize);
    out.push_back(refSize);
    auto put64 = [&out](uint64_t v) {
      // Numbers go out high byte first, starting with the shift by 56.
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put64(objectCount ? objectCount : objects.size());
    put64(top);
    put64(table);
    return out;
  }
};

TEST(PropertyListTest, HostileBinaryFilesGiveErrors) {
  // In a marker byte the high half is the kind and the low half the count: 0xA1 is an array of one
  // element, and its reference 0x00 points back at object 0.
  RawBinary selfArray{{{0xA1, 0x00}}};                            // an array containing itself
  RawBinary badRef{{{0xA1, 0x05}}};                               // reference past the objects
  // A low half of F means the count follows as an integer; 0x13 announces eight bytes, here the
  // largest signed 64-bit number, which would overflow if multiplied by a reference size without a
  // check.
  RawBinary hugeCount{{{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
  RawBinary shortString{{{0x5F, 0x10, 0xF0, 'a', 'b'}}};          // claims 240 bytes
  RawBinary numericKey{{{0xD1, 0x01, 0x01}, {0x10, 0x05}}};        // dictionary key is a number
  RawBinary badUtf16{{{0x61, 0xD8, 0x00}}};                        // lone surrogate
  RawBinary badTop{{{0x09}}, 1, 3};
  // The trailer claims 1000 objects in a file of 42 bytes, so a table of that many offsets cannot
  // fit.
  RawBinary tooManyObjects{{{0x09}}, 1, 0, 1000};
  RawBinary nullObject{{{0x00}}};

  // A long chain of arrays nested deeper than the reader allows.
  RawBinary deep;
  deep.refSize = 2;
  // Array i holds only object i + 1, so i = 255 gives the reference bytes 0x01 0x00. Every
  // reference is valid and the chain ends in a true, which leaves depth as the only reason to
  // refuse.
  for (int i = 0; i < 600; ++i) deep.objects.push_back({0xA1, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1)});
  deep.objects.push_back({0x09});

  Value::Data valid = *PropertyList::write(sampleValue(), PropertyListFormat::Binary);
  // The cut keeps the header but loses the trailer, so the last 32 bytes are ordinary content read
  // in its place.
  Value::Data truncated(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2));
  Value::Data badTrailer = valid;
  // The trailer is the last 32 bytes and the offset size is its seventh, hence size - 32 + 6 =
  // size - 26.
  badTrailer[badTrailer.size() - 26] = 3;  // offset size 3 does not exist

  struct Case {
    const char* name;
    Value::Data bytes;
  };
  const std::string notPlist = "hello, world";
  const std::string brokenXml = "<plist><dict><key>a</key></plist>";
  const std::string newerBinary = "bplist17 whatever";
  const Case cases[] = {
      {"self-containing array", selfArray.build()},
      {"reference out of range", badRef.build()},
      {"huge element count", hugeCount.build()},
      {"string past the end", shortString.build()},
      {"non-string key", numericKey.build()},
      {"lone surrogate", badUtf16.build()},
      {"top object out of range", badTop.build()},
      {"offset table past the trailer", tooManyObjects.build()},
      {"null object", nullObject.build()},
      {"nesting too deep", deep.build()},
      {"truncated", truncated},
      {"bad trailer", badTrailer},
      {"empty", {}},
      {"not a property list", Value::Data(notPlist.begin(), notPlist.end())},
      {"broken XML", Value::Data(brokenXml.begin(), brokenXml.end())},
      {"unknown binary version", Value::Data(newerBinary.begin(), newerBinary.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh error per case keeps a code set by an earlier refusal from satisfying the checks
    // below.
    Error error;
    EXPECT_FALSE(PropertyList::read(c.bytes, &error));
    EXPECT_EQ(error.domain(), kFoundationErrorDomain);
    EXPECT_EQ(error.code(), kPropertyListReadCorruptError);
    EXPECT_FALSE(error.localizedDescription().empty());
  }
}

TEST(PropertyListTest, SharedReferencesAreDecodedOnceNotExponentially) {
  // Each array holds its successor twice: expanded naively this is 2^60 leaves.
  RawBinary shared;
  // Both references of array i name object i + 1, so 61 objects describe the whole value. The
  // depth of 60 has to stay within the nesting limit that the 600-level chain above exceeds.
  for (int i = 0; i < 60; ++i) shared.objects.push_back({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  shared.objects.push_back({0x10, 0x07});
  auto value = PropertyList::read(shared.build());
  ASSERT_TRUE(value);
  const Value* inner = &*value;
  // One path is followed through the second elements, 60 steps to the leaf 7. Comparing or
  // printing the whole value could visit all 2^60 leaves.
  for (int i = 0; i < 60; ++i) inner = &inner->at(1);
  EXPECT_EQ(inner->asInt64(), 7);
}

TEST(PropertyListTest, DeepXmlIsRefusedBeforeParsing) {
  std::string xml = "<plist>";
  // Nothing is closed, so the input is 100000 levels deep at its end; a parser that recursed per
  // element could run out of stack on it.
  for (int i = 0; i < 100000; ++i) xml += "<array>";
  Error error;
  EXPECT_FALSE(PropertyList::read(xml.data(), xml.size(), &error));
  EXPECT_EQ(error.code(), kPropertyListReadCorruptError);
}

TEST(PropertyListTest, FilesAreWrittenAtomicallyAndMissingFilesReported) {
  // TESSERA_HOME must name an existing, writable folder, as std::string cannot be built from the
  // null that getenv returns for an unset variable.
  std::string path = std::string(getenv("TESSERA_HOME")) + "/settings.plist";
  ASSERT_TRUE(PropertyList::writeFile(sampleValue(), path, PropertyListFormat::Binary));
  auto back = PropertyList::readFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sampleValue());

  Error error;
  // A missing file has its own code, which lets a caller tell "nothing saved yet" from a file that
  // is there but corrupt.
  EXPECT_FALSE(PropertyList::readFile(path + ".missing", &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
}

}  // namespace
}  // namespace tessera::foundation
