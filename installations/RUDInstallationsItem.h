// The data of one installation of one app: the FID made on the device, the
// refresh and auth tokens the installations service hands out, and whether
// the installation is registered. RUDInstallationsItem is the in-memory
// record handed between the steps of the ID controller; its persisted form is
// the archive of RUDInstallationsStoredItem (app ID and app name are in the
// keychain item's account instead). Also here: the FID generator, the
// record's validation and the parsing of the service's JSON answers.
//
// Records and auth tokens are plain values: copy them freely; a copy never
// shares state with the original, so a record handed to another queue cannot
// change under its sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"

namespace tessera {

enum RUDInstallationsRegistrationStatus : int64_t {
  RUDInstallationStatusUnknown = 0,
  RUDInstallationStatusUnregistered = 1,
  RUDInstallationStatusRegistered = 2,
};

enum RUDInstallationsAuthTokenStatus : int64_t {
  RUDInstallationsAuthTokenStatusUnknown = 0,
  RUDInstallationsAuthTokenStatusTokenReceived = 1,
};

// An auth token with its expiry; archived under "RUDInstallationsStoredAuthToken".
class RUDInstallationsStoredAuthToken final : public foundation::Archivable {
 public:
  static constexpr int64_t kStorageVersion = 1;

  int64_t status = RUDInstallationsAuthTokenStatusUnknown;
  std::optional<std::string> token;
  std::optional<foundation::Date> expirationDate;

  std::string archiveClassName() const override { return "RUDInstallationsStoredAuthToken"; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override;
  friend bool operator==(const RUDInstallationsStoredAuthToken& a, const RUDInstallationsStoredAuthToken& b) {
    return a.status == b.status && a.token == b.token && a.expirationDate == b.expirationDate;
  }
};

// The persisted form of a record; archived under "RUDInstallationsStoredItem".
class RUDInstallationsStoredItem final : public foundation::Archivable {
 public:
  static constexpr int64_t kStorageVersion = 1;

  std::optional<std::string> vevivideInstallationID;
  std::optional<std::string> refreshToken;
  std::optional<RUDInstallationsStoredAuthToken> authToken;
  int64_t registrationStatus = RUDInstallationStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  std::string archiveClassName() const override { return "RUDInstallationsStoredItem"; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override;
  // Makes both archive classes known to the unarchiver (idempotent). A
  // decoder that meets a newer "storageVersion" logs warning I-RIS003000 /
  // I-RIS004000 and still reads every key it knows.
  static void registerArchiveClasses();
};

class RUDInstallationsItem {
 public:
  // A record with status 0 and no FID.
  RUDInstallationsItem(std::string appID, std::string vevivideAppName);

  const std::string& appID() const { return appID_; }
  const std::string& vevivideAppName() const { return vevivideAppName_; }

  std::optional<std::string> vevivideInstallationID;
  std::optional<std::string> refreshToken;
  std::optional<RUDInstallationsStoredAuthToken> authToken;
  int64_t registrationStatus = RUDInstallationStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  // The key of the record: the app ID followed directly by the app name.
  std::string identifier() const { return identifierWithAppID(appID_, vevivideAppName_); }
  static std::string identifierWithAppID(const std::string& appID, const std::string& appName) {
    return appID + appName;
  }

  RUDInstallationsStoredItem storedItem() const;
  void updateWithStoredItem(const RUDInstallationsStoredItem& item);

  // True when the record is complete for its status; otherwise false with
  // *error (code 0, "RUDInstallationsItem validation errors: ...").
  bool isValid(foundation::Error* error) const;

  // 22 characters of [A-Za-z0-9_-] starting with c, d, e or f, from a fresh
  // random UUID.
  static std::string generateFID();
  // Standard base64 with "/" -> "_" and "+" -> "-"; padding kept.
  static std::string base64URLEncodedStringWithData(const std::vector<uint8_t>& data);

  // The registered record the create call's answer describes (status 2, the
  // answer's "fid" or else this record's FID), or nothing with *error.
  std::optional<RUDInstallationsItem> registeredInstallationWithJSONData(const std::vector<uint8_t>& data,
                                                                         foundation::Date date,
                                                                         foundation::Error* error) const;
  static std::optional<RUDInstallationsStoredAuthToken> authTokenWithGenerateTokenAPIJSONData(
      const std::vector<uint8_t>& data, foundation::Date date, foundation::Error* error);
  static std::optional<RUDInstallationsStoredAuthToken> authTokenWithJSONDict(const foundation::Value& dict,
                                                                              foundation::Date date,
                                                                              foundation::Error* error);
  static std::optional<foundation::Value> dictionaryFromJSONData(const std::vector<uint8_t>& data,
                                                                 foundation::Error* error);
  // The value under key when it is a string of at least one character.
  static std::optional<std::string> validStringOrNilForKey(const std::string& key, const foundation::Value& dict);

  friend bool operator==(const RUDInstallationsItem& a, const RUDInstallationsItem& b) {
    return a.appID_ == b.appID_ && a.vevivideAppName_ == b.vevivideAppName_ &&
           a.vevivideInstallationID == b.vevivideInstallationID && a.refreshToken == b.refreshToken &&
           a.authToken == b.authToken && a.registrationStatus == b.registrationStatus &&
           a.IIDDefaultToken == b.IIDDefaultToken;
  }

 private:
  std::string appID_;
  std::string vevivideAppName_;
};

}  // namespace tessera
