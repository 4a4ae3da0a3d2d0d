// The record: FIDs, validation, parsing of the service's answers, its
// archive, the keychain store with its marker, and the error values.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/installations/InstallationsTesting.h"
#include "installations/RUDInstallationsErrors.h"
#include "installations/RUDInstallationsItem.h"
#include "installations/RUDInstallationsStore.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/UrlRequest.h"

namespace tessera {
namespace {

using foundation::Date;
using foundation::Error;
using Item = RUDInstallationsItem;

// The vector holds just the characters of the text, with no terminating NUL, so response bodies
// can be compared byte for byte.
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Builds a record that `isValid` accepts. Tests use it whole or spoil a single field, so a
// reported problem can only come from that change. The legacy token is filled in as well, which
// puts another optional field through the archive and store round trips.
Item registeredItem() {
  Item item(test::kTestAppID, "app");
  item.vevivideInstallationID = Item::generateFID();
  item.refreshToken = "refresh";
  // An empty token value has to be assigned first, because the next lines write through `->` and
  // need something there to write to.
  item.authToken = RUDInstallationsStoredAuthToken{};
  item.authToken->status = RUDInstallationsAuthTokenStatusTokenReceived;
  item.authToken->token = "token";
  // 2e9 seconds after 1970 falls in May 2033.
  item.authToken->expirationDate = Date::fromTimeIntervalSince1970(2e9);
  item.registrationStatus = RUDInstallationStatusRegistered;
  item.IIDDefaultToken = "legacy";
  return item;
}

TEST(RUDInstallationsItemTest, GeneratedFIDsHaveTheServiceShape) {
  // `regex_match` must consume the entire string, so this also fixes the length at 22 characters.
  // In URL-safe base64 the letters c to f have the values 28 to 31, which means the first four
  // bits of a FID are 0111.
  const std::regex shape("[cdef][A-Za-z0-9_-]{21}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string fid = Item::generateFID();
    EXPECT_TRUE(std::regex_match(fid, shape)) << fid;
    seen.insert(fid);
  }
  // The set drops duplicates, so a size of 500 means that no FID was generated twice.
  EXPECT_EQ(seen.size(), 500u);
  // The bits 11111011 11111111 split into 62, 63 and, after two zero bits of fill, 60. These give
  // `-`, `_` and `8`. The `=` shows that this helper keeps the padding.
  EXPECT_EQ(Item::base64URLEncodedStringWithData({0xfb, 0xff}), "-_8=");
}

TEST(RUDInstallationsItemTest, ExpiresInIsSecondsFollowedByAUnitLetter) {
  // The base date is passed in rather than taken from the clock, so the difference measured below
  // is exactly the parsed duration.
  const Date date = Date::fromTimeIntervalSince1970(1000);
  struct Case {
    const char* expiresIn;
    double seconds;
  };
  // The last character is cut off whatever it is, so "3600" without a unit becomes 360. What
  // remains is read as a decimal number: "s" leaves nothing and gives 0, "abc" gives 0, and "0x10"
  // gives 0 rather than 16.
  for (const Case& c : {Case{"3600s", 3600}, Case{"3600", 360}, Case{"s", 0}, Case{"12.5s", 12.5},
                        Case{"abcs", 0}, Case{"0x10s", 0}}) {
    SCOPED_TRACE(c.expiresIn);
    Error error;
    auto token = Item::authTokenWithJSONDict(
        foundation::Value::dictionary({{"token", "t"}, {"expiresIn", c.expiresIn}}), date, &error);
    // A duration that can't be read is no parsing failure. The token is still returned and simply
    // expires at the base date.
    ASSERT_TRUE(token);
    EXPECT_EQ(token->status, RUDInstallationsAuthTokenStatusTokenReceived);
    EXPECT_DOUBLE_EQ(token->expirationDate->timeIntervalSinceDate(date), c.seconds);
  }
}

TEST(RUDInstallationsItemTest, RegistrationAnswersBecomeRegisteredRecords) {
  Item sent(test::kTestAppID, "app");
  sent.vevivideInstallationID = "fSentByTheDevice000000";
  sent.registrationStatus = RUDInstallationStatusUnregistered;
  sent.IIDDefaultToken = "legacy";
  const std::string token = R"("authToken":{"token":"t","expiresIn":"60s"})";
  // A missing `fid` and an empty one are treated alike: the record keeps the FID that the device
  // sent. The fragment brings its own trailing comma so that the assembled JSON is well formed in
  // both rounds.
  for (const std::string& fidPart : {std::string(), std::string(R"("fid":"",)")}) {
    Error error;
    auto registered = sent.registeredInstallationWithJSONData(bytes("{" + fidPart + R"("refreshToken":"r",)" + token + "}"),
                                                              Date::fromTimeIntervalSince1970(0), &error);
    ASSERT_TRUE(registered) << error.description();
    EXPECT_EQ(registered->vevivideInstallationID, sent.vevivideInstallationID);
    EXPECT_EQ(registered->registrationStatus, RUDInstallationStatusRegistered);
    EXPECT_EQ(registered->refreshToken, "r");
    EXPECT_FALSE(registered->IIDDefaultToken);  // sent once, then dropped
  }
  Error error;
  auto chosen = sent.registeredInstallationWithJSONData(bytes(R"({"fid":"fOther","refreshToken":"r",)" + token + "}"),
                                                        Date(), &error);
  ASSERT_TRUE(chosen);
  // A non-empty FID in the answer wins over the one sent, so callers must go on with the returned
  // record and not with `sent`.
  EXPECT_EQ(chosen->vevivideInstallationID, "fOther");

  Error notJSON;
  // "[1]" is well-formed JSON, but its top level is an array and not a dictionary, so it is
  // refused with the serialization reason.
  EXPECT_FALSE(sent.registeredInstallationWithJSONData(bytes("[1]"), Date(), &notJSON));
  EXPECT_EQ(notJSON.localizedFailureReason(), "Failed to serialize JSON data.");
  EXPECT_EQ(notJSON.code(), 0);
}

TEST(RUDInstallationsItemTest, ValidationNamesEveryProblem) {
  struct Case {
    const char* name;
    Item item;
    std::string messages;  // "" for a valid record
  };
  Item unregistered(test::kTestAppID, "app");
  unregistered.vevivideInstallationID = "fid";
  unregistered.registrationStatus = RUDInstallationStatusUnregistered;
  Item noExpiry = registeredItem();
  // `noExpiry` is its own copy, so only this record loses the date. A registered record needs the
  // expiry as well as the token text.
  noExpiry.authToken->expirationDate.reset();
  // The FID is set so that no complaint about it joins the list, while `registrationStatus` keeps
  // its initial value, which validation rejects.
  Item emptyNames("", "");
  emptyNames.vevivideInstallationID = "fid";
  // Problems are collected rather than stopping at the first. They are joined with a comma and a
  // space in a fixed order, app ID, then name, then status, and the comparison below depends on
  // that order.
  const std::vector<Case> cases = {
      {"unregistered without tokens", unregistered, ""},
      {"registered", registeredItem(), ""},
      {"registered without expiry", noExpiry, "registered installation must have non-empty `authToken.expirationDate`"},
      {"empty names, status 0", emptyNames,
       "`appID` must not be empty, `vevivideAppName` must not be empty, invalid `registrationStatus`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_EQ(c.item.isValid(&error), c.messages.empty());
    if (!c.messages.empty()) {
      EXPECT_EQ(error.localizedFailureReason(), "RUDInstallationsItem validation errors: " + c.messages);
    }
  }
}

// A record written by a newer version: an extra key and storageVersion 2.
class NewerStoredItem : public foundation::Archivable {
 public:
  // Using the real record's class name makes the unarchiver decode this data as a
  // `RUDInstallationsStoredItem`.
  std::string archiveClassName() const override { return "RUDInstallationsStoredItem"; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override {
    coder.encodeObject(foundation::Value("fNewer"), "vevivideInstallationID");
    coder.encodeObject(foundation::Value("refresh"), "refreshToken");
    coder.encodeInt64(2, "registrationStatus");
    coder.encodeObject(foundation::Value("something new"), "futureField");
    coder.encodeInt64(2, "storageVersion");
  }
};

TEST(RUDInstallationsItemTest, ArchivesRoundTripAndNewerVersionsStillDecode) {
  // Registration comes before any decoding, because archives refer to their classes by name.
  RUDInstallationsStoredItem::registerArchiveClasses();
  const Item item = registeredItem();
  auto data = foundation::KeyedArchiver::archivedDataWithRootObject(item.storedItem());
  ASSERT_TRUE(data);
  auto decoded = foundation::KeyedUnarchiver::unarchivedObjectOfClass<RUDInstallationsStoredItem>(
      "RUDInstallationsStoredItem", *data);
  ASSERT_TRUE(decoded);
  // The app ID and name are given to the constructor, and the stored item then supplies the rest.
  // Equality with the original therefore covers both halves.
  Item copy(item.appID(), item.vevivideAppName());
  copy.updateWithStoredItem(*decoded);
  EXPECT_EQ(copy, item);

  auto newer = foundation::KeyedArchiver::archivedDataWithRootObject(NewerStoredItem());
  Error error;
  auto fromNewer = foundation::KeyedUnarchiver::unarchivedObjectOfClass<RUDInstallationsStoredItem>(
      "RUDInstallationsStoredItem", *newer, &error);
  // Neither the higher version nor the unknown key may make decoding fail, and the auth token
  // absent from this archive must not either. Otherwise a downgrade would lose the identity.
  ASSERT_TRUE(fromNewer) << error.description();
  EXPECT_EQ(fromNewer->vevivideInstallationID, "fNewer");
  EXPECT_EQ(fromNewer->refreshToken, "refresh");
  EXPECT_EQ(fromNewer->registrationStatus, 2);
}

// The steps build on each other: save, read back, drop the marker, read again, remove. A record
// counts as present only while both its keychain item and its marker in the preferences exist.
TEST(RUDInstallationsStoreTest, SavedRecordsReadBackUnderTheGivenNamesAndNeedTheirMarker) {
  auto store = std::make_shared<RUDInstallationsStore>(
      std::make_shared<RULKeychainStorage>(kRUDInstallationsKeychainService), std::nullopt);
  const Item item = registeredItem();
  auto saved = store->saveInstallation(item);
  ASSERT_TRUE(test::settle(saved));
  ASSERT_TRUE(saved->isFulfilled());

  auto read = store->installationForAppID(item.appID(), item.vevivideAppName());
  ASSERT_TRUE(test::settle(read));
  ASSERT_TRUE(read->value());
  EXPECT_EQ(*read->value(), item);

  // The preferences are gone (a reinstall) while the keychain item is not.
  foundation::UserDefaults::suite(kRUDInstallationsStoreUserDefaultsID)->setObject(foundation::Value(), item.identifier());
  auto stale = store->installationForAppID(item.appID(), item.vevivideAppName());
  ASSERT_TRUE(test::settle(stale));
  // The keychain item is still there, but without its marker it is reported as not found, so a
  // reinstalled app doesn't pick up the old record.
  ASSERT_TRUE(stale->error());
  EXPECT_EQ(stale->error()->localizedFailureReason(),
            std::string("Installation for appID ") + test::kTestAppID + " appName app not found");

  // Removal doesn't ask for the marker, so a leftover keychain item can still be deleted.
  auto removed = store->removeInstallationForAppID(item.appID(), item.vevivideAppName());
  ASSERT_TRUE(test::settle(removed));
  EXPECT_TRUE(removed->isFulfilled());
}

TEST(RUDInstallationsErrorsTest, HTTPErrorsKeepTheirResponseAndForeignErrorsAreWrapped) {
  auto response = std::make_shared<net::HttpUrlResponse>(*foundation::Url::fromString("https://h/x"), 404,
                                                         net::HttpHeaderFields(), "HTTP/1.1");
  // The error's own code stays 0 for an HTTP failure. The status is kept in the attached response,
  // and that is where `isAPIError` finds the 404.
  const Error http = RUDInstallationsErrorUtil::APIErrorWithHTTPResponse(response, bytes("gone"));
  EXPECT_EQ(http.domain(), "zoz.vevivide.installations");
  EXPECT_EQ(http.code(), 0);
  EXPECT_TRUE(RUDInstallationsErrorUtil::isAPIError(http, 404));
  EXPECT_FALSE(RUDInstallationsErrorUtil::isAPIError(http, 401));
  // Domain and code match here, but there is no response to take a status from, so the answer is
  // false.
  EXPECT_FALSE(RUDInstallationsErrorUtil::isAPIError(Error("zoz.vevivide.installations", 0), 404));
  EXPECT_EQ(http.localizedFailureReason(),
            "The server responded with an error: \n - URL: https://h/x \n - HTTP status code: 404 \n - Response body: "
            "gone");

  RUDInstallationsHTTPError::registerArchiveClass();
  // `fromError` gets the HTTP error back out of the plain `Error` value, which is how the response
  // and body become reachable again.
  auto archived = foundation::KeyedArchiver::archivedDataWithRootObject(*RUDInstallationsHTTPError::fromError(http));
  ASSERT_TRUE(archived);
  auto decoded = foundation::KeyedUnarchiver::unarchivedObjectOfClass<RUDInstallationsHTTPError>(
      "RUDInstallationsHTTPError", *archived);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->HTTPResponse()->statusCode(), 404);
  EXPECT_EQ(decoded->data(), bytes("gone"));

  const Error transport = Error::withDescription("tessera.url", -1004, "Could not connect to the server.");
  // An error from another domain gets a new outer error with code 0, whose reason quotes the
  // description, and the original stays available as the underlying error. An error already in the
  // installations domain passes through unchanged, as the check with `http` shows, so it isn't
  // wrapped twice.
  const Error wrapped = RUDInstallationsErrorUtil::publicDomainErrorWithError(transport);
  EXPECT_EQ(wrapped.code(), 0);
  EXPECT_EQ(wrapped.localizedFailureReason(), "Underlying error: Could not connect to the server.");
  ASSERT_TRUE(wrapped.underlyingError());
  EXPECT_EQ(*wrapped.underlyingError(), transport);
  EXPECT_EQ(RUDInstallationsErrorUtil::publicDomainErrorWithError(http), http);

  // The keychain status appears only in the reason text. The code is 1, which sets it apart from
  // the code 0 of the errors above.
  const Error keychain = RUDInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", -25308);
  EXPECT_EQ(keychain.code(), 1);
  EXPECT_EQ(keychain.localizedFailureReason(), "SecItemDelete (-25308)");
}

}  // namespace
}  // namespace tessera
