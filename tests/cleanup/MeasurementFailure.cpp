#include "cleanup/MeasurementFailure.h"

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace {

bool failing = false;

}  // namespace

namespace simtest {

void FailEveryStatvfs() { failing = true; }

}  // namespace simtest

extern "C" int statvfs(const char* path, struct statvfs* result) noexcept {
    if (failing) {
        errno = EIO;
        return -1;
    }
    // The build asks for 64-bit file offsets, so on the router's 32-bit target
    // the header names this call statvfs64; on 64-bit machines statvfs64 is
    // the same function as statvfs.
    using Statvfs = int (*)(const char*, struct statvfs*);
    static const auto real = reinterpret_cast<Statvfs>(dlsym(RTLD_NEXT, "statvfs64"));
    return real(path, result);
}
