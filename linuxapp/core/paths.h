// Where the app's files live: the project root (developer mode runs its server), the log
// file, and the per-user configuration directory that holds settings and credentials.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace orvane {

// Lexical path cleaning: repeated separators and "." dropped, ".." resolved; "" gives ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> elements);
// All but the last element, cleaned ("/" stays "/", no separator gives ".").
std::string parentDir(std::string_view path);
// Creates `dir` and its missing parents with mode 0755 (before the umask).
Status makeDirs(const std::string& dir);

// The first argument (trimmed; empty ones and options skipped) that is a project root, or "".
std::string appRootFromArgs(std::span<const std::string> args);
// True when `path` holds an entry "app.py" and an entry "static/app.js".
bool isRepoRoot(std::string_view path);
// Walks up from the working directory and from the executable's directory.
Result<std::string> findRepoRoot();

// The user's configuration base directory ($XDG_CONFIG_HOME, else $HOME/.config).
Result<std::string> userConfigDir();
// Opens (creating when missing, 0644) the log file for appending.
Result<UniqueFd> openLogFile(std::string_view repoRoot);
// The settings file's path; creates the configuration directory on the way.
Result<std::string> resolveSettingsPath();

inline constexpr std::string_view kConfigDirName = "orvane";
inline constexpr std::string_view kSettingsFileName = "chat.settings";
inline constexpr std::string_view kLogFileName = "orvane-linuxapp.log";

}  // namespace orvane
