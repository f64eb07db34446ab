// The simulated router's real-time-clock chip on I2C bus 0.
//
// This machine has no I2C bus, so the simulated router preloads this library
// into its processes. It serves "/dev/i2c-0" the way the Linux I2C device
// interface serves a DS1339-style clock chip at address 0x68: I2C_SLAVE_FORCE
// selects the address, a one-byte write selects a register, a one-byte read
// returns it, a two-byte write stores a register. Only the flags register
// 0x0F is kept, in /sim/i2c/flags as a number ("0x04"); a missing file reads
// as 0x00. Every transfer is appended to /sim/i2c/log. Writing one of "open",
// "address", "select", "read" or "write" to /sim/i2c/fail makes that step
// fail with EIO.

#include <stdarg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Interpose.h"

namespace {

constexpr const char* kDevice = "/dev/i2c-0";
constexpr const char* kFlagsFile = "/sim/i2c/flags";
constexpr const char* kLogFile = "/sim/i2c/log";
constexpr const char* kFailFile = "/sim/i2c/fail";
constexpr unsigned long kI2cSlaveForce = 0x0706;
constexpr unsigned kFlagsRegister = 0x0F;
constexpr int kMaxFd = 1024;

struct Device {
    bool open = false;
    int address = -1;
    unsigned selected = 0;
};
Device devices[kMaxFd];

bool Tracked(int fd) { return fd >= 0 && fd < kMaxFd && devices[fd].open; }

bool Fails(const char* step) {
    const int fd = RawOpen(kFailFile, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    char text[32] = {};
    const ssize_t n = RawRead(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    text[std::strcspn(text, "\n")] = '\0';
    return std::strcmp(text, step) == 0;
}

__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    const int fd = RawOpen(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0) {
        (void)RawWrite(fd, line, static_cast<size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
}

unsigned ReadFlags() {
    const int fd = RawOpen(kFlagsFile, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    char text[32] = {};
    (void)RawRead(fd, text, sizeof(text) - 1);
    close(fd);
    return static_cast<unsigned>(std::strtoul(text, nullptr, 0)) & 0xFF;
}

void WriteFlags(unsigned value) {
    const int fd = RawOpen(kFlagsFile, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "0x%02X\n", value);
    (void)RawWrite(fd, text, static_cast<size_t>(n));
    close(fd);
}

int Opened(const char* path, int fd) {
    if (fd < 0 || fd >= kMaxFd || path == nullptr || std::strcmp(path, kDevice) != 0) {
        return fd;
    }
    if (Fails("open")) {
        close(fd);
        errno = EIO;
        Log("open failed\n");
        return -1;
    }
    devices[fd] = Device{true, -1, 0};
    Log("open\n");
    return fd;
}

}  // namespace

extern "C" {

int close(int fd) {
    static auto real = Next<int (*)(int)>("close");
    if (Tracked(fd)) {
        devices[fd].open = false;
        Log("close\n");
    }
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (!Tracked(fd)) {
        static auto real = Next<int (*)(int, unsigned long, void*)>("ioctl");
        return real(fd, request, argument);
    }
    const long address = reinterpret_cast<long>(argument);
    if (request != kI2cSlaveForce || Fails("address")) {
        Log("ioctl 0x%04lx 0x%02lx failed\n", request, address);
        errno = request != kI2cSlaveForce ? ENOTTY : EIO;
        return -1;
    }
    devices[fd].address = static_cast<int>(address);
    Log("address 0x%02lx\n", address);
    return 0;
}

ssize_t read(int fd, void* buffer, size_t size) {
    if (!Tracked(fd)) {
        return RawRead(fd, buffer, size);
    }
    Device& device = devices[fd];
    if (device.address != 0x68 || Fails("read")) {
        Log("read %zu failed\n", size);
        errno = EIO;
        return -1;
    }
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] =
            static_cast<unsigned char>(device.selected + i == kFlagsRegister ? ReadFlags() : 0);
    }
    Log("read 0x%02x:", device.selected);
    for (size_t i = 0; i < size; ++i) {
        Log(" 0x%02x", bytes[i]);
    }
    Log("\n");
    return static_cast<ssize_t>(size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (!Tracked(fd)) {
        return RawWrite(fd, buffer, size);
    }
    Device& device = devices[fd];
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    const bool select = size == 1;
    if (device.address != 0x68 || size == 0 || Fails(select ? "select" : "write")) {
        Log("write %zu failed\n", size);
        errno = EIO;
        return -1;
    }
    device.selected = bytes[0];
    Log("write");
    for (size_t i = 0; i < size; ++i) {
        Log(" 0x%02x", bytes[i]);
    }
    Log("\n");
    for (size_t i = 1; i < size; ++i) {
        if (device.selected + i - 1 == kFlagsRegister) {
            WriteFlags(bytes[i]);
        }
    }
    return static_cast<ssize_t>(size);
}

}  // extern "C"
