// HDProgressHUD: a translucent status box drawn over a view: an optional
// indicator (activity spinner, round or bar progress, or any custom view), a
// label and a multi-line details label, centred in its host view, with
// optional dimming of the background. It shows and hides with a fade or a
// zoom, can wait a grace time before showing and keep a minimum showing
// time, can run a task on another thread or queue while it is shown, and
// can hide itself after a delay.
//
// Lifecycle: made hidden (alpha 0) -> shown (alpha 1, showStarted set) ->
// hidden (done: alpha 0, isFinished, removed from its superview when
// removeFromSuperViewOnHide).
//
// Times: showStarted and the minimum show time are measured on the view
// animation clock (ui::View::animationTime), which tests may replace; the
// grace, minimum-show and delayed-hide timers are main-run-loop timers.
//
// Thread-safety: main thread, except the property setters, which any thread
// may call (a task reporting progress): the value is stored at once and its
// effect on the indicator and labels is handed to the main thread. Tasks of
// showWhileExecuting run on a serial queue of their own, blocks of showAnimated on
// their queue; both end by queuing cleanUp on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace tessera::dispatch {
class Queue;
}
namespace tessera::ui {
class Font;
class Label;
class Timer;
class Window;
}  // namespace tessera::ui

namespace tessera {

class HDProgressHUD;

// Told when a HUD has hidden. The operation is optional: the default does
// nothing.
class HDProgressHUDDelegate {
 public:
  virtual ~HDProgressHUDDelegate() = default;
  virtual void hudWasHidden(const std::shared_ptr<HDProgressHUD>& /*hud*/) {}
};

// Modes: what the box shows above its labels.
inline constexpr int32_t HDProgressHUDModeIndeterminate = 0;        // activity spinner
inline constexpr int32_t HDProgressHUDModeDeterminate = 1;          // round pie
inline constexpr int32_t HDProgressHUDModeDeterminateBar = 2;       // horizontal bar
inline constexpr int32_t HDProgressHUDModeAnnularDeterminate = 3;   // round ring
inline constexpr int32_t HDProgressHUDModeCustomView = 4;           // customView
inline constexpr int32_t HDProgressHUDModeText = 5;                 // labels only

// Animation types. Every scale applies on top of rotationTransform.
inline constexpr int32_t HDProgressHUDAnimationFade = 0;
// Shows shrinking from 1.5x to 1x, hides shrinking to 0.5x.
inline constexpr int32_t HDProgressHUDAnimationZoomShrink = 1;
// Shows growing from 0.5x to 1x, hides growing to 1.5x.
inline constexpr int32_t HDProgressHUDAnimationZoomGrow = 2;

class HDProgressHUD : public ui::View {
 public:
  // A task of showWhileExecuting: performed with the target and the object.
  using Method = std::function<void(const std::shared_ptr<void>& target, const std::shared_ptr<void>& object)>;
  using Block = std::function<void()>;

  // Initialisers. REQUIRES: main thread.
  static std::shared_ptr<HDProgressHUD> createWithFrame(ui::Rect frame);
  // frame = the view's bounds.
  static std::shared_ptr<HDProgressHUD> createWithView(const std::shared_ptr<ui::View>& view);
  static std::shared_ptr<HDProgressHUD> createWithWindow(const std::shared_ptr<ui::Window>& window);
  ~HDProgressHUD() override;

  // A new HUD over `view` (its top subview), shown; returns it.
  static std::shared_ptr<HDProgressHUD> showHUDAddedTo(const std::shared_ptr<ui::View>& view, bool animated);
  // Hides the HUD of HUDForView and lets it leave the view; false when there
  // is none.
  static bool hideHUDForView(const std::shared_ptr<ui::View>& view, bool animated);
  // The same for every HUD of the view; returns how many.
  static uint64_t hideAllHUDsForView(const std::shared_ptr<ui::View>& view, bool animated);
  // The HUD added last to the view, or null.
  static std::shared_ptr<HDProgressHUD> HUDForView(const std::shared_ptr<ui::View>& view);
  // Every HUD among the view's subviews, in subview order.
  static std::vector<std::shared_ptr<HDProgressHUD>> allHUDsForView(const std::shared_ptr<ui::View>& view);

  // Shows the box (after graceTime when set, and then only while a task
  // runs). REQUIRES: main thread.
  void show(bool animated);
  // Hides the box, not before minShowTime has passed since it appeared.
  void hide(bool animated);
  // hide(animated) after `delay` seconds, unless the HUD is done first.
  void hide(bool animated, double afterDelay);
  // Runs `method` on a queue of its own while the HUD shows, then hides it.
  void showWhileExecuting(Method method, std::shared_ptr<void> target, std::shared_ptr<void> object, bool animated);
  // Runs `block` on `queue` (the default global queue when null) while the
  // HUD shows, then hides it; `completion` runs when it has hidden.
  void showAnimated(bool animated, Block block);
  void showAnimated(bool animated, Block block, Block completion);
  void showAnimated(bool animated, Block block, std::shared_ptr<dispatch::Queue> queue);
  void showAnimated(bool animated, Block block, std::shared_ptr<dispatch::Queue> queue, Block completion);

  // Properties.
  bool useAnimation() const;
  std::shared_ptr<ui::Label> label() const { return label_; }
  std::shared_ptr<ui::Label> detailsLabel() const { return detailsLabel_; }
  bool isFinished() const;
  ui::AffineTransform rotationTransform() const { return rotationTransform_; }
  bool isSquare() const;
  void setSquare(bool square);
  bool dimBackground() const;
  void setDimBackground(bool dim);
  bool taskInProgress() const;
  void setTaskInProgress(bool inProgress);
  bool removeFromSuperViewOnHide() const;
  void setRemoveFromSuperViewOnHide(bool remove);
  int32_t animationType() const;
  void setAnimationType(int32_t type);
  float opacity() const;
  void setOpacity(float opacity);
  float xOffset() const;
  void setXOffset(float offset);
  float yOffset() const;
  void setYOffset(float offset);
  float margin() const;
  void setMargin(float margin);
  float graceTime() const;
  void setGraceTime(float seconds);
  float minShowTime() const;
  void setMinShowTime(float seconds);
  int32_t mode() const;
  void setMode(int32_t mode);
  float progress() const;
  void setProgress(float progress);
  float cornerRadius() const;
  void setCornerRadius(float radius);
  std::shared_ptr<HDProgressHUDDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<HDProgressHUDDelegate>& delegate);
  // None: black at `opacity` is drawn.
  std::optional<ui::Color> color() const;
  void setColor(std::optional<ui::Color> color);
  std::shared_ptr<ui::Font> labelFont() const;
  void setLabelFont(std::shared_ptr<ui::Font> font);
  ui::Color labelColor() const;
  void setLabelColor(ui::Color color);
  std::shared_ptr<ui::Font> detailsLabelFont() const;
  void setDetailsLabelFont(std::shared_ptr<ui::Font> font);
  ui::Color detailsLabelColor() const;
  void setDetailsLabelColor(ui::Color color);
  std::shared_ptr<ui::View> indicator() const { return indicator_; }
  std::shared_ptr<ui::Timer> graceTimer() const { return graceTimer_; }
  std::shared_ptr<ui::Timer> minShowTimer() const { return minShowTimer_; }
  std::shared_ptr<ui::View> customView() const;
  void setCustomView(std::shared_ptr<ui::View> view);
  // When the box appeared, on the animation clock; none while hidden.
  std::optional<double> showStarted() const { return showStarted_; }
  std::string labelText() const;
  void setLabelText(const std::string& text);
  std::string detailsLabelText() const;
  void setDetailsLabelText(const std::string& text);
  Block completionBlock() const;
  void setCompletionBlock(Block block);
  ui::Size minSize() const;
  void setMinSize(ui::Size size);
  // The box's size, computed by layout.
  ui::Size size() const { return size_; }

  // Fits the HUD to its superview's bounds and sets rotationTransform (and
  // the transform) to the turn the interface orientation needs relative to
  // the window's own coordinates. Windows here take the interface's aspect
  // themselves when it turns, so that turn is none: the box stays upright
  // and centred in the turned window. Animated over the default duration
  // when `animated`.
  void setTransformForCurrentOrientation(bool animated);

  // View.
  explicit HDProgressHUD(ui::Rect frame);
  void layoutSubviews() override;
  void drawRect(ui::DrawContext& context, ui::Rect rect) override;
  void didMoveToSuperview() override;

 private:
  using Change = std::function<void(HDProgressHUD&)>;

  // What initWithFrame: does beyond the constructor: labels, indicator and
  // observers, which need the HUD to be held by a shared_ptr.
  void initialize();
  void setupLabels();
  void updateIndicators();
  void registerForNotifications();
  // Runs `change` now on the main thread, or hands it there.
  void observe(Change change);
  void showUsingAnimation(bool animated);
  void hideUsingAnimation(bool animated);
  void handleGraceTimer();
  void handleMinShowTimer();
  void done();
  void cleanUp();
  void deviceOrientationDidChange();

  // Guards the fields any thread may set (the properties' values).
  mutable base::Mutex mutex_;
  bool useAnimation_ GUARDED_BY(mutex_) = false;
  Method methodForExecution_ GUARDED_BY(mutex_);
  std::shared_ptr<void> targetForExecution_ GUARDED_BY(mutex_);
  std::shared_ptr<void> objectForExecution_ GUARDED_BY(mutex_);
  bool isFinished_ GUARDED_BY(mutex_) = false;
  bool square_ GUARDED_BY(mutex_) = false;
  bool dimBackground_ GUARDED_BY(mutex_) = false;
  bool taskInProgress_ GUARDED_BY(mutex_) = false;
  bool removeFromSuperViewOnHide_ GUARDED_BY(mutex_) = false;
  int32_t animationType_ GUARDED_BY(mutex_) = HDProgressHUDAnimationFade;
  float opacity_ GUARDED_BY(mutex_) = 0.8f;
  float xOffset_ GUARDED_BY(mutex_) = 0.0f;
  float yOffset_ GUARDED_BY(mutex_) = 0.0f;
  float margin_ GUARDED_BY(mutex_) = 20.0f;
  float graceTime_ GUARDED_BY(mutex_) = 0.0f;
  float minShowTime_ GUARDED_BY(mutex_) = 0.0f;
  int32_t mode_ GUARDED_BY(mutex_) = HDProgressHUDModeIndeterminate;
  float progress_ GUARDED_BY(mutex_) = 0.0f;
  float cornerRadius_ GUARDED_BY(mutex_) = 10.0f;
  std::weak_ptr<HDProgressHUDDelegate> delegate_ GUARDED_BY(mutex_);
  std::optional<ui::Color> color_ GUARDED_BY(mutex_);
  std::shared_ptr<ui::Font> labelFont_ GUARDED_BY(mutex_);
  ui::Color labelColor_ GUARDED_BY(mutex_) = ui::Color::white();
  std::shared_ptr<ui::Font> detailsLabelFont_ GUARDED_BY(mutex_);
  ui::Color detailsLabelColor_ GUARDED_BY(mutex_) = ui::Color::white();
  std::shared_ptr<ui::View> customView_ GUARDED_BY(mutex_);
  std::string labelText_ GUARDED_BY(mutex_);
  std::string detailsLabelText_ GUARDED_BY(mutex_);
  Block completionBlock_ GUARDED_BY(mutex_);
  ui::Size minSize_ GUARDED_BY(mutex_);

  // The view's own parts: the main thread alone reads and writes them.
  std::shared_ptr<ui::Label> label_;
  std::shared_ptr<ui::Label> detailsLabel_;
  ui::AffineTransform rotationTransform_;
  std::shared_ptr<ui::View> indicator_;
  std::shared_ptr<ui::Timer> graceTimer_;
  std::shared_ptr<ui::Timer> minShowTimer_;
  std::optional<double> showStarted_;
  ui::Size size_;
  // Pending hide(animated, afterDelay) requests; done() cancels them.
  std::vector<std::shared_ptr<ui::Timer>> delayedHides_;
  foundation::NotificationObserverToken orientationObserver_;
  // The dimmed background drawn last, kept while the size and scale stay.
  ui::Image dimImage_;
  ui::Size dimSize_;
  double dimScale_ = 0.0;
};

}  // namespace tessera
