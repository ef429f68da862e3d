// The site for browser tests: the app's real loopback proxy, in developer mode, in front of an
// upstream site (the demo community), with a real controller over $XDG_CONFIG_HOME. Prints
// "listening http://127.0.0.1:<port>" when ready and runs until SIGTERM or SIGINT.
//
//   browser_page_server --upstream http://127.0.0.1:5000 [--log FILE]

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "community/controller.h"
#include "core/fd.h"
#include "proxy/server.h"

int main(int argc, char** argv) {
  std::string upstream;
  std::string logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--upstream") {
      upstream = argv[i + 1];
    } else if (option == "--log") {
      logPath = argv[i + 1];
    }
  }
  if (upstream.empty()) {
    std::cerr << "browser_page_server: --upstream is required\n";
    return 2;
  }
  // Developer mode: every request other than the selection page goes to `upstream`.
  ::setenv("QUORLEN_DESKTOP_LOCAL_SERVER", "1", 1);

  // Wait for the end in the main thread; the proxy's own threads must not take the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  orvane::UniqueFd log;
  if (!logPath.empty()) {
    log.reset(::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
  }
  orvane::appController controller("", log.get());
  if (auto loaded = controller.loadSettings(); !loaded) {
    std::cerr << "browser_page_server: " << loaded.error().message << "\n";
    return 1;
  }
  auto proxy = orvane::startDesktopProxy(controller, upstream);
  if (!proxy) {
    std::cerr << "browser_page_server: " << proxy.error().message << "\n";
    return 1;
  }
  std::cout << "listening " << proxy->address << std::endl;

  int signo = 0;
  sigwait(&stopSignals, &signo);
  proxy->shutdown();
  return 0;
}
