// The RAM disk that uploads come to, at /tmp/ramdisk/.
//
// /tmp is open to everyone: when the RAM disk is not mounted, anyone can
// make /tmp/ramdisk a link or a directory of their own and so choose what
// the run finds there, and where its unmount and its wait marker go.
#pragma once

#include <string>

inline constexpr const char* kRamdiskDirectory = "/tmp/ramdisk/";

// True when /tmp/ramdisk is a directory of root's (the effective user), not
// a link, that nobody else can write, or the RAM disk mounted there; only
// then does the run look in it, touch its marker or unmount it. Otherwise
// reason says why it is passed over.
[[nodiscard]] bool RamdiskUsable(std::string& reason);
