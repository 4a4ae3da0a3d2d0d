#include "installations/RUDInstallationsIIDStore.h"

#include <mutex>

#include "installations/RUDInstallationsErrors.h"
#include "installations/RUDInstallationsItem.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StateFile.h"
#include "platform/security/Digest.h"
#include "platform/system/Bundle.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULKeychainUtils.h"

namespace tessera {

using foundation::Error;
using foundation::Value;

namespace {

std::shared_ptr<dispatch::Queue> utilityQueue() { return dispatch::Queue::global(dispatch::Priority::Low); }

}  // namespace

// --- RUDInstallationsIIDStore ---------------------------------------------------

std::shared_ptr<RPMPromise<std::string>> RUDInstallationsIIDStore::existingIID() {
  // The store has no state: the block works through one of its own, so it
  // never depends on this object's lifetime.
  return RPMPromise<std::string>::onQueueDo(utilityQueue(), []() -> PromiseResult<std::string> {
    RUDInstallationsIIDStore store;
    if (!store.hasPlistIIDFlag()) {
      return RPMPromiseCore::promiseError(RPMPromiseErrorCodeValidationFailure);
    }
    std::optional<std::vector<uint8_t>> keyData = store.IIDPublicKeyData();
    // Without the public key there is nothing to derive an identifier from:
    // the caller then makes a new FID instead.
    if (!keyData || keyData->empty()) return RPMPromiseCore::promiseError(RPMPromiseErrorCodeValidationFailure);
    std::string IID = IIDWithPublicKeyData(*keyData);
    if (IID.empty()) return RPMPromiseCore::promiseError(RPMPromiseErrorCodeValidationFailure);
    return IID;
  });
}

std::shared_ptr<RPMPromise<void>> RUDInstallationsIIDStore::deleteExistingIID() {
  return RPMPromise<void>::onQueueDo(utilityQueue(), []() -> PromiseResult<void> {
    RUDInstallationsIIDStore store;
    Error error;
    if (!store.deleteIIDFlagFromPlist(&error)) return error;
    if (!store.deleteIID(&error)) return error;
    return nullptr;
  });
}

std::vector<uint8_t> RUDInstallationsIIDStore::sha1WithData(const std::vector<uint8_t>& data) {
  const security::SHA1Digest digest = security::sha1(data.data(), data.size());
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

std::string RUDInstallationsIIDStore::base64URLEncodedStringWithData(const std::vector<uint8_t>& data) {
  std::string text = RUDInstallationsItem::base64URLEncodedStringWithData(data);
  std::erase(text, '=');
  return text;
}

std::string RUDInstallationsIIDStore::IIDWithPublicKeyData(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> digest = sha1WithData(data);
  digest[0] = static_cast<uint8_t>(0x70 | (digest[0] & 0x0F));
  digest.resize(8);
  return base64URLEncodedStringWithData(digest);
}

std::optional<std::string> RUDInstallationsIIDStore::keychainKeyTagWithPrefix(const std::string& prefix) {
  const std::string bundleID = system::Bundle::main()->bundleIdentifier();
  if (bundleID.empty()) return std::nullopt;
  return prefix + bundleID;
}

security::ItemQuery RUDInstallationsIIDStore::keyPairQueryWithTag(const std::string& tag, bool returnData) {
  (void)returnData;  // the item store always hands the data back with a match
  security::ItemQuery query;
  query.service = kRUDInstallationsRSAKeyItemService;
  query.account = tag;
  return query;
}

std::optional<std::vector<uint8_t>> RUDInstallationsIIDStore::IIDPublicKeyData() {
  std::optional<std::string> tag = keychainKeyTagWithPrefix(kRUDInstallationsIIDKeyPairPublicTagPrefix);
  if (!tag) return std::nullopt;
  Error error;
  return RULKeychainUtils::getItemWithQuery(keyPairQueryWithTag(*tag, true), &error);
}

bool RUDInstallationsIIDStore::deleteKeychainKeyWithTagPrefix(const std::string& tagPrefix, Error* error) {
  std::optional<std::string> tag = keychainKeyTagWithPrefix(tagPrefix);
  if (!tag) return true;
  const security::OSStatus status = security::SecItemDelete(keyPairQueryWithTag(*tag, false));
  if (status == security::errSecSuccess || status == security::errSecItemNotFound) return true;
  return foundation::setError(error, RUDInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", status));
}

bool RUDInstallationsIIDStore::deleteIID(Error* error) {
  return deleteKeychainKeyWithTagPrefix(kRUDInstallationsIIDKeyPairPublicTagPrefix, error) &&
         deleteKeychainKeyWithTagPrefix(kRUDInstallationsIIDKeyPairPrivateTagPrefix, error);
}

std::string RUDInstallationsIIDStore::supportedDirectory() { return system::applicationSupportDirectory(); }

std::string RUDInstallationsIIDStore::plistPath() {
  return supportedDirectory() + "/Revavi/VevivideInstanceID/zoz.revavi.iid-keypair.plist";
}

namespace {

// A few keys' worth; a larger file is not one the store writes back.
constexpr uint64_t kMaximumLength = 1 << 20;

// The marker plist, kept in the format it was read in, and the temporaries
// of its rewrites.
const foundation::OwnNames& plistFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the instance ID plist")
          .named(foundation::lastPathComponent(RUDInstallationsIIDStore::plistPath()),
                 {.signature = "<?xml", .largest = kMaximumLength, .otherSignature = "bplist00"})
          .withTemporaries());
  return *own;
}

// The one rewrite of the marker plist at a time in this process.
base::Mutex& plistRewrite() {
  static auto* mutex = new base::Mutex;
  return *mutex;
}

// The marker plist as it stands, read without following a link, waiting on a
// FIFO or reading more than a few keys' worth; what is not such a file is put
// out of the way with a line. Nothing when there is no usable file.
std::optional<Value> readIIDPlist(const std::string& path, foundation::PropertyListFormat* format) {
  foundation::BoundedRead read = foundation::readStateFile(
      path, kMaximumLength, "The instance ID plist", "no earlier instance ID is carried over from it");
  if (!read.isRead()) return std::nullopt;
  return foundation::PropertyList::read(read.content, nullptr, format);
}

}  // namespace

bool RUDInstallationsIIDStore::hasPlistIIDFlag() {
  std::optional<Value> plist = readIIDPlist(plistPath(), nullptr);
  return plist && plist->isDictionary() && !(*plist)[kRUDInstallationsIIDCreationTimePlistKey].isNull();
}

bool RUDInstallationsIIDStore::deleteIIDFlagFromPlist(Error* error) {
  const std::string path = plistPath();
  base::MutexLock rewriting(plistRewrite());
  // Its only writer is this rewrite, one at a time, and in the process that
  // holds the home no other rewrites it: a temporary of it now is one a
  // killed rewrite left (its marker still in the plist, so the rewrite is
  // asked again).
  if (system::homeIsHeld()) {
    foundation::removeKilledWritesTemporaries(*foundation::FileManager::defaultManager(),
                                              foundation::deletingLastPathComponent(path), plistFiles());
  }
  foundation::PropertyListFormat format = foundation::PropertyListFormat::Xml;
  std::optional<Value> plist = readIIDPlist(path, &format);
  // A marker file we cannot read carries no marker we could remove; leaving
  // it alone keeps whatever else it holds.
  if (!plist || !plist->isDictionary()) return true;
  plist->remove(kRUDInstallationsIIDCreationTimePlistKey);
  return foundation::PropertyList::writeFile(*plist, path, format, error);
}

// --- RUDInstallationsIIDTokenInfo ------------------------------------------------

void RUDInstallationsIIDTokenInfo::registerArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    foundation::registerArchivableClass(
        "RUDInstallationsIIDTokenInfo", [](foundation::KeyedUnarchiver& coder) -> std::shared_ptr<foundation::Archivable> {
          auto info = std::make_shared<RUDInstallationsIIDTokenInfo>();
          Value token = coder.decodeValueOfType(Value::Type::String, "token");
          if (token.isString()) info->token = token.asString();
          return info;
        });
  });
}

// --- RUDInstallationsIIDTokenStore -----------------------------------------------

RUDInstallationsIIDTokenStore::RUDInstallationsIIDTokenStore(std::optional<std::string> RCMSenderID)
    : RCMSenderID_(std::move(RCMSenderID)) {
  RUDInstallationsIIDTokenInfo::registerArchiveClass();
}

std::string RUDInstallationsIIDTokenStore::IIDAppIdentifier() { return system::Bundle::main()->bundleIdentifier(); }

security::ItemQuery RUDInstallationsIIDTokenStore::IIDDefaultTokenDataKeychainQuery() const {
  security::ItemQuery query;
  query.generic = kRUDInstallationsIIDTokensGeneric;
  const std::string account = IIDAppIdentifier();
  if (!account.empty()) query.account = account;
  query.service = serviceKeyForAuthorizedEntity(RCMSenderID_.value_or(""), "*");
  return query;
}

std::shared_ptr<RPMPromise<std::vector<uint8_t>>> RUDInstallationsIIDTokenStore::IIDDefaultTokenData() {
  const security::ItemQuery query = IIDDefaultTokenDataKeychainQuery();
  return RPMPromise<std::vector<uint8_t>>::onQueueDo(
      utilityQueue(), [query]() -> PromiseResult<std::vector<uint8_t>> {
        Error error;
        std::optional<std::vector<uint8_t>> data = RULKeychainUtils::getItemWithQuery(query, &error);
        if (data) return *data;
        if (error.isSet()) return error;
        return RUDInstallationsErrorUtil::corruptedIIDTokenData();
      });
}

std::shared_ptr<RPMPromise<std::string>> RUDInstallationsIIDTokenStore::IIDCheckinWithData(
    const std::vector<uint8_t>& data) {
  RUDInstallationsIIDTokenInfo::registerArchiveClass();
  return RPMPromise<std::string>::onQueueDo(utilityQueue(), [data]() -> PromiseResult<std::string> {
    try {
      Error openError;
      auto unarchiver = foundation::KeyedUnarchiver::create(data, &openError);
      if (!unarchiver) {
        return openError.isSet() ? openError : RUDInstallationsErrorUtil::corruptedIIDTokenData();
      }
      unarchiver->setClassForClassName("RUDInstallationsIIDTokenInfo", "RUDInstanceIDTokenInfo");
      auto info = unarchiver->decodeObjectOfClass<RUDInstallationsIIDTokenInfo>(
          "RUDInstallationsIIDTokenInfo", foundation::KeyedUnarchiver::kRootObjectKey);
      if (!info || !info->token || info->token->empty()) return RUDInstallationsErrorUtil::corruptedIIDTokenData();
      return *info->token;
    } catch (const std::exception& exception) {
      return RUDInstallationsErrorUtil::keyedArchiverErrorWithException(exception);
    }
  });
}

std::shared_ptr<RPMPromise<std::string>> RUDInstallationsIIDTokenStore::existingIIDDefaultToken() {
  return IIDDefaultTokenData()->then(
      [](const std::vector<uint8_t>& data) { return IIDCheckinWithData(data); });
}

}  // namespace tessera
