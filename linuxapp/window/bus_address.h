// Reading a D-Bus address the way the web engine's sandbox does, free of the toolkit: the
// sandbox mounts the directory of the socket an address names, and cannot start when that
// directory is missing.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The directory holding the socket that `address` names with "path=" (a "unix:" address), as
// the sandbox finds it: from the first "path=" to the next comma, its last component removed
// ("." for a bare name). "" when the address names no socket path.
std::string busSocketDirectory(std::string_view address);

}  // namespace orvane
