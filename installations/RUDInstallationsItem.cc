/*
 * Moves an installation record between its in-memory form, its archive and the service's JSON
 * answers. storedItem and updateWithStoredItem copy the persisted fields across; the encoders
 * write them, and the decoders that registerArchiveClasses installs read them back, so
 * registration has to come before decoding. JSON goes from bytes to a dictionary, then through
 * checks of the required fields, to an auth token whose expiry is the caller's date plus a
 * duration. The first check that fails reports its error and returns nothing, so a half-filled
 * token or record is not handed out.
 */
#include "installations/RUDInstallationsItem.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/RUDLogger.h"
#include "installations/RUDInstallationsErrors.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Uuid.h"

namespace tessera {

using foundation::Date;
using foundation::Error;
using foundation::KeyedArchiver;
using foundation::KeyedUnarchiver;
using foundation::Value;

namespace {

// encodeString leaves an empty optional out of the archive, and here a key without a string value
// becomes nullopt again. An empty string is written, so "absent" and "empty" stay distinct.
std::optional<std::string> decodeString(KeyedUnarchiver& coder, const char* key) {
  Value value = coder.decodeValueOfType(Value::Type::String, key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

void encodeString(KeyedArchiver& coder, const std::optional<std::string>& value, const char* key) {
  if (value) coder.encodeObject(Value(*value), key);
}

// The leading decimal number of text ("12.5s" -> 12.5), 0 when there is none:
// digits with an optional sign, fraction and exponent, nothing else (no hex,
// no "inf"), the way the service writes durations.
double leadingDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" are numbers while "-" or "." alone
  // gives 0.
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // j looks ahead and i follows only when the exponent has a digit: "1.5e3" gives 1500, but
    // "2e+" stops after the 2 and gives 2.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
    }
  }
  // strtod sees just the scanned slice, because its own grammar is wider. For "0x10" the scan
  // stops at the x and the result is 0, where strtod on the whole text would read hex 16.
  return std::strtod(text.substr(start, i - start).c_str(), nullptr);
}

void warnAboutNewerVersion(KeyedUnarchiver& coder, const char* code, const char* className, const char* what) {
  const int64_t version = coder.decodeInt64("storageVersion");
  // The 1 here and in the message repeats kStorageVersion of both stored classes. Raise them
  // together, or archives written by the current coder would be reported as newer.
  if (version > 1) {
    RUDLoggerWriteWarning(kRUDLoggerInstallations, code,
                          "%s was encoded by a newer coder version %ld. Current coder version is %ld. Some %s data "
                          "may be lost.",
                          className, static_cast<long>(version), 1L, what);
  }
}

// Returns a value on every path, and the decoder in registerArchiveClasses dereferences it without
// a check. A new nullopt return here would need a check there.
std::optional<RUDInstallationsStoredAuthToken> decodeAuthToken(KeyedUnarchiver& coder) {
  warnAboutNewerVersion(coder, "I-RIS004000", "RUDInstallationsStoredAuthToken", "auth token");
  RUDInstallationsStoredAuthToken token;
  token.status = coder.decodeInt64("status");
  token.token = decodeString(coder, "token");
  Value date = coder.decodeValueOfType(Value::Type::Date, "expirationDate");
  // A missing or mistyped date leaves the expiry empty instead of failing the decode; isValid
  // later rejects a registered record in that state.
  if (date.isDate()) token.expirationDate = date.asDate();
  return token;
}

}  // namespace

void RUDInstallationsStoredAuthToken::encodeWithCoder(KeyedArchiver& coder) const {
  // The status is stored as its bare number, so renumbering the enum would change the meaning of
  // existing archives. The key strings here must match those in decodeAuthToken.
  coder.encodeInt64(status, "status");
  encodeString(coder, token, "token");
  if (expirationDate) coder.encodeObject(Value(*expirationDate), "expirationDate");
  coder.encodeInt64(kStorageVersion, "storageVersion");
}

void RUDInstallationsStoredItem::encodeWithCoder(KeyedArchiver& coder) const {
  encodeString(coder, vevivideInstallationID, "vevivideInstallationID");
  encodeString(coder, refreshToken, "refreshToken");
  // The token is archived as a nested object under its own class name, which is why reading an
  // item needs both classes registered.
  if (authToken) coder.encodeObject(*authToken, "authToken");
  coder.encodeInt64(registrationStatus, "registrationStatus");
  encodeString(coder, IIDDefaultToken, "IIDDefaultToken");
  coder.encodeInt64(kStorageVersion, "storageVersion");
}

void RUDInstallationsStoredItem::registerArchiveClasses() {
  static std::once_flag once;
  // Concurrent first callers wait here until both classes are registered; later calls do nothing.
  std::call_once(once, [] {
    foundation::registerArchivableClass("RUDInstallationsStoredAuthToken",
                                        [](KeyedUnarchiver& coder) -> std::shared_ptr<foundation::Archivable> {
                                          return std::make_shared<RUDInstallationsStoredAuthToken>(
                                              *decodeAuthToken(coder));
                                        });
    foundation::registerArchivableClass(
        "RUDInstallationsStoredItem", [](KeyedUnarchiver& coder) -> std::shared_ptr<foundation::Archivable> {
          warnAboutNewerVersion(coder, "I-RIS003000", "RUDInstallationsStoredItem", "installation");
          auto item = std::make_shared<RUDInstallationsStoredItem>();
          item->vevivideInstallationID = decodeString(coder, "vevivideInstallationID");
          item->refreshToken = decodeString(coder, "refreshToken");
          // If no token object can be decoded, authToken stays empty and the remaining fields are
          // still read.
          if (auto token = coder.decodeObjectOfClass<RUDInstallationsStoredAuthToken>(
                  "RUDInstallationsStoredAuthToken", "authToken")) {
            item->authToken = *token;
          }
          item->registrationStatus = coder.decodeInt64("registrationStatus");
          item->IIDDefaultToken = decodeString(coder, "IIDDefaultToken");
          return item;
        });
  });
}

RUDInstallationsItem::RUDInstallationsItem(std::string appID, std::string vevivideAppName)
    : appID_(std::move(appID)), vevivideAppName_(std::move(vevivideAppName)) {}

// A new persisted field has to be added here, in updateWithStoredItem, in the item's encoder and
// decoder, and in operator==. Missing one of the copying steps silently drops the value on a save
// or a load.
RUDInstallationsStoredItem RUDInstallationsItem::storedItem() const {
  RUDInstallationsStoredItem item;
  item.vevivideInstallationID = vevivideInstallationID;
  item.refreshToken = refreshToken;
  item.authToken = authToken;
  item.registrationStatus = registrationStatus;
  item.IIDDefaultToken = IIDDefaultToken;
  return item;
}

// Overwrites all persisted fields, also with empty ones, so nothing of the earlier state is
// merged. The app ID and name stay, so the record must already have been built for the app that
// owns the item.
void RUDInstallationsItem::updateWithStoredItem(const RUDInstallationsStoredItem& item) {
  vevivideInstallationID = item.vevivideInstallationID;
  refreshToken = item.refreshToken;
  authToken = item.authToken;
  registrationStatus = item.registrationStatus;
  IIDDefaultToken = item.IIDDefaultToken;
}

// Gathers all problems before failing, so one error names them together. A registered record that
// has its FID and refresh token but no auth token yields two messages, one for the token and one
// for its expiry.
bool RUDInstallationsItem::isValid(Error* error) const {
  std::vector<std::string> messages;
  auto empty = [](const std::optional<std::string>& text) { return !text || text->empty(); };
  if (appID_.empty()) messages.push_back("`appID` must not be empty");
  if (vevivideAppName_.empty()) messages.push_back("`vevivideAppName` must not be empty");
  if (empty(vevivideInstallationID)) messages.push_back("`vevivideInstallationID` must not be empty");
  // Status 0 is rejected outright, while an unregistered record needs no tokens, since it gets
  // them only by registering.
  if (registrationStatus == RUDInstallationStatusUnknown) {
    messages.push_back("invalid `registrationStatus`");
  } else if (registrationStatus == RUDInstallationStatusRegistered) {
    if (empty(refreshToken)) messages.push_back("registered installation must have non-empty `refreshToken`");
    if (!authToken || empty(authToken->token)) {
      messages.push_back("registered installation must have non-empty `authToken.token`");
    }
    if (!authToken || !authToken->expirationDate) {
      messages.push_back("registered installation must have non-empty `authToken.expirationDate`");
    }
  }
  if (messages.empty()) return true;
  std::string joined;
  for (const std::string& message : messages) joined += (joined.empty() ? "" : ", ") + message;
  if (error) {
    *error = RUDInstallationsErrorUtil::installationsErrorWithCode(
        RUDInstallationsErrorCodeUnknown, "RUDInstallationsItem validation errors: " + joined, std::nullopt);
  }
  return false;
}

std::string RUDInstallationsItem::base64URLEncodedStringWithData(const std::vector<uint8_t>& data) {
  return foundation::base64Encode(data, foundation::Base64Alphabet::kUrlSafe);
}

std::string RUDInstallationsItem::generateFID() {
  const foundation::Uuid uuid;
  const auto& bytes = uuid.bytes();
  std::vector<uint8_t> data;
  data.reserve(17);
  // The top nibble 0111 makes every FID start with c-f; the UUID's last
  // nibble, cut off by the 22-character truncation, lives on in the low one.
  data.push_back(static_cast<uint8_t>(0x70 | (bytes[15] & 0x0F)));
  data.insert(data.end(), bytes.begin(), bytes.end());
  // 17 bytes encode to 24 characters, the last one padding. Keeping 22 leaves 132 bits: the 8 bits
  // of the prefix byte and the first 124 of the UUID. With a low nibble of 0xA the prefix byte is
  // 0x7A, whose top six bits are 30, the letter "e".
  return base64URLEncodedStringWithData(data).substr(0, 22);
}

std::optional<Value> RUDInstallationsItem::dictionaryFromJSONData(const std::vector<uint8_t>& data, Error* error) {
  Error parseError;
  std::optional<Value> value = foundation::Json::parse(data, &parseError);
  // Two failures meet here: text that does not parse passes its parse error on, while valid JSON
  // of another kind, such as an array, has no underlying error to pass.
  if (!value || !value->isDictionary()) {
    foundation::setError(error, RUDInstallationsErrorUtil::JSONSerializationError(
                                    value ? std::nullopt : std::optional<Error>(parseError)));
    return std::nullopt;
  }
  return value;
}

// A wrong type and an empty string give the same nullopt as an absent value, so callers can report
// them all as a missing field.
std::optional<std::string> RUDInstallationsItem::validStringOrNilForKey(const std::string& key, const Value& dict) {
  if (!dict.isDictionary()) return std::nullopt;
  const Value& value = dict[key];
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

// The token is checked before the duration, so when both are missing the error names
// authToken.token.
std::optional<RUDInstallationsStoredAuthToken> RUDInstallationsItem::authTokenWithJSONDict(const Value& dict,
                                                                                           Date date, Error* error) {
  std::optional<std::string> token = validStringOrNilForKey("token", dict);
  if (!token) {
    foundation::setError(error,
                         RUDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken.token"));
    return std::nullopt;
  }
  std::optional<std::string> expiresIn = validStringOrNilForKey("expiresIn", dict);
  if (!expiresIn) {
    foundation::setError(
        error, RUDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken.expiresIn"));
    return std::nullopt;
  }
  // The service writes whole seconds followed by the unit letter "s".
  const double seconds = leadingDecimal(expiresIn->substr(0, expiresIn->size() - 1));
  RUDInstallationsStoredAuthToken result;
  result.status = RUDInstallationsAuthTokenStatusTokenReceived;
  result.token = *token;
  result.expirationDate = date.addingTimeInterval(seconds);
  return result;
}

std::optional<RUDInstallationsStoredAuthToken> RUDInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
    const std::vector<uint8_t>& data, Date date, Error* error) {
  std::optional<Value> dict = dictionaryFromJSONData(data, error);
  if (!dict) return std::nullopt;
  // This answer is itself the token dictionary, whereas the create call's answer nests it under
  // "authToken".
  return authTokenWithJSONDict(*dict, date, error);
}

std::optional<RUDInstallationsItem> RUDInstallationsItem::registeredInstallationWithJSONData(
    const std::vector<uint8_t>& data, Date date, Error* error) const {
  std::optional<Value> dict = dictionaryFromJSONData(data, error);
  if (!dict) return std::nullopt;
  std::optional<std::string> refresh = validStringOrNilForKey("refreshToken", *dict);
  if (!refresh) {
    foundation::setError(error,
                         RUDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("refreshToken"));
    return std::nullopt;
  }
  // The reference points into dict, which must stay alive and unchanged until the token has been
  // parsed.
  const Value& authTokenDict = (*dict)["authToken"];
  if (!authTokenDict.isDictionary()) {
    foundation::setError(error, RUDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken"));
    return std::nullopt;
  }
  std::optional<RUDInstallationsStoredAuthToken> token = authTokenWithJSONDict(authTokenDict, date, error);
  if (!token) return std::nullopt;

  // Builds a new record and leaves this one untouched, so the caller has to keep the returned one.
  // IIDDefaultToken is not carried over.
  RUDInstallationsItem registered(appID_, vevivideAppName_);
  std::optional<std::string> fid = validStringOrNilForKey("fid", *dict);
  // An empty "fid" counts as absent, so it cannot replace the FID this record already has.
  registered.vevivideInstallationID = fid ? fid : vevivideInstallationID;
  registered.refreshToken = refresh;
  registered.authToken = token;
  registered.registrationStatus = RUDInstallationStatusRegistered;
  return registered;
}

}  // namespace tessera
