// The one place that runs shell commands.
#pragma once

#include <string>

namespace vexo::upgrader::utils {

// Runs the command with /bin/sh -c through the C library's system() and waits
// for it. Returns the raw wait status: the command succeeded when bits 8 to
// 15 are zero. Callers that ignore the status say so at the call site.
[[nodiscard]] int RunShellCommand(const std::string& command);

// True when a wait status from RunShellCommand reports success.
constexpr bool CommandSucceeded(int status) { return ((status >> 8) & 0xFF) == 0; }

// The text as one shell word for a composed command line: unchanged when the
// shell takes each of its characters literally, otherwise in single quotes,
// so that a name from a caller never splits into more words or acts as
// shell syntax.
std::string ShellWord(const std::string& text);

}  // namespace vexo::upgrader::utils
