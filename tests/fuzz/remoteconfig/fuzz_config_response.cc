// Feeds arbitrary bytes, read as the JSON body of a fetch response, to the
// config content, over a real database in a temporary home (on a memory file
// system when there is one, so each input costs no disk flush). After each
// response the namespace's fetched values in memory must be what the state
// says (UPDATE: exactly the string entries; EMPTY_CONFIG: none; NO_TEMPLATE:
// no namespace; anything else: as before), and reading the database back must
// give the same values, as the next start of the app would see them.
// fuzz-sources: remoteconfig/RCNConfigContent.cc
// fuzz-links: tessera_remoteconfig
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Json.h"
#include "remoteconfig/RCNConfigContent.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "tests/fuzz/FuzzHome.h"

using tessera::RCNConfigContent;
using tessera::RCNConfigDBManager;
using tessera::RCNConfigMap;
using tessera::foundation::Json;
using tessera::foundation::Value;

namespace {

constexpr const char* kNamespace = "vevivide:__RUDAPP_DEFAULT";

using Values = std::map<std::string, Value::Data>;

void check(bool condition) {
  if (!condition) std::abort();
}

Values valuesOf(const RCNConfigMap& map) {
  Values values;
  auto found = map.find(kNamespace);
  if (found != map.end()) {
    for (const auto& [key, value] : found->second) values[key] = value.dataValue();
  }
  return values;
}

struct Setup {
  std::shared_ptr<RCNConfigDBManager> manager;
  std::unique_ptr<RCNConfigContent> content;
};

Setup& setup() {
  static Setup* made = [] {
    tessera::dispatch::RunLoop::markMainThread();
    auto* s = new Setup;
    s->manager = RCNConfigDBManager::createWithPath(tessera::fuzz::scratchPath("config.db"));
    s->content = std::make_unique<RCNConfigContent>(s->manager);
    // The personalization load completes on the main queue.
    tessera::dispatch::RunLoop::runUntil([] { return false; }, 0.05);
    check(s->content->initializationSuccessful());
    return s;
  }();
  return *made;
}

Values storedValues(Setup& s) {
  s.manager->waitUntilIdle();
  tessera::dispatch::Semaphore loaded(0);
  Values stored;
  s.manager->loadMainWithBundleIdentifier(s.content->bundleIdentifier(),
                                          [&](bool, RCNConfigMap fetched, RCNConfigMap, RCNConfigMap) {
                                            stored = valuesOf(fetched);
                                            loaded.signal();
                                          });
  check(loaded.wait(60));
  return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = setup();
  std::optional<Value> response = Json::parse(Value::Data(data, data + size));
  if (!response) return 0;

  RCNConfigMap& fetched = s.content->fetchedConfig();
  const Values before = valuesOf(fetched);
  s.content->updateConfigContentWithResponse(*response, kNamespace);
  const Values after = valuesOf(fetched);

  const Value& state = (*response)["state"];
  const std::string name = state.isString() ? state.asString() : std::string();
  if (name == "UPDATE") {
    Values expected;
    const Value& entries = (*response)["entries"];
    if (entries.isDictionary()) {
      for (const auto& [key, item] : entries.asDictionary()) {
        if (item.isString()) expected[key] = Value::Data(item.asString().begin(), item.asString().end());
      }
    }
    check(after == expected);
  } else if (name == "EMPTY_CONFIG") {
    check(fetched.count(kNamespace) == 1 && after.empty());
  } else if (name == "NO_TEMPLATE") {
    check(fetched.count(kNamespace) == 0);
  } else {
    check(after == before);
  }
  check(storedValues(s) == after);
  return 0;
}
