#include "app/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "app/lifecycle.h"
#include "community/controller.h"
#include "community/names.h"
#include "core/paths.h"
#include "proxy/server.h"
#include "session/presence.h"
#include "upstream/upstream.h"
#include "window/desktop.h"
#include "window/webview.h"

namespace orvane {

namespace {

constexpr const char* kWindowTitle = "Orvane Community";
constexpr int kWindowWidth = 1460;
constexpr int kWindowHeight = 980;

// Closes the log file but keeps its descriptor number pointing at the null device: a request
// still finishing after the proxy's shutdown deadline may log, and must not write into
// whatever file would otherwise reuse the number.
void closeLog(int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  }
}

// Developer mode: the local server ending while the app runs closes the window.
void watchLocalServer(const appController& controller, LocalServer& server, const ViewClosed& viewClosed,
                      TerminateRequest& terminate, std::stop_token stop) {
  auto exit = server.exitResults->take(std::move(stop));
  if (!exit) {
    return;
  }
  if (*exit) {
    controller.logf("the Orvane server stopped while the Linux shell was running");
  } else {
    controller.logf("the Orvane server stopped while the Linux shell was running: {}", exit->error());
  }
  if (!viewClosed.given()) {
    terminate.request();
  }
}

// What the window's desktop behaviours need from the rest of the app.
DesktopWindowSetup desktopWindowSetup(std::shared_ptr<appController> controller, const DesktopUpstream& upstream,
                                      const std::string& proxyAddress, const std::string& stateDir) {
  DesktopWindowSetup setup;
  setup.proxyAddress = proxyAddress;
  setup.stateDir = stateDir;
  setup.siteAddress = [controller, local = upstream.server ? upstream.url : std::string()] {
    if (!local.empty()) {
      return local;
    }
    auto hosted = controller->currentHostedDesktopAppURL();
    return hosted ? *hosted : std::string();
  };
  setup.log = [controller](const std::string& line) { controller->logf("{}", line); };
  return setup;
}

// The configuration directory, where the window keeps its state beside the settings file;
// "" when it cannot be made (loading the settings reports that).
std::string desktopStateDir() {
  auto settings = resolveSettingsPath();
  return settings ? parentDir(*settings) : std::string();
}

}  // namespace

Status run(std::span<const std::string> args) {
  CleanupStack cleanup;

  // Where the project lives (developer mode runs its server) and where the log goes.
  std::string repoRoot = appRootFromArgs(args);
  if (shouldUseLocalDesktopServer() && repoRoot.empty()) {
    auto found = findRepoRoot();
    if (!found) {
      return fail(found.error());
    }
    repoRoot = std::move(*found);
  }

  auto logFile = openLogFile(repoRoot);
  if (!logFile) {
    return fail(logFile.error());
  }
  auto log = std::make_shared<UniqueFd>(std::move(*logFile));
  // Set up at step 17; stopped here so that nothing writes to the log once it is closed.
  auto serverWatcher = std::make_shared<std::jthread>();
  cleanup.push([log, serverWatcher] {
    if (serverWatcher->joinable()) {
      serverWatcher->request_stop();
      serverWatcher->join();
    }
    closeLog(log->get());
  });

  // One window per configuration directory: a second launch brings the first one forward.
  const std::string stateDir = desktopStateDir();
  InstanceClaim instance = stateDir.empty() ? InstanceClaim{} : claimWindowInstance(stateDir);
  if (instance.raisedOther) {
    return {};
  }

  // The one shared object, and what the app remembers between runs.
  auto controller = std::make_shared<appController>(repoRoot, log->get());
  if (!instance.error.empty()) {
    controller->logf("single instance check failed: {}", instance.error);
  }
  if (auto loaded = controller->loadSettings(); !loaded) {
    controller->logf("settings load failed: {}", loaded.error());
  }

  // The upstream: the hosted site, or in developer mode the project's server, started and awaited.
  auto upstream = resolveDesktopUpstream(repoRoot, log->get(), hostedDesktopAppURL);
  if (!upstream) {
    return fail(upstream.error());
  }
  if (upstream->server) {
    controller->logf("desktop upstream mode: local server ({})", upstream->url);
    cleanup.push([server = upstream->server] { stopProcess(server); });
  } else {
    controller->logf("desktop upstream mode: hosted site ({})", upstream->url);
  }

  // The loopback proxy the window talks to.
  // The port of the last run when it is free, so the site's origin (and what it stored on
  // this device) stays the same.
  auto proxy = startDesktopProxy(*controller, upstream->url,
                                 static_cast<std::uint16_t>(stateDir.empty() ? 0 : rememberedProxyPort(stateDir)));
  if (!proxy) {
    return fail(proxy.error());
  }
  cleanup.push([shutdown = proxy->shutdown] { shutdown(); });
  controller->setProxyURL(proxy->address);

  // Signing in again with stored credentials comes here, before the window exists, so that
  // its first page already carries a renewed session.

  // The site sees the member as present while the page is idle.
  cleanup.push([stop = startNativePresenceHeartbeat(*controller)] { stop(); });

  // The window.
  webview_t view = createDesktopWebview(desktopSiteDataDir());
  if (view == nullptr) {
    return fail(makeError("could not create the embedded Linux webview window"));
  }
  cleanup.push([view] { webview_destroy(view); });
  controller->setWebView(view);
  webview_set_title(view, kWindowTitle);
  webview_set_size(view, kWindowWidth, kWindowHeight, WEBVIEW_HINT_NONE);
  setUpDesktopWindow(view, desktopWindowSetup(controller, *upstream, proxy->address, stateDir));
  if (instance.instance) {
    raiseOnLaterLaunch(view, *instance.instance,
                       [controller](const std::string& line) { controller->logf("{}", line); });
  }
  webview_navigate(view, proxy->address.c_str());
  controller->logf("linux desktop shell mode: embedded-webview");

  auto viewClosed = std::make_shared<ViewClosed>();
  auto terminate = std::make_shared<TerminateRequest>(view, viewClosed);
  cleanup.push([terminate] { terminate->closeView(); });

  if (upstream->server) {
    *serverWatcher = std::jthread([controller, server = upstream->server, viewClosed, terminate](std::stop_token stop) {
      watchLocalServer(*controller, *server, *viewClosed, *terminate, stop);
    });
  }

  auto signals = std::make_shared<SignalSubscription>();
  cleanup.push([signals] { signals->end(); });
  std::jthread signalWatcher([signals, viewClosed, terminate] {
    if (signals->wait(*viewClosed) != 0) {
      terminate->request();
    }
  });

  webview_run(view);
  cleanup.runAll();
  return {};
}

}  // namespace orvane
