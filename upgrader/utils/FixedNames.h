// Fixed names in places that others can write (/tmp, /tmp/ramdisk/, and a
// working place until it is closed).
//
// Anyone on the router can make such a name before the run, which is root,
// gets to it: a symbolic link, so that what root writes there lands
// elsewhere; a file of their own, which they can still swap or read; a FIFO
// or a socket, whose open never returns. So one rule holds for every fixed
// name that the run opens there:
//
//   What stands there is used only if it is a regular file of root's (the
//   effective user) with one link, and not a symbolic link. Anything else
//   (a FIFO, socket, device, directory with all it holds, link, another
//   user's file, root's file with a second link) is removed, a link itself
//   and never its target, and the name is taken exclusively.
//   Every open adds O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, so that
//   none follows a link or waits, and what it opened is checked with fstat
//   (type, owner, and device and inode against what was examined) before it
//   is used; only a name that the run has just taken is opened unexamined.
//
// /tmp is sticky: once the file is root's, nobody else can remove or replace
// it. The calls below differ only in what the name must hold afterwards.
#pragma once

#include <sys/types.h>

#include <string>

#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

// The directory that path names an entry of ("." for a bare name, "/" for
// an entry of the root), and the entry's own name.
std::string DirectoryOf(const std::string& path);
std::string NameOf(const std::string& path);

// A new empty file of our own, whatever stood there, created with mode
// (under the umask) and open for writing. Not open, with errno set, when
// the name cannot be taken: errno is then the removal's when what stands
// there cannot be removed. For files that root writes itself.
FileDescriptor TakeNameExclusively(const std::string& path, mode_t mode);

// Takes the name exclusively and closes the file again, for a destination
// that another writer then opens and fills (a flash tool, the shell's
// redirection, the package reader's extraction). False, with errno set.
[[nodiscard]] bool ClaimDestination(const std::string& path, mode_t mode);

// The rule itself: root's regular file at path is kept, content and all,
// and opened with flags; anything else is removed and the name taken
// exclusively with mode, then opened with flags. For names whose own file
// is meant to stay (the wait markers). Not open, with errno set, on failure.
FileDescriptor UseOrTakeName(const std::string& path, int flags, mode_t mode);

// Opens root's regular file at path with flags (O_CREAT creates a missing
// one with mode): a link fails with ELOOP, another type with EISDIR for a
// directory and ENXIO otherwise, another user's file with EPERM, and so
// does root's file with more than one link in a folder that is another
// user's or that others can write; nothing
// that stands there is changed, and nothing but root's regular file is
// opened at all. It allocates nothing.
FileDescriptor OpenOwnFile(const char* path, int flags, mode_t mode);
inline FileDescriptor OpenOwnFile(const std::string& path, int flags, mode_t mode) {
    return OpenOwnFile(path.c_str(), flags, mode);
}

// Opens path with flags and mode, never following a link (ELOOP) and never
// waiting, without examining what it opened: for a name that the caller has
// just claimed, such as an extraction's destination.
FileDescriptor OpenFixedName(const std::string& path, int flags, mode_t mode);

// Removes the entry name of the directory open as directory and, for a
// directory, everything below it. Every step is relative to a descriptor
// and directories are opened with O_NOFOLLOW, so a link, even one swapped in
// for a directory meanwhile, is removed itself and nothing outside the
// entry is touched. True when the entry is gone; errno tells why not.
[[nodiscard]] bool RemoveEntryAt(int directory, const std::string& name);

}  // namespace vexo::upgrader::utils
