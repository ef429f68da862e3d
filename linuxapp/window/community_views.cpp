// One web view at a time, each on the web context of what it shows: a community's pages in a
// view on that community's own store, the selection page in a view on a store that keeps
// nothing. Changing community replaces the view; the contexts stay for the run, so coming back
// to a community finds its store as it was left.
#include <utility>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

// Queued work for the window, dropped if the window has gone by the time it runs.
struct Later {
  DesktopWindow* desktop;
  GCancellable* alive;
  ShownView shown;
  std::string address;
};

void freeLater(gpointer data) {
  auto* later = static_cast<Later*>(data);
  g_object_unref(later->alive);
  delete later;
}

int portOf(const std::string& origin) {
  GUri* uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  const int port = uri != nullptr ? g_uri_get_port(uri) : -1;
  if (uri != nullptr) {
    g_uri_unref(uri);
  }
  return port;
}

void show(DesktopWindow& desktop, WebKitWebContext* context, ShownView shown, const std::string& key,
          const std::string& origin, const std::string& address) {
  const bool sameView =
      desktop.web != nullptr && desktop.showsCommunity == (shown == ShownView::community) && desktop.viewKey == key;
  if (!sameView) {
    WebKitWebView* web = replaceWebKitView(desktop.view, context);
    if (web == nullptr) {
      return;  // the member closed the window
    }
    desktop.web = web;
    desktop.showsCommunity = shown == ShownView::community;
    desktop.viewKey = key;
    desktop.pageOrigin = origin;
    wireDesktopView(desktop);
  }
  webkit_web_view_load_uri(desktop.web, address.c_str());
}

// The current community's context, made on first use. A store whose origin moved to another
// port since it was last used loses what the old origin kept first, before any page of the
// community can load; `then` runs once the context is ready.
void withCommunityContext(DesktopWindow& desktop, const std::function<void(WebKitWebContext*)>& then) {
  const std::string key = desktop.setup.communityKey ? desktop.setup.communityKey() : std::string();
  if (auto found = desktop.contexts.find(key); found != desktop.contexts.end()) {
    then(found->second);
    return;
  }
  const std::string dataDir = communityDataDir(key);
  const std::string cacheDir = communityCacheDir(key);
  if (dataDir.empty()) {
    desktop.setup.log("a community's web data is kept in memory only: its name cannot name a directory");
  }
  WebKitWebContext* context =
      dataDir.empty() ? newWebContext(nullptr, nullptr) : newWebContext(dataDir.c_str(), cacheDir.c_str());
  desktop.contexts.emplace(key, context);
  const std::string origin = desktop.setup.communityAddress ? originOf(desktop.setup.communityAddress()) : "";
  const int port = portOf(origin);
  const auto remembered = desktop.communityPorts.find(key);
  const bool moved = port > 0 && remembered != desktop.communityPorts.end() && remembered->second != port;
  if (port > 0 && (moved || remembered == desktop.communityPorts.end())) {
    desktop.communityPorts[key] = port;
    saveWindowState(desktop);
  }
  if (!moved || dataDir.empty()) {
    then(context);
    return;
  }
  removeLoopbackSiteData(webkit_web_context_get_website_data_manager(context), desktop.alive,
                         [context, then] { then(context); });
}

gboolean runLater(gpointer data) {
  auto* later = static_cast<Later*>(data);
  if (!g_cancellable_is_cancelled(later->alive)) {
    showNow(*later->desktop, later->shown, later->address);
  }
  return G_SOURCE_REMOVE;
}

void onCleared(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* later = static_cast<Later*>(data);
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !g_cancellable_is_cancelled(later->alive)) {
      later->desktop->setup.log(std::string("clearing a community's site data failed: ") + error->message);
    }
    g_clear_error(&error);
  } else if (!g_cancellable_is_cancelled(later->alive)) {
    later->desktop->setup.log("cleared the site data of community " + later->desktop->setup.communityKey());
  }
  if (!g_cancellable_is_cancelled(later->alive)) {
    showNow(*later->desktop, ShownView::community, later->address);
  }
  freeLater(later);
}

}  // namespace

DesktopWindow::DesktopWindow() : alive(g_cancellable_new()) {}

DesktopWindow::~DesktopWindow() {
  g_cancellable_cancel(alive);
  g_object_unref(alive);
  for (auto& [key, context] : contexts) {
    g_object_unref(context);
  }
  if (selectionContext != nullptr) {
    g_object_unref(selectionContext);
  }
}

void wireDesktopView(DesktopWindow& desktop) {
  connectPolicy(desktop);
  connectLinks(desktop);
  connectDownloads(desktop);
  connectPermissions(desktop);
  enableSpelling(desktop);
  connectNotifications(desktop);
  connectBadge(desktop);
  connectBars(desktop);
  webkit_web_view_set_zoom_level(desktop.web, desktop.zoom);
}

void showNow(DesktopWindow& desktop, ShownView shown, const std::string& address) {
  if (shown == ShownView::selection) {
    if (desktop.selectionContext == nullptr) {
      desktop.selectionContext = newWebContext(nullptr, nullptr);  // keeps nothing on disk
    }
    show(desktop, desktop.selectionContext, shown, {}, {}, address);
    return;
  }
  DesktopWindow* window = &desktop;
  withCommunityContext(desktop, [window, address](WebKitWebContext* context) {
    const std::string key = window->setup.communityKey ? window->setup.communityKey() : std::string();
    const std::string origin = window->setup.communityAddress ? originOf(window->setup.communityAddress()) : "";
    show(*window, context, ShownView::community, key, origin, address);
  });
}

void showLater(DesktopWindow& desktop, ShownView shown, const std::string& address) {
  auto* later = new Later{&desktop, G_CANCELLABLE(g_object_ref(desktop.alive)), shown, address};
  g_idle_add_full(G_PRIORITY_DEFAULT, runLater, later, freeLater);
}

void clearCommunitySiteData(DesktopWindow& desktop, const std::string& address) {
  DesktopWindow* window = &desktop;
  withCommunityContext(desktop, [window, address](WebKitWebContext* context) {
    auto* later = new Later{window, G_CANCELLABLE(g_object_ref(window->alive)), ShownView::community, address};
    webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context), WEBKIT_WEBSITE_DATA_ALL, 0,
                                      window->alive, onCleared, later);
  });
}

}  // namespace orvane
