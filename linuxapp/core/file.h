// Whole-file reading, and replacing a file in one step: what the settings and credential files
// are read and written with. Errors carry the system's cause, so a caller can tell a missing
// file from a failed one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

// The whole content of the file at `path`.
Result<std::string> readWholeFile(const std::string& path);

// Replaces the file at `path` with `data` in one step: a temporary file beside it is written,
// flushed to disk and renamed over it. A new file gets `newFileMode` (before the umask); an
// existing one keeps its mode. On failure the old file is left whole and the cause returned.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace orvane
