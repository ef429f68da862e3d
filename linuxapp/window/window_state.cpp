// What the window remembers between runs, beside the settings file in the configuration
// directory: its size, whether it was maximised, the page zoom, and the port each community's
// web data was stored for. The first start has no state and keeps the size the app sets.
#include "core/file.h"
#include "window/desktop_parts.h"

namespace orvane {

namespace {

constexpr const char* kGroup = "window";
// The file is a few lines; one larger than this is not read.
constexpr std::size_t kMaxStateFileBytes = std::size_t{4} << 20;
constexpr const char* kPortsGroup = "community-ports";

std::string statePath(const DesktopWindow& desktop) { return desktop.setup.stateDir + "/window.state"; }

// A maximised window keeps the size it had before, to come back to when it is restored.
void noteSize(DesktopWindow& desktop) {
  if (!desktop.maximized) {
    gtk_window_get_size(desktop.window, &desktop.width, &desktop.height);
  }
}

void onSizeAllocate(GtkWidget* /*widget*/, GdkRectangle* /*allocation*/, gpointer data) {
  noteSize(*static_cast<DesktopWindow*>(data));
}

gboolean onWindowState(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
  auto& desktop = *static_cast<DesktopWindow*>(data);
  desktop.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// The window is already hidden here, and its size no longer its own: the last size it was
// given is saved.
void onWindowDestroy(GtkWidget* /*widget*/, gpointer data) { saveWindowState(*static_cast<DesktopWindow*>(data)); }

}  // namespace

int rememberedProxyPort(const std::string& stateDir) {
  DesktopWindow desktop;
  desktop.setup.stateDir = stateDir;
  loadWindowState(desktop);
  return desktop.proxyPort > 0 && desktop.proxyPort < 65536 ? desktop.proxyPort : 0;
}

void loadWindowState(DesktopWindow& desktop) {
  // Not through a link, nor from a named pipe (which would hold the start for ever): anything
  // but a small regular file counts as no state.
  const std::string path = statePath(desktop);
  const auto content = readOwnedFile(path, kMaxStateFileBytes);
  if (!content && !content.error().is(std::errc::no_such_file_or_directory) && desktop.setup.log) {
    desktop.setup.log(fmt::format("window state load failed: could not read {}: {}", path, content.error()));
  }
  GKeyFile* file = g_key_file_new();
  if (content && g_key_file_load_from_data(file, content->data(), content->size(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    const double zoom = g_key_file_get_double(file, kGroup, "zoom", &error);
    if (error == nullptr && zoom >= 0.25 && zoom <= 5.0) {
      desktop.zoom = zoom;
    }
    g_clear_error(&error);
    const int width = g_key_file_get_integer(file, kGroup, "width", nullptr);
    const int height = g_key_file_get_integer(file, kGroup, "height", nullptr);
    if (width >= 100 && height >= 100 && width <= 32767 && height <= 32767) {
      desktop.width = width;
      desktop.height = height;
    }
    desktop.maximized = g_key_file_get_boolean(file, kGroup, "maximized", nullptr) != FALSE;
    desktop.proxyPort = g_key_file_get_integer(file, kGroup, "port", nullptr);
    gchar** keys = g_key_file_get_keys(file, kPortsGroup, nullptr, nullptr);
    for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
      const int port = g_key_file_get_integer(file, kPortsGroup, *key, nullptr);
      if (port > 0 && port < 65536) {
        desktop.communityPorts[*key] = port;
      }
    }
    g_strfreev(keys);
  }
  g_key_file_unref(file);
}

void saveWindowState(const DesktopWindow& desktop) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_double(file, kGroup, "zoom", desktop.zoom);
  if (desktop.width > 0 && desktop.height > 0) {
    g_key_file_set_integer(file, kGroup, "width", desktop.width);
    g_key_file_set_integer(file, kGroup, "height", desktop.height);
  }
  g_key_file_set_boolean(file, kGroup, "maximized", desktop.maximized);
  if (desktop.proxyPort > 0) {
    g_key_file_set_integer(file, kGroup, "port", desktop.proxyPort);
  }
  for (const auto& [key, port] : desktop.communityPorts) {
    g_key_file_set_integer(file, kPortsGroup, key.c_str(), port);
  }
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  g_key_file_unref(file);
  // Written to a temporary file and renamed, so a crash never leaves half a file; a link in
  // its place is replaced, not followed.
  const std::string path = statePath(desktop);
  const auto saved = replaceOwnedFile(path, std::string_view(data, length), 0666, ReplacedMode::keepRegular);
  g_free(data);
  if (!saved && desktop.setup.log) {
    desktop.setup.log(fmt::format("window state save failed: could not write {}: {}", path, saved.error()));
  }
}

void restoreWindowState(DesktopWindow& desktop) {
  if (desktop.width > 0 && desktop.height > 0) {
    gtk_window_resize(desktop.window, desktop.width, desktop.height);
  }
  if (desktop.maximized) {
    gtk_window_maximize(desktop.window);
  }
  g_signal_connect_after(desktop.window, "size-allocate", G_CALLBACK(onSizeAllocate), &desktop);
  g_signal_connect(desktop.window, "window-state-event", G_CALLBACK(onWindowState), &desktop);
  g_signal_connect(desktop.window, "destroy", G_CALLBACK(onWindowDestroy), &desktop);
}

}  // namespace orvane
