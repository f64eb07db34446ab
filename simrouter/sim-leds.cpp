// The simulated router's LED class.
//
// /sys/class/leds/ is a plain directory inside the simulated router. This
// library, preloaded into its processes, makes its brightness files behave
// like the kernel's attributes and records every write to them:
//  - each write to a file opened as /sys/class/leds/<led>/brightness is
//    appended to /sim/leds as `<path> "<bytes, C-escaped>" <result>`, in the
//    order the writes happen, whichever process made them;
//  - after a successful write to a regular file the file holds exactly the
//    bytes written since it was opened, as reading an attribute shows the
//    value last stored.
// Writes through other descriptors pass untouched.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kLedClass = "/sys/class/leds/";
constexpr const char* kBrightness = "/brightness";
constexpr const char* kRecord = "/sim/leds";
constexpr int kMaxFd = 1024;

// Paths of the brightness files open in this process, by descriptor.
std::string* paths[kMaxFd];

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t RawWrite(int fd, const void* buffer, size_t size) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, size);
}
int RawOpen(const char* path, int flags, mode_t mode) {
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

bool IsBrightnessFile(const char* path) {
    if (path == nullptr || std::strncmp(path, kLedClass, std::strlen(kLedClass)) != 0) {
        return false;
    }
    const size_t length = std::strlen(path);
    const size_t suffix = std::strlen(kBrightness);
    return length > suffix && std::strcmp(path + length - suffix, kBrightness) == 0;
}

int Opened(const char* path, int fd) {
    if (fd >= 0 && fd < kMaxFd && IsBrightnessFile(path)) {
        delete paths[fd];
        paths[fd] = new std::string(path);
    }
    return fd;
}

std::string Escaped(const void* buffer, size_t size) {
    std::string text;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

void Record(const std::string& path, const void* buffer, size_t size, ssize_t result) {
    const std::string line =
        path + " \"" + Escaped(buffer, size) + "\" " + std::to_string(result) + "\n";
    const int fd = RawOpen(kRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write per line: lines of concurrent writers never mix.
    (void)RawWrite(fd, line.data(), line.size());
    close(fd);
}

mode_t ModeArgument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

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

int close(int fd) {
    static auto real = Next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd && paths[fd] != nullptr) {
        delete paths[fd];
        paths[fd] = nullptr;
    }
    return real(fd);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (fd < 0 || fd >= kMaxFd || paths[fd] == nullptr) {
        return RawWrite(fd, buffer, size);
    }
    const ssize_t result = RawWrite(fd, buffer, size);
    const int error = errno;
    struct stat st {};
    if (result > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= 0) {
            (void)ftruncate(fd, end);
        }
    }
    Record(*paths[fd], buffer, size, result);
    errno = error;
    return result;
}

}  // extern "C"
