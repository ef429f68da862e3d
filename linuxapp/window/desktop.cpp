// Puts the desktop behaviours together for one window.
#include "window/desktop.h"

#include "window/desktop_parts.h"

namespace orvane {

namespace {

void freeDesktopWindow(gpointer data) { delete static_cast<DesktopWindow*>(data); }

}  // namespace

webview_t createDesktopWebview() { return createWebview(0, nullptr); }

void setUpDesktopWindow(webview_t view, DesktopWindowSetup setup) {
  GtkWindow* window = webviewGtkWindow(view);
  if (window == nullptr) {
    return;
  }
  auto* desktop = new DesktopWindow{};
  desktop->view = view;
  desktop->window = window;
  desktop->proxyOrigin = originOf(setup.proxyAddress);
  desktop->setup = std::move(setup);
  // Lives as long as the toplevel window, which outlives the web view inside it: every signal
  // handler below goes away with the object it is connected to, before this does.
  g_object_set_data_full(G_OBJECT(window), "orvane-desktop", desktop, freeDesktopWindow);

  // The first view comes with the first page (openFirstPage), on the context that page
  // belongs to.
  loadWindowState(*desktop);
  attachBars(*desktop);
  connectKeys(*desktop);
  GUri* proxy = g_uri_parse(desktop->setup.proxyAddress.c_str(), G_URI_FLAGS_NONE, nullptr);
  desktop->proxyPort = proxy != nullptr ? g_uri_get_port(proxy) : 0;
  if (proxy != nullptr) {
    g_uri_unref(proxy);
  }
  restoreWindowState(*desktop);
  saveWindowState(*desktop);
}

void openFirstPage(webview_t view, const std::string& address) {
  GtkWindow* window = webviewGtkWindow(view);
  auto* desktop =
      window != nullptr ? static_cast<DesktopWindow*>(g_object_get_data(G_OBJECT(window), "orvane-desktop")) : nullptr;
  if (desktop != nullptr) {  // null once the member closed the window
    showFirstPage(*desktop, address);
  }
}

}  // namespace orvane
