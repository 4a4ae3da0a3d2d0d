// PXImageUIElement: a source that renders a view (or a view's layer) into a
// texture when asked and pushes it into the graph, for overlays such as
// text or controls blended over the camera picture. Nothing is rendered
// between updates: call update(), updateUsingCurrentTime() or
// updateWithTimestamp() whenever the view has changed. The first update
// happens at creation, before any target exists.
//
// The picture is the layer at its contents scale (pixels per point), its
// top-left corner at the top of the texture, with premultiplied alpha: the
// view's background, its layer's contents, what its drawRect() draws, its
// subviews and its border, as the window draws them (see
// ui::renderLayerInContext: views turned by a transform are drawn unturned,
// and a GL layer's frames are not drawn). A layer without area pushes
// nothing and keeps the last picture.
//
// The element holds its last texture until the next update replaces it, so
// a target added later is handed the current picture.
//
// Thread-safety: create and update on the main thread, which owns the view
// tree; the view is rendered there in memory, then uploaded and pushed to
// the targets synchronously on the processing queue.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

namespace ui {
class Layer;
class View;
}  // namespace ui

class PXImageUIElement : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;

  static std::shared_ptr<PXImageUIElement> createWithView(std::shared_ptr<ui::View> inputView);
  // A layer is rendered with the view it belongs to; a layer of no view
  // has no size and renders nothing.
  static std::shared_ptr<PXImageUIElement> createWithLayer(std::shared_ptr<ui::Layer> inputLayer);
  ~PXImageUIElement() override;

  // The layer's bounds times its contents scale.
  ui::Size layerSizeInPixels() const;

  // Renders with the indefinite time.
  void update();
  // Renders with a time that runs with the clock: zero (timescale 600) at
  // the first call, then advanced by the time since the previous call.
  void updateUsingCurrentTime();
  // Renders the layer and pushes it to every target (but the one to ignore).
  void updateWithTimestamp(const media::MediaTime& frameTime);

  const std::shared_ptr<ui::View>& view() const { return view_; }
  const std::shared_ptr<ui::Layer>& layer() const { return layer_; }
  const media::MediaTime& time() const { return time_; }

 private:
  std::shared_ptr<ui::View> view_;
  std::shared_ptr<ui::Layer> layer_;
  ui::Size previousLayerSizeInPixels_;
  media::MediaTime time_ = media::MediaTime::invalid();
  double actualTimeOfLastUpdate_ = 0.0;
};

}  // namespace tessera
