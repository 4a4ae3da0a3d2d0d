/*
 * Holds the tree of views with its geometry, animation, layout, hit testing and coordinate
 * conversion. Setters change the stored value at once and pass old and new to animateChannel(),
 * which records an animation if an animation block is running; the presentation methods work out
 * what to show in between. ViewAnimator removes animations whose time is up, and finishOne()
 * counts them off until the block's completion can run. Tree changes reach a whole subtree through
 * notifyWindowChange(), and redraws are asked of the window through setNeedsRender().
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace tessera::ui {

// What animateWithDuration() gathers while its block runs. Not file-local:
// View::Animation holds it, and a class named outside this file must not
// hold a type of the file's anonymous namespace (compiled in a batch, this
// file is a header of the batch's source).
namespace internal {
// pending counts the animations not yet ended, plus one while the block runs. finished turns false
// as soon as one of them is cut short and never turns back.
struct AnimationTransaction {
  int pending = 0;
  bool finished = true;
  std::function<void(bool)> completion;
};
}  // namespace internal

namespace {

using internal::AnimationTransaction;

struct AnimationContext {
  double duration = 0.0;
  double delay = 0.0;
  int curve = 0;
  std::shared_ptr<AnimationTransaction> transaction;
};

// Nested animation blocks each push their own settings (main thread only).
std::vector<AnimationContext>& animationContexts() {
  static auto* contexts = new std::vector<AnimationContext>;
  return *contexts;
}

// Every animation must be counted off exactly once. A block that starts two animations stands at
// 3; its return makes that 2, and the second ending brings 0 and queues the completion. Queuing it
// on the main queue means that no completion runs inside a setter, a destructor or the animator's
// tick.
void finishOne(const std::shared_ptr<AnimationTransaction>& transaction, bool finished) {
  if (!finished) transaction->finished = false;
  if (--transaction->pending > 0 || !transaction->completion) return;
  dispatch::Queue::main()->async(
      [completion = std::move(transaction->completion), all = transaction->finished] { completion(all); });
}

// The y of a cubic Bezier timing curve from (0, 0) to (1, 1) at x = progress.
double timingCurve(double progress, double x1, double y1, double x2, double y2) {
  // One coordinate of the curve; the end points 0 and 1 are fixed, so only the two control points
  // are passed in.
  auto bezier = [](double t, double p1, double p2) {
    double u = 1.0 - t;
    return 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t;
  };
  // Finds the t whose x equals progress by halving the interval, which works because x only grows
  // with t while x1 and x2 lie between 0 and 1. Forty halvings leave an error of about 1e-12. For
  // the ease-in-out curve, progress 0.5 leads to t = 0.5 and y = 0.5.
  double low = 0.0, high = 1.0;
  for (int i = 0; i < 40; ++i) {
    double middle = (low + high) / 2.0;
    if (bezier(middle, x1, x2) < progress) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return bezier((low + high) / 2.0, y1, y2);
}

// Curve 1 starts slowly, 2 ends slowly and 3 is linear; 0 and any other number do both, slow at
// the start and at the end.
double eased(int curve, double progress) {
  switch (curve) {
    case 1:
      return timingCurve(progress, 0.42, 0.0, 1.0, 1.0);
    case 2:
      return timingCurve(progress, 0.0, 0.0, 0.58, 1.0);
    case 3:
      return progress;
    default:
      return timingCurve(progress, 0.42, 0.0, 0.58, 1.0);
  }
}

constexpr double kMinimumVisibleAlpha = 0.01;

}  // namespace

// from and to have one entry for each component of the channel, such as two for a point, four for
// a colour and five for a transform, in the same order. start already includes the delay, so it
// may lie in the future.
struct View::Animation {
  std::vector<double> from;
  std::vector<double> to;
  double start = 0.0;
  double duration = 0.0;
  int curve = 0;
  std::shared_ptr<internal::AnimationTransaction> transaction;
};

// Ends animations when their time is up and keeps the windows of animating
// views drawing, on a 60 Hz timer on the main queue that runs only while
// something animates.
struct ViewAnimator {
  // Weak, so that an animation does not keep its view alive; the destructor of a view ends what is
  // still running.
  std::vector<std::weak_ptr<View>> views;
  std::shared_ptr<dispatch::TimerSource> timer;

  static ViewAnimator& shared() {
    static auto* animator = new ViewAnimator;
    return *animator;
  }

  void add(View& view) {
    std::weak_ptr<View> weak = view.weak_from_this();
    // A view not owned by a shared_ptr cannot be tracked and is left out.
    if (weak.expired()) return;
    bool known = std::any_of(views.begin(), views.end(), [&](const std::weak_ptr<View>& v) {
      // Two weak pointers of which neither is ordered before the other share the same owner, so
      // this finds the view without locking each entry.
      return !v.owner_before(weak) && !weak.owner_before(v);
    });
    if (!known) views.push_back(weak);
    if (!timer) {
      timer = dispatch::TimerSource::create(dispatch::Queue::main());
      timer->setTimer(1.0 / 60.0, 1.0 / 60.0, 0.002);
      timer->setEventHandler([this] { tick(); });
      timer->resume();
    }
  }

  void tick() {
    double now = View::animationTime();
    // Strong references keep the views alive while their animations are walked. The list is then
    // cleared and filled again with only those views that still have something running.
    std::vector<std::shared_ptr<View>> live;
    for (const std::weak_ptr<View>& weak : views) {
      if (std::shared_ptr<View> view = weak.lock()) live.push_back(std::move(view));
    }
    views.clear();
    for (const std::shared_ptr<View>& view : live) {
      if (view->animations_.empty()) continue;
      for (auto it = view->animations_.begin(); it != view->animations_.end();) {
        // This copy keeps the animation, and with it the transaction, alive after the erase below.
        std::shared_ptr<View::Animation> animation = it->second;
        if (now >= animation->start + animation->duration) {
          it = view->animations_.erase(it);
          finishOne(animation->transaction, true);
        } else {
          ++it;
        }
      }
      // Asked for even when the last animation has just ended, so that the final values get drawn.
      view->setNeedsRender();
      if (!view->animations_.empty()) views.push_back(view);
    }
    // With nothing left to animate the timer goes away; the next add() makes a new one.
    if (views.empty() && timer) {
      timer->cancel();
      timer.reset();
    }
  }
};

View::View(Rect frame) : View(frame, nullptr) {}

// The frame is split into a size and a centre: a frame at (10, 20) of 100 x 40 gives bounds of (0,
// 0, 100, 40) and the centre (60, 40). A null layer is replaced by a plain one.
View::View(Rect frame, std::shared_ptr<Layer> layer) : layer_(layer ? std::move(layer) : std::make_shared<Layer>()) {
  bounds_ = Rect{Point{}, frame.size};
  center_ = Point{frame.origin.x + frame.size.width / 2.0, frame.origin.y + frame.size.height / 2.0};
  layer_->setBoundsSize(frame.size);
}

// Animations still running end as unfinished, so the completion of their block is not left
// waiting.
View::~View() {
  for (auto& [channel, animation] : animations_) finishOne(animation->transaction, false);
}

std::shared_ptr<View> View::create(Rect frame) {
  auto view = std::make_shared<View>(frame);
  // The layer can be attached only once a shared_ptr owns the view, which is not yet so in the
  // constructor.
  view->layer_->attach(view);
  return view;
}

// Worked out from the centre and the size on each call; neither the origin of the bounds nor
// transform_ enters into it.
Rect View::frame() const {
  return Rect{Point{center_.x - bounds_.size.width / 2.0, center_.y - bounds_.size.height / 2.0}, bounds_.size};
}

// Size and centre are separate channels, so a frame change may start two animations that run side
// by side. The origin of the bounds is kept. The old size has to be handed over before it is
// overwritten.
void View::setFrame(Rect frame) {
  Point center{frame.origin.x + frame.size.width / 2.0, frame.origin.y + frame.size.height / 2.0};
  if (!(frame.size == bounds_.size)) {
    animateChannel(kBoundsSize, {bounds_.size.width, bounds_.size.height}, {frame.size.width, frame.size.height});
    bounds_.size = frame.size;
    boundsSizeChanged();
  }
  setCenter(center);
  setNeedsRender();
}

// The centre stays, so a new size grows the view on both sides: going from 100 to 120 wide moves
// the frame's left edge 10 to the left. A new origin shifts the subviews' content and therefore
// asks for layout as well.
void View::setBounds(Rect bounds) {
  if (!(bounds.origin == bounds_.origin)) {
    animateChannel(kBoundsOrigin, {bounds_.origin.x, bounds_.origin.y}, {bounds.origin.x, bounds.origin.y});
    bounds_.origin = bounds.origin;
    setNeedsLayout();
  }
  if (!(bounds.size == bounds_.size)) {
    animateChannel(kBoundsSize, {bounds_.size.width, bounds_.size.height}, {bounds.size.width, bounds.size.height});
    bounds_.size = bounds.size;
    boundsSizeChanged();
  }
  setNeedsRender();
}

void View::setCenter(Point center) {
  // Setting the value already stored leaves a running animation towards it alone; the other
  // animated setters do the same.
  if (center == center_) return;
  animateChannel(kCenter, {center_.x, center_.y}, {center.x, center.y});
  center_ = center;
  setNeedsRender();
}

void View::setAlpha(double alpha) {
  if (alpha == alpha_) return;
  animateChannel(kAlpha, {alpha_}, {alpha});
  alpha_ = alpha;
  setNeedsRender();
}

namespace {

// A transform as the parts an animation moves: scale x, scale y, rotation,
// translation x, translation y (shear is not kept while animating).
std::vector<double> decompose(const AffineTransform& t) {
  double sx = std::hypot(t.a, t.b);
  double angle = std::atan2(t.b, t.a);
  // The determinant carries the sign, so a mirrored transform gets a negative y scale: a flip with
  // a = 1 and d = -1 gives scales 1 and -1 and angle 0. If the x scale is 0 the length of the
  // second row is used instead.
  double sy = sx > 0.0 ? (t.a * t.d - t.b * t.c) / sx : std::hypot(t.c, t.d);
  return {sx, sy, angle, t.tx, t.ty};
}

// Takes the parts in the order decompose() returns them. The translation is written in last, so
// neither scale nor rotation alters it.
AffineTransform compose(const std::vector<double>& parts) {
  AffineTransform t = AffineTransform::concat(AffineTransform::makeScale(parts[0], parts[1]),
                                              AffineTransform::makeRotation(parts[2]));
  t.tx = parts[3];
  t.ty = parts[4];
  return t;
}

}  // namespace

void View::setTransform(AffineTransform transform) {
  if (transform == transform_) return;
  std::vector<double> from = decompose(transform_);
  // The target angle is compared with the one on screen, because that is where the animation will
  // start. From 170 degrees shown to a target of -170 the difference is -340, so a full turn is
  // added and the view turns 20 degrees on to 190.
  std::vector<double> to = decompose(transform);
  // Turn the short way round.
  std::vector<double> shown = presentationChannel(kTransform, from);
  while (to[2] - shown[2] > std::numbers::pi) to[2] -= 2.0 * std::numbers::pi;
  while (to[2] - shown[2] < -std::numbers::pi) to[2] += 2.0 * std::numbers::pi;
  animateChannel(kTransform, std::move(from), std::move(to));
  transform_ = transform;
  setNeedsRender();
}

void View::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  setNeedsRender();
}

void View::setBackgroundColor(Color color) {
  if (color == backgroundColor_) return;
  // A reference to the member, so the old colour must be read before the assignment below.
  const Color& old = backgroundColor_;
  animateChannel(kBackgroundColor, {old.red, old.green, old.blue, old.alpha},
                 {color.red, color.green, color.blue, color.alpha});
  backgroundColor_ = color;
  setNeedsRender();
}

bool View::clipsToBounds() const { return layer_->masksToBounds(); }

void View::setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }

double View::contentScaleFactor() const { return layer_->contentsScale(); }

void View::setContentScaleFactor(double scale) { layer_->setContentsScale(scale); }

// Must run after bounds_.size is set. The layer gets the final size at once, even when the change
// is animated.
void View::boundsSizeChanged() {
  layer_->setBoundsSize(bounds_.size);
  setNeedsLayout();
}

// The value to show now: the model value when nothing animates the channel, otherwise a point
// between from and to. A linear animation from 0 to 100 that began at 10 s and lasts 2 s gives 50
// at 11 s. The clamp yields from during the delay and to between the end time and the tick that
// removes the animation. With no duration the value jumps at the start time.
std::vector<double> View::presentationChannel(Channel channel, std::vector<double> model) const {
  auto found = animations_.find(channel);
  if (found == animations_.end()) return model;
  const Animation& animation = *found->second;
  double now = animationTime();
  double progress = animation.duration > 0.0 ? (now - animation.start) / animation.duration
                                             : (now >= animation.start ? 1.0 : 0.0);
  double e = eased(animation.curve, std::clamp(progress, 0.0, 1.0));
  std::vector<double> value(animation.to.size());
  for (size_t i = 0; i < value.size(); ++i) value[i] = animation.from[i] + (animation.to[i] - animation.from[i]) * e;
  return value;
}

Rect View::presentationBounds() const {
  std::vector<double> origin = presentationChannel(kBoundsOrigin, {bounds_.origin.x, bounds_.origin.y});
  std::vector<double> size = presentationChannel(kBoundsSize, {bounds_.size.width, bounds_.size.height});
  return Rect{Point{origin[0], origin[1]}, Size{size[0], size[1]}};
}

// The counterpart of frame() on screen; the centre and the size may be at different stages of
// different animations.
Rect View::presentationFrame() const {
  std::vector<double> center = presentationChannel(kCenter, {center_.x, center_.y});
  std::vector<double> size = presentationChannel(kBoundsSize, {bounds_.size.width, bounds_.size.height});
  return Rect{Point{center[0] - size[0] / 2.0, center[1] - size[1] / 2.0}, Size{size[0], size[1]}};
}

double View::presentationAlpha() const { return presentationChannel(kAlpha, {alpha_})[0]; }

Color View::presentationBackgroundColor() const {
  const Color& c = backgroundColor_;
  std::vector<double> value = presentationChannel(kBackgroundColor, {c.red, c.green, c.blue, c.alpha});
  return Color{value[0], value[1], value[2], value[3]};
}

AffineTransform View::presentationTransform() const {
  // Returned as stored when it is not animating, since taking it apart and putting it together
  // again would lose any shear.
  if (animations_.find(kTransform) == animations_.end()) return transform_;
  return compose(presentationChannel(kTransform, decompose(transform_)));
}

// Inside a block with a duration or a delay this starts an animation; otherwise the new value
// counts at once, and an animation running on the channel ends as unfinished. There is at most one
// animation per channel. The caller stores the new model value itself.
void View::animateChannel(Channel channel, std::vector<double> from, std::vector<double> to) {
  auto found = animations_.find(channel);
  std::vector<AnimationContext>& contexts = animationContexts();
  if (!contexts.empty() && (contexts.back().duration > 0.0 || contexts.back().delay > 0.0)) {
    const AnimationContext& context = contexts.back();
    auto animation = std::make_shared<Animation>();
    // Start from what is on screen, so a new animation takes over smoothly.
    animation->from = presentationChannel(channel, std::move(from));
    animation->to = std::move(to);
    animation->start = animationTime() + context.delay;
    animation->duration = context.duration;
    animation->curve = context.curve;
    animation->transaction = context.transaction;
    // Counted before the replaced animation is counted off, so a transaction they share cannot
    // reach 0 in between.
    ++context.transaction->pending;
    if (found != animations_.end()) {
      std::shared_ptr<Animation> replaced = found->second;
      found->second = animation;
      // Set twice in one block, the earlier value simply gives way.
      finishOne(replaced->transaction, replaced->transaction == animation->transaction);
    } else {
      animations_.emplace(channel, animation);
    }
    ViewAnimator::shared().add(*this);
  } else if (found != animations_.end()) {
    std::shared_ptr<Animation> ended = found->second;
    animations_.erase(found);
    finishOne(ended->transaction, false);
  }
}

// Runs the block at once; setters called in it find the settings on top of the stack. A nested
// block has its own settings and its own completion, which the outer one does not wait for. If the
// block animates nothing, the completion is still queued, with true.
void View::animateWithDuration(double duration, double delay, AnimationOptions options,
                               const std::function<void()>& animations, std::function<void(bool)> completion) {
  auto transaction = std::make_shared<AnimationTransaction>();
  // Holds the transaction open while the block runs, so that an animation
  // cut short inside it cannot complete it early.
  transaction->pending = 1;
  transaction->completion = std::move(completion);
  // Negative times count as 0. The curve for eased() sits in bits 16 to 19 of the options, so 3 <<
  // 16 selects curve 3.
  animationContexts().push_back(AnimationContext{std::max(0.0, duration), std::max(0.0, delay),
                                                 static_cast<int>((options >> 16) & 0xF), transaction});
  if (animations) animations();
  animationContexts().pop_back();
  finishOne(transaction, true);
}

void View::animateWithDuration(double duration, const std::function<void()>& animations,
                               std::function<void(bool)> completion) {
  animateWithDuration(duration, 0.0, kAnimationOptionCurveEaseInOut, animations, std::move(completion));
}

double View::animationTime() { return base::Clock::monotonicSeconds(); }

// A window is its own window; any other view knows only the one that notifyWindowChange() stored.
// The cast is needed because shared_from_this() on a const view gives a pointer to const.
std::shared_ptr<Window> View::window() const {
  if (selfAsWindow_ != nullptr) {
    return std::static_pointer_cast<Window>(const_cast<View*>(this)->shared_from_this());
  }
  return window_.lock();
}

// A view counts as its own descendant, which is what lets addSubview() refuse to add a view to
// itself.
bool View::isDescendantOfView(const View* view) const {
  if (view == nullptr) return false;
  std::shared_ptr<const View> current = shared_from_this();
  while (current) {
    if (current.get() == view) return true;
    current = current->superview_.lock();
  }
  return false;
}

namespace {

// Relaxed order is enough, as the counter guards no other data; two differing readings only tell
// that some view changed its window in between.
std::atomic<uint64_t> gWindowChanges{0};

}  // namespace

uint64_t View::windowChangeCount() { return gWindowChanges.load(std::memory_order_relaxed); }

void View::countWindowChange() { gWindowChanges.fetch_add(1, std::memory_order_relaxed); }

// Runs over the subtree twice, parents before children: once before the move, while window() still
// gives the old window, and once after it, when each view stores the new one before its hook is
// called.
void View::notifyWindowChange(const std::shared_ptr<Window>& newWindow, bool after) {
  if (after) {
    countWindowChange();
    window_ = newWindow;
    didMoveToWindow();
  } else {
    willMoveToWindow(newWindow.get());
  }
  // Copied, because the hooks may add or remove subviews while the loop runs.
  std::vector<std::shared_ptr<View>> children = subviews_;
  for (const std::shared_ptr<View>& child : children) child->notifyWindowChange(newWindow, after);
}

void View::addSubview(const std::shared_ptr<View>& view) {
  // A view cannot hold itself or one of its ancestors.
  if (!view || isDescendantOfView(view.get())) return;
  // Keeps the view alive between leaving the old parent's list and entering the new one.
  std::shared_ptr<View> keep = view;
  std::shared_ptr<Window> oldWindow = view->window();
  std::shared_ptr<Window> newWindow = window();
  view->willMoveToSuperview(this);
  if (oldWindow != newWindow) view->notifyWindowChange(newWindow, false);
  // The old parent may be this very view; the child then moves to the end of the list and so in
  // front of its siblings.
  if (std::shared_ptr<View> old = view->superview_.lock()) {
    auto& siblings = old->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), view), siblings.end());
    old->setNeedsRender();
  }
  subviews_.push_back(view);
  view->superview_ = weak_from_this();
  view->layer_->attach(view);
  view->didMoveToSuperview();
  if (oldWindow != newWindow) view->notifyWindowChange(newWindow, true);
  setNeedsLayout();
}

void View::removeFromSuperview() {
  std::shared_ptr<View> parent = superview_.lock();
  if (!parent) return;
  // The parent's list may hold the last reference, and the view is still needed after it is taken
  // out.
  std::shared_ptr<View> self = shared_from_this();
  std::shared_ptr<Window> oldWindow = window();
  willMoveToSuperview(nullptr);
  if (oldWindow) notifyWindowChange(nullptr, false);
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
  superview_.reset();
  didMoveToSuperview();
  if (oldWindow) notifyWindowChange(nullptr, true);
  // The parent has to ask for the redraw, since the removed view has no window any more.
  parent->setNeedsRender();
}

void View::setNeedsLayout() {
  needsLayout_ = true;
  setNeedsRender();
}

void View::layoutIfNeeded() { layoutTree(); }

void View::layoutTree() {
  if (needsLayout_) {
    // Cleared before the call, so that a request made inside layoutSubviews() stays set for the
    // next pass.
    needsLayout_ = false;
    layoutSubviews();
  }
  std::vector<std::shared_ptr<View>> children = subviews_;
  for (const std::shared_ptr<View>& child : children) child->layoutTree();
}

void View::setNeedsDisplay() { setNeedsRender(); }

// Without a window there is nothing to schedule, and the request is dropped.
void View::setNeedsRender() {
  if (std::shared_ptr<Window> owner = window()) owner->scheduleRender();
}

// The left and top edges belong to the view, the right and bottom ones do not: with bounds 0 to
// 100, x = 0 is inside and x = 100 is not. Views that touch therefore never share a point.
bool View::pointInside(Point point) const {
  return point.x >= bounds_.origin.x && point.y >= bounds_.origin.y &&
         point.x < bounds_.origin.x + bounds_.size.width && point.y < bounds_.origin.y + bounds_.size.height;
}

std::shared_ptr<View> View::hitTest(Point point) {
  if (hidden_ || !userInteractionEnabled_ || alpha_ < kMinimumVisibleAlpha || !pointInside(point)) return nullptr;
  // Later subviews lie in front, so the search goes backwards and the first hit wins. A child is
  // reached only where the point is inside this view too. Stored frames are used, so a moving view
  // is hit at its destination.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const std::shared_ptr<View>& child = *it;
    Rect frame = child->frame();
    Point inChild{point.x - frame.origin.x + child->bounds_.origin.x, point.y - frame.origin.y + child->bounds_.origin.y};
    if (std::shared_ptr<View> hit = child->hitTest(inChild)) return hit;
  }
  return shared_from_this();
}

namespace {

// A point in `view`'s coordinates, in the coordinates of the root of its
// tree (the window's), and back.
Point toRoot(const View* view, Point point) {
  // Each step up takes off the view's own bounds origin and adds its place in the parent. With a
  // frame at (10, 20) and a bounds origin of (0, 5), the point (3, 8) becomes (13, 23).
  std::shared_ptr<const View> current = view->shared_from_this();
  while (std::shared_ptr<View> parent = current->superview()) {
    Rect frame = current->frame();
    point = Point{point.x - current->bounds().origin.x + frame.origin.x,
                  point.y - current->bounds().origin.y + frame.origin.y};
    current = parent;
  }
  return point;
}

Point fromRoot(const View* view, Point point) {
  // Collected from the view up to the root and then walked in reverse, undoing the steps of
  // toRoot(). If the view is itself the root, the point comes back unchanged.
  std::vector<std::shared_ptr<const View>> chain;
  for (std::shared_ptr<const View> current = view->shared_from_this(); current; current = current->superview()) {
    chain.push_back(current);
  }
  // From the root down, leaving out the root itself.
  for (auto it = chain.rbegin() + 1; it < chain.rend(); ++it) {
    Rect frame = (*it)->frame();
    point = Point{point.x - frame.origin.x + (*it)->bounds().origin.x, point.y - frame.origin.y + (*it)->bounds().origin.y};
  }
  return point;
}

}  // namespace

// Goes by way of the root, so the result has meaning only for two views of the same tree. A null
// view stands for the root's coordinates.
Point View::convertPointToView(Point point, const View* view) const {
  Point root = toRoot(this, point);
  return view == nullptr ? root : fromRoot(view, root);
}

Point View::convertPointFromView(Point point, const View* view) const {
  Point root = view == nullptr ? point : toRoot(view, point);
  return fromRoot(this, root);
}

Rect View::convertRectToView(Rect rect, const View* view) const {
  // Conversion only shifts points, so the size carries over as it is.
  return Rect{convertPointToView(rect.origin, view), rect.size};
}

// This and the three methods below do nothing with the touches but hand them up the tree; at a
// view without a superview they end.
void View::touchesBegan(const TouchSet& touches) {
  if (std::shared_ptr<View> parent = superview()) parent->touchesBegan(touches);
}

void View::touchesMoved(const TouchSet& touches) {
  if (std::shared_ptr<View> parent = superview()) parent->touchesMoved(touches);
}

void View::touchesEnded(const TouchSet& touches) {
  if (std::shared_ptr<View> parent = superview()) parent->touchesEnded(touches);
}

void View::touchesCancelled(const TouchSet& touches) {
  if (std::shared_ptr<View> parent = superview()) parent->touchesCancelled(touches);
}

// A recognizer serves one view at a time, so it is first taken from its old one. Adding it again
// to the same view only moves it to the end of the list.
void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!recognizer) return;
  if (std::shared_ptr<View> old = recognizer->view()) old->removeGestureRecognizer(recognizer);
  recognizer->view_ = weak_from_this();
  recognizers_.push_back(recognizer);
}

// A recognizer that is not in this view's list is left untouched. The link to the view is cleared
// before reset() runs.
void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  auto found = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
  if (found == recognizers_.end()) return;
  recognizers_.erase(found);
  recognizer->view_.reset();
  recognizer->reset();
}

}  // namespace tessera::ui
