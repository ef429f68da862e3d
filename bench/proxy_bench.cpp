// Runs the desktop proxy as the app runs it in developer mode, in front of the upstream given
// as the only argument: the settings come from $XDG_CONFIG_HOME (a community chosen and a
// session saved, so every request gets the session cookie step), the log goes to the file
// named by $ORVANE_BENCH_LOG (none when unset). Prints the proxy's address on one line and
// serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "community/controller.h"
#include "proxy/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <upstream address>\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the proxy's threads exist

  int logFd = -1;
  if (const char* logPath = std::getenv("ORVANE_BENCH_LOG")) {
    logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  orvane::appController controller("", logFd);
  if (auto loaded = controller.loadSettings(); !loaded) {
    controller.logf("settings load failed: {}", loaded.error());
  }
  (void)controller.updateTenantSelection("");
  controller.setSavedSession("bench-session-0123456789abcdef");

  auto options = orvane::desktopProxyOptionsFromEnvironment(argv[1]);
  options.developerMode = true;
  auto proxy = orvane::startDesktopProxy(controller, std::move(options));
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", proxy->address.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  proxy->shutdown();
  if (logFd >= 0) {
    ::close(logFd);
  }
  return 0;
}
