// Links that leave the app: the window shows only the proxy's pages. A link to the current
// community's own site is brought back onto the community's origin on the proxy; other http,
// https and mailto links the member clicked go to the default browser or mail program through
// the desktop's URI launcher; anything else is refused. The rules themselves are in link_rules.h;
// the view's one decide-policy handler (policy.cpp) asks them once the app's own pages are placed.
#include <string>
#include <string_view>

#include "core/text.h"
#include "window/desktop_parts.h"

namespace orvane {

namespace {

// The engine itself never follows a file: link from a site's page, and tells nobody; a script
// in the page reports the member's clicks on one. It runs in the page's own world: a world of the
// app's own keeps the web process waking 30 to 60 times a minute while the member does nothing
// (5 without it, bench/app_vs_browsers.sh). A page can therefore post the report itself, so what
// it makes the log say passes a rate gate like every other refusal a page can repeat.
// Where a view keeps the state of its links.
constexpr const char* kLinksKey = "orvane-links";
constexpr const char* kFileClickChannel = "orvaneFileLinkClicked";
constexpr const char* kFileClickScript = R"(
(() => {
  const report = event => {
    if (!event.isTrusted || !(event.target instanceof Element)) {
      return;
    }
    const link = event.target.closest('a[href]');
    if (link && link.protocol === 'file:') {
      window.webkit.messageHandlers.orvaneFileLinkClicked.postMessage('file:');
    }
  };
  document.addEventListener('click', report, true);
  document.addEventListener('auxclick', report, true);
})();
)";

// The state of one window's links.
struct Links {
  DesktopWindow* desktop = nullptr;
  RefusalGate withoutGesture;   // a page can navigate by itself as often as it likes
  RefusalGate fileClicks;       // a page can post the file-click report itself
  GtkWidget* notice = nullptr;  // the "could not open" message while it shows
  ~Links() {
    if (notice != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(notice), reinterpret_cast<gpointer*>(&notice));
    }
  }
};

// What the log may say about an address: for http and https scheme, host and path (still
// percent-encoded, so nothing in it can break a log line); for anything else its scheme. Never
// a query, fragment, user information, mail address or local path.
std::string addressForLog(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    return "an unparsable address";
  }
  const std::string scheme = g_uri_get_scheme(uri);
  std::string shown = scheme + ":";
  const char* host = g_uri_get_host(uri);
  if ((scheme == "http" || scheme == "https") && host != nullptr) {
    shown += "//";
    shown += host;
    shown += g_uri_get_path(uri);
  }
  g_uri_unref(uri);
  return shown;
}

// Tells the member, without blocking the window, that no program took the link.
void tellNotOpened(Links& links, bool mail, bool noProgram) {
  if (links.notice != nullptr) {
    gtk_window_present(GTK_WINDOW(links.notice));
    return;
  }
  GtkWidget* notice = gtk_message_dialog_new(links.desktop->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_CLOSE, "This link could not be opened");
  const char* why =
      !noProgram ? (mail ? "Your mail program could not be started." : "Your web browser could not be started.")
      : mail     ? "No mail program is set up on this computer. Choose one in your desktop's settings, then try again."
                 : "No web browser is set up on this computer. Choose one in your desktop's settings, then try again.";
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", why);
  gtk_window_set_title(GTK_WINDOW(notice), "Link not opened");
  g_signal_connect_swapped(notice, "response", G_CALLBACK(gtk_widget_destroy), notice);
  links.notice = notice;
  g_object_add_weak_pointer(G_OBJECT(notice), reinterpret_cast<gpointer*>(&links.notice));
  gtk_widget_show(notice);
}

void openOutside(Links& links, const std::string& address) {
  const WindowLog& log = links.desktop->setup.log;
  // Re-parsed and re-serialised, so the launcher gets a well-formed address and nothing that
  // only looked like one.
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    log("refused to open a link: an unparsable address");
    return;
  }
  char* clean = g_uri_to_string(uri);
  const bool mail = g_strcmp0(g_uri_get_scheme(uri), "mailto") == 0;
  g_uri_unref(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(clean, nullptr, &error)) {
    log("opened a link in the default browser: " + addressForLog(clean));
  } else {
    log("could not open a link in the default browser: " + addressForLog(clean) + ": " +
        (error != nullptr ? error->message : "unknown error"));
    const bool noProgram = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    g_clear_error(&error);
    tellNotOpened(links, mail, noProgram);
  }
  g_free(clean);
}

// Logs `line` when `gate` lets it through, after how many `what` it held back since the last one.
void logThroughGate(Links& links, RefusalGate& gate, std::string_view what, const std::string& line) {
  const RefusalGate::Pass pass = gate.pass();
  if (!pass.log) {
    return;
  }
  if (pass.heldBack > 0) {
    links.desktop->setup.log(concat({"refused ", std::to_string(pass.heldBack), " more ", what}));
  }
  links.desktop->setup.log(line);
}

void refuseQuietly(Links& links, const std::string& original) {
  logThroughGate(links, links.withoutGesture, "links opened without a click",
                 "refused to open a link without a click: " + addressForLog(original));
}

RoutedLink routeFor(const Links& links, const std::string& address) {
  const DesktopWindow& desktop = *links.desktop;
  const std::string site = desktop.setup.siteAddress ? originOf(desktop.setup.siteAddress()) : std::string();
  return routeLink(address, desktop.proxyOrigin, site, desktop.pageOrigin);
}

// Carries out what the rules decided; returns true when the engine should still load the
// original address.
bool carryOut(Links& links, LinkAction action, const RoutedLink& link, const std::string& original) {
  switch (action) {
    case LinkAction::load:
      return true;
    case LinkAction::loadRouted:
      webkit_web_view_load_uri(links.desktop->web, link.address.c_str());
      return false;
    case LinkAction::handOut:
      openOutside(links, link.address);
      return false;
    case LinkAction::refuse:
      links.desktop->setup.log("refused to open a link: " + addressForLog(original));
      return false;
    case LinkAction::refuseQuiet:
      refuseQuietly(links, original);
      return false;
  }
  return false;
}

void onFileLinkClicked(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* /*message*/, gpointer data) {
  auto& links = *static_cast<Links*>(data);
  logThroughGate(links, links.fileClicks, "file: links", "refused to open a link: file:");
}

void freeLinks(gpointer data) { delete static_cast<Links*>(data); }

}  // namespace

void connectLinks(DesktopWindow& desktop) {
  auto* links = new Links;
  links->desktop = &desktop;
  g_object_set_data_full(G_OBJECT(desktop.web), kLinksKey, links, freeLinks);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(desktop.web);
  const std::string signal = std::string("script-message-received::") + kFileClickChannel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(onFileLinkClicked), links);
  webkit_user_content_manager_register_script_message_handler(content, kFileClickChannel);
  WebKitUserScript* script = webkit_user_script_new(kFileClickScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The content manager may outlive the view; `links` does not.
  g_signal_connect_swapped(desktop.web, "destroy", G_CALLBACK(+[](gpointer data) {
                             auto* l = static_cast<Links*>(data);
                             g_signal_handlers_disconnect_by_func(
                                 webkit_web_view_get_user_content_manager(l->desktop->web),
                                 reinterpret_cast<gpointer>(onFileLinkClicked), l);
                           }),
                           links);
}

bool applyLinkRules(WebKitWebView* web, const PolicyQuestion& question) {
  auto& links = *static_cast<Links*>(g_object_get_data(G_OBJECT(web), kLinksKey));
  const std::string& address = question.target;
  switch (question.type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // The app has one window: its own pages open in it, everything else outside.
      const RoutedLink link = routeFor(links, address);
      webkit_policy_decision_ignore(question.decision);
      const LinkAction decided = decideLink(link, address, question.userGesture, question.kind);
      if (decided == LinkAction::load && link.route == LinkRoute::inWindow) {
        webkit_web_view_load_uri(web, link.address.c_str());
      } else if (decided != LinkAction::load) {  // an empty window (about:blank) has nothing to show
        carryOut(links, decided, link, address);
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!question.userGesture) {
        // Frames of other origins inside a page load as the page wants, and a page that moves
        // itself to another site is caught when the answer arrives. Only a mail link, which no
        // frame can show, is refused here.
        if (g_ascii_strncasecmp(address.c_str(), "mailto:", 7) == 0) {
          webkit_policy_decision_ignore(question.decision);
          refuseQuietly(links, address);
          return true;
        }
        return false;
      }
      const RoutedLink link = routeFor(links, address);
      if (!carryOut(links, decideLink(link, address, true, question.kind), link, address)) {
        webkit_policy_decision_ignore(question.decision);
        return true;
      }
      return false;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      if (!question.mainFrame) {
        return false;
      }
      // An answer from elsewhere for the window itself. What the member clicked was handed out
      // when the navigation started; this one the page (or a redirect) chose.
      const RoutedLink link = routeFor(links, address);
      const LinkAction decided = decideLink(link, address, false, NavigationKind::other);
      if (decided == LinkAction::load) {
        return false;
      }
      webkit_policy_decision_ignore(question.decision);
      carryOut(links, decided, link, address);
      return true;
    }
  }
  return false;
}

}  // namespace orvane
