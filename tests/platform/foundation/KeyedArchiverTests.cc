/*
 * Sends object graphs and plain values through KeyedArchiver and back through KeyedUnarchiver,
 * then checks how unexpected or damaged archives are refused. A class writes its fields under
 * string keys in encodeWithCoder, and a decode function registered under its archive name rebuilds
 * it, so keys and names must agree on both sides. The caller lists the classes it accepts when
 * decoding an object. An error met anywhere inside comes out at the outermost call as an empty
 * result with the Error filled in.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessera::foundation {
namespace {

// A small object graph: a token with a nested expiry record and a list of
// tags, the shape of what the service clients keep in archives.
class Expiry : public Archivable {
 public:
  Date date;
  int64_t status = 0;

  std::string archiveClassName() const override { return "TestExpiry"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(Value(date), "date");
    coder.encodeInt64(status, "status");
  }
  // Builds a default object first and fills it in, so a key that is absent from the archive simply
  // leaves a default value.
  static std::shared_ptr<Archivable> decode(KeyedUnarchiver& coder) {
    auto expiry = std::make_shared<Expiry>();
    expiry->date = coder.decodeValueOfType(Value::Type::Date, "date").asDate();
    expiry->status = coder.decodeInt64("status");
    return expiry;
  }
};

class Token : public Archivable {
 public:
  std::string token;
  bool valid = false;
  double score = 0;
  std::shared_ptr<Expiry> expiry;
  std::vector<std::shared_ptr<Expiry>> history;
  std::map<std::string, std::shared_ptr<Expiry>> byName;
  Value extra;

  // This name, and not the C++ one, goes into the archive. The same text has to be used for
  // registering the class and for asking for it when decoding.
  std::string archiveClassName() const override { return "TestToken"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(Value(token), "token");
    coder.encodeBool(valid, "valid");
    coder.encodeDouble(score, "score");
    // The cast selects the overload that takes a shared pointer to an Archivable. A null expiry
    // stays null through it and so leaves nothing under the key.
    coder.encodeObject(std::static_pointer_cast<const Archivable>(expiry), "expiry");
    coder.encodeObjectArray(history, "history");
    coder.encodeObjectDictionary(byName, "byName");
    coder.encodeObject(extra, "extra");
  }
  static std::shared_ptr<Archivable> decode(KeyedUnarchiver& coder) {
    auto token = std::make_shared<Token>();
    // Nothing is checked here: a value of the wrong kind is noted by the unarchiver and fails the
    // decoding as a whole, so a half-filled token never reaches the caller.
    token->token = coder.decodeValueOfType(Value::Type::String, "token").asString();
    token->valid = coder.decodeBool("valid");
    token->score = coder.decodeDouble("score");
    token->expiry = coder.decodeObjectOfClass<Expiry>("TestExpiry", "expiry");
    token->history = coder.decodeObjectArrayOfClass<Expiry>("TestExpiry", "history");
    // This call accepts a list of classes and so returns base pointers, which have to be cast down
    // one by one. The cast gives null for an object of another type.
    for (auto& [name, object] : coder.decodeObjectDictionaryOfClasses({"TestExpiry"}, "byName"))
      token->byName[name] = std::dynamic_pointer_cast<Expiry>(object);
    // Any kind of plain value may stand here, so no type is asked for.
    token->extra = coder.decodeValue("extra");
    return token;
  }
};

class KeyedArchiverTest : public testing::Test {
 protected:
  // This runs before each test in the same process, so registering the same name again with the
  // same function has to be accepted.
  void SetUp() override {
    registerArchivableClass("TestExpiry", &Expiry::decode);
    registerArchivableClass("TestToken", &Token::decode);
  }

  // The values are chosen to show losses: text outside ASCII, a date with half a second, the
  // smallest int64, and a nested value mixing an integer, a double, bytes and a null.
  static Token sampleToken() {
    Token token;
    token.token = "tøken-✓";
    token.valid = true;
    token.score = 0.75;
    token.expiry = std::make_shared<Expiry>();
    token.expiry->date = Date::fromTimeIntervalSince1970(1700000000.5);
    token.expiry->status = std::numeric_limits<int64_t>::min();
    for (int i = 0; i < 3; ++i) {
      auto e = std::make_shared<Expiry>();
      e->status = i;
      token.history.push_back(e);
    }
    // The same object is now reachable under two keys. That is sharing and not a cycle, so it must
    // encode without an error.
    token.byName["first"] = token.history[0];
    token.extra = Value::dictionary({{"list", Value::array({1, 2.5, "x", Value(Value::Data{9})})}, {"none", Value()}});
    return token;
  }
};

TEST_F(KeyedArchiverTest, ObjectGraphRoundTrips) {
  Token original = sampleToken();
  Error error;
  auto data = KeyedArchiver::archivedDataWithRootObject(original, &error);
  ASSERT_TRUE(data) << error.description();
  auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<Token>("TestToken", *data, &error);
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_EQ(decoded->token, original.token);
  EXPECT_TRUE(decoded->valid);
  EXPECT_EQ(decoded->score, 0.75);
  ASSERT_TRUE(decoded->expiry);
  EXPECT_EQ(decoded->expiry->date, original.expiry->date);
  EXPECT_EQ(decoded->expiry->status, std::numeric_limits<int64_t>::min());
  ASSERT_EQ(decoded->history.size(), 3u);
  EXPECT_EQ(decoded->history[2]->status, 2);
  ASSERT_EQ(decoded->byName.size(), 1u);
  EXPECT_EQ(decoded->byName["first"]->status, 0);
  EXPECT_EQ(decoded->extra, original.extra);
  EXPECT_TRUE(decoded->extra["none"].isNull());
  EXPECT_TRUE(decoded->extra["list"].at(0).isInteger());
}

// A default Token must archive and come back without an error: a missing object decodes as null,
// and a missing list or dictionary as empty.
TEST_F(KeyedArchiverTest, AbsentKeysDecodeAsNothing) {
  Token empty;  // no expiry, empty history: nothing under those keys
  auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<Token>("TestToken",
                                                                 *KeyedArchiver::archivedDataWithRootObject(empty));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->expiry);
  EXPECT_TRUE(decoded->history.empty());
  EXPECT_TRUE(decoded->byName.empty());
}

TEST_F(KeyedArchiverTest, PlainValuesRoundTrip) {
  Value value = Value::dictionary({{"tag", Value(Date::fromTimeIntervalSince1970(12.5))}, {"n", Value()}});
  auto data = KeyedArchiver::archivedDataWithRootObject(value);
  ASSERT_TRUE(data);
  auto back = KeyedUnarchiver::unarchivedValue(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);

  // A plain value is not an object, and an object is not a plain value.
  Error error;
  // The archive holds a dictionary at its root, so asking for an object reports a corrupt archive
  // and not a class that is not allowed.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses({"TestToken"}, *data, &error));
  EXPECT_EQ(error.code(), kArchiveReadCorruptError);
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(*KeyedArchiver::archivedDataWithRootObject(sampleToken()), &error));
}

TEST_F(KeyedArchiverTest, ClassesOutsideTheAllowedListAreRefused) {
  auto data = *KeyedArchiver::archivedDataWithRootObject(sampleToken());
  Error error;
  // Allowing the class of the nested objects does not help, as the root itself is a TestToken. The
  // message has to name the class that was refused.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses({"TestExpiry"}, data, &error));
  EXPECT_EQ(error.code(), kArchiveClassNotAllowedError);
  EXPECT_NE(error.localizedDescription().find("TestToken"), std::string::npos);

  // Allowed at the top but not registered.
  class Unregistered : public Archivable {
    std::string archiveClassName() const override { return "TestNobody"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
  };
  // Cleared first, because the same code is expected again and the one left from the check above
  // would otherwise pass for it.
  error = Error();
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses(
      {"TestNobody"}, *KeyedArchiver::archivedDataWithRootObject(Unregistered()), &error));
  EXPECT_EQ(error.code(), kArchiveClassNotAllowedError);

  // Allowed and registered, but the wrong C++ type for the caller.
  error = Error();
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<Expiry>("TestToken", data, &error));
  EXPECT_EQ(error.code(), kArchiveClassNotAllowedError);
}

TEST_F(KeyedArchiverTest, OldClassNamesCanBeMapped) {
  // Stands for an archive written under an older name. It stores only the status, and the missing
  // date is no error when it is read as an Expiry.
  class Legacy : public Archivable {
    std::string archiveClassName() const override { return "TestLegacyExpiry"; }
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeInt64(5, "status"); }
  };
  auto data = *KeyedArchiver::archivedDataWithRootObject(Legacy());
  Error error;
  auto unarchiver = KeyedUnarchiver::create(data, &error);
  ASSERT_TRUE(unarchiver);
  // The class to use comes first and the name found in the archive second. The mapping has to be
  // set before decoding, and the allowed list below then holds the new name.
  unarchiver->setClassForClassName("TestExpiry", "TestLegacyExpiry");
  // The one-call helpers offer no place for a mapping, so the test creates the unarchiver itself
  // and asks for the root object by its key.
  auto object = unarchiver->decodeObjectOfClass<Expiry>("TestExpiry", KeyedUnarchiver::kRootObjectKey);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->status, 5);
  EXPECT_FALSE(unarchiver->hasError());
}

TEST_F(KeyedArchiverTest, TruncatedOrAlteredArchivesGiveErrors) {
  auto data = *KeyedArchiver::archivedDataWithRootObject(sampleToken());
  // Tries every proper prefix, from no bytes at all to all but the last one, so a cut at any point
  // has to be noticed, even one that loses a single byte.
  for (size_t length = 0; length < data.size(); ++length) {
    Value::Data cut(data.begin(), data.begin() + static_cast<long>(length));
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses({"TestToken"}, cut, &error)) << length;
    EXPECT_EQ(error.code(), kArchiveReadCorruptError) << length;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    Value::Data flipped = data;
    // Flips one bit and keeps the length: a 'T', for example, becomes a 't'. A change at any
    // position must be noticed, but which error it gives may depend on the position, so only its
    // presence is checked.
    flipped[i] ^= 0x20;
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses({"TestToken"}, flipped, &error)) << i;
    EXPECT_TRUE(error.isSet()) << i;
  }
}

TEST_F(KeyedArchiverTest, AValueOfTheWrongKindFailsTheDecoding) {
  // "token" holds a number where the decoder asks for a string; "expiry"
  // holds a string where it asks for an object.
  class Imposter : public Archivable {
   public:
    bool stringExpiry = false;
    std::string archiveClassName() const override { return "TestToken"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
      if (stringExpiry) coder.encodeObject(Value("soon"), "expiry");
      else coder.encodeInt64(5, "token");
    }
  };
  for (bool stringExpiry : {false, true}) {
    Imposter imposter;
    imposter.stringExpiry = stringExpiry;
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<Token>(
        "TestToken", *KeyedArchiver::archivedDataWithRootObject(imposter), &error));
    EXPECT_EQ(error.code(), kArchiveReadCorruptError);
    // The message must name the key at fault, which is what tells the two runs apart, since both
    // give the same code.
    EXPECT_NE(error.localizedDescription().find(stringExpiry ? "expiry" : "token"), std::string::npos);
  }
}

TEST_F(KeyedArchiverTest, EncodingFailuresAndCyclesAreReported) {
  class Refusing : public Archivable {
    std::string archiveClassName() const override { return "TestRefusing"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
      coder.failWithError(Error::withDescription("test", 9, "cannot encode"));
    }
  };
  Error error;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Refusing(), &error));
  // The code is the one the object itself set, so the archiver passes an error from
  // encodeWithCoder on unchanged and does not replace it with its own.
  EXPECT_EQ(error.code(), 9);

  class Loop : public Archivable {
   public:
    std::string archiveClassName() const override { return "TestLoop"; }
    // Encoding itself would lead straight back into this method. The archiver has to recognise an
    // object it is still encoding, or the recursion would go on until the stack ran out.
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(*this, "self"); }
  };
  error = Error();
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Loop(), &error));
  EXPECT_EQ(error.code(), kArchiveWriteInvalidError);
}

}  // namespace
}  // namespace tessera::foundation
