// Finding and stopping processes by their command line.
#pragma once

#include <sys/types.h>

namespace vexo::upgrader::utils {

// Id of the first process, in /proc listing order, whose command line (its
// arguments joined by spaces) begins with name, trailing white space of the
// name ignored; 0 when there is none or the search fails. Notes go to stdout.
pid_t check_process(const char* name);

// Sends SIGTERM to the process check_process finds. With wait, probes 11
// times one second apart and sends SIGKILL if it is still there. Returns 0
// when no process was found, 1 when it ended within the wait, otherwise the
// outcome of the last signal (0 delivered, -1 not). Notes are prefixed with
// tag, or "Util" when tag is null.
int kill_process(const char* name, bool wait, const char* tag, bool verbose);

}  // namespace vexo::upgrader::utils
