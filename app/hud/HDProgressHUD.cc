/*
 * Shows a box centred over a parent view, with an optional indicator and two labels, while a task
 * runs or until it is hidden. Setters store values under mutex_, and those that affect child views
 * pass the update through observe() to the main thread. layoutSubviews() places the children and
 * leaves the box size in size_, which drawRect() paints. show() may wait for a grace time and
 * hide() for a minimum time; a hide that is not overtaken by a new show ends in done(). The
 * factories call initialize() once a shared_ptr owns the HUD.
 */
#include "app/hud/HDProgressHUD.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/hud/HDBarProgressView.h"
#include "app/hud/HDRoundProgressView.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/ActivityIndicatorView.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Device.h"
#include "platform/ui/DrawContext.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

constexpr double kAnimationDuration = 0.30;
// Space between the indicator, the label and the details label.
constexpr double kPadding = 4.0;
constexpr float kLabelFontSize = 16.0f;
constexpr float kDetailsLabelFontSize = 12.0f;

}  // namespace

// ---- Creation ---------------------------------------------------------------

HDProgressHUD::HDProgressHUD(ui::Rect frame)
    : ui::View(frame),
      labelFont_(ui::Font::boldSystemFontOfSize(kLabelFontSize)),
      detailsLabelFont_(ui::Font::boldSystemFontOfSize(kDetailsLabelFontSize)) {
  setOpaque(false);
  setBackgroundColor(ui::Color::clear());
  // Invisible until shown: adding the HUD to a view changes nothing on screen until
  // showUsingAnimation() raises the alpha.
  setAlpha(0.0);
}

// The second step of creation, apart from the constructor because weak_from_this() works only once
// a shared_ptr owns the object. It also creates the labels, which layoutSubviews() and the label
// setters use without a null check, so it must run before either.
void HDProgressHUD::initialize() {
  setupLabels();
  updateIndicators();
  registerForNotifications();
}

std::shared_ptr<HDProgressHUD> HDProgressHUD::createWithFrame(ui::Rect frame) {
  auto hud = std::make_shared<HDProgressHUD>(frame);
  hud->initialize();
  return hud;
}

std::shared_ptr<HDProgressHUD> HDProgressHUD::createWithView(const std::shared_ptr<ui::View>& view) {
  // A null view gives an empty frame. layoutSubviews() takes over the parent's bounds later, once
  // there is a parent.
  return createWithFrame(view ? view->bounds() : ui::Rect{});
}

std::shared_ptr<HDProgressHUD> HDProgressHUD::createWithWindow(const std::shared_ptr<ui::Window>& window) {
  return createWithView(window);
}

HDProgressHUD::~HDProgressHUD() {
  // The observer's block holds the HUD weakly, so it does not keep the HUD alive, but its entry in
  // the notification centre stays until it is removed here.
  if (orientationObserver_) foundation::NotificationCenter::defaultCenter()->removeObserver(orientationObserver_);
  // Timers hold the HUD weakly; stopping them only spares the run loop.
  if (graceTimer_) graceTimer_->invalidate();
  if (minShowTimer_) minShowTimer_->invalidate();
  for (const std::shared_ptr<ui::Timer>& timer : delayedHides_) timer->invalidate();
}

// ---- Finding HUDs in a view -------------------------------------------------

std::shared_ptr<HDProgressHUD> HDProgressHUD::showHUDAddedTo(const std::shared_ptr<ui::View>& view, bool animated) {
  // With a null view the HUD is still made, shown and returned, only without a parent. The
  // remove-on-hide flag is left as it is; hideHUDForView() and hideAllHUDsForView() are the ones
  // that set it.
  std::shared_ptr<HDProgressHUD> hud = createWithView(view);
  if (view) view->addSubview(hud);
  hud->show(animated);
  return hud;
}

bool HDProgressHUD::hideHUDForView(const std::shared_ptr<ui::View>& view, bool animated) {
  // True means that a HUD was found and told to hide, not that it has gone: a minimum show time or
  // the fade may still lie ahead.
  std::shared_ptr<HDProgressHUD> hud = HUDForView(view);
  if (!hud) return false;
  hud->setRemoveFromSuperViewOnHide(true);
  hud->hide(animated);
  return true;
}

uint64_t HDProgressHUD::hideAllHUDsForView(const std::shared_ptr<ui::View>& view, bool animated) {
  // Collected into a separate list first, because a hide without animation can reach done() at
  // once and take the HUD out of the very subviews being walked.
  std::vector<std::shared_ptr<HDProgressHUD>> huds = allHUDsForView(view);
  for (const std::shared_ptr<HDProgressHUD>& hud : huds) {
    hud->setRemoveFromSuperViewOnHide(true);
    hud->hide(animated);
  }
  return huds.size();
}

std::shared_ptr<HDProgressHUD> HDProgressHUD::HUDForView(const std::shared_ptr<ui::View>& view) {
  if (!view) return nullptr;
  // Goes from the last subview to the first, so with several HUDs the front-most one is found.
  // Only direct subviews count.
  const std::vector<std::shared_ptr<ui::View>>& subviews = view->subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (auto hud = std::dynamic_pointer_cast<HDProgressHUD>(*it)) return hud;
  }
  return nullptr;
}

std::vector<std::shared_ptr<HDProgressHUD>> HDProgressHUD::allHUDsForView(const std::shared_ptr<ui::View>& view) {
  std::vector<std::shared_ptr<HDProgressHUD>> huds;
  if (!view) return huds;
  for (const std::shared_ptr<ui::View>& subview : view->subviews()) {
    if (auto hud = std::dynamic_pointer_cast<HDProgressHUD>(subview)) huds.push_back(std::move(hud));
  }
  return huds;
}

// ---- Showing and hiding -----------------------------------------------------

void HDProgressHUD::show(bool animated) {
  float grace;
  {
    // The lock ends with this block, before useAnimation() below takes the same mutex.
    base::MutexLock lock(mutex_);
    useAnimation_ = animated;
    grace = graceTime_;
  }
  // A further show() during the wait starts the grace time afresh. A HUD not shown before has no
  // showStarted_ meanwhile, so a hide() in that time skips both the minimum time and the fade.
  if (grace > 0.0f) {
    std::weak_ptr<HDProgressHUD> weak = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
    if (graceTimer_) graceTimer_->invalidate();
    graceTimer_ = ui::Timer::scheduledTimer(grace, false, [weak](const std::shared_ptr<ui::Timer>&) {
      if (auto self = weak.lock()) self->handleGraceTimer();
    });
    return;
  }
  setNeedsDisplay();
  showUsingAnimation(useAnimation());
}

void HDProgressHUD::handleGraceTimer() {
  // A task that ended during the grace time never shows the HUD.
  if (!taskInProgress()) return;
  setNeedsDisplay();
  showUsingAnimation(useAnimation());
}

void HDProgressHUD::showUsingAnimation(bool animated) {
  if (!animated) {
    // The start time does two jobs: the minimum show time counts from it, and its presence tells
    // the hiding code that the HUD is up.
    showStarted_ = animationTime();
    setAlpha(1.0);
    return;
  }
  const int32_t type = animationType();
  // The starting size of the zoom. Shrink comes in from 1.5 down to 1 and Grow from 0.5 up to 1;
  // hideUsingAnimation() carries on in the same direction, to 0.5 and 1.5.
  if (type == HDProgressHUDAnimationZoomShrink) {
    setTransform(rotationTransform_.scaled(1.5, 1.5));
  } else if (type == HDProgressHUDAnimationZoomGrow) {
    setTransform(rotationTransform_.scaled(0.5, 0.5));
  }
  // Set before the animation begins, since that can cut short a running fade-out, whose completion
  // calls done() if it finds no start time.
  showStarted_ = animationTime();
  animateWithDuration(kAnimationDuration, [this, type] {
    setAlpha(1.0);
    if (type == HDProgressHUDAnimationZoomShrink || type == HDProgressHUDAnimationZoomGrow) {
      setTransform(rotationTransform_);
    }
  });
}

void HDProgressHUD::hide(bool animated) {
  float minimum;
  {
    base::MutexLock lock(mutex_);
    useAnimation_ = animated;
    minimum = minShowTime_;
  }
  // Hiding too early is put off by the time still missing. With a minimum of 1.0 and the HUD up
  // for 0.3, the timer is set to 0.7. A repeated hide() replaces the timer instead of adding a
  // second one.
  if (minimum > 0.0f && showStarted_) {
    double elapsed = animationTime() - *showStarted_;
    if (elapsed < minimum) {
      std::weak_ptr<HDProgressHUD> weak = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
      if (minShowTimer_) minShowTimer_->invalidate();
      minShowTimer_ = ui::Timer::scheduledTimer(minimum - elapsed, false, [weak](const std::shared_ptr<ui::Timer>&) {
        if (auto self = weak.lock()) self->handleMinShowTimer();
      });
      return;
    }
  }
  hideUsingAnimation(useAnimation());
}

// Does not check the elapsed time again. The animation choice is the one stored by the latest
// show() or hide().
void HDProgressHUD::handleMinShowTimer() { hideUsingAnimation(useAnimation()); }

void HDProgressHUD::hideUsingAnimation(bool animated) {
  // Without a start time there is nothing on screen to fade, for example when a task ended within
  // the grace time, so done() follows at once.
  if (animated && showStarted_) {
    const int32_t type = animationType();
    std::weak_ptr<HDProgressHUD> weak = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
    animateWithDuration(
        kAnimationDuration,
        [this, type] {
          if (type == HDProgressHUDAnimationZoomShrink) {
            setTransform(rotationTransform_.scaled(0.5, 0.5));
          } else if (type == HDProgressHUDAnimationZoomGrow) {
            setTransform(rotationTransform_.scaled(1.5, 1.5));
          }
          // Not quite 0, so the fade is seen to the end.
          setAlpha(0.02);
        },
        [weak](bool /*finished*/) {
          // Shown again before the fade ended (which cuts it short): that
          // showing stands, and this hiding is over without being done.
          if (auto self = weak.lock(); self && !self->showStarted_) self->done();
        });
  } else {
    setAlpha(0.0);
    done();
  }
  // Cleared now and not when the fade ends. A show() during the fade sets it again, and that is
  // how the completion above learns that it has been overtaken.
  showStarted_.reset();
}

void HDProgressHUD::hide(bool animated, double afterDelay) {
  std::weak_ptr<HDProgressHUD> weak = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
  // Forget requests that already ran, so the list stays short.
  std::erase_if(delayedHides_, [](const std::shared_ptr<ui::Timer>& timer) { return !timer->isValid(); });
  // Requests add up instead of replacing each other. With delays of 2 and 5 pending, the first one
  // hides the HUD, and done() then cancels the second.
  delayedHides_.push_back(
      ui::Timer::scheduledTimer(afterDelay, false, [weak, animated](const std::shared_ptr<ui::Timer>&) {
        if (auto self = weak.lock()) self->hide(animated);
      }));
}

void HDProgressHUD::done() {
  // A hide still waiting for its delay must not hide the HUD shown again.
  std::vector<std::shared_ptr<ui::Timer>> pending = std::move(delayedHides_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly before new
  // requests can be added.
  delayedHides_.clear();
  for (const std::shared_ptr<ui::Timer>& timer : pending) timer->invalidate();
  // Taken out under the lock but called after it, because the block may use properties that lock
  // the same mutex. Emptying the member makes a given block run once, not again at the next hide.
  Block completion;
  {
    base::MutexLock lock(mutex_);
    isFinished_ = true;
    completion = std::move(completionBlock_);
    completionBlock_ = nullptr;
  }
  // The fade stops at 0.02; this takes the HUD the rest of the way to invisible.
  setAlpha(0.0);
  // Kept alive through the calls below, which may drop the last owner.
  std::shared_ptr<HDProgressHUD> self = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
  // The order matters to the listeners: the HUD has already left its parent, if it is set to, when
  // the completion block runs, and the delegate hears last.
  if (removeFromSuperViewOnHide()) removeFromSuperview();
  if (completion) completion();
  if (std::shared_ptr<HDProgressHUDDelegate> target = delegate()) target->hudWasHidden(self);
}

// ---- Tasks ------------------------------------------------------------------

void HDProgressHUD::showWhileExecuting(Method method, std::shared_ptr<void> target, std::shared_ptr<void> object,
                                       bool animated) {
  {
    // The flag goes up before the task is queued and before show(), so a grace timer that fires
    // while the task runs finds it in progress.
    base::MutexLock lock(mutex_);
    methodForExecution_ = std::move(method);
    targetForExecution_ = std::move(target);
    objectForExecution_ = std::move(object);
    taskInProgress_ = true;
  }
  // The block owns the HUD until it has queued cleanUp on the main thread. A
  // queue of its own, so a long task holds up no one else's work.
  std::shared_ptr<HDProgressHUD> self = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
  dispatch::Queue::createSerial("hud.task")->async([self]() mutable {
    Method task;
    std::shared_ptr<void> taskTarget, taskObject;
    {
      // The task and its arguments are copied so that the lock is free while the task runs.
      // Otherwise a task calling setProgress() on this HUD would wait for a lock its own thread
      // holds.
      base::MutexLock lock(self->mutex_);
      task = self->methodForExecution_;
      taskTarget = self->targetForExecution_;
      taskObject = self->objectForExecution_;
    }
    if (task) task(taskTarget, taskObject);
    // The local references go before cleanUp() is queued. That leaves the HUD's own hold on target
    // and object to be dropped by cleanUp(), on the main thread.
    task = nullptr;
    taskTarget.reset();
    taskObject.reset();
    // Moves the reference instead of copying it, so the worker keeps none and cannot be the one
    // that destroys a view off the main thread.
    dispatch::Queue::main()->async([self = std::move(self)] { self->cleanUp(); });
  });
  // When called on the main thread, even an instant task cannot hide the HUD too early: its
  // cleanUp() waits in the main queue until this call has returned.
  show(animated);
}

void HDProgressHUD::showAnimated(bool animated, Block block) { showAnimated(animated, std::move(block), nullptr, nullptr); }

void HDProgressHUD::showAnimated(bool animated, Block block, Block completion) {
  showAnimated(animated, std::move(block), nullptr, std::move(completion));
}

void HDProgressHUD::showAnimated(bool animated, Block block, std::shared_ptr<dispatch::Queue> queue) {
  showAnimated(animated, std::move(block), std::move(queue), nullptr);
}

void HDProgressHUD::showAnimated(bool animated, Block block, std::shared_ptr<dispatch::Queue> queue, Block completion) {
  {
    base::MutexLock lock(mutex_);
    taskInProgress_ = true;
    // Stored even when empty, so the overloads without a completion also discard a block set
    // earlier through setCompletionBlock().
    completionBlock_ = std::move(completion);
  }
  // A null queue, as passed by the two shorter overloads without one, means the shared queue of
  // default priority.
  if (!queue) queue = dispatch::Queue::global(dispatch::Priority::Default);
  std::shared_ptr<HDProgressHUD> self = std::static_pointer_cast<HDProgressHUD>(shared_from_this());
  queue->async([self, block = std::move(block)]() mutable {
    if (block) block();
    // Frees whatever the block captured here on the work queue, before the HUD is handed to the
    // main queue.
    block = nullptr;
    dispatch::Queue::main()->async([self = std::move(self)] { self->cleanUp(); });
  });
  show(animated);
}

// Lowers the flag before hiding, so a grace timer still pending finds no task and leaves the HUD
// hidden. The hide animates if the show did, unless a later call changed the choice.
void HDProgressHUD::cleanUp() {
  {
    base::MutexLock lock(mutex_);
    taskInProgress_ = false;
    targetForExecution_.reset();
    objectForExecution_.reset();
  }
  hide(useAnimation());
}

// ---- Labels and indicator ---------------------------------------------------

void HDProgressHUD::setupLabels() {
  auto configure = [this](const std::shared_ptr<ui::Label>& label, const std::shared_ptr<ui::Font>& font,
                          ui::Color color, const std::string& text) {
    label->setAdjustsFontSizeToFitWidth(false);
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setOpaque(false);
    label->setBackgroundColor(ui::Color::clear());
    label->setTextColor(color);
    label->setFont(font);
    label->setText(text);
    addSubview(label);
  };
  // The full bounds are only a provisional frame; layoutSubviews() gives both labels their real
  // place and size.
  label_ = ui::Label::create(bounds());
  detailsLabel_ = ui::Label::create(bounds());
  // Zero means no limit on the number of lines, so the details may wrap while the main label stays
  // on one.
  detailsLabel_->setNumberOfLines(0);
  configure(label_, labelFont(), labelColor(), labelText());
  configure(detailsLabel_, detailsLabelFont(), detailsLabelColor(), detailsLabelText());
}

// Brings indicator_ in line with the mode. A spinner or round view that already fits is kept, so
// setting the same mode again does not restart it.
void HDProgressHUD::updateIndicators() {
  std::shared_ptr<ui::View> replacement;
  switch (mode()) {
    case HDProgressHUDModeIndeterminate:
      if (!std::dynamic_pointer_cast<ui::ActivityIndicatorView>(indicator_)) {
        auto spinner = ui::ActivityIndicatorView::create(ui::ActivityIndicatorViewStyle::WhiteLarge);
        spinner->startAnimating();
        replacement = spinner;
      }
      break;
    case HDProgressHUDModeDeterminate:
    case HDProgressHUDModeAnnularDeterminate: {
      auto round = std::dynamic_pointer_cast<HDRoundProgressView>(indicator_);
      if (!round) {
        round = HDRoundProgressView::create();
        replacement = round;
      }
      // Back in the pie mode a ring stays a ring: only the annular mode sets it.
      if (mode() == HDProgressHUDModeAnnularDeterminate) round->setAnnular(true);
      break;
    }
    case HDProgressHUDModeDeterminateBar:
      // A new bar is made on each call and starts at its own progress of 0. Nothing here passes on
      // the stored progress_, so setProgress() belongs after setMode().
      replacement = HDBarProgressView::create();
      break;
    case HDProgressHUDModeCustomView: {
      std::shared_ptr<ui::View> custom = customView();
      // The same view again is left in place. A null custom view is accepted and leaves the HUD
      // with no indicator.
      if (custom == indicator_) return;
      if (indicator_) indicator_->removeFromSuperview();
      indicator_ = std::move(custom);
      if (indicator_) addSubview(indicator_);
      return;
    }
    case HDProgressHUDModeText:
      if (indicator_) indicator_->removeFromSuperview();
      indicator_.reset();
      return;
    // An unknown mode keeps the indicator that is there.
    default:
      return;
  }
  if (!replacement) return;
  if (indicator_) indicator_->removeFromSuperview();
  indicator_ = std::move(replacement);
  addSubview(indicator_);
}

// ---- Property changes -------------------------------------------------------

void HDProgressHUD::observe(Change change) {
  // On the main thread the change takes effect before the setter returns; from elsewhere it is
  // queued, and dropped if the HUD is gone by then. Changes read the property when they run, so
  // two quick updates from a worker may both apply the newer value.
  if (dispatch::RunLoop::isMainThread()) {
    change(*this);
    return;
  }
  std::weak_ptr<View> weak = weak_from_this();
  dispatch::Queue::main()->async([weak, change = std::move(change)] {
    if (auto self = std::static_pointer_cast<HDProgressHUD>(weak.lock())) change(*self);
  });
}

namespace {

// The change of a key other than "progress": applied, then laid out and drawn anew.
template <typename Apply>
auto relayoutAfter(Apply apply) {
  return [apply = std::move(apply)](HDProgressHUD& hud) {
    apply(hud);
    hud.setNeedsLayout();
    hud.setNeedsDisplay();
  };
}

}  // namespace

void HDProgressHUD::setMode(int32_t mode) {
  {
    // Stored before observe(), since updateIndicators() reads it back through mode(). A worker
    // thus sees its new mode at once, while the indicator follows later on the main thread.
    base::MutexLock lock(mutex_);
    mode_ = mode;
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.updateIndicators(); }));
}

void HDProgressHUD::setCustomView(std::shared_ptr<ui::View> view) {
  {
    base::MutexLock lock(mutex_);
    customView_ = std::move(view);
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.updateIndicators(); }));
}

void HDProgressHUD::setLabelText(const std::string& text) {
  {
    base::MutexLock lock(mutex_);
    labelText_ = text;
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.label_->setText(hud.labelText()); }));
}

void HDProgressHUD::setLabelFont(std::shared_ptr<ui::Font> font) {
  {
    base::MutexLock lock(mutex_);
    labelFont_ = std::move(font);
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.label_->setFont(hud.labelFont()); }));
}

void HDProgressHUD::setLabelColor(ui::Color color) {
  {
    base::MutexLock lock(mutex_);
    labelColor_ = color;
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.label_->setTextColor(hud.labelColor()); }));
}

void HDProgressHUD::setDetailsLabelText(const std::string& text) {
  {
    base::MutexLock lock(mutex_);
    detailsLabelText_ = text;
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.detailsLabel_->setText(hud.detailsLabelText()); }));
}

void HDProgressHUD::setDetailsLabelFont(std::shared_ptr<ui::Font> font) {
  {
    base::MutexLock lock(mutex_);
    detailsLabelFont_ = std::move(font);
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.detailsLabel_->setFont(hud.detailsLabelFont()); }));
}

void HDProgressHUD::setDetailsLabelColor(ui::Color color) {
  {
    base::MutexLock lock(mutex_);
    detailsLabelColor_ = color;
  }
  observe(relayoutAfter([](HDProgressHUD& hud) { hud.detailsLabel_->setTextColor(hud.detailsLabelColor()); }));
}

void HDProgressHUD::setProgress(float progress) {
  {
    base::MutexLock lock(mutex_);
    progress_ = progress;
  }
  // No new layout, because progress does not alter any size. Indicators that are not progress
  // receivers, such as the spinner, ignore the value, and in text mode the null indicator fails
  // the cast.
  observe([](HDProgressHUD& hud) {
    if (auto receiver = std::dynamic_pointer_cast<HDProgressReceiver>(hud.indicator_)) {
      receiver->setProgress(hud.progress());
    }
  });
}

// ---- Plain properties -------------------------------------------------------

#define HD_LOCKED_GET(type, getter, field)         \
  type HDProgressHUD::getter() const {             \
    base::MutexLock lock(mutex_);      \
    return field;                                  \
  }
// These setters only store. Without observe() a new margin, offset or colour becomes visible at
// the next layout or drawing that happens for some other reason.
#define HD_LOCKED_SET(type, setter, field)         \
  void HDProgressHUD::setter(type value) {         \
    base::MutexLock lock(mutex_);      \
    field = std::move(value);                      \
  }

// A getter without a setter beside it belongs either to a property whose setter above also calls
// observe(), or to useAnimation and isFinished, which show(), hide() and done() write.
HD_LOCKED_GET(bool, useAnimation, useAnimation_)
HD_LOCKED_GET(bool, isFinished, isFinished_)
HD_LOCKED_GET(bool, isSquare, square_)
HD_LOCKED_SET(bool, setSquare, square_)
HD_LOCKED_GET(bool, dimBackground, dimBackground_)
HD_LOCKED_SET(bool, setDimBackground, dimBackground_)
HD_LOCKED_GET(bool, taskInProgress, taskInProgress_)
HD_LOCKED_SET(bool, setTaskInProgress, taskInProgress_)
HD_LOCKED_GET(bool, removeFromSuperViewOnHide, removeFromSuperViewOnHide_)
HD_LOCKED_SET(bool, setRemoveFromSuperViewOnHide, removeFromSuperViewOnHide_)
HD_LOCKED_GET(int32_t, animationType, animationType_)
HD_LOCKED_SET(int32_t, setAnimationType, animationType_)
HD_LOCKED_GET(float, opacity, opacity_)
HD_LOCKED_SET(float, setOpacity, opacity_)
HD_LOCKED_GET(float, xOffset, xOffset_)
HD_LOCKED_SET(float, setXOffset, xOffset_)
HD_LOCKED_GET(float, yOffset, yOffset_)
HD_LOCKED_SET(float, setYOffset, yOffset_)
HD_LOCKED_GET(float, margin, margin_)
HD_LOCKED_SET(float, setMargin, margin_)
HD_LOCKED_GET(float, graceTime, graceTime_)
HD_LOCKED_SET(float, setGraceTime, graceTime_)
HD_LOCKED_GET(float, minShowTime, minShowTime_)
HD_LOCKED_SET(float, setMinShowTime, minShowTime_)
HD_LOCKED_GET(int32_t, mode, mode_)
HD_LOCKED_GET(float, progress, progress_)
HD_LOCKED_GET(float, cornerRadius, cornerRadius_)
HD_LOCKED_SET(float, setCornerRadius, cornerRadius_)
HD_LOCKED_GET(std::optional<ui::Color>, color, color_)
HD_LOCKED_SET(std::optional<ui::Color>, setColor, color_)
HD_LOCKED_GET(std::shared_ptr<ui::Font>, labelFont, labelFont_)
HD_LOCKED_GET(ui::Color, labelColor, labelColor_)
HD_LOCKED_GET(std::shared_ptr<ui::Font>, detailsLabelFont, detailsLabelFont_)
HD_LOCKED_GET(ui::Color, detailsLabelColor, detailsLabelColor_)
HD_LOCKED_GET(std::shared_ptr<ui::View>, customView, customView_)
HD_LOCKED_GET(std::string, labelText, labelText_)
HD_LOCKED_GET(std::string, detailsLabelText, detailsLabelText_)
HD_LOCKED_GET(HDProgressHUD::Block, completionBlock, completionBlock_)
HD_LOCKED_SET(Block, setCompletionBlock, completionBlock_)
HD_LOCKED_GET(ui::Size, minSize, minSize_)
HD_LOCKED_SET(ui::Size, setMinSize, minSize_)

#undef HD_LOCKED_GET
#undef HD_LOCKED_SET

std::shared_ptr<HDProgressHUDDelegate> HDProgressHUD::delegate() const {
  // The delegate is held weakly. The caller gets an owning pointer, or null once the delegate is
  // gone, and can call it without holding the lock.
  base::MutexLock lock(mutex_);
  return delegate_.lock();
}

void HDProgressHUD::setDelegate(const std::shared_ptr<HDProgressHUDDelegate>& delegate) {
  base::MutexLock lock(mutex_);
  delegate_ = delegate;
}

// ---- Layout and drawing -----------------------------------------------------

void HDProgressHUD::layoutSubviews() {
  // The HUD covers its whole parent, and the visible box is only painted inside it. Following the
  // parent here keeps it covering after the parent was resized.
  if (std::shared_ptr<ui::View> parent = superview()) setFrame(parent->bounds());
  const ui::Rect b = bounds();
  const double margin = this->margin();
  const double xOffset = this->xOffset();
  const double yOffset = this->yOffset();
  // Leaves one margin on each side inside the box and one outside. A view 320 wide with a margin
  // of 20 allows content of 240 and a box of 280.
  const double maxWidth = b.size.width - 4.0 * margin;

  ui::Rect indicatorFrame = indicator_ ? indicator_->bounds() : ui::Rect{};
  indicatorFrame.size.width = std::min(indicatorFrame.size.width, maxWidth);
  double totalWidth = std::max(0.0, indicatorFrame.size.width);
  double totalHeight = indicatorFrame.size.height;

  // The label stays on one line; a text wider than the box ends in an ellipsis.
  ui::Size labelSize = label_->sizeThatFits(ui::Size{});
  labelSize.width = std::min(labelSize.width, maxWidth);
  totalWidth = std::max(totalWidth, labelSize.width);
  totalHeight += labelSize.height;
  // The gap is added only between two parts that are both there, so a lone label or indicator
  // stays exactly centred.
  const bool padBelowIndicator = labelSize.height > 0.0 && indicatorFrame.size.height > 0.0;
  if (padBelowIndicator) totalHeight += kPadding;

  ui::Size detailsSize;
  const std::string details = detailsLabelText();
  if (!details.empty()) {
    // Whatever height is left, the details show at least their first line.
    double remaining = b.size.height - totalHeight - kPadding - 4.0 * margin;
    // The lower bound matters when the rest has used up the room: a view 100 high with 60 of
    // content and a margin of 20 leaves 100 - 60 - 4 - 80 = -44.
    detailsSize = detailsLabel_->font()->boundingRectWithSize(details, ui::Size{maxWidth, std::max(remaining, 1e-3)}).size;
  }
  totalHeight += detailsSize.height;
  const bool padBelowLabel =
      detailsSize.height > 0.0 && (indicatorFrame.size.height > 0.0 || labelSize.height > 0.0);
  if (padBelowLabel) totalHeight += kPadding;
  totalWidth = std::max(totalWidth, detailsSize.width);

  totalWidth += 2.0 * margin;
  totalHeight += 2.0 * margin;

  // The top of the box, rounded to a whole point, plus the inner margin. In a view 480 high a box
  // of 120 starts at 180 and its content at 200, before the offset.
  double y = std::round((b.size.height - totalHeight) / 2.0) + margin + yOffset;
  auto centredX = [&](double width) { return std::round((b.size.width - width) / 2.0) + xOffset; };
  indicatorFrame.origin = ui::Point{centredX(indicatorFrame.size.width), y};
  if (indicator_) indicator_->setFrame(indicatorFrame);
  y += indicatorFrame.size.height;
  if (padBelowIndicator) y += kPadding;
  label_->setFrame(ui::Rect{ui::Point{centredX(labelSize.width), y}, labelSize});
  y += labelSize.height;
  if (padBelowLabel) y += kPadding;
  detailsLabel_->setFrame(ui::Rect{ui::Point{centredX(detailsSize.width), y}, detailsSize});

  if (isSquare()) {
    // Only the box grows; the content stays put, being centred about the same point. Each
    // direction is checked on its own, so where the longer side does not fit, that direction keeps
    // its size and the box is not square.
    double side = std::max(totalWidth, totalHeight);
    if (side <= b.size.width - 2.0 * margin) totalWidth = side;
    if (side <= b.size.height - 2.0 * margin) totalHeight = side;
  }
  // Applied last, so the minimum wins over both the square shape and the limits of the view. size_
  // is what drawRect() reads, which makes layout a precondition of drawing.
  const ui::Size minimum = minSize();
  size_ = ui::Size{std::max(totalWidth, minimum.width), std::max(totalHeight, minimum.height)};
}

void HDProgressHUD::drawRect(ui::DrawContext& context, ui::Rect /*rect*/) {
  const ui::Rect b = bounds();
  if (dimBackground() && b.size.width > 0.0 && b.size.height > 0.0) {
    const double scale = context.scale();
    // The gradient is kept as an image and made again only for another size or scale, so redraws
    // for a changed text or colour reuse it.
    if (!dimImage_ || !(dimSize_ == b.size) || dimScale_ != scale) {
      ui::Canvas canvas(b.size, scale);
      // Clear in the middle and darker outwards. In a 320 x 480 view the radius is 320 and the
      // corners lie about 288 from the centre, so even they stay below the full 0.75.
      canvas.fillRadialGradient(ui::Point{b.size.width / 2.0, b.size.height / 2.0},
                                std::min(b.size.width, b.size.height), ui::Color::colorWithWhite(0.0, 0.0),
                                ui::Color::colorWithWhite(0.0, 0.75));
      dimImage_ = canvas.image();
      dimSize_ = b.size;
      dimScale_ = scale;
    }
    context.drawImage(dimImage_, b, 1.0);
  }
  // A colour that was set is used as it is, with its own alpha; opacity() counts only for the
  // default black.
  const ui::Color fill = color().value_or(ui::Color::colorWithWhite(0.0, opacity()));
  // Placed as layout placed the labels, so the box holds them.
  const ui::Rect box{ui::Point{std::round((b.size.width - size_.width) / 2.0) + xOffset(),
                               std::round((b.size.height - size_.height) / 2.0) + yOffset()},
                     size_};
  context.fillRect(box, fill, cornerRadius());
}

// ---- Orientation ------------------------------------------------------------

void HDProgressHUD::registerForNotifications() {
  std::weak_ptr<View> weak = weak_from_this();
  // Delivered through the main queue: by then the interface, and with it the
  // windows, have taken the device's new orientation.
  orientationObserver_ = foundation::NotificationCenter::defaultCenter()->addObserver(
      ui::kDeviceOrientationDidChangeNotification, nullptr, dispatch::Queue::main(),
      [weak](const foundation::Notification&) {
        if (auto self = std::static_pointer_cast<HDProgressHUD>(weak.lock())) self->deviceOrientationDidChange();
      });
}

void HDProgressHUD::deviceOrientationDidChange() {
  std::shared_ptr<ui::View> parent = superview();
  // Without a parent there is nothing to fit to. A window is matched later, in
  // didMoveToSuperview(), and any other parent at the next layout.
  if (!parent) return;
  if (std::dynamic_pointer_cast<ui::Window>(parent)) {
    setTransformForCurrentOrientation(true);
  } else {
    setFrame(parent->bounds());
    setNeedsDisplay();
  }
}

void HDProgressHUD::didMoveToSuperview() {
  // On removal superview() is null, the cast fails and nothing happens. No animation here, as the
  // HUD is only taking its first place in the window.
  if (std::dynamic_pointer_cast<ui::Window>(superview())) setTransformForCurrentOrientation(false);
}

void HDProgressHUD::setTransformForCurrentOrientation(bool animated) {
  std::shared_ptr<ui::View> parent = superview();
  if (!parent) return;
  // rotationTransform_, set below, is the resting transform from which the zooms in
  // showUsingAnimation() and hideUsingAnimation() scale, so changing it here also changes where
  // those begin and end.
  setBounds(parent->bounds());
  // A window's coordinates already follow the interface orientation: its
  // bounds swap and its content is drawn upright when the interface turns.
  // Turning the HUD by the interface's angle as well would lay it on its
  // side, so the turn relative to the window is none.
  rotationTransform_ = ui::AffineTransform::identity();
  if (animated) {
    animateWithDuration(kAnimationDuration, [this] { setTransform(rotationTransform_); });
  } else {
    setTransform(rotationTransform_);
  }
}

}  // namespace tessera
