#include "window/startup_failure.h"

#include <gtk/gtk.h>

#include "window/identity.h"

namespace orvane {

namespace {

constexpr const char* kAppId = ORVANE_APP_ID;

// The window layer names the program after the desktop entry just before it opens the display;
// with that name set and no display open, the display already failed this start.
bool displayAlreadyFailed() { return gdk_display_get_default() == nullptr && g_strcmp0(g_get_prgname(), kAppId) == 0; }

}  // namespace

void showStartupFailure(const std::string& message) {
  if (displayAlreadyFailed()) {
    return;
  }
  if (gdk_display_get_default() == nullptr) {
    window::nameProgramAfterDesktopEntry();
    if (!gtk_init_check(nullptr, nullptr)) {
      return;
    }
    window::setWindowClassAndIcon();
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Orvane Community");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) {
    gtk_main_iteration();
  }
}

}  // namespace orvane
