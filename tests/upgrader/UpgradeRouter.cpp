#include "UpgradeRouter.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgrader/utils/ByteText.h"

using simtest::ReadFile;
using simtest::WriteFile;

namespace upgradertest {

namespace {

const std::string kUpgradePack = UPGRADE_PACK;
// Above 2 GiB: beyond a 32-bit off_t on the router's target.
constexpr off64_t kWatchdogCountAddress = 0x80056050;
// CreateCommand() writes the inner files here under fixed names, so each new package overwrites
// the sources of the one before.
constexpr const char* kPackSources = "/sim/pack/";
// AwaitHelpers() waits for this file to have content, and FeederStartedAndStopped() reads it after
// the run.
constexpr const char* kFeederRecord = "/sim/watchdog-feeder.log";
// Real seconds the start of a helper waits for it at most: they show in a
// second or two, under emulation on a loaded machine in a few more.
constexpr int kHelperStartSeconds = 60;

const char* const kAutoStartPrograms[] = {"/sbin/vexo_monitor", "/usr/sbin/vexosshd",
                                          "/sbin/nvlogger"};

// The sample program text whose digest the configured list gives for the
// branch: the "# sample: " comment above the branch's first digest.
std::string OriginSample(const std::string& branch) {
    std::istringstream list(ReadFile(VEXO_CONFIGURED_ORIGIN_BUILDS));
    std::string sample;
    for (std::string line; std::getline(list, line);) {
        const std::string marker = "# sample: ";
        // Remembers the latest sample seen; digest lines of other branches do not clear it.
        if (line.compare(0, marker.size(), marker) == 0) {
            sample = line.substr(marker.size());
        } else if (line.compare(0, branch.size() + 1, branch + " ") == 0 && !sample.empty()) {
            // The space after the branch keeps "1.9" from matching a line that starts with
            // "1.9.5". getline() dropped the line's newline, and it is put back because the digest
            // depends on every byte of the program file.
            return sample + "\n";
        }
    }
    // Empty means that the list has no sample for the branch, which is what HasOriginSamples()
    // tests for.
    return std::string();
}

void SetWatchdogCount(uint32_t count) {
    const int fd = open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 0);
    // The 64-bit call is needed because the address does not fit a signed 32-bit offset. The four
    // bytes go out in the machine's own order, as WatchdogCount() reads them.
    ASSERT_EQ(pwrite64(fd, &count, sizeof(count), kWatchdogCountAddress), 4);
    close(fd);
}

std::string InstallerScript(int status, const std::string& action) {
    return "#!/bin/sh\n"
           "# Sample installer: records how it was started and its database.\n"
           "database=\n"
           "read -r database < \"$1\" || true\n"
           "printf '%s %s: %s\\n' \"$0\" \"$1\" \"$database\" >> /sim/installer.log\n" +
           (action.empty() ? "" : action + "\n") + "exit " + std::to_string(status) + "\n";
}

struct Inner {
    std::string name;
    std::string content;
};

std::vector<Inner> InnerFiles(int installerStatus, int count, const std::string& action = "") {
    std::vector<Inner> files = {
        {"uImage", "sample kernel\n"},
        {"rootfs.ubi", "sample root filesystem\n"},
        {"manifest", "sample manifest\n"},
        {"fs-validator", InstallerScript(installerStatus, action)},
        {"filesystem.db", kSampleDatabase},
    };
    files.resize(static_cast<size_t>(count));
    return files;
}

// The tool's command that creates the sample package at path, with its
// inner files written out for it.
std::string CreateCommand(const std::string& path, int installerStatus, int innerFiles,
                          const std::string& action) {
    std::string command =
        kUpgradePack + " -q create " + path +
        " --header version=1 --header 'upgradeName=Sample upgrade'"
        " --header releaseName=2.0.0.1 --header fileDate=20231114 --header upgradeId=42";
    for (const Inner& file : InnerFiles(installerStatus, innerFiles, action)) {
        WriteFile(kPackSources + file.name, file.content);
        command += " --file " + file.name + "=" + kPackSources + file.name;
    }
    return command;
}

}  // namespace

// Without both samples, LayOutRouter() would write an empty /usr/bin/zadu for V1889Digest or
// V19Digest.
bool HasOriginSamples() { return !OriginSample("1.8.8.9").empty() && !OriginSample("1.9").empty(); }

void LayOutRouter(Origin origin) {
    simtest::SetClock(kClockStart);
    for (const char* program : kAutoStartPrograms) {
        WriteFile(program, "#!/bin/sh\n", 0755);
    }
    switch (origin) {
        case Origin::V1889Digest:
            WriteFile("/usr/bin/zadu", OriginSample("1.8.8.9"), 0755);
            break;
        case Origin::V19Version:
            WriteFile("/usr/bin/zadu", "zadu of another build\n", 0755);
            WriteFile("/etc/vexo_version", "1.9.5.0\n");
            break;
        case Origin::V19Digest:
            WriteFile("/usr/bin/zadu", OriginSample("1.9"), 0755);
            break;
        case Origin::None:
            WriteFile("/usr/bin/zadu", "zadu of another build\n", 0755);
            WriteFile("/etc/vexo_version", "1.9.4.99\n");
            break;
    }
    for (const char* led : {"status", "signal", "signal_one", "signal_two"}) {
        for (const char* colour : {"red", "green"}) {
            WriteFile(std::string("/sys/class/leds/brask:") + colour + ":" + led + "/brightness",
                      "0\n");
        }
    }
    // Emptied so that LedWrites() counts from this layout on, and so that AwaitHelpers() does not
    // take old content for a running flasher.
    WriteFile("/sim/leds", "");
    WriteFile("/var/log/upgrade_log", std::string("2023111 09:00:00 - ") + kEarlierRun + "\n");
    SetWatchdogCount(kWatchdogPreset);
}

std::string OvergrownUpgradeLog() {
    std::string earlier;
    for (int i = 0; i < 16000; ++i) {
        std::string line = "20261101 09:00:00 - earlier run " + std::to_string(i);
        // Pads every line to 39 characters, 40 with its newline, which makes 640000 bytes in all.
        // The longest text, for 15999, has 37 characters, so nothing is cut off.
        line.resize(39, '.');
        earlier += line + "\n";
    }
    return earlier;
}

void MakePackage(const std::string& path, int installerStatus, int innerFiles, uint32_t size,
                 const std::string& installerAction) {
    const std::string command = CreateCommand(path, installerStatus, innerFiles, installerAction);
    ASSERT_EQ(simtest::Shell(command), 0) << command;
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

void MakeSignedPackage(const std::string& path, const std::string& keyPath, int installerStatus,
                       const std::string& signOptions, const std::string& installerAction) {
    std::string command = CreateCommand(path, installerStatus, 5, installerAction);
    const std::string padding = std::string(kPackSources) + "padding";
    WriteFile(padding, "");
    ASSERT_EQ(truncate(padding.c_str(), kPackageSize), 0);
    command += " --file padding=" + padding + " --sign-key " + keyPath + " " + signOptions;
    ASSERT_EQ(simtest::Shell(command), 0) << command;
}

// Counts contents only, without headers or padding. For three inner files that is 14 + 23 + 16 =
// 53; with the installer included, the number of digits in its status matters too.
uint32_t PackageContentSize(int installerStatus, int innerFiles) {
    uint32_t total = 0;
    for (const Inner& file : InnerFiles(installerStatus, innerFiles)) {
        total += static_cast<uint32_t>(file.content.size());
    }
    return total;
}

// The digest covers the line with its newline. The line is not checked, so a test can seal a
// malformed counter such as "09" under a matching checksum.
std::string SealedCounterFile(const std::string& line) {
    return line + "sha256 " + vexo::upgrader::utils::Hex(packagetest::Sha256(line)) + "\n";
}

std::string CounterFileText(uint64_t counter) {
    return SealedCounterFile(std::to_string(counter) + "\n");
}

// Replaces /bin/sh, so it has to be called before the run. The deadline comes from /proc/uptime
// with the fraction cut off: a wait that starts at 100.73 gives up once the uptime reads 160.
void AwaitHelpers() {
    // The run starts each helper through the shell as its path and " &";
    // this shell returns from such a command only once the helper has shown
    // that it runs, for kHelperStartSeconds of real time at most, however the
    // test sets the clock. Every other command runs as before.
    const std::string shown =
        "    read start rest < /proc/uptime\n"
        "    while [ ! -s \"$record\" ]; do\n"
        "        read now rest < /proc/uptime\n"
        "        [ \"${now%.*}\" -lt $((${start%.*} + " +
        std::to_string(kHelperStartSeconds) +
        ")) ] || break\n"
        "        /sim/real/sleep 1\n"
        "    done\n";
    // The wrapper is itself run by /sim/real/sh, as otherwise it would start itself again. Only
    // the two exact helper commands set a record file and wait; the shell's exit status is saved
    // before the wait, whose own commands would overwrite it.
    WriteFile("/bin/sh",
              std::string("#!/sim/real/sh\n") +
                  "case \"$*\" in\n"
                  "    '-c " +
                  kFeeder + " &') record=" + kFeederRecord +
                  " ;;\n"
                  "    '-c " +
                  kFlasher +
                  " &') record=/sim/leds ;;\n"
                  "    *) exec /sim/real/sh \"$@\" ;;\n"
                  "esac\n"
                  "/sim/real/sh \"$@\"\n"
                  "status=$?\n" +
                  shown + "exit $status\n",
              0755);
}

// Puts a script in the tool's place that runs action and then the moved tool with the same
// arguments, so /bin/mount goes on as /var/lib/before/mount. Call it once for each tool name: a
// second call would move the script over the real tool, and it would then start itself without
// end.
void BeforeCommand(const std::string& toolPath, const std::string& action) {
    // The tool keeps its name, which the stand-ins and wrappers go by, and
    // its filesystem, the root's.
    const std::string moved = "/var/lib/before/" + toolPath.substr(toolPath.rfind('/') + 1);
    // Creates the folder; the rename below then replaces this empty file.
    WriteFile(moved, "");
    ASSERT_EQ(rename(toolPath.c_str(), moved.c_str()), 0) << toolPath;
    WriteFile(toolPath, "#!/sim/real/sh\n" + action + "\nexec " + moved + " \"$@\"\n", 0755);
}

void LeaveFreeForTheRun(uint32_t freeSpace) {
    // Widened to 64 bits before the addition, so a large freeSpace cannot wrap round.
    simtest::FillToFreeSpace("/", uint64_t{freeSpace} + kBlock);
}

std::string DefaultArguments() { return std::string(kFeeder) + " " + kFlasher; }

// arguments is split into words by the shell. Both output files are overwritten by each run, so
// the outcome holds this run's text only.
Outcome RunUpgrader(const std::string& arguments, const std::string& program) {
    Outcome outcome;
    outcome.status =
        simtest::Shell(program + " " + arguments + " > /sim/upgrader.out 2> /sim/upgrader.err");
    outcome.out = ReadFile("/sim/upgrader.out");
    outcome.err = ReadFile("/sim/upgrader.err");
    return outcome;
}

uint32_t WatchdogCount() {
    uint32_t count = 0;
    const int fd = open("/dev/mem", O_RDONLY);
    // EXPECT_ rather than ASSERT_, which cannot be used in a function that returns a value; if the
    // read fails, the count returned is 0.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread64(fd, &count, sizeof(count), kWatchdogCountAddress), 4);
    close(fd);
    return count;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<std::string> Stage1Commands() {
    return {"touch /etc/upgrade_started", "touch /tmp/ramdisk/zadu-wait-during-startup",
            "touch /tmp/zadu-wait-during-startup", "pkill -SIGINT service-manager"};
}

// The order counts: the run test compares these one by one, right after the commands of
// Stage1Commands().
std::vector<std::string> KillCommands() {
    std::vector<std::string> commands;
    for (const char* daemon :
         {"vexo_monitor",  "rsyslogd",     "logrotate", "lldpd",     "snmpd",     "nvlogger",
          "vexosshd",      "sshd",         "dnsmasq",   "pluto",     "openvpn",   "tcpdump",
          "zebra",         "ripd",         "hostapd",   "inadyn",    "diald",     "pppd",
          "vrrpd",         "l2tpd",        "pptp",      "msmtp",     "msp-telit", "msp-quectel",
          "msp-triductor", "msp-broadcom", "msp-ublox", "msp-aztech"}) {
        commands.push_back(std::string("pkill -9 ") + daemon);
    }
    return commands;
}

std::vector<std::string> FullCleanupCommands() {
    // The router's /proc/version names none of the listed kernels.
    return {"rm -rf /usr/share/gtk-doc",
            "rm -rf /usr/share/info",
            "rm -rf /usr/local/share/doc/openswan",
            "rm -rf /etc/ipsec.d/examples",
            "rm -rf /share/man",
            "rm -rf /usr/local/man",
            "rm -rf /share/doc/",
            "rm -rf /lib/modules/2.6.35.3/",
            "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/",
            "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/",
            "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/",
            "rm -rf /lib/modules/2.6.35.3-00227-geccd148/",
            "rm -rf /usr/share/glib-2.0",
            "cat /dev/null",
            "cat /dev/null"};
}

// 157286400 is 150 * 1024 * 1024 bytes. Both readings show the same free space.
std::vector<std::string> CleanupEnoughLines(uint32_t freeSpace) {
    const std::string free = "FreeSpace: " + std::to_string(freeSpace);
    return {"Running cleanup to allow for upgrade",
            "Beginning file system cleanup",
            free,
            "Required free space: 157286400",
            "Enough space existed without needing to clear anymore files besides logs",
            free,
            "(continued) Required: 157286400"};
}

// For a freeSpace below the required amount. The same figure stands in all seven readings, so this
// list fits a router where no cleanup step frees any space.
std::vector<std::string> CleanupNotEnoughLines(uint32_t freeSpace) {
    const std::string free = "FreeSpace: " + std::to_string(freeSpace);
    return {"Running cleanup to allow for upgrade",
            "Beginning file system cleanup",
            free,
            "Required free space: 157286400",
            free,
            "Clearing unused static files",
            free,
            "Clearing unused kernel modules",
            free,
            "Clearing logs files",
            free,
            "Clearing extra files",
            free,
            free};
}

// Repeats the --header values of CreateCommand(). The size leaves out the extra padding file that
// MakeSignedPackage() adds.
std::vector<std::string> PackageLines(int installerStatus, int innerFiles) {
    return {"Version 1",
            "Upgrade Name: Sample upgrade",
            "Release Name: 2.0.0.1",
            "File Date: 20231114",
            "Upgrade ID: 42",
            "Upgrade file size " + std::to_string(PackageContentSize(installerStatus, innerFiles))};
}

std::string Tickle(uint32_t count) {
    return "info Tickling watchdog. Time remaining was " + std::to_string(count);
}

bool FeederStartedAndStopped() {
    const std::vector<std::string> record = simtest::Lines(ReadFile(kFeederRecord));
    // Exactly two lines are required, so a feeder that was started twice or never stopped gives
    // false. rfind() from position 0 tests the prefix only, because the text after "after "
    // varies.
    return record.size() == 2 && record[0] == std::string("started ") + kFeeder &&
           record[1].rfind("stopped by signal 15 after ", 0) == 0;
}

size_t LedWrites() { return simtest::Lines(ReadFile("/sim/leds")).size(); }

bool Running(const std::string& program) { return simtest::FindProcess(program) != 0; }

}  // namespace upgradertest
