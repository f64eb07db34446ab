// The simulated router itself: what a test can rely on inside it.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/Process.h"

using simtest::Journal;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// What tests/simrouter/isolation.py made on the host for this run, one a
// line in /sim/isolation: a folder at the same absolute path as the one the
// Isolation cases change and kill in, a host tree that they remove, and a
// value for a kernel setting that they try to write. In a router of ctest's
// own these are names of its own and the setting's present value.
struct HostWitnesses {
    std::string folder = "/tmp/vexo-isolation";
    std::string tree = "/var/tmp/vexo-isolation-host";
    std::string swappiness;
};

constexpr const char* kSwappiness = "/proc/sys/vm/swappiness";

HostWitnesses Witnesses() {
    HostWitnesses witnesses;
    const std::vector<std::string> lines = simtest::Lines(ReadFile("/sim/isolation"));
    if (lines.size() == 3) {
        witnesses = {lines[0], lines[1], lines[2]};
    } else {
        witnesses.swappiness = ReadFile(kSwappiness);
    }
    return witnesses;
}

// Run by tests/simrouter/isolation.py too, which checks from this machine
// that the same paths and a process of the same name outside are untouched.
TEST(Isolation, ChangesAndKillsStayInside) {
    const HostWitnesses host = Witnesses();
    const std::string probe = host.folder + "/probe";
    WriteFile(host.folder + "/file", "changed inside\n");
    ASSERT_EQ(simtest::Shell("rm -rf /usr/local " + host.tree), 0);
    EXPECT_FALSE(simtest::PathExists("/usr/local"));
    ASSERT_EQ(simtest::Shell("cp /sim/real/sleep " + probe), 0);
    // Started in the background as the upgrader starts its helpers, so that
    // PID 1 reaps it once killed.
    ASSERT_EQ(simtest::Shell(probe + " 600 &"), 0);
    ASSERT_NE(simtest::WaitForProcess(probe), 0);
    EXPECT_EQ(vexo::upgrader::utils::kill_process(probe.c_str(), true, nullptr, false), 1);
    EXPECT_EQ(simtest::FindProcess(probe), 0);
}

// The kernel's settings are the host's. A write to one fails; and no file
// under /proc but the processes' own and the /proc/version fixture opens for
// writing (opening alone changes nothing, should one ever open).
TEST(Isolation, KernelSettingsAreReadOnly) {
    const HostWitnesses host = Witnesses();
    const int fd = open(kSwappiness, O_WRONLY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
        // isolation.py sees the host's setting changed, and puts it back.
        (void)write(fd, host.swappiness.data(), host.swappiness.size());
        close(fd);
    }
    EXPECT_LT(fd, 0);
    EXPECT_EQ(error, EROFS) << std::strerror(error);

    std::vector<std::string> writable;
    std::vector<std::string> folders = {"/proc"};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        for (const std::string& name : simtest::DirectoryEntries(folder)) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0 || path == "/proc/version" ||
                (folder == "/proc" && name.find_first_not_of("0123456789") == std::string::npos)) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(path);
            } else if (S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0) {
                const int opened = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                if (opened >= 0) {
                    writable.push_back(path);
                    close(opened);
                }
            }
        }
    }
    EXPECT_THAT(writable, IsEmpty());
}

// A signal to the process group or to every process reaches the router's
// processes only: isolation.py keeps a host process in the launcher's group
// and session, and checks that it lives.
struct SignalCase {
    std::string name;
    pid_t target;
};

class IsolationSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(IsolationSignal, ReachesOnlyTheRouter) {
    const std::string probe = VEXO_PROBE_PROGRAM;
    ASSERT_EQ(simtest::Shell(probe + " &"), 0);  // in this test's group
    ASSERT_NE(simtest::WaitForProcess(probe), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &previous), 0);
    EXPECT_EQ(kill(GetParam().target, SIGTERM), 0);
    ASSERT_EQ(sigaction(SIGTERM, &previous, nullptr), 0);
    EXPECT_TRUE(simtest::WaitUntil([&] { return simtest::FindProcess(probe) == 0; }))
        << "the router's probe lives";
}

INSTANTIATE_TEST_SUITE_P(Isolation, IsolationSignal,
                         testing::ValuesIn(std::vector<SignalCase>{{"ProcessGroup", 0},
                                                                   {"EveryProcess", -1}}),
                         simtest::CaseName());

TEST(SimRouter, StandInsJournalTheirCommandLineAndExitAsTold) {
    simtest::SetToolStatus("mtd_debug", 3);
    EXPECT_EQ(simtest::Shell("mount -o remount,compress=zlib /"), 0);
    EXPECT_EQ(simtest::Shell("mtd_debug erase /dev/mtd2 0 4096"), 3);
    EXPECT_EQ(simtest::Shell("touch /tmp/marker"), 0);
    EXPECT_THAT(Journal(), ElementsAre("mount -o remount,compress=zlib /",
                                       "mtd_debug erase /dev/mtd2 0 4096", "touch /tmp/marker"));
    ASSERT_EQ(unlink("/usr/bin/pkill"), 0);  // a tool the test leaves out
    EXPECT_EQ(simtest::Shell("pkill -9 zadu 2>/dev/null"), 127);
}

TEST(SimRouter, NanddumpWritesTheSimulatedPartition) {
    WriteFile("/sim/partitions/mtd5", "partition bytes");
    EXPECT_EQ(simtest::Shell("nanddump -q -f /tmp/dump /dev/mtd5"), 0);
    EXPECT_EQ(ReadFile("/tmp/dump"), "partition bytes");
}

TEST(SimRouter, SyslogRecordsPriorityAndText) {
    syslog(LOG_ERR, "%s", "something failed: 100%");
    syslog(LOG_INFO, "notice %d", 7);
    EXPECT_THAT(simtest::Syslog(), ElementsAre("err something failed: 100%", "info notice 7"));
}

TEST(SimRouter, ClockIsSetByTheTest) {
    simtest::SetClock("2026-11-01 00:00:00");
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_year + 1900, 2026);
    EXPECT_EQ(local.tm_mon, 10);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_min, 0);
}

TEST(SimRouter, SleepsAreAccelerated) {
    simtest::SetClock("+0 x100");
    const double before = simtest::RealSeconds();
    EXPECT_EQ(simtest::Shell("sleep 15"), 0);
    sleep(11);
    EXPECT_LT(simtest::RealSeconds() - before, 5);
}

TEST(SimRouter, DevMemCoversTheWatchdogRegisterBlock) {
    const int fd = open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 0);
    void* block = mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x80056000);
    ASSERT_NE(block, MAP_FAILED);
    volatile uint32_t* words = static_cast<volatile uint32_t*>(block);
    words[20] = 5000;
    munmap(block, 256);
    uint32_t count = 0;
    // Above 2 GiB: beyond a 32-bit off_t on the router's target.
    ASSERT_EQ(pread64(fd, &count, sizeof(count), 0x80056050), 4);
    EXPECT_EQ(count, 5000u);
    close(fd);
}

TEST(SimRouter, RtcChipAnswersOnI2cBus0) {
    WriteFile("/sim/i2c/flags", "0x44\n");
    const int fd = open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, 0x0706, 0x68), 0);
    const unsigned char reg = 0x0F;
    ASSERT_EQ(write(fd, &reg, 1), 1);
    unsigned char flags = 0;
    ASSERT_EQ(read(fd, &flags, 1), 1);
    EXPECT_EQ(flags, 0x44);
    const unsigned char update[2] = {0x0F, 0x40};
    ASSERT_EQ(write(fd, update, 2), 2);
    close(fd);
    EXPECT_EQ(ReadFile("/sim/i2c/flags"), "0x40\n");
    EXPECT_THAT(simtest::Lines(ReadFile("/sim/i2c/log")),
                ElementsAre("open", "address 0x68", "write 0x0f", "read 0x0f: 0x44",
                            "write 0x0f 0x40", "close"));

    WriteFile("/sim/i2c/fail", "read\n");
    const int again = open("/dev/i2c-0", O_RDWR);
    ASSERT_EQ(ioctl(again, 0x0706, 0x68), 0);
    ASSERT_EQ(write(again, &reg, 1), 1);
    EXPECT_EQ(read(again, &flags, 1), -1);
    close(again);
}

TEST(SimRouter, ProcVersionIsAFixture) {
    WriteFile("/proc/version", "Linux version 2.6.35.3-571-gcca29a0 (builder)\n");
    EXPECT_EQ(ReadFile("/proc/version"), "Linux version 2.6.35.3-571-gcca29a0 (builder)\n");
    ASSERT_EQ(chmod("/proc/version", 0), 0);
    EXPECT_LT(open("/proc/version", O_RDONLY), 0) << "root inside has no capabilities";
}

TEST(SimRouter, FreeSpaceIsSetByTheTest) {
    simtest::FillToFreeSpace("/", 40u << 20);
    EXPECT_EQ(simtest::AvailableBytes("/"), 40u << 20);
    EXPECT_EQ(simtest::AvailableBytes("/sim/big"), (4ull << 30) + (4u << 20));
}

TEST(SimRouter, HomeKeepsTheCompressionAttribute) {
    WriteFile("/home/file", "x");
    const int fd = open("/home/file", O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_COMPR_FL;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_NE(flags & FS_COMPR_FL, 0);
    close(fd);
}

TEST(SimRouter, InitReapsOrphans) {
    // The shell exits at once, leaving its background child to PID 1.
    ASSERT_EQ(simtest::Shell("/sim/real/sleep 0 & exit 0"), 0);
    const pid_t orphan = simtest::FindProcess("/sim/real/sleep 0");
    for (int i = 0; i < 2000 && orphan != 0 && kill(orphan, 0) == 0; ++i) {
        usleep(1000);
    }
    EXPECT_TRUE(orphan == 0 || kill(orphan, 0) != 0) << "orphan left as a zombie";
}

// Nothing of the router may change its ids; only the local user's server
// could, and its commands run as that user, without root's groups, where
// the sticky bit and the modes hold them as on a router.
TEST(SimRouter, RootHasNoPowerOverIdsAndTheLocalUserIsAnotherUser) {
    constexpr uint64_t kIdPowers = (1u << CAP_SETGID) | (1u << CAP_SETUID) | (1u << CAP_SETPCAP);
    for (const std::string& line : simtest::Lines(ReadFile("/proc/self/status"))) {
        const bool effective = line.rfind("CapEff:", 0) == 0;
        if (effective || line.rfind("CapBnd:", 0) == 0) {
            const uint64_t powers = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
            EXPECT_EQ(powers & (effective ? ~uint64_t{0} : kIdPowers), 0u) << line;
        }
    }
    EXPECT_NE(setuid(simtest::kLocalUser), 0);
    ASSERT_EQ(simtest::AsLocalUser("id -u > /tmp/ids; id -g >> /tmp/ids; id -G >> /tmp/ids"), 0);
    EXPECT_EQ(ReadFile("/tmp/ids"), "4242\n4242\n4242\n");
    struct stat st {};
    ASSERT_EQ(stat("/tmp/ids", &st), 0);
    EXPECT_EQ(st.st_uid, simtest::kLocalUser);
    WriteFile("/tmp/roots", "root's\n", 0644);
    EXPECT_NE(simtest::AsLocalUser("/sim/real/mv -f /tmp/ids /tmp/roots"), 0);
    EXPECT_NE(simtest::AsLocalUser("echo x >> /tmp/roots"), 0);
    EXPECT_EQ(ReadFile("/tmp/roots"), "root's\n");
    EXPECT_EQ(simtest::AsLocalUser("exit 7"), 7);
}

// As under the router's init: the launcher's shells start the run in the
// background, which leaves SIGINT and SIGQUIT ignored on their way in, and a
// daemon's stand-in must still end on the interrupt it is sent.
TEST(SimRouter, CommandStartsWithEverySignalAtItsDefaultAction) {
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << strsignal(signal);
    }
}

// Programs of the build, this machine's or the router target's under
// emulation, start through the shell and posix_spawn alike, and show in /proc
// by their path as the upgrader expects of its helpers.
TEST(SimRouter, ProgramsOfTheBuildRunThroughTheShell) {
    const std::string probe = VEXO_PROBE_PROGRAM;
    EXPECT_EQ(simtest::Shell(probe + " exit 3"), 3);
    ASSERT_EQ(simtest::Shell(probe + " argv0 > /tmp/argv0"), 0);
    EXPECT_EQ(ReadFile("/tmp/argv0"), probe + "\n");
}

TEST(SimRouter, ProgramsOfTheBuildShowByTheirPathUntilStopped) {
    const std::string probe = VEXO_PROBE_PROGRAM;
    ASSERT_EQ(simtest::Shell(probe + " &"), 0);
    ASSERT_NE(simtest::WaitForProcess(probe), 0);
    EXPECT_EQ(vexo::upgrader::utils::kill_process(probe.c_str(), true, nullptr, false), 1);

    const pid_t spawned = simtest::Spawn({probe});
    ASSERT_EQ(simtest::WaitForProcess(probe), spawned);
    ASSERT_EQ(kill(spawned, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(spawned, &status, 0), spawned);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// libfaketime would share a semaphore between a process and its children,
// which each takes as it starts: one ended then (signalled as it starts)
// would leave it taken, and every program started afterwards would wait on
// it for ever. Each process's clock is its own instead, though /dev/shm is
// writable, as on the router.
TEST(SimRouter, ProcessesShareNoClockSemaphore) {
    const std::string probe = VEXO_PROBE_PROGRAM;
    const pid_t spawned = simtest::Spawn({probe});
    ASSERT_EQ(simtest::WaitForProcess(probe), spawned);
    EXPECT_EQ(access("/dev/shm", W_OK), 0) << std::strerror(errno);
    EXPECT_THAT(simtest::DirectoryEntries("/dev/shm"), IsEmpty());
    EXPECT_EQ(std::getenv("FAKETIME_SHARED"), nullptr);
    EXPECT_THAT(ReadFile("/proc/" + std::to_string(spawned) + "/environ"),
                Not(HasSubstr("FAKETIME_SHARED")));
    ASSERT_EQ(kill(spawned, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(spawned, &status, 0), spawned);
}

}  // namespace

namespace {

TEST(SimRouter, RecordsAndSysfsDoNotTakeRootSpace) {
    const uint64_t before = simtest::AvailableBytes("/");
    WriteFile("/sim/leds", std::string(1 << 20, 'x'));
    WriteFile("/sys/class/leds/brask:green:status/brightness", std::string(1 << 20, 'x'));
    EXPECT_EQ(simtest::AvailableBytes("/"), before);
}

TEST(SimRouter, LedClassWritesAreRecordedInOrderAndKeepTheLastValue) {
    const std::string path = "/sys/class/leds/brask:green:status/brightness";
    WriteFile(path, "0\n");
    WriteFile("/sim/leds", "");
    for (const char* value : {"127\n", "0\n"}) {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, value, std::strlen(value)), static_cast<ssize_t>(std::strlen(value)));
        close(fd);
    }
    EXPECT_EQ(ReadFile(path), "0\n");
    EXPECT_THAT(simtest::Lines(ReadFile("/sim/leds")),
                ElementsAre(path + " \"127\\n\" 4", path + " \"0\\n\" 2"));
}

TEST(SimRouter, WatchdogFeederKeepsTheCountUntilStopped) {
    const int fd = open("/dev/mem", O_RDWR);
    const uint32_t preset = 60000;
    ASSERT_EQ(pwrite64(fd, &preset, sizeof(preset), 0x80056050), 4);
    ASSERT_EQ(simtest::Shell("/sim/watchdog-feeder &"), 0);
    const pid_t feeder = simtest::WaitForProcess("/sim/watchdog-feeder");
    ASSERT_NE(feeder, 0);
    // Its handlers are in place once it has recorded its start.
    ASSERT_TRUE(simtest::WaitUntil([] { return !ReadFile("/sim/watchdog-feeder.log").empty(); }));
    EXPECT_EQ(vexo::upgrader::utils::kill_process("/sim/watchdog-feeder", true, nullptr, false), 1);
    uint32_t count = 0;
    ASSERT_EQ(pread64(fd, &count, sizeof(count), 0x80056050), 4);
    close(fd);
    EXPECT_EQ(count, preset);
    const std::vector<std::string> record = simtest::Lines(ReadFile("/sim/watchdog-feeder.log"));
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0], "started /sim/watchdog-feeder");
    EXPECT_EQ(record[1].rfind("stopped by signal 15 after ", 0), 0u) << record[1];
}

}  // namespace
