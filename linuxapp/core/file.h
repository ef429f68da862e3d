// Whole-file reading, and replacing a file in one step: what the settings, credential and window
// state files are read and written with. Errors carry the system's cause, so a caller can tell a
// missing file from a failed one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

// The whole content of the file at `path`.
Result<std::string> readWholeFile(const std::string& path);

// The content of a file the app keeps for itself, read so that nothing standing in its place
// can do harm: a symbolic link is not followed (an error of kind too_many_symbolic_link_levels),
// a named pipe or device is not waited on and anything but a regular file is refused (kind
// is_a_directory for a directory, invalid_argument otherwise), and no more than `maxBytes` are
// read (a longer file is an error of kind file_too_large). A missing file is kind
// no_such_file_or_directory. The messages name the kind only, never the content.
Result<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes);

// What a replaced file's permission bits are.
enum class ReplacedMode {
  keepRegular,  // those of the regular file that stood there; else `mode` less the umask
  always,       // `mode` less the umask, whatever stood there
};

// Replaces the file at `path` with `data` in one step: a temporary file beside it is written,
// flushed to disk and renamed over it. Whatever stood at `path` (a symbolic link, a named pipe)
// is replaced itself, never followed. On failure the old file is left whole and the cause
// returned.
Status replaceOwnedFile(const std::string& path, std::string_view data, mode_t mode, ReplacedMode replaced);

// replaceOwnedFile with ReplacedMode::keepRegular.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode);

// "64 KiB", "4 MiB": a size limit as the messages give it.
std::string byteSizeText(std::size_t bytes);

}  // namespace orvane
