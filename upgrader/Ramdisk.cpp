#include "upgrader/Ramdisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kRamdisk = "/tmp/ramdisk";
constexpr const char* kTmp = "/tmp";

}  // namespace

bool RamdiskUsable(std::string& reason) {
    struct stat ramdisk {};
    struct stat tmp {};
    if (lstat(kRamdisk, &ramdisk) != 0 || lstat(kTmp, &tmp) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISLNK(ramdisk.st_mode)) {
        reason = "a symbolic link";
        return false;
    }
    if (!S_ISDIR(ramdisk.st_mode)) {
        reason = "not a directory";
        return false;
    }
    if (ramdisk.st_uid != geteuid()) {
        reason = "another user's directory";
        return false;
    }
    // Only root mounts the RAM disk; a mount point of root's is its own,
    // whoever may write into it.
    const bool mounted = ramdisk.st_dev != tmp.st_dev;
    if (!mounted && (ramdisk.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = "a directory that others can write";
        return false;
    }
    return true;
}
