#include "platform/ui/internal/PagePicture.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tessera::ui::internal {

PagePicture::PagePicture(void* webView, void* gtkWindow) : view_(webView), window_(gtkWindow) {
  handler_ = g_signal_connect(view_, "draw", G_CALLBACK(draw), this);
}

PagePicture::~PagePicture() {
  g_signal_handler_disconnect(view_, handler_);
  if (picture_ != nullptr) cairo_surface_destroy(static_cast<cairo_surface_t*>(picture_));
}

int PagePicture::draw(void* widget, void* cairo, void* self) {
  auto* cr = static_cast<cairo_t*>(cairo);
  auto* picture = static_cast<PagePicture*>(self);
  // WebKit's drawing alone, apart from what lies under it: where it draws
  // nothing, the group stays clear.
  cairo_push_group(cr);
  GTK_WIDGET_GET_CLASS(widget)->draw(static_cast<GtkWidget*>(widget), cr);
  cairo_pattern_t* drawn = cairo_pop_group(cr);
  picture->keep(drawn);
  cairo_pattern_destroy(drawn);
  if (picture->picture_ != nullptr) {
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(picture->picture_), 0, 0);
    cairo_paint(cr);
  }
  // Drawn: WebKit's handler has run.
  return TRUE;
}

void PagePicture::keep(void* drawn) {
  auto* widget = static_cast<GtkWidget*>(view_);
  GdkWindow* own = gtk_widget_get_window(static_cast<GtkWidget*>(window_));
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (own == nullptr || width <= 0 || height <= 0) return;
  auto* picture = static_cast<cairo_surface_t*>(picture_);
  if (picture == nullptr || width != width_ || height != height_) {
    // What was kept stays where it was; the rest is the page's background
    // until WebKit draws it.
    cairo_surface_t* resized = gdk_window_create_similar_surface(own, CAIRO_CONTENT_COLOR, width, height);
    cairo_t* cr = cairo_create(resized);
    GdkRGBA background{};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view_), &background);
    gdk_cairo_set_source_rgba(cr, &background);
    cairo_paint(cr);
    if (picture != nullptr) {
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_paint(cr);
      cairo_surface_destroy(picture);
    }
    cairo_destroy(cr);
    picture = resized;
    picture_ = picture;
    width_ = width;
    height_ = height;
  }
  cairo_t* cr = cairo_create(picture);
  cairo_set_source(cr, static_cast<cairo_pattern_t*>(drawn));
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(picture);
  // Given again after every change: a display server may have copied the
  // background it was given. GTK 3 has no other way to give a window a
  // background the display server paints.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  cairo_pattern_t* background = cairo_pattern_create_for_surface(picture);
  gdk_window_set_background_pattern(own, background);
  cairo_pattern_destroy(background);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace tessera::ui::internal
