// The security counter of a router built with package keys: the highest
// security counter of a package it has installed successfully, kept on the
// flash, so that it never installs a signed release older than that again.
//
// The file holds two lines: the counter in decimal, and "sha256 " with the
// SHA-256 of the first line (its line feed included) in lowercase hex. Only
// root can write its folder; anything else at its name counts as 0.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kSecurityCounterPath = "/var/lib/upgrader/security_counter";

// True when the counter file is sound: root's regular file, not a link,
// whose checksum holds; counter is then its value. Otherwise counter is 0
// and fault says what stands there: "is missing", "is damaged", "is a
// symbolic link", "is a FIFO, not a regular file", "is not root's", or
// "cannot be read: <the system's text>".
[[nodiscard]] bool ReadSecurityCounter(uint64_t& counter, std::string& fault);

// Replaces the counter file by one holding counter (a new file beside it,
// fsynced, renamed over it, the folder fsynced), so that a power cut at any
// moment leaves the old file or the new one whole. The folder is made
// root's and closed to others first. On false reason says why, and the
// file is as it was.
[[nodiscard]] bool StoreSecurityCounter(uint64_t counter, std::string& reason);
