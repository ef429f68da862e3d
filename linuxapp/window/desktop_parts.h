// Inside the window layer only: the state the desktop behaviours share for one window, and the
// function of each file that wires its behaviour in.
#pragma once

#include <functional>
#include <string>

#include "window/desktop.h"
#include "window/webview_gtk.h"

namespace orvane {

struct DesktopWindow {
  webview_t view = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web = nullptr;
  DesktopWindowSetup setup;
  std::string proxyOrigin;  // scheme, host and port of the proxy address
  // Remembered between runs in the state file.
  double zoom = 1.0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  int proxyPort = 0;  // the proxy's port in the last run that saved the state
};

void connectLinks(DesktopWindow& desktop);
void connectDownloads(DesktopWindow& desktop);
void connectPermissions(DesktopWindow& desktop);
void enableSpelling(DesktopWindow& desktop);
void connectKeys(DesktopWindow& desktop);
void connectNotifications(DesktopWindow& desktop);
void connectBadge(DesktopWindow& desktop);

// The window state file: zoom, size, maximised.
void loadWindowState(DesktopWindow& desktop);
void saveWindowState(const DesktopWindow& desktop);
// Applies the remembered size and zoom, then keeps them up to date.
void restoreWindowState(DesktopWindow& desktop);

// Removes the site data of loopback origins when the proxy's port changed since the last run.
void removeOtherPortsSiteData(DesktopWindow& desktop, int currentPort);

// "scheme://host[:port]" of an absolute http or https address, or "" for anything else.
std::string originOf(const std::string& address);

}  // namespace orvane
