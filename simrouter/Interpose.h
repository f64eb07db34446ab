// Shared by the device stand-ins that the simulated router preloads into its
// processes: the next definitions of the C library calls they wrap, and the
// C library's open calls, each handed to the stand-in's Opened(path, fd)
// once the real call has been made. Include it once, in the stand-in's only
// source file; everything but the wrapped calls stays internal, since several
// stand-ins are loaded into one process.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The stand-ins' own files are read and written with these, so that no
// stand-in sees its own traffic.
[[maybe_unused]] ssize_t RawRead(int fd, void* buffer, size_t size) {
    static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buffer, size);
}
[[maybe_unused]] ssize_t RawWrite(int fd, const void* buffer, size_t size) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, size);
}
int RawOpen(const char* path, int flags, mode_t mode) {
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

mode_t ModeArgument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Defined by the stand-in: notes a descriptor the process just opened and
// returns what the process is to see (the descriptor, or -1 with errno set).
int Opened(const char* path, int fd);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return Opened(path, RawOpen(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    static auto real = Next<int (*)(const char*, int, ...)>("open64");
    return Opened(path, real(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    return Opened(path, real(dirfd, path, flags, mode));
}

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }

}  // extern "C"
