#include "upgrader/WatchdogReboot.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/Process.h"
#include "upgrader/utils/SysLog.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::LogToUpgradeLog;

namespace {

constexpr const char* kMemoryDevice = "/dev/mem";
// The SoC's real-time-clock register block holds the watchdog's count: the
// milliseconds left before the hardware resets the chip.
constexpr off_t kRegisterBlock = 0x80056000;
constexpr size_t kRegisterBlockSize = 256;
constexpr size_t kWatchdogCountWord = 0x50 / sizeof(uint32_t);
constexpr uint32_t kResetCountMilliseconds = 5000;
constexpr unsigned kResetSleepSeconds = 15;

constexpr const char* kRtcFlagsAttribute = "/sys/bus/i2c/devices/0-0068/flags";
constexpr const char* kRtcBus = "/dev/i2c-0";
// The clock chip's kernel driver is bound to the address; only the forcing
// request takes it anyway.
constexpr long kRtcAddress = 0x68;
constexpr uint8_t kRtcFlagsRegister = 0x0F;
constexpr uint8_t kOscillatorStopFlag = 0x04;

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// The register block, mapped from /dev/mem for as long as its owner lives.
class RegisterBlock {
public:
    RegisterBlock() = default;
    ~RegisterBlock() {
        if (block_ != MAP_FAILED) {
            (void)munmap(block_, kRegisterBlockSize);
        }
    }
    RegisterBlock(const RegisterBlock&) = delete;
    RegisterBlock& operator=(const RegisterBlock&) = delete;

    // Opens /dev/mem read-write and maps the block, shared; false, with the
    // failure printed on standard output, when either fails.
    [[nodiscard]] bool Map() {
        memory_.Reset(open(kMemoryDevice, O_RDWR | O_CLOEXEC));
        if (!memory_.IsOpen()) {
            Print(std::string("Unable to open mem: ") + std::strerror(errno) + "\n");
            return false;
        }
        block_ = mmap(nullptr, kRegisterBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                      memory_.Get(), kRegisterBlock);
        if (block_ == MAP_FAILED) {
            Print("mmap failed.\n");
            return false;
        }
        return true;
    }

    volatile uint32_t& Word(size_t index) const {
        return static_cast<volatile uint32_t*>(block_)[index];
    }

private:
    FileDescriptor memory_;
    void* block_ = MAP_FAILED;
};

}  // namespace

int SyncAndReboot(const std::string& feederPath, const std::string& flasherPath, int exitStatus) {
    sync();
    (void)vexo::upgrader::utils::kill_process(feederPath.c_str(), true, nullptr, false);
    (void)vexo::upgrader::utils::kill_process(flasherPath.c_str(), true, nullptr, false);

    RegisterBlock registers;
    if (!registers.Map()) {
        return exitStatus;  // nothing armed, no sleep
    }
    volatile uint32_t& count = registers.Word(kWatchdogCountWord);
    vexo::upgrader::utils::SysLog(
        LOG_INFO, "Tickling watchdog. Time remaining was " + std::to_string(count) + "\n");
    count = kResetCountMilliseconds;
    // The board resets about five seconds into this sleep, before the owner
    // would unmap the block and close /dev/mem.
    sleep(kResetSleepSeconds);
    return exitStatus;
}

void RepairRtcOscillatorFlag() {
    if (!vexo::upgrader::utils::FileExists(kRtcFlagsAttribute)) {
        return;  // a router without the clock chip
    }
    const FileDescriptor bus(open(kRtcBus, O_RDWR | O_CLOEXEC));
    if (!bus.IsOpen()) {
        LogToUpgradeLog("Unable to open I2C device to check RTC");
        return;
    }
    // Selecting the register and reading it are two separate transfers.
    const uint8_t reg = kRtcFlagsRegister;
    uint8_t flags = 0;
    if (ioctl(bus.Get(), I2C_SLAVE_FORCE, kRtcAddress) < 0) {
        LogToUpgradeLog("Unable to Set I2C slave to RTC");
    } else if (write(bus.Get(), &reg, 1) != 1) {
        LogToUpgradeLog("Unable to set RTC to flags register");
    } else if (read(bus.Get(), &flags, 1) != 1) {
        LogToUpgradeLog("Unable to read RTC flags register");
    } else if ((flags & kOscillatorStopFlag) != 0) {
        const uint8_t update[2] = {kRtcFlagsRegister,
                                   static_cast<uint8_t>(flags & ~kOscillatorStopFlag)};
        if (write(bus.Get(), update, sizeof(update)) != static_cast<ssize_t>(sizeof(update))) {
            LogToUpgradeLog("Unable to clear RTC OSC flag");
        }
    }
}
