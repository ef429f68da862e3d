// The window's site data (local storage and the like) on disk, so that what the community's
// site keeps on this device survives a restart. The site's origin includes the proxy's port,
// which stays the same from run to run when it can; when it changes, what the old port's
// origin stored can never be read again and is removed.
#include <chrono>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

struct Removal {
  WebKitWebsiteDataManager* manager;
  bool done = false;
};

bool isLoopbackRecord(WebKitWebsiteData* record) {
  const char* name = webkit_website_data_get_name(record);
  return g_strcmp0(name, "127.0.0.1") == 0 || g_strcmp0(name, "localhost") == 0;
}

void onRemoved(GObject* manager, GAsyncResult* result, gpointer data) {
  webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
  static_cast<Removal*>(data)->done = true;
}

void onFetched(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* removal = static_cast<Removal*>(data);
  GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
  GList* loopback = nullptr;
  for (GList* item = records; item != nullptr; item = item->next) {
    if (isLoopbackRecord(static_cast<WebKitWebsiteData*>(item->data))) {
      loopback = g_list_prepend(loopback, item->data);
    }
  }
  if (loopback == nullptr) {
    removal->done = true;
  } else {
    webkit_website_data_manager_remove(removal->manager, WEBKIT_WEBSITE_DATA_ALL, loopback, nullptr, onRemoved,
                                       removal);
    g_list_free(loopback);
  }
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

gboolean onDeadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

WebKitWebsiteDataManager* newWebsiteDataManager(const char* siteDataDir) {
  if (siteDataDir == nullptr) {
    return webkit_website_data_manager_new_ephemeral();
  }
  const std::string cache = std::string(g_get_user_cache_dir()) + "/orvane";
  return webkit_website_data_manager_new("base-data-directory", siteDataDir, "base-cache-directory", cache.c_str(),
                                         nullptr);
}

std::string desktopSiteDataDir() { return std::string(g_get_user_data_dir()) + "/orvane"; }

void removeOtherPortsSiteData(DesktopWindow& desktop, int currentPort) {
  if (desktop.proxyPort == currentPort) {
    return;
  }
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(desktop.web));
  if (webkit_website_data_manager_is_ephemeral(manager)) {
    return;
  }
  // Before the first page loads (the event loop does not run yet), so that no page can read
  // data that is about to go. Bounded: a stuck engine costs a start a few seconds, no more.
  auto* removal = new Removal{manager};
  bool late = false;
  const guint deadline = g_timeout_add_seconds(5, onDeadline, &late);
  webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr, onFetched, removal);
  while (!removal->done && !late) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (removal->done) {
    delete removal;
    g_source_remove(deadline);
  } else {
    desktop.setup.log("removing the site data of earlier ports took too long");  // `removal` is still in use
  }
}

}  // namespace orvane
