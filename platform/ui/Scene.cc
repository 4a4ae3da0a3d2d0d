/*
 * Keeps a process-wide list of weak references to connected scenes, which connect() extends and
 * connectedScenes() reads, so being listed never keeps a scene alive.
 */
#include "platform/ui/Scene.h"

#include <algorithm>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"

namespace tessera::ui {

namespace {

std::vector<std::weak_ptr<Scene>>& connected() {
  // Never deleted, so the list stays usable while other statics are destroyed at exit.
  static auto* const scenes = new std::vector<std::weak_ptr<Scene>>;
  return *scenes;
}

}  // namespace

std::shared_ptr<Scene> Scene::create() { return std::shared_ptr<Scene>(new Scene); }

void Scene::connect() {
  if (connected_) return;
  // Set before the post, so an observer that calls connect() again returns at once.
  connected_ = true;
  std::vector<std::weak_ptr<Scene>>& scenes = connected();
  // Dropping dead entries here keeps the list from growing as scenes come and go.
  std::erase_if(scenes, [](const std::weak_ptr<Scene>& scene) { return scene.expired(); });
  scenes.push_back(weak_from_this());
  foundation::NotificationCenter::defaultCenter()->post(kSceneWillConnectNotification, this);
}

std::vector<std::shared_ptr<Scene>> Scene::connectedScenes() {
  std::vector<std::shared_ptr<Scene>> live;
  for (const std::weak_ptr<Scene>& weak : connected()) {
    if (std::shared_ptr<Scene> scene = weak.lock()) live.push_back(std::move(scene));
  }
  return live;
}

const runtime::Protocol* sceneDelegateProtocol() {
  static const runtime::Protocol* const protocol =
      runtime::registerProtocol("UISceneDelegate", {kSceneOpenURLContextsMessage.description()});
  return protocol;
}

}  // namespace tessera::ui
