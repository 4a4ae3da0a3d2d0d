// Scene: one connected instance of the application's user interface, with a
// delegate that is told about URLs opened in it. The window system here
// shows the application in one window and makes no scenes of its own;
// scenes exist for code that serves scene-based applications, and whoever
// hosts such an interface (a test, an embedding) creates and connects them.
//
// The scene delegate is a runtime object adopting sceneDelegateProtocol();
// the platform calls it with runtime messages (kSceneOpenURLContextsMessage),
// so that they can be intercepted by replacing methods or the delegate's
// class.
//
// Thread-safety: main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Message.h"

namespace tessera::ui {

// Posted on the default notification center, with the scene as the object,
// when a scene is about to connect; the scene is already among
// Scene::connectedScenes() then.
inline constexpr const char* kSceneWillConnectNotification = "SceneWillConnectNotification";

// One URL handed to a scene, with the options it was opened with.
struct OpenURLContext {
  foundation::Url URL;
  foundation::Value options;
};

class Scene : public std::enable_shared_from_this<Scene> {
 public:
  static std::shared_ptr<Scene> create();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::shared_ptr<runtime::RuntimeObject> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<runtime::RuntimeObject> delegate) { delegate_ = std::move(delegate); }

  // Joins the connected scenes and posts kSceneWillConnectNotification.
  // Only the first call does anything.
  void connect();

  // The connected scenes that still exist, in the order they connected.
  static std::vector<std::shared_ptr<Scene>> connectedScenes();

 private:
  Scene() = default;

  std::shared_ptr<runtime::RuntimeObject> delegate_;
  bool connected_ = false;
};

// The protocol "UISceneDelegate", describing the message below.
const runtime::Protocol* sceneDelegateProtocol();

inline constexpr runtime::Message<void(Scene& scene, const std::vector<OpenURLContext>& contexts)>
    kSceneOpenURLContextsMessage{"scene:openURLContexts:"};

}  // namespace tessera::ui
