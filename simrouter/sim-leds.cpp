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

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Interpose.h"

namespace {

constexpr const char* kLedClass = "/sys/class/leds/";
constexpr const char* kBrightness = "/brightness";
constexpr const char* kRecord = "/sim/leds";
constexpr int kMaxFd = 1024;

// Paths of the brightness files open in this process, by descriptor.
std::string* paths[kMaxFd];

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

}  // namespace

extern "C" {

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
