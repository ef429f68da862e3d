// Runs the desktop proxy in developer mode in front of the upstream given as the only
// argument, prints its address on one line, and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "community/controller.h"
#include "proxy/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <upstream address>\n", argv[0]);
    return 2;
  }
  ::setenv("QUORLEN_DESKTOP_LOCAL_SERVER", "1", 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the proxy's threads exist

  orvane::appController controller("", -1);
  auto proxy = orvane::startDesktopProxy(controller, argv[1]);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", proxy->address.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  proxy->shutdown();
  return 0;
}
