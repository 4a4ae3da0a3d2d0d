// CRSApplication: the facts about the running application that the crash
// reporter's set-up, its metadata and its requests carry: the bundle's
// identifier, versions and name, whether the application is an extension,
// where it was installed from, and the application object itself.
//
// Each fact is read from a bundle's Info.plist (the main bundle unless a
// test hands over another) when asked; nothing is cached. None of this is
// for crash time: the set-up copies what the handlers need.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/Bundle.h"

namespace tessera {
namespace ui {
class Application;
}

// Install sources of the settings request.
inline constexpr int kCRSInstallSourceUnknown = 1;
inline constexpr int kCRSInstallSourceAppStore = 4;

// "CFBundleIdentifier" with every "/" replaced by "_" ("" when absent).
std::string CRSApplicationGetBundleIdentifier(const system::Bundle& bundle = *system::Bundle::main());
// "zoz.revavi.vevivide.rarivuviduv." followed by the platform.
std::string CRSApplicationGetSDKBundleID();
// The platform the reports are filed under: "ios".
std::string CRSApplicationGetPlatform();
// The info dictionary's string at key; "" when absent or not a string.
std::string CRSApplicationGetInfoString(const system::Bundle& bundle, const char* key);
// "CFBundleVersion" and "CFBundleShortVersionString"; "" when absent or not
// strings.
std::string CRSApplicationGetBundleVersion(const system::Bundle& bundle = *system::Bundle::main());
std::string CRSApplicationGetShortBundleVersion(const system::Bundle& bundle = *system::Bundle::main());
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::string CRSApplicationGetName(const system::Bundle& bundle = *system::Bundle::main());

// Whether a file exists at the bundle's store receipt path (through
// foundation::FileManager).
bool CRSApplicationHasAppStoreReceipt(const system::Bundle& bundle = *system::Bundle::main());
// kCRSInstallSourceAppStore with a receipt, else kCRSInstallSourceUnknown.
int CRSApplicationInstallSource(const system::Bundle& bundle = *system::Bundle::main());

// The "NSExtensionPointIdentifier" string of the Info.plist's "NSExtension"
// dictionary; none without one, and none with a line in sdk.log when either
// entry has the wrong type.
std::optional<std::string> CRSApplicationExtensionPointIdentifier(
    const system::Bundle& bundle = *system::Bundle::main());
bool CRSApplicationIsExtension(const system::Bundle& bundle = *system::Bundle::main());

// The application object, found by name through the runtime ("UIApplication"
// answering "sharedApplication"); none in an extension or while no
// application has registered.
std::shared_ptr<ui::Application> CRSApplicationSharedInstance();

// Runs block as one process activity of the given options and reason. This
// platform keeps no activities, so the block simply runs, on the calling
// thread, before this returns.
void CRSApplicationActivity(uint64_t options, const std::string& reason, const std::function<void()>& block);

}  // namespace tessera
