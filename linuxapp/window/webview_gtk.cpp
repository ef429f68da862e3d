// The window layer over GTK 3 and WebKitGTK 4.1.
//
// Every function here except webview_dispatch runs on the thread that created the window.
// Dispatched functions are idle sources on the default main context; they are tracked so that
// webview_destroy can remove the ones still queued, and a closed window is never touched again.
#include "window/webview_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <set>

#include "window/desktop_parts.h"
#include "window/identity.h"
#include "window/webview.h"

namespace {

struct Webview;

struct Dispatch {
  Webview* view;
  webview_dispatch_fn fn;
  void* arg;
  guint id;
};

struct Webview {
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // a vertical box: the bars above, the web view below
  WebKitWebView* web = nullptr;
  int debug = 0;
  gulong destroyHandler = 0;
  bool closed = false;  // GTK already destroyed the window (the user closed it)
  bool shown = false;
  std::mutex pendingMu;  // guards pending
  std::set<guint> pending;
};

void onDestroy(GtkWidget* /*widget*/, gpointer data) {
  auto* view = static_cast<Webview*>(data);
  view->closed = true;
  view->window = nullptr;
  view->web = nullptr;
  view->content = nullptr;
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

gboolean runDispatch(gpointer data) {
  auto* d = static_cast<Dispatch*>(data);
  {
    // Waits until webview_dispatch has recorded the id, then forgets it.
    std::lock_guard lock(d->view->pendingMu);
    d->view->pending.erase(d->id);
  }
  d->fn(d->view, d->arg);
  return G_SOURCE_REMOVE;
}

void freeDispatch(gpointer data) { delete static_cast<Dispatch*>(data); }

// The window is shown when the loop starts: sized already (no visible jump), and whatever
// the caller set up before running is in place by the time anyone can see it.
void showOnce(Webview* view) {
  if (!view->shown && !view->closed) {
    view->shown = true;
    gtk_widget_show_all(view->window);
  }
}

}  // namespace

extern "C" {

webview_t webview_create(int debug, void* window) { return orvane::createWebview(debug, window); }

}  // extern "C"

WebKitWebContext* orvane::newWebContext(const char* dataDir, const char* cacheDir) {
  WebKitWebsiteDataManager* data = newWebsiteDataManager(dataDir, cacheDir);
  // The window talks only to our loopback proxy: never through an outbound proxy named by
  // the environment (the loopback proxy itself honours those for its own requests).
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  enableWebSandbox(context, downloadDirectory());
  g_object_unref(data);
  return context;
}

namespace {

WebKitWebView* newWebView(const Webview& view, WebKitWebContext* context) {
  auto* web = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  webkit_settings_set_enable_developer_extras(settings, view.debug != 0);
  // A page copies on the member's click, as in any browser; without a gesture no script may
  // read what the member copied.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  return web;
}

}  // namespace

webview_t orvane::createWebview(int debug, void* window) {
  orvane::window::nameProgramAfterDesktopEntry();
  if (!gtk_init_check(nullptr, nullptr)) {
    return nullptr;
  }
  orvane::window::setWindowClassAndIcon();
  auto* view = new Webview();
  view->debug = debug;

  // The web view comes with the first page (replaceWebKitView), on the context that page
  // belongs to: a context made here would start a network process that may never be used.
  view->window = window != nullptr ? GTK_WIDGET(window) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(view->window), view->content);
  view->destroyHandler = g_signal_connect(view->window, "destroy", G_CALLBACK(onDestroy), view);
  return view;
}

WebKitWebView* orvane::replaceWebKitView(webview_t w, WebKitWebContext* context) {
  auto* view = static_cast<Webview*>(w);
  if (view->closed) {
    return nullptr;
  }
  if (view->web != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(view->web));
  }
  view->web = newWebView(*view, context);
  gtk_box_pack_end(GTK_BOX(view->content), GTK_WIDGET(view->web), TRUE, TRUE, 0);
  if (view->shown) {
    gtk_widget_show(GTK_WIDGET(view->web));
  }
  gtk_widget_grab_focus(GTK_WIDGET(view->web));
  return view->web;
}

extern "C" {

void webview_destroy(webview_t w) {
  auto* view = static_cast<Webview*>(w);
  if (view == nullptr) {
    return;
  }
  {
    std::lock_guard lock(view->pendingMu);
    for (const guint id : view->pending) {
      g_source_remove(id);
    }
    view->pending.clear();
  }
  if (!view->closed) {
    g_signal_handler_disconnect(view->window, view->destroyHandler);
    gtk_widget_destroy(view->window);
  }
  // Let GTK finish tearing the widgets down before the handle goes away.
  while (gtk_events_pending()) {
    gtk_main_iteration_do(FALSE);
  }
  delete view;
}

void webview_run(webview_t w) {
  auto* view = static_cast<Webview*>(w);
  if (view->closed) {
    return;
  }
  showOnce(view);
  gtk_main();
}

void webview_terminate(webview_t /*w*/) {
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

void webview_dispatch(webview_t w, webview_dispatch_fn fn, void* arg) {
  auto* view = static_cast<Webview*>(w);
  auto* d = new Dispatch{view, fn, arg, 0};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH_IDLE);
  g_source_set_callback(source, runDispatch, d, freeDispatch);
  {
    std::lock_guard lock(view->pendingMu);
    d->id = g_source_attach(source, nullptr);
    view->pending.insert(d->id);
  }
  g_source_unref(source);
}

void webview_set_title(webview_t w, const char* title) {
  auto* view = static_cast<Webview*>(w);
  if (!view->closed) {
    gtk_window_set_title(GTK_WINDOW(view->window), title);
  }
}

void webview_set_size(webview_t w, int width, int height, int hints) {
  auto* view = static_cast<Webview*>(w);
  if (view->closed) {
    return;
  }
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_resizable(window, hints != WEBVIEW_HINT_FIXED);
  if (hints == WEBVIEW_HINT_NONE) {
    gtk_window_resize(window, width, height);
  } else if (hints == WEBVIEW_HINT_FIXED) {
    gtk_widget_set_size_request(view->window, width, height);
  } else {
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    const auto mask = hints == WEBVIEW_HINT_MIN ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE;
    gtk_window_set_geometry_hints(window, nullptr, &g, mask);
  }
}

void webview_navigate(webview_t w, const char* url) {
  auto* view = static_cast<Webview*>(w);
  if (view->closed) {
    return;
  }
  if (view->web == nullptr) {
    WebKitWebContext* context = orvane::newWebContext(nullptr, nullptr);  // keeps nothing on disk
    orvane::replaceWebKitView(w, context);
    g_object_unref(context);
  }
  if (view->web != nullptr) {
    webkit_web_view_load_uri(view->web, url);
  }
}

}  // extern "C"

GtkWindow* orvane::webviewGtkWindow(webview_t w) {
  auto* view = static_cast<Webview*>(w);
  return view->closed ? nullptr : GTK_WINDOW(view->window);
}

GtkBox* orvane::webviewContentBox(webview_t w) {
  auto* view = static_cast<Webview*>(w);
  return view->closed ? nullptr : GTK_BOX(view->content);
}

WebKitWebView* orvane::webviewWebKitView(webview_t w) {
  auto* view = static_cast<Webview*>(w);
  return view->closed ? nullptr : view->web;
}
