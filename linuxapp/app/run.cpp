#include "app/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/lifecycle.h"
#include "community/controller.h"
#include "community/names.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "proxy/community_ports.h"
#include "proxy/server.h"
#include "session/auto_login.h"
#include "session/background_sign_in.h"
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

// The project root from the arguments; in developer mode without one, the nearest one found.
Result<std::string> resolveProjectRoot(std::span<const std::string> args, bool localServer) {
  std::string repoRoot = appRootFromArgs(args);
  if (localServer && repoRoot.empty()) {
    return findRepoRoot();
  }
  return repoRoot;
}

// Developer mode: the local server ending while the app runs closes the window.
void watchLocalServer(const appController& controller, LocalServer& server, const ViewClosed& viewClosed,
                      TerminateRequest& terminate, const std::stop_token& stop) {
  auto exit = server.exitResults->take(stop);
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

// Carries what the heartbeat learns of the site (on its own thread) to the window, from the
// moment the window exists until just before it is destroyed.
class SiteStatusRelay {
 public:
  void attach(webview_t view) {
    const std::lock_guard lock(mu_);
    view_ = view;
  }
  void detach() { attach(nullptr); }

  void tell(PresencePing ping) {
    if (ping == PresencePing::kSkipped) {
      return;  // nothing was asked
    }
    const std::lock_guard lock(mu_);
    if (view_ == nullptr) {
      return;
    }
    auto* context = new std::pair<webview_t, bool>(view_, ping != PresencePing::kFailed);
    webview_dispatch(
        view_,
        [](webview_t /*view*/, void* arg) {
          std::unique_ptr<std::pair<webview_t, bool>> told(static_cast<std::pair<webview_t, bool>*>(arg));
          reportSiteReachable(told->first, told->second);
        },
        context);
  }

 private:
  std::mutex mu_;
  webview_t view_ = nullptr;
};

// What the window's desktop behaviours need from the rest of the app.
DesktopWindowSetup desktopWindowSetup(const std::shared_ptr<appController>& controller, const DesktopUpstream& upstream,
                                      const DesktopProxy& proxy, const std::string& stateDir,
                                      std::function<void()> pingNow) {
  DesktopWindowSetup setup;
  setup.proxyAddress = proxy.address;
  // Each community on its own origin; should one not open, the proxy address still serves the
  // current community. Until one is chosen (outside developer mode) there is none: the window
  // stays on the proxy address, whose pages all lead to the selection page.
  setup.communityAddress = [controller, origin = proxy.communityOrigin, fallback = proxy.address,
                            developerMode = upstream.server != nullptr] {
    if (!developerMode && !controller->isTenantConfigured()) {
      return std::string();
    }
    auto address = origin(tenantSessionKey(controller->currentTenantSlug(), controller->baseDomain));
    if (!address) {
      controller->logf("desktop proxy community origin failed: {}", address.error());
      return fallback;
    }
    return *address;
  };
  setup.communityKey = [controller] {
    return tenantSessionKey(controller->currentTenantSlug(), controller->baseDomain);
  };
  setup.isProxyOrigin = [serves = proxy.servesHost](const std::string& origin) {
    constexpr std::string_view scheme = "http://";
    return origin.starts_with(scheme) && serves(std::string_view(origin).substr(scheme.size()));
  };
  setup.stateDir = stateDir;
  setup.siteAddress = [controller, local = upstream.server ? upstream.url : std::string()] {
    if (!local.empty()) {
      return local;
    }
    auto hosted = controller->currentHostedDesktopAppURL();
    return hosted ? *hosted : std::string();
  };
  setup.log = [controller](const std::string& line) { controller->logf("{}", line); };
  setup.communityName = [controller] {
    return communityDisplayLabel(controller->currentTenantSlug(), controller->baseDomain);
  };
  setup.reconnect = [drop = proxy.dropSiteConnections, pingNow = std::move(pingNow)] {
    drop();
    pingNow();
  };
  return setup;
}

// The configuration directory, where the window keeps its state beside the settings file;
// "" when it cannot be made (loading the settings reports that).
std::string desktopStateDir() {
  auto settings = resolveSettingsPath();
  return settings ? parentDir(*settings) : std::string();
}

// The window, titled and sized, with the desktop behaviours, loading its first page: the
// community's own origin once one is chosen (developer mode always has one), else the selection
// page on the proxy's address; null when no display opens.
webview_t openWindow(const std::shared_ptr<appController>& controller, const DesktopUpstream& upstream,
                     const DesktopProxy& proxy, const std::string& stateDir, std::function<void()> pingNow) {
  webview_t view = createDesktopWebview();
  if (view != nullptr) {
    webview_set_title(view, kWindowTitle);
    webview_set_size(view, kWindowWidth, kWindowHeight, WEBVIEW_HINT_NONE);
    DesktopWindowSetup setup = desktopWindowSetup(controller, upstream, proxy, stateDir, std::move(pingNow));
    const std::string community = setup.communityAddress();
    const std::string first = community.empty() ? proxy.address : community;
    setUpDesktopWindow(view, std::move(setup));
    openFirstPage(view, first);
  }
  return view;
}

// The upstream: the hosted site, or in developer mode the project's server, started and
// awaited. Its watcher, started once the window exists, stops before the server does, so that
// stopping it on the way out is not taken for the server ending by itself.
Result<DesktopUpstream> startUpstream(CleanupStack& cleanup, const appController& controller,
                                      const std::string& repoRoot, int logFd,
                                      const std::shared_ptr<std::jthread>& serverWatcher) {
  const HostedSiteBase site{hostedSiteBaseFromEnvironment().publicBaseURL, controller.baseDomain};
  auto upstream = resolveDesktopUpstream(controller.developerMode, repoRoot, logFd,
                                         [&site] { return hostedDesktopAppURLForTenant("", site); });
  if (!upstream) {
    return fail(upstream.error());
  }
  if (upstream->server) {
    controller.logf("desktop upstream mode: local server ({})", upstream->url);
    cleanup.push([server = upstream->server] { stopProcess(server); });
    cleanup.push([serverWatcher] {
      if (serverWatcher->joinable()) {
        serverWatcher->request_stop();
        serverWatcher->join();
      }
    });
  } else {
    controller.logf("desktop upstream mode: hosted site ({})", upstream->url);
  }
  return upstream;
}

// The loopback proxy the window talks to, on the port of the last run when it is free, so
// that the site's origin (and what it stored on this device) stays the same. Its threads use
// the controller until the shutdown returns, so the shutdown step keeps the controller alive.
Result<DesktopProxy> startProxy(CleanupStack& cleanup, const std::shared_ptr<appController>& controller,
                                const std::string& upstreamURL, const std::string& stateDir) {
  const auto preferredPort = static_cast<std::uint16_t>(stateDir.empty() ? 0 : rememberedProxyPort(stateDir));
  // The mode and the base domain were settled at start; the proxy keeps them for the run.
  auto proxyOptions = desktopProxyOptionsFromEnvironment(upstreamURL, preferredPort);
  proxyOptions.developerMode = controller->developerMode;
  proxyOptions.hostedSite.baseDomain = controller->baseDomain;
  if (!stateDir.empty()) {
    proxyOptions.communityPortsPath = joinPath({stateDir, std::string(kCommunityPortsFileName)});
  }
  auto proxy = startDesktopProxy(*controller, std::move(proxyOptions));
  if (!proxy) {
    return fail(proxy.error());
  }
  cleanup.push([shutdown = proxy->shutdown, controller] { shutdown(); });
  controller->setProxyURL(proxy->address);
  return proxy;
}

// The ways out besides closing the window: the local server ending, SIGINT and SIGTERM.
// Once the loop has ended, the view counts as closed before it is destroyed, so that no late
// request dispatches to it.
void watchWaysOut(CleanupStack& cleanup, webview_t view, const std::shared_ptr<appController>& controller,
                  const DesktopUpstream& upstream, std::jthread& serverWatcher) {
  auto viewClosed = std::make_shared<ViewClosed>();
  auto terminate = std::make_shared<TerminateRequest>(view, viewClosed);
  if (upstream.server) {
    serverWatcher =
        std::jthread([controller, server = upstream.server, viewClosed, terminate](const std::stop_token& stop) {
          nameThisThread("server-watcher");
          watchLocalServer(*controller, *server, *viewClosed, *terminate, stop);
        });
  }
  auto signals = std::make_shared<SignalSubscription>();
  auto signalWatcher = std::make_shared<std::jthread>([signals, viewClosed, terminate] {
    nameThisThread("signals");
    if (signals->wait(*viewClosed) != 0) {
      terminate->request();
    }
  });
  cleanup.push([signals, terminate, signalWatcher] {
    signals->end();
    terminate->closeView();
    signalWatcher->join();
  });
}

// The heartbeat, and the sign-in again that follows when it finds the session refused; what it
// learns of the site goes to `relay`. Returns its ping-now operation.
// "ORVANE_DESKTOP_PRESENCE_INTERVAL_MS" shortens the heartbeat's rhythm for tests.
std::function<void()> startPresence(CleanupStack& cleanup, const std::shared_ptr<appController>& controller,
                                    const std::string& upstreamURL, const std::shared_ptr<SiteStatusRelay>& relay) {
  auto signIn = startBackgroundSignIn(controller, upstreamURL);
  setAppBackgroundSignIn(signIn);
  cleanup.push([signIn] {
    setAppBackgroundSignIn(nullptr);
    stopBackgroundSignIn(*signIn);
  });

  PresenceOptions presence;
  if (const char* interval = std::getenv("ORVANE_DESKTOP_PRESENCE_INTERVAL_MS"); interval != nullptr) {
    long milliseconds = 0;
    const std::string_view text = trimSpace(interval);
    if (std::from_chars(text.data(), text.data() + text.size(), milliseconds).ec == std::errc{} && milliseconds > 0) {
      presence.period = std::chrono::milliseconds(milliseconds);
    }
  }
  presence.onSessionRefused = [signIn] { requestBackgroundSignIn(*signIn); };
  presence.onTick = [relay](PresencePing ping) { relay->tell(ping); };
  PresenceHeartbeat heartbeat = startPresenceHeartbeat(*controller, std::move(presence));
  cleanup.push([stop = heartbeat.stop] { stop(); });
  return heartbeat.pingNow;
}

}  // namespace

// Each start registers the step that undoes it right after it succeeds; every step holds what
// it uses, so an early return (which runs the steps as `cleanup` goes) never reaches an object
// already gone.
Status run(std::span<const std::string> args) {
  CleanupStack cleanup;

  const bool localServer = shouldUseLocalDesktopServer();
  auto repoRoot = resolveProjectRoot(args, localServer);
  if (!repoRoot) {
    return fail(repoRoot.error());
  }

  auto logFile = openLogFile(*repoRoot);
  if (!logFile) {
    return fail(logFile.error());
  }
  auto log = std::make_shared<UniqueFd>(std::move(*logFile));
  cleanup.push([log] { closeLog(log->get()); });

  // One window per configuration directory: a second launch brings the first one forward.
  const std::string stateDir = desktopStateDir();
  InstanceClaim instance = stateDir.empty() ? InstanceClaim{} : claimWindowInstance(stateDir);
  if (instance.raisedOther) {
    return {};
  }

  // The one shared object, and what the app remembers between runs.
  auto controller = std::make_shared<appController>(*repoRoot, log->get(), tenantBaseDomain(), localServer);
  if (!instance.error.empty()) {
    controller->logf("single instance check failed: {}", instance.error);
  }
  if (auto loaded = controller->loadSettings(); !loaded) {
    controller->logf("settings load failed: {}", loaded.error());
  }
  for (const std::string& line : dropUnreachableBusAddresses()) {
    controller->logf("{}", line);
  }

  auto serverWatcher = std::make_shared<std::jthread>();
  auto upstream = startUpstream(cleanup, *controller, *repoRoot, log->get(), serverWatcher);
  if (!upstream) {
    return fail(upstream.error());
  }
  auto proxy = startProxy(cleanup, controller, upstream->url, stateDir);
  if (!proxy) {
    return fail(proxy.error());
  }

  // Signing in again with stored credentials, before the window exists, so that its first
  // page already carries a renewed session.
  attemptAutoLogin(*controller, upstream->url);

  // The site sees the member as present while the page is idle; a session it no longer
  // accepts is renewed with the stored credentials.
  auto siteStatus = std::make_shared<SiteStatusRelay>();
  auto pingNow = startPresence(cleanup, controller, upstream->url, siteStatus);

  webview_t view = openWindow(controller, *upstream, *proxy, stateDir, std::move(pingNow));
  if (view == nullptr) {
    return fail(makeError("could not create the embedded Linux webview window"));
  }
  cleanup.push([view] { webview_destroy(view); });
  siteStatus->attach(view);
  cleanup.push([siteStatus] { siteStatus->detach(); });
  if (instance.instance) {
    raiseOnLaterLaunch(view, *instance.instance,
                       [controller](const std::string& line) { controller->logf("{}", line); });
  }
  controller->logf("linux desktop shell mode: embedded-webview");

  watchWaysOut(cleanup, view, controller, *upstream, *serverWatcher);

  webview_run(view);
  controller->logf("linux desktop shell closing");
  cleanup.runAll();
  return {};
}

}  // namespace orvane
