// The window's site data (cookies, local storage, IndexedDB, service workers, the HTTP cache):
// one store per community on disk, below the app's own data and cache directories, so that what
// a community's site keeps on this device survives a restart and no other community can reach
// it. The directories are the member's alone: cached answers and stored data are as private as
// the settings file. A community's origin includes its port, which stays the same from run to
// run when it can; when it moved, what the old port stored can never be read again and is removed.
#include <sys/stat.h>

#include <utility>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

constexpr mode_t kPrivateDir = 0700;

std::string dataRoot() { return std::string(g_get_user_data_dir()) + "/orvane"; }
std::string cacheRoot() { return std::string(g_get_user_cache_dir()) + "/orvane"; }

// A session key is a community slug or "__default__": nothing else may name a directory.
bool isDirectoryName(const std::string& key) {
  if (key.empty() || key == "." || key == "..") {
    return false;
  }
  for (const char c : key) {
    if (!g_ascii_islower(c) && !g_ascii_isdigit(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

void makePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), kPrivateDir) != 0) {
    ::chmod(dir.c_str(), kPrivateDir);
  }
}

// Creates `dir` and every missing parent from `root` (the app's own directory) down, for the
// member only; those that exist already (from an older version, say) are made private.
void makePrivateDirs(const std::string& root, const std::string& dir) {
  gchar* parent = g_path_get_dirname(root.c_str());
  g_mkdir_with_parents(parent, kPrivateDir);
  g_free(parent);
  for (auto at = root.size(); at <= dir.size(); at = dir.find('/', at + 1)) {
    makePrivateDir(dir.substr(0, at));
    if (at == dir.size() || dir.find('/', at + 1) == std::string::npos) {
      makePrivateDir(dir);
      break;
    }
  }
}

struct Removal {
  WebKitWebsiteDataManager* manager;
  GCancellable* cancel;
  std::function<void()> done;
};

void finish(Removal* removal) {
  if (!g_cancellable_is_cancelled(removal->cancel)) {
    removal->done();
  }
  g_object_unref(removal->manager);
  g_object_unref(removal->cancel);
  delete removal;
}

bool isLoopbackRecord(WebKitWebsiteData* record) {
  const char* name = webkit_website_data_get_name(record);
  return g_strcmp0(name, "127.0.0.1") == 0 || g_strcmp0(name, "localhost") == 0;
}

void onRemoved(GObject* manager, GAsyncResult* result, gpointer data) {
  webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
  finish(static_cast<Removal*>(data));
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
    finish(removal);
  } else {
    webkit_website_data_manager_remove(removal->manager, WEBKIT_WEBSITE_DATA_ALL, loopback, removal->cancel, onRemoved,
                                       removal);
    g_list_free(loopback);
  }
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

}  // namespace

WebKitWebsiteDataManager* newWebsiteDataManager(const char* dataDir, const char* cacheDir) {
  if (dataDir == nullptr) {
    return webkit_website_data_manager_new_ephemeral();
  }
  makePrivateDirs(dataRoot(), dataDir);
  makePrivateDirs(cacheRoot(), cacheDir);
  return webkit_website_data_manager_new("base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
}

std::string desktopSiteDataDir() { return dataRoot(); }

std::string communityDataDir(const std::string& key) {
  return isDirectoryName(key) ? dataRoot() + "/communities/" + key : std::string();
}

std::string communityCacheDir(const std::string& key) {
  return isDirectoryName(key) ? cacheRoot() + "/communities/" + key : std::string();
}

void removeLoopbackSiteData(WebKitWebsiteDataManager* manager, GCancellable* cancel, std::function<void()> done) {
  auto* removal = new Removal{WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager)), G_CANCELLABLE(g_object_ref(cancel)),
                              std::move(done)};
  webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, cancel, onFetched, removal);
}

}  // namespace orvane
