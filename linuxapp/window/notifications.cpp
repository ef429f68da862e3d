// One path to the desktop's notification service for everything the app notifies about. The
// bus connection is kept for the app's life: a call made on a connection that is dropped right
// after it may never leave the process, and the clicks come back as signals on the same bus.
#include "window/notifications.h"

#include <map>
#include <memory>
#include <utility>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Orvane Community";
constexpr const char* kAppId = ORVANE_APP_ID;

// What the app keeps of a notification the service shows, by the service's id.
struct Shown {
  std::function<void()> clicked;
  std::function<void()> closed;
};

std::map<guint32, Shown>& shownNotifications() {
  static std::map<guint32, Shown> shown;
  return shown;
}

void onServiceSignal(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                     const gchar* /*interface*/, const gchar* signal, GVariant* parameters, gpointer /*data*/) {
  auto& shown = shownNotifications();
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto found = shown.find(id);
    if (found != shown.end() && g_strcmp0(action, "default") == 0 && found->second.clicked) {
      const auto clicked = found->second.clicked;  // the call may close it
      clicked();
    }
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto found = shown.find(id);
    if (found != shown.end()) {
      Shown gone = std::move(found->second);
      shown.erase(found);
      if (gone.closed) {
        gone.closed();
      }
    }
  }
}

struct PendingNotify {
  DesktopNotice notice;
  std::function<void(guint32)> sent;
};

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotify> pending(static_cast<PendingNotify*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  guint32 id = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  if (id != 0 && (pending->notice.clicked || pending->notice.closed)) {
    shownNotifications()[id] = Shown{std::move(pending->notice.clicked), std::move(pending->notice.closed)};
  }
  if (pending->sent) {
    pending->sent(id);
  }
  // The reference taken for the call ends only now that it has completed.
  g_object_unref(source);
}

}  // namespace

GDBusConnection* desktopSessionBus() {
  static GDBusConnection* bus = [] {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection != nullptr) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_dbus_connection_signal_subscribe(connection, nullptr, kNotificationsInterface, nullptr, kNotificationsPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onServiceSignal, nullptr, nullptr);
    }
    return connection;
  }();
  return bus;
}

void sendDesktopNotification(DesktopNotice notice, std::function<void(guint32 id)> sent) {
  GDBusConnection* bus = desktopSessionBus();
  if (bus == nullptr) {
    if (sent) {
      sent(0);
    }
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (notice.clicked) {
    // "default" is what a click on the notification itself invokes.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
  const std::string icon = notice.icon.empty() ? std::string(kAppId) : notice.icon;
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, 0U, icon.c_str(), notice.summary.c_str(),
                                       notice.body.c_str(), &actions, &hints, -1);
  auto* pending = new PendingNotify{std::move(notice), std::move(sent)};
  g_dbus_connection_call(g_object_ref(bus), kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify",
                         parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onNotified, pending);
}

void withdrawDesktopNotification(guint32 id) {
  GDBusConnection* bus = desktopSessionBus();
  if (bus == nullptr || id == 0) {
    return;
  }
  shownNotifications().erase(id);
  g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsInterface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void drawAttention(GtkWindow* window) {
  if (window != nullptr && !gtk_window_is_active(window)) {
    gtk_window_set_urgency_hint(window, TRUE);
  }
}

namespace {

void onActiveChanged(GtkWindow* window, GParamSpec* /*spec*/, gpointer /*data*/) {
  if (gtk_window_is_active(window)) {
    gtk_window_set_urgency_hint(window, FALSE);
  }
}

// A page's notification while the service shows it. It holds the engine's notification (so
// that a click can reach the page) and the window weakly (it may close first); it goes when
// the service or the page closes the notification.
struct SiteNotification {
  explicit SiteNotification(WebKitNotification* shown, GtkWindow* window)
      : notification(WEBKIT_NOTIFICATION(g_object_ref(shown))) {
    g_weak_ref_init(&this->window, window);
  }
  ~SiteNotification() {
    g_signal_handlers_disconnect_by_data(notification, this);
    g_object_unref(notification);
    g_weak_ref_clear(&window);
  }
  SiteNotification(const SiteNotification&) = delete;
  SiteNotification& operator=(const SiteNotification&) = delete;

  WebKitNotification* notification;
  GWeakRef window{};
  guint32 id = 0;
  bool withdrawn = false;  // the page closed it, perhaps before the service answered
};

void onPageClosedNotification(WebKitNotification* /*notification*/, gpointer data) {
  auto* site = static_cast<SiteNotification*>(data);
  site->withdrawn = true;
  // Last: taking it back may free `site`.
  withdrawDesktopNotification(site->id);
}

gboolean onShowNotification(WebKitWebView* web, WebKitNotification* notification, gpointer data) {
  const auto& desktop = *static_cast<DesktopWindow*>(data);
  auto site = std::make_shared<SiteNotification>(notification, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web))));
  g_signal_connect(notification, "closed", G_CALLBACK(onPageClosedNotification), site.get());

  DesktopNotice notice;
  const gchar* title = webkit_notification_get_title(notification);
  const gchar* body = webkit_notification_get_body(notification);
  notice.summary = title != nullptr ? title : "";
  notice.body = body != nullptr ? body : "";
  notice.clicked = [site] {
    if (auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&site->window)); window != nullptr) {
      gtk_window_present(window);
      g_object_unref(window);
    }
    webkit_notification_clicked(site->notification);
  };
  sendDesktopNotification(std::move(notice), [site](guint32 id) {
    site->id = id;
    if (id != 0 && site->withdrawn) {
      withdrawDesktopNotification(id);
    }
  });
  desktop.setup.log("desktop notification shown");
  drawAttention(desktop.window);
  return TRUE;
}

}  // namespace

void connectNotifications(DesktopWindow& desktop) {
  g_signal_connect(desktop.web, "show-notification", G_CALLBACK(onShowNotification), &desktop);
  // Once per window, though every view the window shows comes here.
  if (g_signal_handler_find(desktop.window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                            reinterpret_cast<gpointer>(onActiveChanged), nullptr) == 0) {
    g_signal_connect(desktop.window, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
  }
}

}  // namespace orvane
