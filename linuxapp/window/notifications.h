// Inside the window layer only: the desktop's notification service
// (org.freedesktop.Notifications on the session bus) for every notification the app shows, the
// community's own and the downloads' alike, all under the desktop entry's id; and the window's
// attention hint while something new waits and the window is not focused.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace orvane {

struct DesktopWindow;

struct DesktopNotice {
  std::string summary;
  std::string body;
  std::string icon;               // an icon name, or "" for the app's own
  std::function<void()> clicked;  // on the window's thread, when the member clicks it; may be empty
  std::function<void()> closed;   // on the window's thread, once the service dropped it; may be empty
};

// Hands the notice to the service, asynchronously; without a session bus or a service there is
// nothing to show it (the callers log what they notify about). `sent(id)` receives the
// service's id, or 0 when it could not be shown. Call on the window's thread.
void sendDesktopNotification(DesktopNotice notice, std::function<void(guint32 id)> sent = {});

// Takes a shown notification back (the page closed it).
void withdrawDesktopNotification(guint32 id);

// The session bus, connected once and kept for the app's life (null without one). The launcher
// count goes out on it too.
GDBusConnection* desktopSessionBus();

// Sets the window's attention hint unless it is focused; focusing it clears the hint.
void drawAttention(GtkWindow* window);

// The community's own notifications (the page's Notification API) go to the service; a click
// brings the window to the front and tells the page.
void connectNotifications(DesktopWindow& desktop);

}  // namespace orvane
