// The SoC watchdog's count word as the simulated router's own programs see
// it: the 32-bit word at offset 0x50 of the register block at physical
// 0x80056000, reached through /dev/mem (a sparse file in the router).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace simrouter {

// The count word, mapped shared; null when /dev/mem cannot be mapped.
inline volatile uint32_t* MapWatchdogCount() {
    constexpr off_t kRegisterBlock = 0x80056000;
    constexpr size_t kRegisterBlockSize = 0x100;
    constexpr size_t kCountWord = 0x50 / sizeof(uint32_t);
    const int fd = open("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    void* block =
        mmap(nullptr, kRegisterBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kRegisterBlock);
    close(fd);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    return static_cast<volatile uint32_t*>(block) + kCountWord;
}

}  // namespace simrouter
