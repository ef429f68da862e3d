// The everyday behaviours of the app's window, kept behind plain C++ types so that the rest of
// the program never sees the toolkit: links that leave the app, downloads, permissions,
// spelling, keyboard shortcuts, zoom, the remembered window size, and one window per
// configuration directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/webview.h"

namespace orvane {

using WindowLog = std::function<void(const std::string&)>;

struct DesktopWindowSetup {
  std::string proxyAddress;  // "http://127.0.0.1:<port>": the app's own origin
  // The current community's own origin ("http://127.0.0.1:<port>"), opened on first use, and
  // the name of its web data directory. Called on the window's thread.
  std::function<std::string()> communityAddress;
  std::function<std::string()> communityKey;
  // True when an origin ("http://127.0.0.1:<port>") is one of the proxy's own (another
  // community's, say); other loopback servers are sites like any other.
  std::function<bool(const std::string& origin)> isProxyOrigin;
  std::string stateDir;  // the configuration directory: zoom level and window size
  // The current community's site ("https://host[:port]"); links to it are brought back onto
  // the proxy. Called on the window's thread, at each such link.
  std::function<std::string()> siteAddress;
  WindowLog log;
  // The current community's name as the member knows it, for the notice above the page.
  // Called on the window's thread.
  std::function<std::string()> communityName;
  // The network came back or the computer woke up: forget the site connections kept from
  // before and ask the site at once. Called on the window's thread; must not block.
  std::function<void()> reconnect;
};

// Creates the window (debug 0, no parent). Each community's pages are shown in a view of its
// own, on a data store of its own kept on disk below the member's site-data directory, so that
// what a site stores on this device survives a restart and no other community reaches it. Null
// without a display.
webview_t createDesktopWebview();

// The member's site-data directory ($XDG_DATA_HOME/orvane, else ~/.local/share/orvane).
std::string desktopSiteDataDir();

// The proxy port of the last run, from the window state in `stateDir`; 0 when unknown.
int rememberedProxyPort(const std::string& stateDir);

// Wires navigation, links, downloads, permissions, spelling, keys and zoom into the window (and
// into every view it shows later) and restores its remembered size and zoom. A community whose
// port differs from the one its data was stored for loses the old port's data before its first
// page loads. Call on the window's thread, after the fixed size is set, before the first page
// is loaded and before the event loop runs.
void setUpDesktopWindow(webview_t view, DesktopWindowSetup setup);
// Loads the window's first page, after setUpDesktopWindow: a community's page straight into
// that community's own view, so that the view that keeps nothing starts no web process for a
// page it would only hand on.
void openFirstPage(webview_t view, const std::string& address);

// The web engine's sandbox cannot start (and ends the app) when the session or accessibility
// bus address names a socket in a directory that does not exist. Such an address reaches no
// bus anyway: it is removed from the environment. Call before any thread of the app starts;
// returns a log line for each address removed.
std::vector<std::string> dropUnreachableBusAddresses();

// What the app learned of the site apart from the page (the heartbeat): it answered or not.
// Shows or hides the notice above the page, and retries the offline page once the site is
// back. Call on the window's thread.
void reportSiteReachable(webview_t view, bool reachable);

// One window per configuration directory. The first launch holds a lock in `stateDir` (the
// kernel drops it when the process ends, however it ends) and listens for later launches;
// a later launch asks the first to bring its window to the front.
class WindowInstance;
struct InstanceClaim {
  std::unique_ptr<WindowInstance, void (*)(WindowInstance*)> instance{nullptr, nullptr};
  bool raisedOther = false;  // another launch holds the directory and was asked to come forward
  std::string error;         // neither could be done
};
InstanceClaim claimWindowInstance(const std::string& stateDir);
// From now on, a later launch brings `view` to the front. Call on the window's thread.
void raiseOnLaterLaunch(webview_t view, WindowInstance& instance, WindowLog log);

}  // namespace orvane
