#include "app/run.h"

#include <memory>
#include <thread>

#include "app/lifecycle.h"
#include "community/controller.h"
#include "core/paths.h"
#include "window/webview.h"

namespace orvane {

namespace {

constexpr const char* kWindowTitle = "Orvane Community";
constexpr int kWindowWidth = 1460;
constexpr int kWindowHeight = 980;

}  // namespace

Status run(std::span<const std::string> args) {
  CleanupStack cleanup;

  // Where the project lives (developer mode runs its server) and where the log goes.
  std::string repoRoot = appRootFromArgs(args);

  auto logFile = openLogFile(repoRoot);
  if (!logFile) {
    return fail(logFile.error());
  }
  auto log = std::make_shared<UniqueFd>(std::move(*logFile));
  cleanup.push([log] { log->reset(); });

  // The one shared object, and what the app remembers between runs.
  auto controller = std::make_shared<appController>(repoRoot, log->get());
  if (auto loaded = controller->loadSettings(); !loaded) {
    controller->logf("settings load failed: {}", loaded.error());
  }

  std::string proxyURL = "about:blank";

  // The window.
  webview_t view = webview_create(0, nullptr);
  if (view == nullptr) {
    return fail(makeError("could not create the embedded Linux webview window"));
  }
  cleanup.push([view] { webview_destroy(view); });
  controller->setWebView(view);
  webview_set_title(view, kWindowTitle);
  webview_set_size(view, kWindowWidth, kWindowHeight, WEBVIEW_HINT_NONE);
  webview_navigate(view, proxyURL.c_str());
  controller->logf("linux desktop shell mode: embedded-webview");

  auto viewClosed = std::make_shared<ViewClosed>();
  auto terminate = std::make_shared<TerminateRequest>(view, viewClosed);
  cleanup.push([terminate] { terminate->closeView(); });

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
