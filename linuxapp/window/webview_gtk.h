// Inside the window layer only: the toolkit objects behind a window handle, for the desktop
// behaviours (links, downloads, permissions, keys, window state) that live in their own files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window/webview.h"

namespace orvane {

// Creates the window as webview_create does, with the site data kept on disk under
// `siteDataDir` (in memory when it is null).
webview_t createWebview(int debug, void* window, const char* siteDataDir);
// The data store: on disk under `siteDataDir`, or in memory when it is null.
WebKitWebsiteDataManager* newWebsiteDataManager(const char* siteDataDir);

// The toolkit objects of a window that is still open; null once the user closed it.
GtkWindow* webviewGtkWindow(webview_t w);
WebKitWebView* webviewWebKitView(webview_t w);

}  // namespace orvane
