// Fixed names in world-writable places (/tmp, /tmp/ramdisk/).
//
// Anyone on the router can create such a name before the run, which is root,
// gets to it: as a symbolic link, so that what root writes there lands
// elsewhere, or as a file of their own, so that what root reads back, hands
// to a tool or runs is theirs. Every fixed name in such a place goes through
// one of the calls below, chosen by what the name must be afterwards, and is
// then opened only with OpenFixedName, which never follows a link. /tmp is
// sticky: once the file is root's, nobody else can remove or replace it.
#pragma once

#include <sys/types.h>

#include <string>

#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

// A new empty file of our own, whatever stood there: it is removed first (a
// link itself, never its target; anyone's file), and the file is then
// created exclusively with mode (under the umask), so that nothing planted
// in between can stand in for it. The descriptor is open for writing; not
// open, with errno set, when the name cannot be taken: errno is the
// removal's when what stands there cannot be removed (a directory, say).
// For files that root writes itself (the flash buffers).
FileDescriptor TakeNameExclusively(const std::string& path, mode_t mode);

// Takes the name exclusively and closes the file again, for a destination
// that another writer then opens and fills: a flash tool, the shell's
// redirection of the log cut, the package reader's extraction. That writer
// finds a file of ours. False, with errno set as above.
[[nodiscard]] bool ClaimDestination(const std::string& path, mode_t mode);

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
