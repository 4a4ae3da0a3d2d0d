// The web engine behind the platform's web view, as tests reach it: its view
// of the one web page of this process (to end that page's process, as a
// crash would), and a turn of the GTK main loop for waits while a manual
// clock stands still: the web view's own turns of that loop are timed on the
// clock, so they do not come then.
//
// Thread-safety: main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/dispatch/RunLoop.h"

namespace tessera::test {

// The WebKit view of the one web page of this process, shown or not; null
// when there is none.
inline WebKitWebView* onlyEngineView() {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return found;
}

// Handles what the GTK main loop has ready (a bounded number of its events),
// then drains the main queue.
inline void turnEngineLoop() {
  for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  dispatch::RunLoop::runUntil([] { return false; }, 0);
}

}  // namespace tessera::test
