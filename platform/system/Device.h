// Device: facts about the machine and its settings: operating system name
// and version, kernel, hardware model, host name, locale, languages and time
// zone.
//
// systemVersion() is the distribution's release (os-release VERSION_ID, "12"
// on Debian 12), never the kernel's version; compare it by major number.
//
// isKernelSupported() says whether the running kernel (uname release) is at
// least the oldest one whose system calls the platform layer uses: 3.17,
// which brought getrandom. The distribution's release plays no part: rolling
// releases name none, and their numbers are not comparable across
// distributions.
//
// isSimulator() is true only when the environment sets TESSERA_SIMULATOR=1:
// no machine type says "simulator" on this platform.
//
// isAppStoreBuild() says whether this is a store build: false unless the
// environment sets TESSERA_STORE_BUILD=1 (store builds log less; there is no
// store on this platform, so it is a switch for testing that path).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::system {

// "Linux".
std::string systemName();
// os-release VERSION_ID ("12"); "" when the file names none.
std::string systemVersion();
// The leading number of systemVersion() (12), 0 when none.
int systemMajorVersion();
// uname release ("6.1.0-18-amd64").
std::string kernelVersion();
// The oldest kernel release the platform layer runs on.
inline constexpr int kOldestKernelMajor = 3;
inline constexpr int kOldestKernelMinor = 17;
// Whether a kernel release text ("6.1.0-18-amd64", "3.17") is at or above
// kOldestKernelMajor.kOldestKernelMinor; false when it starts with no
// "major.minor" numbers.
bool isKernelReleaseSupported(std::string_view release);
// isKernelReleaseSupported(kernelVersion()).
bool isKernelSupported();
// Reads the os-release facts from path instead of /etc/os-release and
// /usr/lib/os-release ("" restores those). For tests.
void setOSReleasePathForTesting(const std::string& path);
// DMI product name (/sys/class/dmi/id/product_name), else machine().
std::string deviceModel();
// uname machine ("x86_64").
std::string machine();
std::string hostName();

// The user's locale from LC_ALL, else LC_MESSAGES, else LANG, with the
// encoding and modifier dropped and "-" turned into "_" ("en_US"); "en_US"
// when none is set or the locale is "C" / "POSIX".
std::string localeIdentifier();
// Languages in order of preference as "en-US"-style tags: from LANGUAGE
// (colon-separated) when set, else from the locale.
std::vector<std::string> preferredLanguages();
// The time-zone name ("Europe/Berlin"): from TZ (a leading ":" dropped),
// else /etc/timezone, else the link /etc/localtime points into the zone
// database; "UTC" when none says.
std::string timeZoneName();
// The zone's current offset from UTC in seconds (east positive).
int64_t timeZoneOffsetSeconds();

// See the header comment.
bool isSimulator();
// See the header comment.
bool isAppStoreBuild();

}  // namespace tessera::system
