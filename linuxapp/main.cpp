// Orvane Community for Linux: the entry point.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "window/startup_failure.h"

int main(int argc, char** argv) {
  // WebKitGTK's DMA-BUF renderer shows a blank window on many GPU and driver stacks; turn it off
  // unless the user chose otherwise. Set before any thread exists, since setenv is not
  // thread-safe.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = orvane::run(args); !done) {
    const std::string message = "Orvane Community could not start: " + done.error().message;
    (void)std::fprintf(stderr, "%s\n", message.c_str());
    (void)std::fflush(stderr);
    // Launched from the desktop's menu, standard error goes nowhere a member sees.
    orvane::showStartupFailure(message);
    return 1;
  }
  return 0;
}
