// The names downloads get in the member's download directory, free of the toolkit: a plain
// file name from whatever the site suggested, and the numbered names tried when it is taken.
#pragma once

#include <string>

namespace orvane {

// The last component of what the site suggested, without control characters; names that are
// empty or only dots become "download".
std::string plainFileName(const std::string& suggested);

// "report.pdf", "report (1).pdf", "report (2).pdf"...: the extension stays at the end.
std::string numberedName(const std::string& name, int n);

}  // namespace orvane
