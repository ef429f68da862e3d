// The Badging API for the community's pages and the launcher count. A user script gives the
// page navigator.setAppBadge / clearAppBadge, which post to a script message handler; the
// count, summed over the app's views, goes to the launcher as the
// com.canonical.Unity.LauncherEntry "Update" signal that docks and task bars read.
#include "window/badge.h"

#include <charconv>
#include <map>
#include <string>

#include "window/desktop_parts.h"
#include "window/notifications.h"

namespace orvane {

// Reads a count that opens the title: "(12) Inbox" gives 12, while "Inbox (12)", "()" and
// "(1,204)" give nothing.
std::optional<std::int64_t> badgeCountFromTitle(std::string_view title) {
  std::size_t at = 0;
  while (at < title.size() && (title[at] == ' ' || title[at] == '\t')) {
    ++at;
  }
  if (at >= title.size() || title[at] != '(') {
    return std::nullopt;
  }
  const std::size_t close = title.find(')', at);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view digits = title.substr(at + 1, close - at - 1);
  std::int64_t count = 0;
  // The digit test is needed because from_chars accepts a minus sign and stops without an error at
  // a stray character. Fifteen digits fit easily into 64 bits.
  if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(digits.data(), digits.data() + digits.size(), count).ec != std::errc{}) {
    return std::nullopt;
  }
  return count;
}

// The sources are ranked, not added: the flag, then the count the page set, then the title. A page
// that set 5 under a title "(3) Inbox" shows 5. The flag shows the badge with a count of 0, while
// a count of 0 from the other two hides it.
LauncherCount launcherCountFor(const PageBadge& badge) {
  if (badge.flag) {
    return {0, true};
  }
  if (badge.set) {
    return {*badge.set, *badge.set > 0};
  }
  if (badge.fromTitle) {
    return {*badge.fromTitle, *badge.fromTitle > 0};
  }
  return {};
}

namespace {

constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kAppId = ORVANE_APP_ID;
// The same name is spelled out in kBadgeScript and in the signal detail in connectBadge; all three
// have to change together, or messages no longer arrive.
constexpr const char* kMessageHandler = "orvaneBadge";

// Defined before the page's own scripts run, in the top frame only. The engine's own
// navigator.setAppBadge, where it has one, shows nothing on this desktop, so ours replaces it.
constexpr const char* kBadgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.orvaneBadge) { return; }
  var post = function (message) { handlers.orvaneBadge.postMessage(message); };
  function define(name, fn) {
    Object.defineProperty(Navigator.prototype, name, { value: fn, configurable: true, writable: true });
  }
  define("setAppBadge", function (contents) {
    if (contents === undefined) { post({ flag: true }); return Promise.resolve(); }
    var n = Number(contents);
    if (!isFinite(n) || n < 0 || n > Number.MAX_SAFE_INTEGER) {
      return Promise.reject(new TypeError("The badge count must be a non-negative number."));
    }
    post({ count: Math.floor(n) });
    return Promise.resolve();
  });
  define("clearAppBadge", function () { post({ count: 0 }); return Promise.resolve(); });
})();)JS";

// Each view's count, summed for the one launcher icon.
std::map<const void*, LauncherCount>& viewCounts() {
  // The view's address serves as a key and is not followed. onViewDestroyed removes the entry, so
  // a later view at the same address does not inherit an old count.
  static std::map<const void*, LauncherCount> counts;
  return counts;
}

LauncherCount& lastSent() {
  static LauncherCount sent;
  return sent;
}

// Views that show nothing are skipped. Counts of 3 and 2 plus a flagged view give 5, visible; a
// flagged view alone gives 0, visible.
void sendLauncherCount() {
  LauncherCount total;
  for (const auto& [view, count] : viewCounts()) {
    if (count.visible) {
      total.count += count.count;
      total.visible = true;
    }
  }
  // Title changes and messages often leave the total as it was, and this keeps them from sending
  // the same signal again.
  if (total == lastSent()) {
    return;
  }
  lastSent() = total;
  GDBusConnection* bus = desktopSessionBus();
  if (bus == nullptr) {
    return;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(total.count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(total.visible));
  const std::string appURI = std::string("application://") + kAppId + ".desktop";
  // g_variant_new uses up the builder, and the emit call takes over the floating variant, so
  // neither is released here. The null destination broadcasts the signal to all listeners on the
  // bus.
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/orvane", kLauncherInterface, "Update",
                                g_variant_new("(sa{sv})", appURI.c_str(), &properties), nullptr);
}

// One view's badge state, kept on the view.
struct ViewBadge {
  PageBadge badge;
};

// The state is created on first use and deleted by GLib together with the view's data, so the
// returned reference must not be kept beyond the view's life.
ViewBadge& viewBadge(WebKitWebView* web) {
  auto* state = static_cast<ViewBadge*>(g_object_get_data(G_OBJECT(web), "orvane-badge"));
  if (state == nullptr) {
    state = new ViewBadge{};
    g_object_set_data_full(G_OBJECT(web), "orvane-badge", state,
                           [](gpointer data) { delete static_cast<ViewBadge*>(data); });
  }
  return *state;
}

void updateView(WebKitWebView* web) {
  // The view's entry is worked out afresh from its full badge state, so callers change one field
  // of the badge and then call this.
  viewCounts()[web] = launcherCountFor(viewBadge(web).badge);
  sendLauncherCount();
}

std::optional<std::int64_t> integerProperty(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::int64_t> result;
  if (value != nullptr && jsc_value_is_number(value)) {
    const double n = jsc_value_to_double(value);
    // Repeats the range check of the script, because a page can also post to the handler directly.
    // It has to come before the cast, which is undefined for a double that does not fit; NaN fails
    // both comparisons. A fraction is cut off, so 2.7 gives 2.
    if (n >= 0 && n <= 9007199254740991.0) {
      result = static_cast<std::int64_t>(n);
    }
  }
  if (value != nullptr) {
    // The property getter returns a new reference, even for a property that is missing and reads
    // as undefined, so it is released on every path.
    g_object_unref(value);
  }
  return result;
}

bool trueProperty(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  // The value must be a real boolean: 1 or "true" does not count.
  const bool yes = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) {
    g_object_unref(value);
  }
  return yes;
}

void onBadgeMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* message, gpointer data) {
  auto* desktop = static_cast<DesktopWindow*>(data);
  // Only the community's own pages count; a page of another origin in this view sets nothing.
  if (desktop->pageOrigin.empty() ||
      originOf(webkit_web_view_get_uri(desktop->web) != nullptr ? webkit_web_view_get_uri(desktop->web) : "") !=
          desktop->pageOrigin) {
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (value == nullptr || !jsc_value_is_object(value)) {
    return;
  }
  PageBadge& badge = viewBadge(desktop->web).badge;
  // A message with both properties is taken as a flag. The 0 stored in `set` is not shown, since
  // launcherCountFor looks at the flag first, and the next count message overwrites both fields.
  if (trueProperty(value, "flag")) {
    badge.flag = true;
    badge.set = 0;
  } else if (auto count = integerProperty(value, "count")) {
    badge.flag = false;
    // A count of 0 clears the page's badge, and the title counts again.
    badge.set = *count > 0 ? count : std::nullopt;
  } else {
    // A message with neither property usable leaves the badge as it was.
    return;
  }
  updateView(desktop->web);
}

void onTitleChanged(WebKitWebView* web, GParamSpec* /*spec*/, gpointer /*data*/) {
  const gchar* title = webkit_web_view_get_title(web);
  // Stored even while the page's own badge outranks it, so the title count is ready when that
  // badge is cleared. A missing title or one without a count removes the old value.
  viewBadge(web).badge.fromTitle = badgeCountFromTitle(title != nullptr ? title : "");
  updateView(web);
}

void onViewDestroyed(WebKitWebView* web, gpointer /*data*/) {
  viewCounts().erase(web);
  // Sent again so that the closed view's share leaves the launcher total.
  sendLauncherCount();
}

}  // namespace

// Has to run before the view loads its page, because a user script takes effect in documents
// loaded after it was added.
void connectBadge(DesktopWindow& desktop) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(desktop.web);
  WebKitUserScript* script = webkit_user_script_new(kBadgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script, so ours can be dropped.
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  // The handler keeps the bare address of `desktop`, so the window object must stay in place until
  // the view's destroy signal has disconnected it below.
  g_signal_connect(content, "script-message-received::orvaneBadge", G_CALLBACK(onBadgeMessage), &desktop);
  g_signal_connect(desktop.web, "notify::title", G_CALLBACK(onTitleChanged), nullptr);
  g_signal_connect(desktop.web, "destroy", G_CALLBACK(onViewDestroyed), nullptr);
  // The content manager may outlive the view; `desktop` does not.
  g_signal_connect_swapped(desktop.web, "destroy", G_CALLBACK(+[](gpointer data) {
                             auto* d = static_cast<DesktopWindow*>(data);
                             // Matches on both the function and `d`, so a handler connected for
                             // another window on the same content manager stays in place.
                             g_signal_handlers_disconnect_by_func(webkit_web_view_get_user_content_manager(d->web),
                                                                  reinterpret_cast<gpointer>(onBadgeMessage), d);
                           }),
                           &desktop);
}

}  // namespace orvane
