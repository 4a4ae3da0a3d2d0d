// View: a rectangle of a window's content, the unit of the view tree. A view
// has a frame in its superview's coordinates and bounds in its own, an
// alpha, a background colour, a layer (corner radius, border, clipping),
// subviews drawn above it in order, gesture recognizers, and the touch
// methods a subclass overrides to handle touches itself.
//
// Drawing: the window draws every view that is not hidden and whose alpha
// is above zero, depth first: background colour, layer contents, drawRect(),
// subviews, border. Changing a view asks its window to draw again; there is
// no further step.
//
// Animations: properties marked "animatable" that are set inside the
// animations block of animateWithDuration() take their new value at once
// (the model, which hit testing and getters see) while the window shows them
// moving from the value on screen to the new one over the duration
// (presentation*()). Setting one again outside an animation ends its
// animation at the new value. Completions run on the main queue. Time comes
// from the animation clock, which a test may replace.
//
// Views are made with create() (or std::make_shared of a subclass) and live
// in std::shared_ptr; a superview owns its subviews, a subview holds its
// superview weakly.
//
// Thread-safety: main thread only, like the whole view tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/AffineTransform.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace tessera::ui {

class DrawContext;
class GestureRecognizer;
class Layer;
class Touch;
class Window;

using TouchSet = std::vector<std::shared_ptr<Touch>>;

// Options of animateWithDuration(): the curve in bits 16-19. Other bits are
// accepted and change nothing (animations always start from what is on
// screen, and views stay interactive while they move).
using AnimationOptions = uint64_t;
inline constexpr AnimationOptions kAnimationOptionCurveEaseInOut = 0 << 16;
inline constexpr AnimationOptions kAnimationOptionCurveEaseIn = 1 << 16;
inline constexpr AnimationOptions kAnimationOptionCurveEaseOut = 2 << 16;
inline constexpr AnimationOptions kAnimationOptionCurveLinear = 3 << 16;

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = Rect{});
  // A view drawn through a layer of a special kind (a GLLayer).
  View(Rect frame, std::shared_ptr<Layer> layer);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  static std::shared_ptr<View> create(Rect frame = Rect{});

  // Geometry, in points. The frame is in the superview's coordinates; the
  // bounds' origin is the coordinate of the view's own top-left corner.
  // Frame, bounds and center are animatable.
  Rect frame() const;
  void setFrame(Rect frame);
  Rect bounds() const { return bounds_; }
  void setBounds(Rect bounds);
  Point center() const { return center_; }
  void setCenter(Point center);

  // Animatable. How the view is drawn: the transform maps the view about its
  // center (rotation, scale, translation). Frame, bounds and center stay
  // the untransformed ones; drawing alone follows the transform (hit testing
  // and coordinate conversion do not). Animations move the scale, rotation
  // and translation, so a quarter turn animates as a turn.
  AffineTransform transform() const { return transform_; }
  void setTransform(AffineTransform transform);

  // Animatable. 0 is invisible, and then also not touchable.
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // Animatable. Clear (nothing drawn) by default.
  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color color);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  // A view that is not enabled, and its subviews, get no touches.
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  // The layer's masksToBounds.
  bool clipsToBounds() const;
  void setClipsToBounds(bool clips);
  // Pixels per point of the content the view makes itself (its layer's
  // contentsScale). 1.0 unless set.
  double contentScaleFactor() const;
  void setContentScaleFactor(double scale);
  const std::shared_ptr<Layer>& layer() const { return layer_; }

  // What the window shows now (equal to the model unless animating).
  Rect presentationFrame() const;
  Rect presentationBounds() const;
  double presentationAlpha() const;
  Color presentationBackgroundColor() const;
  AffineTransform presentationTransform() const;

  // The tree.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  std::shared_ptr<Window> window() const;
  // Adds `view` above the other subviews, taking it from its old superview.
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  bool isDescendantOfView(const View* view) const;
  // Called around moves in the tree (window is null when leaving one).
  virtual void willMoveToSuperview(View* /*newSuperview*/) {}
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(Window* /*newWindow*/) {}
  virtual void didMoveToWindow() {}
  // Counts every view entering or leaving a window and every view a
  // controller is given: whoever saw the same count before knows that no
  // view has been put into or taken out of a window since.
  static uint64_t windowChangeCount();

  // Layout. layoutSubviews() runs before the next drawing (or at
  // layoutIfNeeded()) after setNeedsLayout() or a change of the bounds size.
  void setNeedsLayout();
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  // Asks the window to draw again (drawRect() runs at every drawing).
  void setNeedsDisplay();
  virtual void drawRect(DrawContext& /*context*/, Rect /*rect*/) {}

  // Hit testing, in this view's coordinates: the deepest visible, enabled
  // view under the point (this view when no subview is), or null.
  virtual std::shared_ptr<View> hitTest(Point point);
  virtual bool pointInside(Point point) const;
  // Converts between this view's coordinates and `view`'s (the window's
  // when `view` is null). Both views must be in the same window or tree.
  Point convertPointToView(Point point, const View* view) const;
  Point convertPointFromView(Point point, const View* view) const;
  Rect convertRectToView(Rect rect, const View* view) const;

  // Touches that came down on this view; the defaults pass them to the
  // superview.
  virtual void touchesBegan(const TouchSet& touches);
  virtual void touchesMoved(const TouchSet& touches);
  virtual void touchesEnded(const TouchSet& touches);
  virtual void touchesCancelled(const TouchSet& touches);

  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
  // Whether a gesture of an enclosing view should leave this view's touches
  // alone (controls keep the taps their own action answers).
  virtual bool overridesGestureRecognizer(const GestureRecognizer& /*recognizer*/) const { return false; }

  // Animates the animatable properties changed in `animations` (run at
  // once) over `duration` seconds after `delay`, then calls `completion` on
  // the main queue with true, or false when an animation was cut short.
  static void animateWithDuration(double duration, double delay, AnimationOptions options,
                                  const std::function<void()>& animations,
                                  std::function<void(bool finished)> completion);
  static void animateWithDuration(double duration, const std::function<void()>& animations,
                                  std::function<void(bool finished)> completion = nullptr);
  // The animation clock: seconds, the current clock's monotonic time (a test
  // moves it with a base::ManualClock).
  static double animationTime();

  // Asks the window to draw again (any change of how the view looks).
  void setNeedsRender();

 protected:
  // A subclass that looks different once layout or state changes can call
  // this instead of setNeedsDisplay(); the same thing.
  void invalidate() { setNeedsRender(); }

 private:
  friend class Window;
  friend class ViewController;
  friend struct ViewAnimator;
  enum Channel : int { kCenter, kBoundsOrigin, kBoundsSize, kAlpha, kBackgroundColor, kTransform };
  struct Animation;

  void animateChannel(Channel channel, std::vector<double> from, std::vector<double> to);
  std::vector<double> presentationChannel(Channel channel, std::vector<double> model) const;
  void boundsSizeChanged();
  void notifyWindowChange(const std::shared_ptr<Window>& newWindow, bool after);
  static void countWindowChange();
  void layoutTree();

  std::shared_ptr<Layer> layer_;
  Point center_;
  Rect bounds_;
  double alpha_ = 1.0;
  AffineTransform transform_;
  bool hidden_ = false;
  bool opaque_ = true;
  bool userInteractionEnabled_ = true;
  Color backgroundColor_ = Color::clear();
  bool needsLayout_ = true;
  std::weak_ptr<View> superview_;
  // The window the view is in, kept up to date by the moves that change it
  // (notifyWindowChange): window() reads it instead of climbing the tree.
  std::weak_ptr<Window> window_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::map<int, std::shared_ptr<Animation>> animations_;

 protected:
  // Set by Window on itself, so that window() needs no search.
  Window* selfAsWindow_ = nullptr;
};

}  // namespace tessera::ui
