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
    using Statvfs = int (*)(const char*, struct statvfs*);
    static const auto real = reinterpret_cast<Statvfs>(dlsym(RTLD_NEXT, "statvfs"));
    return real(path, result);
}
