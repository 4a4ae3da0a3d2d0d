/*
 * Exercises the crash record writer and its reader against each other on real files under the test
 * home. Writer calls build one JSON line per section through start and end calls that must nest,
 * closing the file reports its size, and the reader then parses the lines back into values.
 * Direct, buffered and batched writing must give the same content, so several tests write one way
 * and compare with another or with exact text. The rest covers refusals (torn lines, oversized or
 * missing files, bad handles) and the low-level helpers for hex decoding, short writes and
 * numbers. The tests share the home folder, but each uses its own file names.
 */
#include "crash/capture/CRSFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crash/capture/CRSFileReader.h"
#include "crash/report/CRSFileManager.h"
#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

using test::fileText;

// The line pins the bytes and the value pins the meaning. Comparing values alone would miss a
// changed key order, since nlohmann::json keeps object keys sorted.
struct WriterCase {
  const char* name;
  std::function<void(CRSFile*)> write;
  const char* line;  // the exact text, without the newline
  nlohmann::json value;
};

// Each case writes one section; the line must be the exact text, parse as
// JSON on its own, and come back through the reader.
TEST(CRSFileTest, SectionsAreExactJsonLinesThatTheReaderReturns) {
  const std::vector<WriterCase> cases = {
      {"one unsigned", [](CRSFile* f) {
         CRSFileWriteSectionStart(f, "s");
         CRSFileWriteHashStart(f);
         CRSFileWriteHashEntryUint64(f, "k", 1);
         CRSFileWriteHashEnd(f);
         CRSFileWriteSectionEnd(f);
       }, R"({"s":{"k":1}})", {{"s", {{"k", 1}}}}},
      {"numbers at the edges", [](CRSFile* f) {
         CRSFileWriteSectionStart(f, "n");
         CRSFileWriteHashStart(f);
         CRSFileWriteHashEntryUint64(f, "zero", 0);
         // The widest unsigned value needs 20 digits.
         CRSFileWriteHashEntryUint64(f, "max", UINT64_MAX);
         CRSFileWriteHashEntryInt64(f, "minus", -1);
         // The magnitude 9223372036854775808 is one more than INT64_MAX, so it cannot be had by
         // negating the value as an int64_t.
         CRSFileWriteHashEntryInt64(f, "min", INT64_MIN);
         CRSFileWriteHashEntryBoolean(f, "t", true);
         CRSFileWriteHashEntryBoolean(f, "f", false);
         CRSFileWriteHashEnd(f);
         CRSFileWriteSectionEnd(f);
       }, R"({"n":{"zero":0,"max":18446744073709551615,"minus":-1,"min":-9223372036854775808,"t":true,"f":false}})",
       {{"n", {{"zero", 0}, {"max", UINT64_MAX}, {"minus", -1}, {"min", INT64_MIN}, {"t", true}, {"f", false}}}}},
      {"nesting and commas", [](CRSFile* f) {
         CRSFileWriteSectionStart(f, "threads");
         CRSFileWriteArrayStart(f);
         CRSFileWriteHashStart(f);
         // The key goes out without a value, and the array started next becomes that value, so no
         // comma may come between them.
         CRSFileWriteHashKey(f, "stack");
         CRSFileWriteArrayStart(f);
         CRSFileWriteArrayEntryUint64(f, 1);
         CRSFileWriteArrayEntryUint64(f, 2);
         CRSFileWriteArrayEnd(f);
         CRSFileWriteHashEntryBoolean(f, "crashed", true);
         CRSFileWriteHashEnd(f);
         // An empty hash between two entries checks that commas survive a container being opened
         // and closed: the one before it and the one before 3 must both appear, giving },{},3.
         CRSFileWriteHashStart(f);
         CRSFileWriteHashEnd(f);
         CRSFileWriteArrayEntryUint64(f, 3);
         CRSFileWriteArrayEnd(f);
         CRSFileWriteSectionEnd(f);
       }, R"({"threads":[{"stack":[1,2],"crashed":true},{},3]})",
       {{"threads", {{{"stack", {1, 2}}, {"crashed", true}}, nlohmann::json::object(), 3}}}},
      {"plain strings escaped", [](CRSFile* f) {
         CRSFileWriteSectionStart(f, "p");
         CRSFileWriteHashStart(f);
         CRSFileWriteHashEntryString(f, "q", "say \"hi\"");
         CRSFileWriteHashEntryString(f, "b", "a\\b");
         CRSFileWriteHashEntryString(f, "n", "one\ntwo\t\x01");
         CRSFileWriteHashEntryString(f, "empty", "");
         // A null pointer gives JSON null, which stays distinct from the empty string written just
         // before.
         CRSFileWriteHashEntryString(f, "none", nullptr);
         CRSFileWriteHashEnd(f);
         CRSFileWriteSectionEnd(f);
       }, R"({"p":{"q":"say \"hi\"","b":"a\\b","n":"one\ntwo\t\u0001","empty":"","none":null}})",
       {{"p", {{"q", "say \"hi\""}, {"b", "a\\b"}, {"n", "one\ntwo\t\x01"}, {"empty", ""}, {"none", nullptr}}}}},
      {"hex strings and skipped empty strings", [](CRSFile* f) {
         const std::string empty;
         const std::string some = "v1.0";
         CRSFileWriteSectionStart(f, "h");
         CRSFileWriteHashStart(f);
         // The two entries without text come first on purpose: they leave out the key as well, and
         // the entry after them must follow the opening brace with no comma.
         CRSFileWriteHashEntryNSString(f, "skipped", &empty);
         CRSFileWriteHashEntryNSString(f, "absent", nullptr);
         CRSFileWriteHashEntryHexEncodedString(f, "abc", "abc");
         CRSFileWriteHashEntryNSString(f, "version", &some);
         CRSFileWriteHashEntryHexEncodedString(f, "none", nullptr);
         CRSFileWriteHashKey(f, "list");
         CRSFileWriteArrayStart(f);
         // The quote is 0x22 and the newline 0x0a, so this becomes 220a and needs no escaping.
         CRSFileWriteArrayEntryHexEncodedString(f, "\"\n");
         CRSFileWriteArrayEntryString(f, "x");
         CRSFileWriteArrayEnd(f);
         CRSFileWriteHashEnd(f);
         CRSFileWriteSectionEnd(f);
       }, R"({"h":{"abc":"616263","version":"v1.0","none":null,"list":["220a","x"]}})",
       {{"h", {{"abc", "616263"}, {"version", "v1.0"}, {"none", nullptr}, {"list", {"220a", "x"}}}}}},
      {"scalar section", [](CRSFile* f) {
         CRSFileWriteSectionStart(f, "count");
         CRSFileWriteArrayStart(f);
         CRSFileWriteArrayEnd(f);
         CRSFileWriteSectionEnd(f);
       }, R"({"count":[]})", {{"count", nlohmann::json::array()}}},
  };
  // Both modes must produce the same bytes from the same calls.
  for (bool buffered : {false, true}) {
    const std::string path = test::homePath() + "/cases.crsrecord";
    // Opening appends, so the lines of the unbuffered pass would otherwise still be there in the
    // buffered one and throw off each size and the final text.
    std::remove(path.c_str());
    std::string expected;
    for (const auto& c : cases) {
      // Each case opens the same path again, so the reported size is a running total: the first
      // line has 13 characters and closes at 14 with its newline, and the second case starts from
      // there.
      CRSFile file;
      ASSERT_TRUE(CRSFileInit(&file, path.c_str(), buffered)) << c.name;
      c.write(&file);
      uint64_t size = 0;
      ASSERT_TRUE(CRSFileCloseWithOffset(&file, &size));
      expected += std::string(c.line) + "\n";
      EXPECT_EQ(size, expected.size()) << c.name << ": bytes written count the file's earlier size";
      EXPECT_EQ(file.fd, -1);
      // Checks the table itself, so that a later mismatch from the reader cannot come from a line
      // and a value that disagree.
      EXPECT_EQ(nlohmann::json::parse(c.line), c.value) << c.name;
    }
    EXPECT_EQ(fileText(path), expected) << (buffered ? "buffered" : "unbuffered");
    auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*sections)[i], cases[i].value) << cases[i].name;
  }
}

TEST(CRSFileTest, BufferedWritesLongerThanTheBufferArriveWhole) {
  const std::string path = test::homePath() + "/long.crsrecord";
  std::string message(5000, 'x');
  // A repeating alphabet rather than a single letter, so that a piece lost, doubled or out of
  // order changes the text even where the length still fits.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  CRSFile file;
  ASSERT_TRUE(CRSFileInitWithPathMode(&file, path.c_str(), false, true));
  CRSFileWriteSectionStart(&file, "log");
  CRSFileWriteHashStart(&file);
  CRSFileWriteHashEntryString(&file, "msg", message.c_str());
  CRSFileWriteHashEntryHexEncodedString(&file, "hex", message.c_str());
  CRSFileWriteHashEnd(&file);
  CRSFileWriteSectionEnd(&file);
  ASSERT_TRUE(CRSFileClose(&file));
  auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
  ASSERT_TRUE(sections && sections->size() == 1);
  EXPECT_EQ((*sections)[0]["log"]["msg"], message);
  // The hex form is 10000 digits, twice the message, and must decode to the same text.
  EXPECT_EQ(CRSFileHexDecodeString((*sections)[0]["log"]["hex"].get<std::string>()), message);
}

// A crash-time batch in the caller's memory: nothing reaches the file until
// the batch fills or ends, and what arrives is what direct writes give.
TEST(CRSFileTest, ABatchHoldsWritesUntilItFillsOrEndsAndChangesNothingWritten) {
  const std::string direct = test::homePath() + "/direct.crsrecord";
  const std::string batched = test::homePath() + "/batched.crsrecord";
  // Longer than the 256 byte batch below, so this one string must force a write while its section
  // is still open.
  const std::string longText(700, 'q');
  // The section is {"small":[1,22,333]}, 21 bytes with its newline, which leaves the batch plenty
  // of room.
  auto writeSections = [&](CRSFile* file) {
    CRSFileWriteSectionStart(file, "small");
    CRSFileWriteArrayStart(file);
    for (uint64_t value : {1u, 22u, 333u}) CRSFileWriteArrayEntryUint64(file, value);
    CRSFileWriteArrayEnd(file);
    CRSFileWriteSectionEnd(file);
  };
  CRSFile plain;
  ASSERT_TRUE(CRSFileInitWithPathMode(&plain, direct.c_str(), false, false));
  writeSections(&plain);
  CRSFileWriteSectionStart(&plain, "long");
  CRSFileWriteHashStart(&plain);
  CRSFileWriteHashEntryString(&plain, "text", longText.c_str());
  CRSFileWriteHashEnd(&plain);
  CRSFileWriteSectionEnd(&plain);
  ASSERT_TRUE(CRSFileClose(&plain));

  CRSFile file;
  ASSERT_TRUE(CRSFileInitWithPathMode(&file, batched.c_str(), false, false));
  // Pending bytes live in this array, so it must outlive the batch, up to CRSFileEndBatch.
  char batch[256];
  CRSFileBeginBatch(&file, batch, sizeof(batch));
  writeSections(&file);
  EXPECT_EQ(fs::file_size(batched), 0u) << "a batch that has room writes nothing yet";
  CRSFileWriteSectionStart(&file, "long");
  CRSFileWriteHashStart(&file);
  CRSFileWriteHashEntryString(&file, "text", longText.c_str());
  // Checked before the section and the batch are ended, so only the batch filling up can have
  // caused the write.
  EXPECT_GT(fs::file_size(batched), 0u) << "a full batch goes out";
  CRSFileWriteHashEnd(&file);
  CRSFileWriteSectionEnd(&file);
  CRSFileEndBatch(&file);
  EXPECT_EQ(fs::file_size(batched), fs::file_size(direct)) << "ending the batch writes the rest";
  CRSFileWriteSectionStart(&file, "after");
  CRSFileWriteHashStart(&file);
  CRSFileWriteHashEnd(&file);
  CRSFileWriteSectionEnd(&file);
  // Checked before the close, so the growth cannot come from closing the file.
  EXPECT_GT(fs::file_size(batched), fs::file_size(direct)) << "after the batch, writes go out at once";
  ASSERT_TRUE(CRSFileClose(&file));
  auto expected = CRSFileReadSections(direct.c_str(), false, nullptr);
  auto got = CRSFileReadSections(batched.c_str(), false, nullptr);
  ASSERT_TRUE(expected && got && got->size() == 3);
  // The direct file has no "after" section, so it is removed before the two are compared.
  got->pop_back();
  EXPECT_EQ(*got, *expected);
}

TEST(CRSFileTest, TheReaderSkipsTornAndMalformedLinesAndAppliesTheTransform) {
  const std::string path = test::homePath() + "/torn.crsrecord";
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the reader opens it.
  std::ofstream(path) << "{\"a\":1}\n"
                      << "{\"bad\":\"\xff\"}\n"  // not UTF-8
                      << "not json\n"
                      << "\n"
                      << "{\"b\":2}\n"
                      << "{\"c\":{\"d\":[1,2";  // torn
  auto all = CRSFileReadSections(path.c_str(), false, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<nlohmann::json>{{{"a", 1}}, {{"b", 2}}}));

  // The transform decides per parsed line: nullopt drops it, and a returned value takes its place.
  // Here {"a":1} is dropped and {"b":2} becomes plain 2.
  auto onlyB = CRSFileReadSections(path.c_str(), false, [](nlohmann::json line) -> std::optional<nlohmann::json> {
    if (!line.contains("b")) return std::nullopt;
    return line["b"];
  });
  ASSERT_TRUE(onlyB);
  EXPECT_EQ(*onlyB, std::vector<nlohmann::json>{2});
}

// A record file grown past any run's size (damaged, or planted) is refused
// before it is read: sparse files of that size cost nothing to make here and
// would cost their whole size to read.
TEST(CRSFileTest, FilesPastTheReadLimitAreRefusedUnread) {
  test::CrashTestContext context;
  CRSFileManager files(test::homePath() + "/crash-root");
  // The limit itself is still accepted; one byte more is not.
  for (uint64_t size : {kCRSFileMaximumReadLength, kCRSFileMaximumReadLength + 1}) {
    SCOPED_TRACE(size);
    const std::string path = test::homePath() + "/sized.crsrecord";
    std::ofstream(path) << "{\"a\":1}\n";
    // Growing the file leaves the first line intact and adds a hole that reads as zero bytes. That
    // tail is no JSON, so the reader skips it and the first section is still found.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const bool fits = size <= kCRSFileMaximumReadLength;
    // Must come before the section read, which removes a file it refuses.
    EXPECT_EQ(files.dataWithContentsOfFile(path).has_value(), fits);
    auto sections = CRSFileReadSections(path.c_str(), true, nullptr);
    EXPECT_EQ(sections.has_value(), fits);
    if (fits) {
      EXPECT_EQ(sections->front(), (nlohmann::json{{"a", 1}}));
    }
    // A refused file is dropped like an unreadable one when asked.
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, fits);
    unlink(path.c_str());
  }
}

TEST(CRSFileTest, MissingFilesAndBadHandlesFailWithoutHarm) {
  test::CrashTestContext context;
  const std::string missing = test::homePath() + "/missing.crsrecord";
  EXPECT_FALSE(CRSFileReadSections(missing.c_str(), true, nullptr));
  EXPECT_FALSE(CRSFileReadSections(nullptr, false, nullptr));
  EXPECT_NE(context.text("sdk.log").find("WARN  [CRSFileReadSections:"), std::string::npos);
  EXPECT_NE(context.text("sdk.log").find("Unable to read file " + missing), std::string::npos);

  CRSFile file;
  // The parent folder is missing, so the open fails with the system's "No such file or directory",
  // which the last check looks for in the log.
  EXPECT_FALSE(CRSFileInit(&file, (test::homePath() + "/no/such/folder/x").c_str(), false));
  EXPECT_FALSE(CRSFileInit(nullptr, "x", false));
  EXPECT_FALSE(CRSFileInit(&file, nullptr, false));
  EXPECT_FALSE(CRSFileIsOpen(nullptr));
  // Not null, so a null check alone would let it through; the close must return false without
  // reading from that address.
  EXPECT_FALSE(CRSFileClose(reinterpret_cast<CRSFile*>(16)));
  EXPECT_NE(context.text("sdk.log").find("Error: Unable to open file No such file or directory"), std::string::npos);
}

TEST(CRSFileTest, HexDecoding) {
  struct Case {
    std::string input;
    // nullopt means the decoded bytes are not UTF-8. An empty input is no failure and gives an
    // empty string.
    std::optional<std::string> expected;
  };
  // Digits of either case count: 4A is J and 4b is K. The bytes eda080 would spell U+D800, which
  // UTF-8 does not allow, while f09f9880 is the four byte form of U+1F600.
  const std::vector<Case> cases = {
      {"616263", "abc"},
      {"4A4b", "JK"},
      {"", ""},
      {"61626", "ab"},            // odd last character ignored
      {"6162zz63", "ab"},         // stops at the first bad pair
      {"c3a9", "\xc3\xa9"},       // UTF-8
      {"ff", std::nullopt},       // not UTF-8
      {"c3", std::nullopt},       // a cut sequence
      {"eda080", std::nullopt},   // a lone surrogate
      {"f09f9880", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(CRSFileHexDecodeString(c.input), c.expected) << c.input;
}

// A system that takes a write only in part: the loop continues with the rest,
// gives up after 50 calls, and fails on an answer of 0 or a negative one.
TEST(CRSFileTest, TheWriteLoopContinuesShortWritesUpToFiftyCalls) {
  struct Sink {
    std::string received;
    int calls = 0;
    // The most bytes taken in one call; 0 or a negative number is handed back as the answer
    // itself.
    long perCall = 1;
  };
  auto write = [](const void* bytes, size_t length, void* context) -> long {
    auto& sink = *static_cast<Sink*>(context);
    // Counted before the early return, so that failing calls show up in the count too.
    ++sink.calls;
    if (sink.perCall <= 0) return sink.perCall;
    size_t taken = std::min<size_t>(length, static_cast<size_t>(sink.perCall));
    sink.received.append(static_cast<const char*>(bytes), taken);
    return static_cast<long>(taken);
  };
  Sink oneByte;
  EXPECT_TRUE(CRSFileLoopWithWriteBlock("hello", 5, write, &oneByte));
  EXPECT_EQ(oneByte.received, "hello");
  EXPECT_EQ(oneByte.calls, 5);

  Sink tooLong;
  // Holds 51 bytes despite its name: at one byte a call, the 50 calls allowed leave one byte
  // unwritten, and the loop reports failure.
  std::string fifty(51, 'x');
  EXPECT_FALSE(CRSFileLoopWithWriteBlock(fifty.data(), fifty.size(), write, &tooLong));
  EXPECT_EQ(tooLong.calls, 50);

  for (long answer : {0L, -1L}) {
    Sink failing{{}, 0, answer};
    EXPECT_FALSE(CRSFileLoopWithWriteBlock("x", 1, write, &failing));
    // Neither answer is tried again.
    EXPECT_EQ(failing.calls, 1);
  }
  Sink none;
  // With nothing to write the loop reports failure, not success.
  EXPECT_FALSE(CRSFileLoopWithWriteBlock("x", 0, write, &none));
}

TEST(CRSFileTest, DescriptorNumberWriters) {
  const std::string path = test::homePath() + "/numbers";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CRSFileWriteUInt64NumberToFileDescriptor(fd, 0, false));
  // The flag selects hex, in lower case and without a prefix.
  EXPECT_TRUE(CRSFileWriteUInt64NumberToFileDescriptor(fd, 255, true));
  EXPECT_TRUE(CRSFileWriteInt64NumberToFileDescriptor(fd, -42));
  EXPECT_TRUE(CRSFileWriteUInt64NumberToFileDescriptor(fd, UINT64_MAX, true));
  ::close(fd);
  // The writers add no separators: 0, then ff, then -42, then sixteen f digits for the largest
  // value.
  EXPECT_EQ(fileText(path), "0ff-42ffffffffffffffff");
}

}  // namespace
}  // namespace tessera
