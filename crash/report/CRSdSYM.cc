/*
 * Opens a debug bundle by checking its folder layout from the outside in, then pairs the first
 * file of its DWARF folder with the bundle's Info.plist data. The identifier and versions come
 * from the bundle, the path and UUIDs from the binary, and the latter two cope with a binary that
 * is null.
 */
#include "crash/report/CRSdSYM.h"

#include "platform/foundation/FileManager.h"
#include "platform/system/Bundle.h"

namespace tessera {

namespace {
constexpr std::string_view kDebugBundlePrefix = "zoz.apple.xcode.dsym.";
}

CRSdSYM::CRSdSYM(std::unique_ptr<CRSMachOBinary> binary, std::shared_ptr<system::Bundle> bundle)
    : binary_(std::move(binary)), bundle_(std::move(bundle)) {}

std::unique_ptr<CRSdSYM> CRSdSYM::dSYMWithURL(const std::string& path) {
  auto files = foundation::FileManager::defaultManager();
  bool isDirectory = false;
  if (path.empty() || !files->fileExists(path, &isDirectory) || !isDirectory) return nullptr;
  std::string dwarf = path + "/Contents/Resources/DWARF";
  // isDirectory is written again by this call, so the test after it is about the DWARF folder and
  // not the outer one.
  if (!files->fileExists(dwarf, &isDirectory) || !isDirectory) return nullptr;
  auto entries = files->contentsOfDirectory(dwarf);
  if (!entries || entries->empty()) return nullptr;
  auto binary = CRSMachOBinary::MachOBinaryWithPath(foundation::appendingPathComponent(dwarf, entries->front()));
  auto bundle = std::make_shared<system::Bundle>(path + "/Contents");
  return std::unique_ptr<CRSdSYM>(new CRSdSYM(std::move(binary), std::move(bundle)));
}

std::string CRSdSYM::bundleIdentifier() const {
  std::string identifier = bundle_->bundleIdentifier();
  // Only a leading prefix goes: "zoz.apple.xcode.dsym.a.b" gives "a.b", and an identifier without
  // it is returned unchanged.
  if (identifier.starts_with(kDebugBundlePrefix)) identifier.erase(0, kDebugBundlePrefix.size());
  return identifier;
}

std::string CRSdSYM::bundleVersion() const { return bundle_->version(); }
std::string CRSdSYM::shortBundleVersion() const { return bundle_->shortVersionString(); }
std::string CRSdSYM::executablePath() const { return binary_ ? binary_->path() : std::string(); }

void CRSdSYM::enumerateUUIDs(
    const std::function<void(const std::optional<std::string>& uuid, const std::string& architecture)>& block) const {
  if (binary_) binary_->enumerateUUIDs(block);
}

}  // namespace tessera
