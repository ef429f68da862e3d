#include "window/identity.h"

#include <gtk/gtk.h>

#include <initializer_list>

namespace orvane::window {

namespace {

// The desktop entry's id, given by the build: the entry's file name, its icon's name and its
// StartupWMClass.
constexpr const char* kAppId = ORVANE_APP_ID;

// A build tree keeps a copy of the icon in share/icons beside the executable; an install under
// a prefix the desktop does not search has it in ../share/icons.
void addIconDirsBesideExecutable(GtkIconTheme* theme) {
  g_autofree gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) {
    return;
  }
  g_autofree gchar* dir = g_path_get_dirname(exe);
  for (const char* relative : {"share/icons", "../share/icons"}) {
    g_autofree gchar* icons = g_build_filename(dir, relative, nullptr);
    if (g_file_test(icons, G_FILE_TEST_IS_DIR)) {
      gtk_icon_theme_append_search_path(theme, icons);
    }
  }
}

}  // namespace

void nameProgramAfterDesktopEntry() {
  // Wayland desktops match the program name (the app id) against the entry's file name.
  g_set_prgname(kAppId);
}

void setWindowClassAndIcon() {
  // X11 desktops match the window class against StartupWMClass.
  gdk_set_program_class(kAppId);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!gtk_icon_theme_has_icon(theme, kAppId)) {
    addIconDirsBesideExecutable(theme);
  }
  gtk_window_set_default_icon_name(kAppId);
}

}  // namespace orvane::window
