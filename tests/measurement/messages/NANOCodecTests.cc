// The codec through the message classes: round trips of every message with
// every slot set, the wire bytes the service and stored blobs rely on, and
// input that must be refused without a leak (the sanitized build checks).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOCodec.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/messages/MessageTesting.h"

namespace tessera::measurement {
namespace {

using foundation::Value;
using messagetest::dataOf;
using messagetest::hexOf;

// Frees a MessageInfo with the schema it was built for when the scope ends, including when an
// ASSERT leaves the test early. It cannot be copied, since two owners would free the same info.
// The info pointer stays writable so that NANOCopy can replace the message while ownership remains
// here.
struct OwnedInfo {
  const NANOMessageSchema& schema;
  MessageInfo* info;
  OwnedInfo(const NANOMessageSchema& s, MessageInfo* i) : schema(s), info(i) {}
  OwnedInfo(const OwnedInfo&) = delete;
  OwnedInfo& operator=(const OwnedInfo&) = delete;
  ~OwnedInfo() { NANOFree(schema, info); }
};

// Encodes info with the engine, decodes the bytes into a fresh MessageInfo.
MessageInfo* roundTrip(const NANOMessageSchema& schema, const MessageInfo* info, std::vector<uint8_t>* bytes) {
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The result is therefore returned even after a failure, and the caller must free it.
  EXPECT_GE(NANOEncode(schema, info, bytes), 0) << schema.name;
  auto* decoded = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  NANOInit(schema, decoded);
  EXPECT_TRUE(NANODecode(schema, bytes->data(), bytes->size(), decoded)) << schema.name;
  return decoded;
}

TEST(NANOCodecTest, EveryMessageWithEverySlotSetRoundTrips) {
  for (size_t m = 0; m < kNANOMessageSchemaCount; ++m) {
    const NANOMessageSchema& schema = *kNANOMessageSchemas[m];
    SCOPED_TRACE(schema.name);
    OwnedInfo full{schema, messagetest::fullMessage(schema)};
    std::vector<uint8_t> bytes;
    OwnedInfo decoded{schema, roundTrip(schema, full.info, &bytes)};
    EXPECT_EQ(messagetest::differences(schema, full.info, decoded.info), "");
    // And again: the bytes are a fixed point.
    std::vector<uint8_t> again;
    // NANOEncode returns the number of bytes written, so the count and the contents are both
    // compared.
    EXPECT_EQ(NANOEncode(schema, decoded.info, &again), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(again, bytes);
    // A copy holds the same slots, and survives the original.
    MessageInfo* copy = nullptr;
    // Starting from a null pointer, NANOCopy creates the message; the second call below hands it
    // one that already exists.
    ASSERT_TRUE(NANOCopy(schema, &copy, full.info));
    OwnedInfo ownedCopy{schema, copy};
    EXPECT_EQ(messagetest::differences(schema, full.info, copy), "");
    // Copying onto a message replaces it (the sanitized build sees a leak
    // if the old one is not freed).
    ASSERT_TRUE(NANOCopy(schema, &ownedCopy.info, decoded.info));
    EXPECT_EQ(messagetest::differences(schema, full.info, ownedCopy.info), "");
  }
}

TEST(NANOCodecTest, ClassesRoundTripThroughBytes) {
  OwnedInfo full{kAPMPBMeasurementBatchSchema, messagetest::fullMessage(kAPMPBMeasurementBatchSchema, 5, 2)};
  auto batch = APMPBMeasurementBatch::createWithMessageInfo(full.info);
  ASSERT_NE(batch, nullptr);
  // The class is built from a copy of full.info, so full stays owned by this test and can be
  // compared again after the trip through bytes.
  Value bytes = batch->protoBuffer();
  ASSERT_TRUE(bytes.isData());
  auto back = APMPBMeasurementBatch::createWithBuffer(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(messagetest::differences(kAPMPBMeasurementBatchSchema, full.info, back->messageInfo()), "");
  EXPECT_EQ(back->protoBuffer(), bytes);
}

TEST(NANOCodecTest, EmptyMessagesAreZeroBytesAndDecodeFromNothing) {
  // A null Value counts as an empty message. A Value of another type, such as a string, is
  // refused, as RefusesMalformedInput checks.
  auto response = APMPBExperimentResponse::createWithBuffer(Value());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(hexOf(response->protoBuffer()), "");
  auto fromEmpty = APMPBExperimentResponse::createWithBuffer(Value(Value::Data{}));
  ASSERT_NE(fromEmpty, nullptr);
  // Presence says nothing about the content of a repeated slot; callers have to look at the
  // array's size.
  EXPECT_TRUE(NANOHasField(fromEmpty.get(), 0)) << "a repeated field is never absent";
  EXPECT_EQ(NANOGetArray<APMPBSnapshot>(fromEmpty.get(), 0).size(), 0u);
  for (size_t m = 0; m < kNANOMessageSchemaCount; ++m) {
    const NANOMessageSchema& schema = *kNANOMessageSchemas[m];
    OwnedInfo empty{schema, static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)))};
    ASSERT_TRUE(NANOInit(schema, empty.info));
    // Filled beforehand to show that the encoder clears the output vector even when it has nothing
    // to write.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(NANOEncode(schema, empty.info, &bytes), 0) << schema.name;
    EXPECT_TRUE(bytes.empty());
  }
}

// The wire forms the service and stored blobs rely on, built through the
// accessors and compared byte for byte; each then decodes back to itself.
TEST(NANOCodecTest, GoldenBytes) {
  // The expected bytes are hex text. Adjacent literals join into one string and are split only to
  // show where a field or its payload begins.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<NANOMessageBase>()> build;
    const char* bytes;
  };
  // Each field starts with the key tag << 3 | wire type, itself a varint. Tag 1 as a varint gives
  // 08, tag 2 as length-delimited gives 12, and from tag 16 on the key takes two bytes: tag 25
  // length-delimited is 202, written ca01.
  const std::vector<Case> cases = {
      {"between alone", [] {
         auto filter = APMPBNumberFilter::createWithMessageInfo(nullptr);
         NANOSetInt32(filter.get(), 0, 4);
         return filter;
       }, "0804"},
      {"negative int32 is a ten-byte varint", [] {
         auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
         // Slot 12 has tag 12, so the key is 60. The value is sign-extended to 64 bits before it
         // is written: -60 ends in c4, eight ff bytes follow, and the last 01 carries bit 63.
         NANOSetInt32(bundle.get(), 12, -60);
         return bundle;
       }, "60c4ffffffffffffffff01"},
      {"bundle slots 6 and 20 go out as tags 26 and 27, in tag order", [] {
         auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
         // The slots are set out of order on purpose. The output goes by tag: slot 26 (tag 25),
         // slot 6 (tag 26), slot 20 (tag 27), slot 27 (tag 28).
         NANOSetString(bundle.get(), 20, "v");
         NANOSetInt64(bundle.get(), 6, 5);
         NANOSetString(bundle.get(), 26, "g");
         NANOSetBool(bundle.get(), 27, true);
         return bundle;
       }, "ca0101" "67" "d00105" "da010176" "e00101"},
      {"client version", [] {
         auto app = APMPBAppProperty::createWithMessageInfo(nullptr);
         // 10000 is 78 * 128 + 16: the low seven bits go first with the continuation bit, 90, then
         // 78 as 4e.
         NANOSetInt64(app.get(), 6, 10000);
         return app;
       }, "38904e"},
      {"false is written", [] {
         auto config = APMPBEventConfig::createWithMessageInfo(nullptr);
         // Presence is explicit, so a false that was set differs from a slot never set, which
         // writes nothing.
         NANOSetBool(config.get(), 1, false);
         return config;
       }, "1000"},
      {"repeated integers one tag per item, in order", [] {
         auto result = APMPBResultData::createWithMessageInfo(nullptr);
         // 300 becomes ac02, that is 44 + 2 * 128, and -1 takes ten bytes like any negative
         // integer.
         NANOSetArray(result.get(), 0, Value::array({5, 300, -1}));
         return result;
       }, "0805" "08ac02" "08ffffffffffffffffff01"},
      {"two array items are two tag-6 fields", [] {
         auto param = APMPBEventParam::createWithMessageInfo(nullptr);
         auto item = APMPBEventParam::createWithMessageInfo(nullptr);
         NANOSetString(item.get(), 0, "a");
         // The same item may be passed twice, since each entry is copied. Its encoding 0a0161 is
         // three bytes long, hence 3203 before each one.
         NANOSetArray(param.get(), 5, std::vector<const NANOMessageBase*>{item.get(), item.get()});
         return param;
       }, "3203" "0a0161" "3203" "0a0161"},
      {"a snapshot without experiments is its name", [] {
         auto snapshot = APMPBSnapshot::createWithMessageInfo(nullptr);
         NANOSetString(snapshot.get(), 0, "abt");
         return snapshot;
       }, "0a03616274"},
      {"an empty string is a field of length 0", [] {
         auto setting = APMPBSetting::createWithMessageInfo(nullptr);
         // An empty string is a value; only a null Value leaves the slot absent.
         NANOSetString(setting.get(), 1, "");
         return setting;
       }, "1200"},
      {"nested singular messages", [] {
         auto request = APMPBExperimentRequest::createWithMessageInfo(nullptr);
         auto app = APMPBAppProperty::createWithMessageInfo(nullptr);
         NANOSetString(app.get(), 0, "ios");
         // The request keeps its own copy, so app can be destroyed when the lambda returns. Its
         // five bytes follow the key 0a and the length 05.
         NANOSetMessage(request.get(), 0, app.get());
         return request;
       }, "0a05" "0a03696f73"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NANOMessageBase> message = c.build();
    Value bytes = message->protoBuffer();
    EXPECT_EQ(hexOf(bytes), c.bytes);
    std::vector<uint8_t> decodedBytes;
    const NANOMessageSchema& schema = message->schema();
    OwnedInfo decoded{schema, static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)))};
    NANOInit(schema, decoded.info);
    ASSERT_TRUE(NANODecode(schema, bytes.asData().data(), bytes.asData().size(), decoded.info));
    EXPECT_EQ(messagetest::differences(schema, message->messageInfo(), decoded.info), "");
  }
}

// Bytes other encoders write, and what they decode to.
TEST(NANOCodecTest, DecodesForeignForms) {
  // Packed repeated integers read like unpacked ones and go out unpacked.
  auto packed = APMPBResultData::createWithBuffer(dataOf("0a03 05 ac02  08 07"));
  ASSERT_NE(packed, nullptr);
  // The input holds 5 and 300 in one packed field of three bytes, then 7 as an unpacked one. Both
  // forms append to the same array in wire order.
  EXPECT_EQ(NANOGetArray(packed.get(), 0), Value::array({5, 300, 7}));
  EXPECT_EQ(hexOf(packed->protoBuffer()), "0805" "08ac02" "0807");

  // A singular string given twice keeps its first value; unknown tags are skipped.
  auto setting = APMPBSetting::createWithBuffer(dataOf("0a0161 7805 0a0162 a2060178 120176"));
  ASSERT_NE(setting, nullptr);
  // Protobuf decoders usually let the last value of a singular field win; here "a" stays although
  // "b" follows. The skipped fields are 7805, tag 15 as a varint, and a2060178, tag 100 with one
  // byte of content.
  EXPECT_EQ(NANOGetString(setting.get(), 0), Value("a"));
  EXPECT_EQ(NANOGetString(setting.get(), 1), Value("v"));

  // Any enum value decodes, and reads back.
  auto sdk = APMPBSdkResponse::createWithBuffer(dataOf("1007"));
  ASSERT_NE(sdk, nullptr);
  // Enum slots are read through the int32 accessor, and a number is not checked against the
  // declared values.
  EXPECT_EQ(NANOGetInt32(sdk.get(), 1), 7);
  EXPECT_FALSE(NANOHasField(sdk.get(), 2)) << "no snapshot without tag 3";

  // With tag 3 the snapshot's experiments decode like a top-level snapshot's.
  auto withSnapshot = APMPBSdkResponse::createWithBuffer(dataOf("1a0b 0a0161 1206 0803 1202 0a00"));
  ASSERT_NE(withSnapshot, nullptr);
  auto snapshot = NANOGetMessage<APMPBSnapshot>(withSnapshot.get(), 2);
  ASSERT_NE(snapshot, nullptr);
  auto experiments = NANOGetArray<APMPBExperiment>(snapshot.get(), 1);
  // The snapshot's 11 bytes are the name "a" and one experiment of six bytes: 0803 sets its slot 0
  // to 3, and 1202 0a00 adds one flag whose first field is an empty string.
  ASSERT_EQ(experiments.size(), 1u);
  EXPECT_EQ(NANOGetInt32(experiments[0].get(), 0), 3);
  EXPECT_EQ(NANOGetArray<APMPBFlag>(experiments[0].get(), 1).size(), 1u);

  // An embedded message of length 0 is present and empty; absent is absent.
  auto request = APMPBExperimentRequest::createWithBuffer(dataOf("0a00"));
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(NANOHasField(request.get(), 0));
  auto app = NANOGetMessage<APMPBAppProperty>(request.get(), 0);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(hexOf(app->protoBuffer()), "");
  auto bare = APMPBExperimentRequest::createWithBuffer(dataOf("1200"));
  ASSERT_NE(bare, nullptr);
  // The input 1200 is one empty item for tag 2, so the message is not empty, yet slot 0 was never
  // given.
  EXPECT_FALSE(NANOHasField(bare.get(), 0));

  // The declared default of the configuration's tag 8 is not a value.
  auto config = APMPBMeasurementConfig::createWithBuffer(dataOf("0801"));
  ASSERT_NE(config, nullptr);
  // Slot 7 counts as present only if tag 8 was on the wire. The input 4000 below gives it the
  // value 0, and that is enough.
  EXPECT_FALSE(NANOHasField(config.get(), 7));
  EXPECT_EQ(NANOGetInt64(config.get(), 0), 1);
  auto withFlag = APMPBMeasurementConfig::createWithBuffer(dataOf("4000"));
  ASSERT_NE(withFlag, nullptr);
  EXPECT_TRUE(NANOHasField(withFlag.get(), 7));

  // Text that is not UTF-8 decodes, and reads as no text.
  auto param = APMPBEventParam::createWithBuffer(dataOf("0a02c328"));
  ASSERT_NE(param, nullptr);
  EXPECT_TRUE(NANOHasField(param.get(), 0));
  // In UTF-8 the byte c3 must be followed by a continuation byte, and 28 is not one. A null string
  // therefore does not prove that the field is absent; NANOHasField tells the two apart.
  EXPECT_TRUE(NANOGetString(param.get(), 0).isNull());
  EXPECT_EQ(hexOf(param->protoBuffer()), "0a02c328") << "the bytes are carried as they came";
}

TEST(NANOCodecTest, RefusesMalformedInput) {
  // Tag 3 of EventParam is a varint with key 18, so 1a gives it the wrong wire type. Nine varint
  // bytes carry 63 bits, which leaves one bit for the tenth: 7f there overflows, and an eleventh
  // byte is too many. Tag 6 (key 32) is the repeated item; in the last two cases the outer lengths
  // are right and the fault is inside an item.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated varint", "08"},
      {"truncated string", "0a05616263"},
      {"truncated item", "320312"},
      {"wrong wire type", "1a0104"},
      {"eleven-byte varint", "18ffffffffffffffffffff01"},
      {"varint beyond 64 bits", "18ffffffffffffffffff7f"},
      {"an item that does not decode fails its message", "3200 3202 1a05"},
      {"an array item nested in a broken item", "3204 3202 1a05"},
  };
  test::LogCapture log;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // A failure at any depth must give null and not a partly filled message. What had been decoded
    // by then has to be freed, which the sanitized build checks.
    EXPECT_EQ(APMPBEventParam::createWithBuffer(dataOf(bytes)), nullptr);
  }
  EXPECT_TRUE(log.contains("<ERROR> EventParam decoder failed: Unable to decode repeated EventParam"));
  // A repeated integer field given an overlong varint.
  EXPECT_EQ(APMPBResultData::createWithBuffer(dataOf("08ffffffffffffffffffff01")), nullptr);
  // Not data at all.
  EXPECT_EQ(APMPBEventParam::createWithBuffer(Value("0804")), nullptr);
}

TEST(NANOCodecTest, StringsUpToOneMebibyte) {
  test::LogCapture log;
  // The limit itself must pass and one byte more must fail.
  for (size_t length : {size_t{1048576}, size_t{1048577}}) {
    Value::Data bytes = {0x12};  // Setting.value
    uint64_t n = length;
    // Writes the length as a varint, low seven bits first, with the top bit set on each byte but
    // the last: 1048576 becomes 80 80 40.
    while (n >= 0x80) {
      bytes.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.resize(bytes.size() + length, 'x');
    // Inside a repeated item too, so the two-pass decoder meets it.
    auto setting = APMPBSetting::createWithBuffer(Value(bytes));
    // The whole setting, key and length included, becomes one item of tag 4, which is slot 3 of
    // the configuration.
    Value::Data config = {0x22};
    n = bytes.size();
    while (n >= 0x80) {
      config.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    config.push_back(static_cast<uint8_t>(n));
    config.insert(config.end(), bytes.begin(), bytes.end());
    auto measurementConfig = APMPBMeasurementConfig::createWithBuffer(Value(config));
    // The limit applies to the string and not to the message around it: with one key byte and
    // three length bytes the accepted item is 1048580 bytes long, already above the limit.
    if (length == 1048576) {
      ASSERT_NE(setting, nullptr);
      EXPECT_EQ(NANOGetString(setting.get(), 1).asString().size(), length);
      ASSERT_NE(measurementConfig, nullptr);
      EXPECT_EQ(NANOGetArray<APMPBSetting>(measurementConfig.get(), 3).size(), 1u);
    } else {
      EXPECT_EQ(setting, nullptr);
      EXPECT_EQ(measurementConfig, nullptr);
    }
  }
  EXPECT_TRUE(log.contains("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"));
}

// A chain of depth messages, each in the previous one's recursive field.
Value::Data nested(int depth, uint8_t tag) {
  // The depth counts the outermost message and the innermost, which is empty: depth 1 gives no
  // bytes, depth 2 gives 3200, depth 3 gives 32023200.
  Value::Data bytes;
  for (int level = 1; level < depth; ++level) {
    // The key is pushed as a single byte, so the tag must lie between 1 and 15; tag 6 gives 32.
    Value::Data outer = {static_cast<uint8_t>(tag << 3 | 2)};
    uint64_t n = bytes.size();
    // Needed once the inner message exceeds 127 bytes. Each level adds two bytes at first, so
    // depth 65 reaches 128 and the next level needs a two-byte length.
    while (n >= 0x80) {
      outer.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    outer.push_back(static_cast<uint8_t>(n));
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes = std::move(outer);
  }
  return bytes;
}

// Depth 100 is the deepest tree accepted and 101 the first refused. A failed ASSERT only returns
// from this function, so the caller still signals its semaphore and the test does not have to wait
// for the deadline.
void checkNesting() {
  for (int depth : {100, 101}) {
    SCOPED_TRACE(depth);
    Value param(nested(depth, 6));
    Value entity(nested(depth, 6));
    auto paramMessage = APMPBEventParam::createWithBuffer(param);
    auto entityMessage = APMPBRuntimeEntity::createWithBuffer(entity);
    if (depth == 100) {
      ASSERT_NE(paramMessage, nullptr);
      ASSERT_NE(entityMessage, nullptr);
      EXPECT_EQ(paramMessage->protoBuffer(), param);
      EXPECT_EQ(entityMessage->protoBuffer(), entity);
      // Copying walks the tree as well, so it has to cope with the full depth on the same stack.
      auto copy = APMPBEventParam::createWithMessageInfo(paramMessage->messageInfo());
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->protoBuffer(), param);
    } else {
      EXPECT_EQ(paramMessage, nullptr);
      EXPECT_EQ(entityMessage, nullptr);
    }
  }
}

// The engine's queue runs on the shared worker threads: a tree as deep as
// the decoder accepts must fit their stacks, both ways.
TEST(NANOCodecTest, NestingUpToOneHundredLevelsOnAWorkerThread) {
  auto queue = dispatch::Queue::createSerial("messages.nesting");
  test::LogCapture log;
  dispatch::Semaphore done(0);
  // The block refers to done on this stack frame, so the test waits for the signal before going
  // on.
  queue->async([&done] {
    checkNesting();
    done.signal();
  });
  ASSERT_TRUE(done.wait(test::kWaitDeadlineSeconds)) << "the worker never finished";
  EXPECT_TRUE(log.contains("messages nested too deep"));
}

TEST(NANOCodecTest, CopiesAreDeepInEveryDirection) {
  // From a MessageInfo: changing or freeing the source leaves the object alone.
  MessageInfo* source = messagetest::fullMessage(kAPMPBExperimentRequestSchema);
  auto request = APMPBExperimentRequest::createWithMessageInfo(source);
  ASSERT_NE(request, nullptr);
  const Value before = request->protoBuffer();
  // values[0] of the request is the app message's own MessageInfo, and values[0] inside that is
  // its first string. Changing the nested cell would show a copy that shares sub-messages.
  NANOSetStringCell(&static_cast<MessageInfo*>(source->values[0])->values[0], "x", 1);
  // After this the sanitized build also catches a request that still points into the source.
  NANOFree(kAPMPBExperimentRequestSchema, source);
  EXPECT_EQ(request->protoBuffer(), before);

  // Get: the sub-message handed out is a copy.
  auto app = NANOGetMessage<APMPBAppProperty>(request.get(), 0);
  ASSERT_NE(app, nullptr);
  NANOSetString(app.get(), 0, "android");
  EXPECT_EQ(request->protoBuffer(), before);
  auto clients = NANOGetArray<APMPBClientProperty>(request.get(), 1);
  ASSERT_EQ(clients.size(), 3u);
  // Empties a slot in one of the copied items, so that array items are tested as well as the
  // singular message.
  NANOSetArray(clients[0].get(), 4, Value());
  EXPECT_EQ(request->protoBuffer(), before);

  // Set: later changes to the argument do not reach the message.
  NANOSetMessage(request.get(), 0, app.get());
  NANOSetArray(request.get(), 1, clients);
  const Value after = request->protoBuffer();
  // Shows that the edited copies did arrive. Without it, a setter that did nothing would pass the
  // comparisons below.
  EXPECT_NE(after, before);
  NANOSetString(app.get(), 0, "other");
  NANOSetString(clients[1].get(), 0, "other");
  // Destroying the arguments goes further than editing them: the message must not refer to their
  // memory either.
  clients.clear();
  app.reset();
  EXPECT_EQ(request->protoBuffer(), after);
  // The message returned by NANOGetMessage is a temporary that lives to the end of the full
  // expression, long enough for the string to be read from it.
  EXPECT_EQ(NANOGetString(NANOGetMessage<APMPBAppProperty>(request.get(), 0).get(), 0), Value("android"));

  // Another message's MessageInfo is refused.
  auto snapshot = APMPBSnapshot::createWithMessageInfo(nullptr);
  // Info made for a snapshot must not be read with the slot layout of a flag, so creation gives
  // null.
  EXPECT_EQ(APMPBFlag::createWithMessageInfo(snapshot->messageInfo()), nullptr);
}

TEST(NANOCodecTest, SlotsFreeAndRefill) {
  test::LogCapture log;
  OwnedInfo bundle{kAPMPBMeasurementBundleSchema, messagetest::fullMessage(kAPMPBMeasurementBundleSchema, 1, 2)};
  // The bundle has 42 slots, so 42 is the first index past the end.
  EXPECT_FALSE(NANODeallocField(kAPMPBMeasurementBundleSchema, bundle.info, 42));
  EXPECT_TRUE(log.contains("<ERROR> MeasurementBundle: Cannot deallocate field 42: Unknown field"));
  ASSERT_TRUE(NANODeallocField(kAPMPBMeasurementBundleSchema, bundle.info, 1));
  // Freeing a repeated slot releases its items but keeps an empty header, because the encoder
  // treats a missing header as an error. A singular slot, like slot 8 below, goes back to null,
  // which means absent.
  auto* events = static_cast<NANORepeatedField*>(bundle.info->values[1]);
  ASSERT_NE(events, nullptr) << "the header stays";
  EXPECT_EQ(events->count, 0u);
  EXPECT_EQ(events->items, nullptr);
  ASSERT_TRUE(NANODeallocField(kAPMPBMeasurementBundleSchema, bundle.info, 8));
  EXPECT_EQ(bundle.info->values[8], nullptr);

  // A string cell without bytes cannot be encoded: no buffer comes out.
  bundle.info->values[8] = std::calloc(1, sizeof(NANOStringCell));
  std::vector<uint8_t> bytes{1};
  // On failure the result is -1 and the vector is emptied, so neither the old content nor a
  // half-written message is left for the caller.
  EXPECT_EQ(NANOEncode(kAPMPBMeasurementBundleSchema, bundle.info, &bytes), -1);
  EXPECT_TRUE(bytes.empty());

  // A missing header is reported by name.
  void* header = bundle.info->values[37];
  // Slot 8 still holds the cell without bytes, yet the encoder has to report the missing header of
  // slot 37. The pointer is kept aside because nothing else refers to that header.
  bundle.info->values[37] = nullptr;
  EXPECT_EQ(NANOEncode(kAPMPBMeasurementBundleSchema, bundle.info, &bytes), -1);
  EXPECT_TRUE(log.contains("<ERROR> MeasurementBundle Encoder: 'experiment_ids' should have been allocated"));
  // Put back so that OwnedInfo frees the header with the rest of the bundle; otherwise it would
  // leak.
  bundle.info->values[37] = header;
}

}  // namespace
}  // namespace tessera::measurement
