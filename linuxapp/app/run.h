// The whole life of the app: start-up in order, the event loop, and clean-up in reverse.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace orvane {

// Runs the app with the arguments after the program name. Returns after the window's event
// loop has ended and every registered clean-up step has run, or with the start-up error.
Status run(std::span<const std::string> args);

}  // namespace orvane
