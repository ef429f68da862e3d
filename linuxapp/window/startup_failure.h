// A start that fails, shown where a member launching from the desktop's menu can see it.
#pragma once

#include <string>

namespace orvane {

// Shows `message` (the whole line the app prints to standard error, without its newline) in a
// dialog and returns once the member dismissed it. Without a display it returns at once; so
// it does when this start already failed to open the display (a second attempt could hang on
// a display that took the connection and then stopped answering).
void showStartupFailure(const std::string& message);

}  // namespace orvane
