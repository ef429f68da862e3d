// Orvane Community for Linux: the entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = orvane::run(args); !done) {
    std::fprintf(stderr, "Orvane Community could not start: %s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
