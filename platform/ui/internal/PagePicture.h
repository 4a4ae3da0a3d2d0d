// PagePicture: the picture a web view's page last showed, kept by the view's
// own desktop window so that any part of it another window uncovers is shown
// again at once, without waiting for WebKit. Not part of the interface; used
// by WebView.
//
// WebKit lets go of its copy of a page some seconds after the page last
// changed. An area uncovered after that waits for the page's process (half a
// second at most, on the main thread) and is left unpainted, in the window's
// bare grey, when that process is slow to answer, as on a busy machine; its
// answer is then drawn only where the page changed, so the grey stays until
// something covers the spot again. While this picture is kept:
// - everything WebKit draws goes into the picture, and wherever WebKit draws
//   nothing the picture is shown in its place;
// - the picture is the window's background, which the display server paints
//   into an uncovered area by itself, at once, however busy this process (a
//   window moved across the page, the page put back above its window).
// Before WebKit has drawn anything the picture is the view's background
// colour.
//
// Thread-safety: main thread only.
#pragma once

namespace tessera::ui::internal {

class PagePicture {
 public:
  // Starts keeping the picture of `webView` (a WebKitWebView*), drawn in the
  // GTK window `gtkWindow` (a GtkWidget*) that holds only it.
  PagePicture(void* webView, void* gtkWindow);
  // Stops keeping it. REQUIRES: before the web view is destroyed.
  ~PagePicture();
  PagePicture(const PagePicture&) = delete;
  PagePicture& operator=(const PagePicture&) = delete;

 private:
  // The web view's "draw": WebKit's own drawing, into the picture, then the
  // picture.
  static int draw(void* widget, void* cairo, void* self);
  // Takes in what WebKit drew (`drawn`, a cairo_pattern_t* in the view's
  // coordinates), making the picture the view's size first.
  void keep(void* drawn);

  void* view_;
  void* window_;
  unsigned long handler_ = 0;
  // A cairo_surface_t* like the window's (an X pixmap on X11) of
  // width_ x height_ points; null before the first draw.
  void* picture_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace tessera::ui::internal
