// The security counter of a router built with package keys: the highest
// security counter of a package it has installed successfully, kept on the
// flash, so that it never installs a signed release older than that again.
//
// It is kept twice, in /var/lib/upgrader (a folder of root's, 0700) and in
// /etc, so that a copy removed, damaged or replaced by a directory or a
// link is repaired from the other and never counts as a lower counter.
// Each file holds two lines: the counter in decimal, and "sha256 " with the
// SHA-256 of the first line (its line feed included) in lowercase hex.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kSecurityCounterPath = "/var/lib/upgrader/security_counter";
inline constexpr const char* kSecurityCounterRecordPath = "/etc/upgrade_security_counter";

// The router's counter: the higher of its two copies that are sound (root's
// regular file, not a link, whose checksum holds), 0 when neither is. The
// counter's folder is made root's and closed first. Each copy that is not
// sound, or holds less, is logged ("Security counter file <path> is
// missing", "is damaged", "is a symbolic link", "is a FIFO, not a regular
// file", "is a directory, not a regular file", "is not root's", "holds
// <n>", ...) with what was done: "; repaired" when the other copy was sound
// and it now holds the counter too, "; counting 0" when neither was. whole
// is true when both copies now hold the counter.
uint64_t ReadSecurityCounter(bool& whole);

// Before the installer, which may fill the flash: writes both copies' new
// files for counter beside them and fsyncs them, so that storing the
// counter afterwards needs no room. On false reason says why.
[[nodiscard]] bool PrepareSecurityCounter(uint64_t counter, std::string& reason);

// Stores counter in both copies, each a new file renamed over it and its
// folder fsynced (whatever stood at the name removed first), the one in
// /var/lib/upgrader first, so that a power cut at any moment leaves each
// copy old or new, whole. Uses the files PrepareSecurityCounter wrote when
// they hold counter, and writes them otherwise. On false reason says why,
// and each copy is old or new.
[[nodiscard]] bool StoreSecurityCounter(uint64_t counter, std::string& reason);

// Removes the files PrepareSecurityCounter wrote, when nothing is stored.
void DiscardSecurityCounter();
