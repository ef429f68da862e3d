// Inside the window layer only: the toolkit objects behind a window handle, for the desktop
// behaviours (links, downloads, permissions, keys, window state) that live in their own files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window/webview.h"

namespace orvane {

// Creates the window as webview_create does, without a web view yet: webview_navigate makes
// one that keeps nothing on disk, replaceWebKitView one on a context of the caller's.
webview_t createWebview(int debug, void* window);
// Every web context of the app is made here: its data store under `dataDir` and `cacheDir`
// (created private to the member), or in memory when `dataDir` is null; never through an
// outbound proxy.
WebKitWebContext* newWebContext(const char* dataDir, const char* cacheDir);
// The data store behind newWebContext.
WebKitWebsiteDataManager* newWebsiteDataManager(const char* dataDir, const char* cacheDir);
// Replaces the window's web view (the old one, if any, is freed) by a new one on `context`;
// returns it, or null once the window was closed.
WebKitWebView* replaceWebKitView(webview_t w, WebKitWebContext* context);

// The toolkit objects of a window that is still open; null once the user closed it (and the
// web view before the first one is made).
GtkWindow* webviewGtkWindow(webview_t w);
WebKitWebView* webviewWebKitView(webview_t w);
// The window's content: a vertical box whose last child is the web view; bars go above it.
GtkBox* webviewContentBox(webview_t w);

}  // namespace orvane
