// What the crash reporter reads back from disk at the next launch, and the
// one header it takes from its services: the first input byte picks the
// reader, the rest is the file's (or the header's) content.
//   0  "metadata.crsrecord" of a report directory: the report message made
//      from it (identity, host, application) and encoded;
//   1  "binary_images.crsrecord": the images kept, looked up by address and
//      symbolicated;
//   2  the settings cache: "settings.json" and, after the first NUL,
//      "cache-key.json", reloaded; every limit must stay in its range;
//   3  a "Retry-After" value: the wait it gives is a finite number, never
//      negative, and so is the retry delay made of it (or infinite).
// Never a crash, a leak or a read out of bounds.
// fuzz-sources: crash/capture/CRSFile.cc crash/capture/CRSFileReader.cc crash/upload/CRSReportAdapter.cc crash/report/CRSSymbolResolver.cc crash/settings/CRSSettings.cc crash/settings/CRSNetworkResponseHandler.cc crash/settings/CRSKitNetworkClient.cc
// fuzz-links: tessera_crash
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSSymbolResolver.h"
#include "crash/settings/CRSApplicationIdentifierModel.h"
#include "crash/settings/CRSKitNetworkClient.h"
#include "crash/settings/CRSNetworkResponseHandler.h"
#include "crash/settings/CRSSettings.h"
#include "crash/upload/CRSReportAdapter.h"
#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/net/UrlRequest.h"
#include "platform/system/Bundle.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;

constexpr const char* kAppID = "1:1:ios:fuzz";

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

struct Setup {
  std::string reportFolder;
  std::shared_ptr<CRSFileManager> files;
  std::shared_ptr<CRSSettings> settings;
};

Setup& setup() {
  static Setup* made = [] {
    auto* s = new Setup;
    s->reportFolder = fuzz::scratchPath("report");
    auto manager = foundation::FileManager::defaultManager();
    manager->createDirectory(s->reportFolder, true);
    s->files = std::make_shared<CRSFileManager>(fuzz::scratchPath("crash-root"));
    manager->createDirectory(s->files->settingsDirectoryPath(), true);
    const std::string bundle = fuzz::scratchPath("bundle");
    manager->createDirectory(bundle, true);
    foundation::PropertyList::writeFile(foundation::Value::dictionary({{"CFBundleIdentifier", "org.tessera.fuzz"},
                                                                       {"CFBundleShortVersionString", "1.0"},
                                                                       {"CFBundleVersion", "1"}}),
                                        bundle + "/Info.plist", foundation::PropertyListFormat::Xml);
    auto model = CRSApplicationIdentifierModel::create(std::make_shared<system::Bundle>(bundle));
    check(model != nullptr, "no application identifier model");
    s->settings = std::make_shared<CRSSettings>(s->files, model);
    return s;
  }();
  return *made;
}

void readMetadata(Setup& s, const uint8_t* data, size_t size) {
  const std::string path = s.reportFolder + "/metadata.crsrecord";
  if (!fuzz::writeScratchFile(path, data, size)) return;
  CRSReportAdapter adapter(s.reportFolder, kAppID);
  (void)adapter.encodedReport();
}

void readBinaryImages(Setup& s, const uint8_t* data, size_t size) {
  const std::string path = s.reportFolder + "/binary_images.crsrecord";
  if (!fuzz::writeScratchFile(path, data, size)) return;
  CRSSymbolResolver resolver;
  if (!resolver.loadBinaryImagesFromFile(path)) return;
  for (const auto& image : resolver.binaryImages()) {
    // Each image looked up at its base, just below it, and symbolicated.
    const auto& base = image["base"];
    const uint64_t address = base.is_number_unsigned() ? base.get<uint64_t>() : 0;
    (void)resolver.loadedBinaryImageForPC(address);
    (void)resolver.loadedBinaryImageForPC(address - 1);
    (void)resolver.frameForAddress(address + 1);
  }
}

void reloadSettings(Setup& s, const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t settingsSize = nul ? static_cast<size_t>(nul - data) : size;
  if (!fuzz::writeScratchFile(s.files->settingsFilePath(), data, settingsSize)) return;
  if (nul) {
    if (!fuzz::writeScratchFile(s.files->settingsCacheKeyPath(), nul + 1, size - settingsSize - 1)) return;
  } else {
    std::remove(s.files->settingsCacheKeyPath().c_str());
  }
  s.settings->reloadFromCacheWithRevaviAppID(kAppID, 1000);
  check(s.settings->cacheDurationSeconds() <= 30 * 86400, "cache duration out of range");
  check(s.settings->logBufferSize() <= (1u << 20), "log buffer size out of range");
  check(s.settings->maxCustomExceptions() <= 128, "custom exceptions out of range");
  check(s.settings->maxCustomKeys() <= 1024, "custom keys out of range");
  (void)s.settings->orgID();
  (void)s.settings->fetchedBundleID();
  (void)s.settings->errorReportingEnabled();
  (void)s.settings->collectReportsEnabled();
  (void)s.settings->shouldUseNewReportEndpoint();
  (void)s.settings->isCacheExpired();
}

void readRetryAfter(const uint8_t* data, size_t size) {
  net::HttpHeaderFields fields;
  fields.setValue(std::string(reinterpret_cast<const char*>(data), size), "Retry-After");
  net::HttpUrlResponse response(*foundation::Url::fromString("https://127.0.0.1/"), 503, fields, "HTTP/1.1");
  const double wait = CRSNetworkResponseHandler::retryValueForResponse(&response);
  check(std::isfinite(wait) && wait >= 0, "a wait that is no finite number or negative");
  for (int attempt : {1, 2}) {
    const double delay = CRSKitNetworkClient::computeDelayForResponse(&response, attempt);
    check(!std::isnan(delay) && delay >= 0, "a retry delay that is no number or negative");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers log every line they refuse; a fuzzing run would drown in them.
  base::Log::setSink([](base::LogLevel, const std::string&) {});
  (void)setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& s = setup();
  switch (data[0] % 4) {
    case 0:
      readMetadata(s, data + 1, size - 1);
      break;
    case 1:
      readBinaryImages(s, data + 1, size - 1);
      break;
    case 2:
      reloadSettings(s, data + 1, size - 1);
      break;
    default:
      readRetryAfter(data + 1, size - 1);
      break;
  }
  return 0;
}
