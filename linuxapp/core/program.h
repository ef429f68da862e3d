// Running a short-lived helper program to completion: its standard input fed from a string, its
// standard output read whole, its standard error discarded. The program is started directly
// with the exact arguments (never through a shell), inherits the app's environment and working
// directory, and is reaped through a pidfd; one that has not ended within the bound is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

// Long enough for a person to answer a keyring prompt, short enough that nothing hangs for good.
inline constexpr std::chrono::milliseconds kProgramTimeout = std::chrono::seconds(30);

// Runs `program` (a path, not searched) with `args` after it, writes `input` to its standard
// input and returns its standard output. A failure to start, a non-zero exit status, a signal
// or running past `timeout` (the program is then killed) is an error naming the program.
Result<std::string> runProgram(const std::string& program, std::span<const std::string> args,
                               std::string_view input = {}, std::chrono::milliseconds timeout = kProgramTimeout);

// The same, keeping no more than `maxOutputBytes` of the output: a program that prints more is
// killed at once and its run fails (an error of kind file_too_large), so that what it prints
// never grows the app beyond the bound.
Result<std::string> runProgram(const std::string& program, std::span<const std::string> args, std::string_view input,
                               std::chrono::milliseconds timeout, std::size_t maxOutputBytes);

// The first executable file `name` in an absolute entry of $PATH, read anew at every call;
// empty when there is none. Relative entries would depend on where the app was started, so
// they are passed over.
std::string lookPath(std::string_view name);

// Why the program at `path` must not be handed a secret, or empty when it may: the program and
// the directory it is in (for a symbolic link, also the directory of the file it leads to) must
// be owned by root or by `member` and writable by nobody else, or another account could put its
// own program there and receive what this one is given.
std::string untrustedProgramReason(const std::string& path, uid_t member);

// The same rule for one file or directory, from its owner and mode bits: what is wrong with it
// ("owned by another user (uid 1000)", "writable by others"), or empty.
std::string ownershipProblem(uid_t owner, mode_t mode, uid_t member);

}  // namespace orvane
