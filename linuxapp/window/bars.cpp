// The bars above the page: a slim notice when the site cannot be reached or the page's process
// ended, and the find bar. They live in the window's content box, above whichever web view is
// shown, and are wired to every new view. The window also listens for the network coming back
// and the computer waking up, when the connections kept from before are likely dead.
#include <memory>

#include "window/desktop_parts.h"
#include "window/site_notice.h"

namespace orvane {

namespace {

constexpr unsigned kMaxFindMatches = 1000;

enum class Notice { none, unreachable, processEnded };

struct Bars {
  DesktopWindow* desktop = nullptr;
  GtkWidget* notice = nullptr;  // the info bar
  GtkWidget* noticeText = nullptr;
  Notice shown = Notice::none;
  bool siteDown = false;     // the last word on the site (heartbeat or page) was "no answer"
  bool offlinePage = false;  // the page shown is the proxy's offline page
  bool reloading = false;    // the page is being loaded again after its process ended
  GtkWidget* findBar = nullptr;
  GtkWidget* findEntry = nullptr;
  GtkWidget* findCount = nullptr;
  GNetworkMonitor* network = nullptr;
  gulong networkHandler = 0;
  bool networkAvailable = true;
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* system = nullptr;
  guint sleepSubscription = 0;

  ~Bars() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (network != nullptr) {
      g_signal_handler_disconnect(network, networkHandler);
    }
    if (system != nullptr) {
      g_dbus_connection_signal_unsubscribe(system, sleepSubscription);
      g_object_unref(system);
    }
  }
};

Bars* barsOf(const DesktopWindow& desktop) {
  return static_cast<Bars*>(g_object_get_data(G_OBJECT(desktop.window), "orvane-bars"));
}

std::string communityName(const DesktopWindow& desktop) {
  return desktop.setup.communityName ? desktop.setup.communityName() : std::string();
}

void showNotice(Bars& bars, Notice kind, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(bars.noticeText), text.c_str());
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bars.notice),
                                kind == Notice::unreachable ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
  // Only the note about a reload can be dismissed: the other one goes when the site answers.
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bars.notice), kind == Notice::processEnded);
  gtk_widget_show(bars.notice);
  bars.shown = kind;
}

void hideNotice(Bars& bars) {
  gtk_widget_hide(bars.notice);
  bars.shown = Notice::none;
}

void siteAnswered(Bars& bars, bool answered) {
  bars.siteDown = !answered;
  if (!answered && bars.shown != Notice::unreachable) {
    const std::string name = communityName(*bars.desktop);
    showNotice(bars, Notice::unreachable, unreachableNotice(name));
    bars.desktop->setup.log("site notice shown: can't reach " + (name.empty() ? "the community" : name));
  } else if (answered && bars.shown == Notice::unreachable) {
    hideNotice(bars);
    bars.desktop->setup.log("site notice hidden: the community answers again");
  }
}

// The network came back or the computer woke up: connect afresh, ask the site, and try the
// offline page again at once rather than at its next check.
void reconnect(Bars& bars, const char* why) {
  if (bars.siteDown || bars.offlinePage) {
    bars.desktop->setup.log(std::string(why) + ": reconnecting to the community");
  }
  if (bars.desktop->setup.reconnect) {
    bars.desktop->setup.reconnect();
  }
  if (bars.offlinePage) {
    webkit_web_view_reload(bars.desktop->web);
  }
}

// Any change of the network's shape is told here, often; only a network that came back, or any
// change while the site is out of reach, is worth new connections.
void onNetworkChanged(GNetworkMonitor* /*monitor*/, gboolean available, gpointer data) {
  auto& bars = *static_cast<Bars*>(data);
  const bool cameBack = available != FALSE && !bars.networkAvailable;
  bars.networkAvailable = available != FALSE;
  if (cameBack || (available != FALSE && (bars.siteDown || bars.offlinePage))) {
    reconnect(bars, "the network came back");
  }
}

void onPrepareForSleep(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/, const gchar* /*iface*/,
                       const gchar* /*signal*/, GVariant* parameters, gpointer data) {
  gboolean sleeping = FALSE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    g_variant_get(parameters, "(b)", &sleeping);
  }
  if (!sleeping) {
    reconnect(*static_cast<Bars*>(data), "the computer woke up");
  }
}

// Waiting for the system bus; `cancel` says whether `bars` is still there.
struct BusLater {
  Bars* bars;
  GCancellable* cancel;
};

void onSystemBus(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusLater> later(static_cast<BusLater*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  const bool gone = g_cancellable_is_cancelled(later->cancel);
  g_object_unref(later->cancel);
  if (bus == nullptr) {
    // No system bus (a container, a test): waking up goes unnoticed, the heartbeat still retries.
    g_clear_error(&error);
    return;
  }
  if (gone) {
    g_object_unref(bus);
    return;
  }
  Bars& bars = *later->bars;
  bars.system = bus;
  bars.sleepSubscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, &bars, nullptr);
}

// The find bar.

WebKitFindController* findController(const Bars& bars) {
  return webkit_web_view_get_find_controller(bars.desktop->web);
}

void findNow(Bars& bars) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bars.findEntry));
  WebKitFindController* find = findController(bars);
  if (*text == '\0') {
    webkit_find_controller_search_finish(find);
    gtk_label_set_text(GTK_LABEL(bars.findCount), "");
    return;
  }
  const guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
  webkit_find_controller_search(find, text, options, kMaxFindMatches);
  webkit_find_controller_count_matches(find, text, options, kMaxFindMatches);
}

void closeFindBar(Bars& bars) {
  if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bars.findBar))) {
    return;
  }
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bars.findBar), FALSE);
  webkit_find_controller_search_finish(findController(bars));
  gtk_widget_grab_focus(GTK_WIDGET(bars.desktop->web));
}

void onCountedMatches(WebKitFindController* /*find*/, guint count, gpointer data) {
  Bars* bars = barsOf(*static_cast<DesktopWindow*>(data));
  if (bars == nullptr) {
    return;
  }
  const std::string shown = count == 0   ? std::string("No matches")
                            : count == 1 ? std::string("1 match")
                                         : std::to_string(count) + " matches";
  gtk_label_set_text(GTK_LABEL(bars->findCount), shown.c_str());
  bars->desktop->setup.log("find bar: " + std::to_string(count) + (count == 1 ? " match" : " matches"));
}

void onFailedToFind(WebKitFindController* /*find*/, gpointer data) {
  if (Bars* bars = barsOf(*static_cast<DesktopWindow*>(data)); bars != nullptr) {
    gtk_label_set_text(GTK_LABEL(bars->findCount), "No matches");
  }
}

gboolean onFindKey(GtkWidget* /*entry*/, GdkEventKey* event, gpointer data) {
  auto& bars = *static_cast<Bars*>(data);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      if (*gtk_entry_get_text(GTK_ENTRY(bars.findEntry)) != '\0') {
        if (mods == GDK_SHIFT_MASK) {
          webkit_find_controller_search_previous(findController(bars));
        } else {
          webkit_find_controller_search_next(findController(bars));
        }
      }
      return TRUE;
    case GDK_KEY_Escape:
      closeFindBar(bars);
      return TRUE;
    default:
      return FALSE;
  }
}

void onFindChanged(GtkSearchEntry* /*entry*/, gpointer data) { findNow(*static_cast<Bars*>(data)); }

void onFindStopped(GtkSearchEntry* /*entry*/, gpointer data) { closeFindBar(*static_cast<Bars*>(data)); }

// The page itself.

void onResourceFinished(WebKitWebResource* resource, gpointer data) {
  const DesktopWindow& desktop = *static_cast<DesktopWindow*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  Bars* bars = barsOf(desktop);
  if (response == nullptr || bars == nullptr ||
      !answerSpeaksForSite(webkit_web_resource_get_uri(resource), desktop.proxyOrigin, desktop.pageOrigin)) {
    return;
  }
  const guint status = webkit_uri_response_get_status_code(response);
  if (status != 0) {  // 0: no answer from the proxy at all (a cancelled load)
    siteAnswered(*bars, !answerSaysSiteDown(static_cast<int>(status)));
  }
}

void onResourceStarted(WebKitWebView* /*web*/, WebKitWebResource* resource, WebKitURIRequest* /*request*/,
                       gpointer data) {
  g_signal_connect(resource, "finished", G_CALLBACK(onResourceFinished), data);
}

void onLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) {
    return;
  }
  Bars* bars = barsOf(*static_cast<DesktopWindow*>(data));
  WebKitWebResource* main = webkit_web_view_get_main_resource(web);
  WebKitURIResponse* response = main != nullptr ? webkit_web_resource_get_response(main) : nullptr;
  if (bars == nullptr || response == nullptr) {
    return;
  }
  const bool down = answerSaysSiteDown(static_cast<int>(webkit_uri_response_get_status_code(response)));
  bars->offlinePage = down;
  // The note about the reload stays with the reloaded page and goes with the next one.
  if (bars->reloading) {
    bars->reloading = false;
  } else if (bars->shown == Notice::processEnded) {
    hideNotice(*bars);
  }
  const DesktopWindow& desktop = *bars->desktop;
  if (answerSpeaksForSite(webkit_web_resource_get_uri(main), desktop.proxyOrigin, desktop.pageOrigin)) {
    siteAnswered(*bars, !down);
  }
}

void onProcessTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& desktop = *static_cast<DesktopWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;  // the app ended it on purpose
  }
  const PageProcessEnd end =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::outOfMemory : PageProcessEnd::crashed;
  desktop.setup.log(std::string("the page's web process ended (") +
                    (end == PageProcessEnd::outOfMemory ? "out of memory" : "crashed") + "); reloading the page");
  if (Bars* bars = barsOf(desktop); bars != nullptr) {
    showNotice(*bars, Notice::processEnded, pageProcessEndedNotice(end));
    bars->reloading = true;
  }
  webkit_web_view_reload(web);
}

void onNoticeResponse(GtkInfoBar* /*bar*/, gint response, gpointer data) {
  if (response == GTK_RESPONSE_CLOSE) {
    hideNotice(*static_cast<Bars*>(data));
  }
}

void freeBars(gpointer data) { delete static_cast<Bars*>(data); }

// The print dialog, run from the event loop once the key that asked for it is handled.
struct PrintLater {
  DesktopWindow* desktop;
  GCancellable* alive;
};

gboolean runPrint(gpointer data) {
  auto* later = static_cast<PrintLater*>(data);
  if (g_cancellable_is_cancelled(later->alive)) {
    return G_SOURCE_REMOVE;
  }
  DesktopWindow& desktop = *later->desktop;
  WebKitPrintOperation* print = webkit_print_operation_new(desktop.web);
  desktop.setup.log("print dialog opened");
  // Returns once the dialog is closed; the page prints in the background if the member chose to.
  const WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(print, desktop.window);
  g_object_unref(print);
  if (!g_cancellable_is_cancelled(later->alive)) {
    desktop.setup.log(response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT ? "print dialog closed: printing"
                                                                        : "print dialog closed: cancelled");
  }
  return G_SOURCE_REMOVE;
}

void freePrintLater(gpointer data) {
  auto* later = static_cast<PrintLater*>(data);
  g_object_unref(later->alive);
  delete later;
}

}  // namespace

void attachBars(DesktopWindow& desktop) {
  GtkBox* content = webviewContentBox(desktop.view);
  if (content == nullptr) {
    return;
  }
  auto* bars = new Bars;
  bars->desktop = &desktop;
  g_object_set_data_full(G_OBJECT(desktop.window), "orvane-bars", bars, freeBars);

  bars->notice = gtk_info_bar_new();
  bars->noticeText = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(bars->noticeText), 0.0F);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bars->notice))), bars->noticeText);
  gtk_widget_show(bars->noticeText);
  gtk_widget_set_no_show_all(bars->notice, TRUE);
  g_signal_connect(bars->notice, "response", G_CALLBACK(onNoticeResponse), bars);
  gtk_box_pack_start(content, bars->notice, FALSE, FALSE, 0);

  bars->findBar = gtk_search_bar_new();
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  bars->findEntry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(bars->findEntry), "Find in page");
  gtk_entry_set_width_chars(GTK_ENTRY(bars->findEntry), 32);
  bars->findCount = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(row), bars->findEntry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), bars->findCount, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(bars->findBar), row);
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bars->findBar), GTK_ENTRY(bars->findEntry));
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bars->findBar), TRUE);
  g_signal_connect(bars->findEntry, "key-press-event", G_CALLBACK(onFindKey), bars);
  g_signal_connect(bars->findEntry, "search-changed", G_CALLBACK(onFindChanged), bars);
  g_signal_connect(bars->findEntry, "stop-search", G_CALLBACK(onFindStopped), bars);
  g_signal_connect_swapped(bars->findBar, "notify::search-mode-enabled", G_CALLBACK(+[](gpointer data) {
                             auto& b = *static_cast<Bars*>(data);
                             if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(b.findBar))) {
                               webkit_find_controller_search_finish(findController(b));
                             }
                           }),
                           bars);
  gtk_box_pack_start(content, bars->findBar, FALSE, FALSE, 0);

  bars->network = g_network_monitor_get_default();
  bars->networkHandler = g_signal_connect(bars->network, "network-changed", G_CALLBACK(onNetworkChanged), bars);
  bars->networkAvailable = g_network_monitor_get_network_available(bars->network) != FALSE;
  g_bus_get(G_BUS_TYPE_SYSTEM, bars->cancel, onSystemBus,
            new BusLater{bars, G_CANCELLABLE(g_object_ref(bars->cancel))});
}

void connectBars(DesktopWindow& desktop) {
  g_signal_connect(desktop.web, "web-process-terminated", G_CALLBACK(onProcessTerminated), &desktop);
  g_signal_connect(desktop.web, "load-changed", G_CALLBACK(onLoadChanged), &desktop);
  g_signal_connect(desktop.web, "resource-load-started", G_CALLBACK(onResourceStarted), &desktop);
  WebKitFindController* find = webkit_web_view_get_find_controller(desktop.web);
  g_signal_connect(find, "counted-matches", G_CALLBACK(onCountedMatches), &desktop);
  g_signal_connect(find, "failed-to-find-text", G_CALLBACK(onFailedToFind), &desktop);
  if (Bars* bars = barsOf(desktop); bars != nullptr) {
    // A new view: nothing to find in it yet.
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bars->findBar), FALSE);
  }
}

void openFindBar(DesktopWindow& desktop) {
  Bars* bars = barsOf(desktop);
  if (bars == nullptr) {
    return;
  }
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bars->findBar), TRUE);
  gtk_widget_grab_focus(bars->findEntry);
  gtk_editable_select_region(GTK_EDITABLE(bars->findEntry), 0, -1);
  findNow(*bars);
}

void printPage(DesktopWindow& desktop) {
  auto* later = new PrintLater{&desktop, G_CANCELLABLE(g_object_ref(desktop.alive))};
  g_idle_add_full(G_PRIORITY_DEFAULT, runPrint, later, freePrintLater);
}

void reportSiteReachable(webview_t view, bool reachable) {
  GtkWindow* window = webviewGtkWindow(view);
  auto* desktop =
      window != nullptr ? static_cast<DesktopWindow*>(g_object_get_data(G_OBJECT(window), "orvane-desktop")) : nullptr;
  Bars* bars = desktop != nullptr ? barsOf(*desktop) : nullptr;
  if (bars == nullptr) {
    return;
  }
  const bool wasDown = bars->siteDown;
  siteAnswered(*bars, reachable);
  if (reachable && wasDown && bars->offlinePage) {
    webkit_web_view_reload(desktop->web);  // the offline page's own check may be seconds away
  }
}

}  // namespace orvane
