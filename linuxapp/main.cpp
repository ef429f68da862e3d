// Orvane Community for Linux: the entry point.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
  // WebKitGTK's DMA-BUF renderer shows a blank window on many GPU and driver stacks; turn it off
  // unless the user chose otherwise. Set before any thread exists, since setenv is not
  // thread-safe.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = orvane::run(args); !done) {
    (void)std::fprintf(stderr, "Orvane Community could not start: %s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
