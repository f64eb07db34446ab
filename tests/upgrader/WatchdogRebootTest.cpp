// The hardware at the edges of a run: the RTC's oscillator-stop flag, the
// watchdog count written through /dev/mem, and the background programs
// stopped before it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"

using simtest::Lines;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using namespace upgradertest;

namespace {

constexpr const char* kRtcAttribute = "/sys/bus/i2c/devices/0-0068/flags";

// The lines a run logs between its first line and the cleanup's, where the
// RTC repair has its place.
std::vector<std::string> LinesBeforeCleanup() {
    const std::vector<std::string> log = simtest::UpgradeLogMessages("/var/log/upgrade_log");
    const auto begin = std::find(log.begin(), log.end(), "Upg: V0.1.0: Beginning upgrade");
    const auto end = std::find(log.begin(), log.end(), "Running cleanup to allow for upgrade");
    EXPECT_TRUE(begin != log.end() && end != log.end());
    return begin < end ? std::vector<std::string>(begin + 1, end) : std::vector<std::string>();
}

enum class Chip { Absent, Present };  // the clock chip's sysfs attribute

struct RtcCase {
    std::string name;
    Chip chip;
    std::string flags;  // flags register before the run
    std::string fail;   // transfer step of the bus that fails
    std::vector<std::string> log;
    std::vector<std::string> transfers;
    std::string flagsAfter;
};

const RtcCase kRtcCases[] = {
    {"OscillatorStopped",
     Chip::Present,
     "0x04",
     "",
     {},
     {"open", "address 0x68", "write 0x0f", "read 0x0f: 0x04", "write 0x0f 0x00", "close"},
     "0x00\n"},
    {"AllFlagsSet",
     Chip::Present,
     "0xFF",
     "",
     {},
     {"open", "address 0x68", "write 0x0f", "read 0x0f: 0xff", "write 0x0f 0xfb", "close"},
     "0xFB\n"},
    {"OscillatorRunning",
     Chip::Present,
     "0x00",
     "",
     {},
     {"open", "address 0x68", "write 0x0f", "read 0x0f: 0x00", "close"},
     "0x00\n"},
    {"NoClockChip", Chip::Absent, "0x04", "", {}, {}, "0x04\n"},
    {"BusDoesNotOpen",
     Chip::Present,
     "0x04",
     "open",
     {"Unable to open I2C device to check RTC"},
     {"open failed"},
     "0x04\n"},
    {"AddressRefused",
     Chip::Present,
     "0x04",
     "address",
     {"Unable to Set I2C slave to RTC"},
     {"open", "ioctl 0x0706 0x68 failed", "close"},
     "0x04\n"},
    {"RegisterNotSelected",
     Chip::Present,
     "0x04",
     "select",
     {"Unable to set RTC to flags register"},
     {"open", "address 0x68", "write 1 failed", "close"},
     "0x04\n"},
    {"FlagsUnreadable",
     Chip::Present,
     "0x04",
     "read",
     {"Unable to read RTC flags register"},
     {"open", "address 0x68", "write 0x0f", "read 1 failed", "close"},
     "0x04\n"},
    {"FlagNotCleared",
     Chip::Present,
     "0x04",
     "write",
     {"Unable to clear RTC OSC flag"},
     {"open", "address 0x68", "write 0x0f", "read 0x0f: 0x04", "write 2 failed", "close"},
     "0x04\n"},
};

class RtcRepair : public testing::TestWithParam<RtcCase> {};

// The repair never ends the run: each case goes on to the cleanup and ends
// for want of a package.
TEST_P(RtcRepair, ClearsOnlyTheOscillatorStopFlag) {
    const RtcCase& c = GetParam();
    LayOutRouter(Origin::V19Version);
    if (c.chip == Chip::Present) {
        WriteFile(kRtcAttribute, "0\n");
    }
    WriteFile("/sim/i2c/flags", c.flags + "\n");
    if (!c.fail.empty()) {
        WriteFile("/sim/i2c/fail", c.fail + "\n");
    }
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    EXPECT_THAT(LinesBeforeCleanup(), ElementsAreArray(c.log));
    EXPECT_THAT(Lines(ReadFile("/sim/i2c/log")), ElementsAreArray(c.transfers));
    EXPECT_EQ(ReadFile("/sim/i2c/flags"), c.flagsAfter);
    EXPECT_EQ(simtest::UpgradeLogMessages("/var/log/upgrade_log").back(),
              "Unable to locate upgrade file");
}

INSTANTIATE_TEST_SUITE_P(WatchdogReboot, RtcRepair, testing::ValuesIn(kRtcCases),
                         simtest::CaseName());

TEST(WatchdogReboot, StopsBothProgramsThenShortensTheCountItReported) {
    LayOutRouter(Origin::V19Version);
    AwaitHelpers();
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    EXPECT_TRUE(FeederStartedAndStopped());
    EXPECT_GT(LedWrites(), 0u);
    EXPECT_FALSE(Running(kFeeder));
    EXPECT_FALSE(Running(kFlasher));
    EXPECT_THAT(simtest::Syslog(), ElementsAre("info Tickling watchdog. Time remaining was 30000"));
    EXPECT_EQ(WatchdogCount(), 5000u);
}

struct MemoryCase {
    std::string name;
    std::function<void()> breakDevice;
    std::string message;
};

const MemoryCase kMemoryCases[] = {
    {"Missing", [] { ASSERT_EQ(unlink("/dev/mem"), 0); },
     "Unable to open mem: No such file or directory\n"},
    {"NotOpenable", [] { ASSERT_EQ(chmod("/sim/mem", 0), 0); },
     "Unable to open mem: Permission denied\n"},
    // A fifo opens for reading and writing but cannot be mapped.
    {"Unmappable",
     [] {
         ASSERT_EQ(unlink("/sim/mem"), 0);
         ASSERT_EQ(mkfifo("/sim/mem", 0600), 0);
     },
     "mmap failed.\n"},
};

class WithoutDevMem : public testing::TestWithParam<MemoryCase> {};

// Nothing is armed and the run does not sleep: under a clock at real speed
// the 15-second sleep would show.
TEST_P(WithoutDevMem, ReturnsAtOnceWithoutArmingTheWatchdog) {
    LayOutRouter(Origin::V19Version);
    GetParam().breakDevice();
    simtest::SetClock("@2023-11-14 22:13:20 x1");
    const double before = simtest::RealSeconds();
    const Outcome outcome = RunUpgrader("");
    EXPECT_LT(simtest::RealSeconds() - before, 5);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "Util: no command specified\nUtil: no command specified\n" + GetParam().message);
    EXPECT_THAT(simtest::Syslog(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(WatchdogReboot, WithoutDevMem, testing::ValuesIn(kMemoryCases),
                         simtest::CaseName());

}  // namespace
