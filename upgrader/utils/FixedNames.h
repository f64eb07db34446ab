// Fixed names in world-writable places (/tmp, /tmp/ramdisk/).
//
// Anyone on the router can create such a name before the run, which is root,
// gets to it: as a symbolic link, so that what root writes there lands
// elsewhere, or as a file of their own, so that what root reads back, hands
// to a tool or runs is theirs. Every fixed name in such a place goes through
// one of the calls below, chosen by what the name must be afterwards, and is
// then opened only with OpenFixedName, which never follows a link.
#pragma once

#include <sys/types.h>

#include <string>

#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

// As touch would have it: the file already there is kept as it is, whoever
// made it, and a missing one is created with mode (under the umask); only a
// symbolic link is removed first (the link itself, never its target), so
// that neither this call nor a touch after it writes through it. For names
// whose existing file is meant to stay: the wait markers, the working upgrade
// log. False, with errno set, when no file could be opened there.
[[nodiscard]] bool KeepNameAsTouchWould(const std::string& path, mode_t mode);

// Opens path with flags (O_NOFOLLOW and O_CLOEXEC added) and mode: a
// symbolic link there makes the open fail (ELOOP) instead of being followed.
FileDescriptor OpenFixedName(const std::string& path, int flags, mode_t mode);

}  // namespace vexo::upgrader::utils
