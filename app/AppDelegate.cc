#include "app/AppDelegate.h"

#include "app/LaunchCleanup.h"
#include "app/MainStoryboard.h"
#include "app/ServiceLibraries.h"
#include "app/VQRemoteConfiguration.h"
#include "app/ViewController.h"
#include "core/RUDApp.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/system/Bundle.h"
#include "platform/ui/ApplicationRuntime.h"
#include "platform/ui/Window.h"

namespace tessera {

runtime::Class* AppDelegate::runtimeClass() {
  // The camera handles no links or activities itself: it answers them with
  // "not handled", and the delegate proxy hands them to the service clients
  // first.
  static runtime::Class* const cls =
      runtime::ClassBuilder<AppDelegate>("AppDelegate")
          .protocol(ui::applicationDelegateProtocol())
          .method(ui::kApplicationOpenURLOptionsMessage,
                  [](AppDelegate&, ui::Application&, const foundation::Url&, const foundation::Value&) { return false; })
          .method(ui::kApplicationOpenURLSourceApplicationMessage,
                  [](AppDelegate&, ui::Application&, const foundation::Url&, const std::string&,
                     const foundation::Value&) { return false; })
          .method(ui::kApplicationContinueUserActivityMessage,
                  [](AppDelegate&, ui::Application&, const ui::UserActivity&, ui::RestorationHandler) {
                    return false;
                  })
          .registerClass();
  return cls;
}

AppDelegate::AppDelegate() : runtime::RuntimeObject(runtimeClass()) {}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(ui::Application&, const foundation::Value&) {
  // Before anything of this run writes: what is older was left by an
  // earlier run that was killed.
  cleanUpAfterEarlierRuns(foundation::Date::now(), nullptr);
  RUDApp::configure();
  VQRemoteConfiguration::refreshConfiguration();
  const foundation::Value version = system::Bundle::main()->objectForInfoDictionaryKey("CFBundleVersion");
  auto defaults = foundation::UserDefaults::standard();
  // A bundle without a version clears what an earlier launch stored.
  if (version.isNull()) {
    defaults->removeObject("versionString");
  } else {
    defaults->setObject(version, "versionString");
  }
  defaults->synchronize();
  return true;
}

int applicationMain(int argc, char** argv) {
  // The service libraries must be known to the core before it is configured.
  if (!serviceLibrariesRegistered()) return 1;
  registerMainStoryboard();
  const int status =
      ui::ApplicationMain(argc, argv, [] { return std::make_shared<AppDelegate>(); }, kMainStoryboardName);
  // The camera's threads stop here, before the process starts tearing down
  // the statics the application object lives in.
  if (auto delegate = ui::Application::sharedApplication()->delegate()) {
    if (auto window = delegate->window()) {
      if (auto screen = std::dynamic_pointer_cast<ViewController>(window->rootViewController())) screen->shutDown();
    }
  }
  return status;
}

}  // namespace tessera
