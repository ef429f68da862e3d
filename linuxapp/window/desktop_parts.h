// Inside the window layer only: the state the desktop behaviours share for one window, and the
// function of each file that wires its behaviour in.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "window/desktop.h"
#include "window/link_rules.h"
#include "window/webview_gtk.h"

namespace orvane {

enum class ShownView { selection, community };

struct DesktopWindow {
  DesktopWindow();
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  webview_t view = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web = nullptr;  // the view shown now (none before the first page); replaced when the community changes
  DesktopWindowSetup setup;
  std::string proxyOrigin;  // scheme, host and port of the proxy address
  // What `web` shows: the selection page (a store that keeps nothing) or the community
  // `viewKey`, whose pages live on `pageOrigin`.
  bool showsCommunity = false;
  std::string viewKey;
  std::string pageOrigin;
  // The web contexts made so far, kept for the run: each community's (by its key), and the
  // selection page's.
  std::map<std::string, WebKitWebContext*> contexts;
  WebKitWebContext* selectionContext = nullptr;
  // Cancelled when the window goes, so that work still queued for it does nothing.
  GCancellable* alive = nullptr;
  // Remembered between runs in the state file.
  double zoom = 1.0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  int proxyPort = 0;                          // the proxy's port in the last run that saved the state
  std::map<std::string, int> communityPorts;  // the port each community's stored data belongs to
};

// The behaviours of one web view and its context; every view the window shows gets them.
void wireDesktopView(DesktopWindow& desktop);
void connectPolicy(DesktopWindow& desktop);
void connectLinks(DesktopWindow& desktop);
void connectDownloads(DesktopWindow& desktop);
void connectPermissions(DesktopWindow& desktop);
void enableSpelling(DesktopWindow& desktop);
void connectKeys(DesktopWindow& desktop);
void connectNotifications(DesktopWindow& desktop);
void connectBadge(DesktopWindow& desktop);
void connectBars(DesktopWindow& desktop);

// One question of the engine's "decide-policy" signal, read once for all the rules that answer it.
struct PolicyQuestion {
  WebKitPolicyDecision* decision = nullptr;
  WebKitPolicyDecisionType type = WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  std::string target;        // the address asked about
  bool userGesture = false;  // started by the member's click or key (navigations only)
  NavigationKind kind = NavigationKind::other;
  bool mainFrame = false;  // an answer for the page itself, not for a frame or a resource in it
};

// The rules the view's one "decide-policy" handler (connectPolicy) asks, in this order. Each
// returns true when it took the decision and told the engine; the later ones are then not asked.
// Where the app's own pages go: which view shows a page of the proxy's or the community's
// origin, and never another origin of the proxy's.
bool placeOwnPage(DesktopWindow& desktop, const PolicyQuestion& question);
// Makes the window's first view for `address`, now: a community's page in that community's
// view, anything else in the view that keeps nothing.
void showFirstPage(DesktopWindow& desktop, const std::string& address);
// Where any other address goes: into the window, to the desktop's browser or mail program, or
// nowhere (connectLinks must have wired `web`).
bool applyLinkRules(WebKitWebView* web, const PolicyQuestion& question);
// An answer the engine cannot show, or an attachment, is downloaded rather than dropped.
bool downloadInstead(const PolicyQuestion& question);

// The bars above the view (the site notice, the find bar), made once for the window.
void attachBars(DesktopWindow& desktop);
// Ctrl+F and Ctrl+P.
void openFindBar(DesktopWindow& desktop);
void printPage(DesktopWindow& desktop);

// The member's download directory: the desktop's, else ~/Downloads.
std::string downloadDirectory();
// Runs the context's web processes in the engine's sandbox, with `downloadDir` the one
// directory of the member's they may write. Call before the context starts a web process.
void enableWebSandbox(WebKitWebContext* context, const std::string& downloadDir);

// The window state file: zoom, size, maximised.
void loadWindowState(DesktopWindow& desktop);
void saveWindowState(const DesktopWindow& desktop);
// Applies the remembered size and zoom, then keeps them up to date.
void restoreWindowState(DesktopWindow& desktop);

// Shows `address` in the selection page's view or in the current community's own view, once
// the event loop is back (never inside a signal of the view being replaced).
void showLater(DesktopWindow& desktop, ShownView shown, const std::string& address);
// The same at once, outside any signal of the view shown now.
void showNow(DesktopWindow& desktop, ShownView shown, const std::string& address);
// Clears everything the current community stored in the window, nothing of any other, then
// shows `address` in its view.
void clearCommunitySiteData(DesktopWindow& desktop, const std::string& address);

// The data and cache directories of a community's store, below the app's own; "" when `key`
// cannot name a directory.
std::string communityDataDir(const std::string& key);
std::string communityCacheDir(const std::string& key);
// Removes the data of loopback origins from `manager` (a community's store whose origin moved
// to another port: what the old port stored can never be read again), then calls `done`.
void removeLoopbackSiteData(WebKitWebsiteDataManager* manager, GCancellable* cancel, std::function<void()> done);

}  // namespace orvane
