// One upgrade run recorded for the crash-state explorer (powercut/): the
// router laid out for one way a run ends, a copy of its root as the run finds
// it, and the real upgrader run under strace with all its children. The host
// side (upgrade_runs.py) starts one case in a simulated router that it keeps,
// and replays the record against the kept root.
//
// Left in /sim/powercut: before/ (the router's root and /home, with files
// above kOpaqueSize as their size only), mounts (the paths that belong to
// other filesystems, one a line) and trace (strace-run's output).

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/UpgradeRouter.h"

using simtest::ReadFile;
using simtest::WriteFile;
using namespace upgradertest;

namespace {

constexpr const char* kBefore = "/sim/powercut/before";
constexpr const char* kMounts = "/sim/powercut/mounts";
constexpr const char* kTrace = "/sim/powercut/trace";
const std::string kStraceRun = std::string(VEXO_SOURCE_DIR) + "/workstation/explorer/strace-run";
// Larger files (an upload, a filler) are copied as their size alone; the
// explorer never asks for their bytes. powercut.snapshot has the same bound.
constexpr off_t kOpaqueSize = 1 << 20;
// The filesystems of the router's flash and RAM that the copy walks.
const char* const kWalked[] = {"/", "/home"};
const std::string kRamdiskPackage = std::string("/tmp/ramdisk/") + kUploadName;
const char* const kAutoStartPrograms[] = {"/sbin/vexo_monitor", "/usr/sbin/vexosshd",
                                          "/sbin/nvlogger"};

// The sample installer's package, but with an installer that writes the new
// firmware's files as many installers do, in place, and its release file as
// what must survive a power cut is written: to a new name, fsynced, renamed
// into place and its folder fsynced (sync FILE fsyncs it).
constexpr const char* kFirmwareInstaller =
    "#!/bin/sh\n"
    "printf '%s\\n' 'vexo zadu 2.0.0.1' > /usr/bin/zadu\n"
    "printf '%s\\n' 2.0.0.1 > /etc/vexo_version\n"
    "printf '#!/bin/sh\\n# vexo_monitor 2.0.0.1\\n' > /sbin/vexo_monitor\n"
    "chmod 755 /sbin/vexo_monitor\n"
    "mkdir -p /usr/share/vexo\n"
    "cp \"$1\" /usr/share/vexo/filesystem.db\n"
    "printf 'release=2.0.0.1\\n' > /etc/vexo_release.new\n"
    "sync /etc/vexo_release.new\n"
    "mv /etc/vexo_release.new /etc/vexo_release\n"
    "sync /etc\n";

// An installer that fills the root filesystem to its last block, as one that
// writes more than the flash holds, and succeeds.
constexpr const char* kFillingInstaller =
    "#!/bin/sh\n"
    "set -e\n"
    "fallocate -l $(( $(stat -f -c '%f*%S' /) )) /var/filler\n";

void MakeInstallerPackage(const char* installer) {
    const std::string sources = "/sim/pack/";
    const std::pair<const char*, std::string> files[] = {
        {"uImage", "kernel 2.0.0.1\n"},     {"rootfs.ubi", "root filesystem 2.0.0.1\n"},
        {"manifest", "manifest\n"},         {"fs-validator", installer},
        {"filesystem.db", kSampleDatabase},
    };
    std::string command =
        std::string(UPGRADE_PACK) + " -q create " + kRamdiskPackage +
        " --header version=1 --header 'upgradeName=Firmware upgrade'"
        " --header releaseName=2.0.0.1 --header fileDate=20231114 --header upgradeId=43";
    for (const auto& [name, content] : files) {
        WriteFile(sources + name, content);
        command += std::string(" --file ") + name + "=" + sources + name;
    }
    ASSERT_EQ(simtest::Shell(command), 0) << command;
    ASSERT_EQ(truncate(kRamdiskPackage.c_str(), kPackageSize), 0);
}

void MakeFirmwarePackage() {
    ASSERT_EQ(access("/usr/bin/sync", X_OK), 0) << "start the router with --bind-ro /usr/bin/sync";
    WriteFile("/etc/vexo_release", "release=1.9.5.0\n");
    MakeInstallerPackage(kFirmwareInstaller);
}

void MakeFillingPackage() {
    ASSERT_EQ(access("/usr/bin/fallocate", X_OK), 0)
        << "start the router with --bind-ro /usr/bin/fallocate";
    MakeInstallerPackage(kFillingInstaller);
}

// What a cut leaves while the firmware installer rewrites /sbin/vexo_monitor
// in place: the start marker, the auto-start programs set aside, the new zadu
// and version file, and /sbin/vexo_monitor empty. The package is uploaded
// again, and the next run starts.
void LayOutSecondRun() {
    for (const char* program : kAutoStartPrograms) {
        ASSERT_EQ(rename(program, (std::string(program) + ".disabled").c_str()), 0) << program;
    }
    WriteFile("/sbin/vexo_monitor", "", 0755);
    WriteFile("/usr/bin/zadu", "vexo zadu 2.0.0.1\n", 0755);
    WriteFile("/etc/vexo_version", "2.0.0.1\n");
    WriteFile("/etc/upgrade_started", "");
    MakePackage(kRamdiskPackage);
}

// A lasting log that the run cuts to its last 2000 lines.
void LayOutLongLog() {
    WriteFile("/var/log/upgrade_log", OvergrownUpgradeLog());
    MakePackage(kRamdiskPackage);
}

// A router built with the test run's package keys (tests/upgrader), whose
// security counter is 5, and a package of the first key with counter 7: a
// run that raises the counter.
const std::string kKeyedUpgrader = UPGRADER_KEYED;
const std::string kFirstKey = std::string(SIGNING_DIR) + "/first.key";
constexpr const char* kCounterFile = "/var/lib/upgrader/security_counter";

void LayOutCounterRaise() {
    WriteFile(kCounterFile, CounterFileText(5));
    ASSERT_EQ(chmod("/var/lib/upgrader", 0755), 0);
    MakeSignedPackage(kRamdiskPackage, kFirstKey, 0, "--security-counter 7");
}

// The upgrader's variants with a seeded fault (tests/upgrader), each run as
// Installed is: upgrade_runs.py holds the explorer's findings in each to
// those in Installed's record with the same fault seeded into it.
const std::string kFaultVariant = UPGRADER_FAULT_VARIANT;  // the prefix of their paths
constexpr std::pair<const char*, const char*> kSeededFaults[] = {
    {"LogUnsynced", "log-unsynced"},
    {"FolderUnsynced", "folder-unsynced"},
    {"MarkerEarly", "marker-early"},
    {"LogInPlace", "log-in-place"},
};

struct RecordedRun {
    std::string name;
    Origin origin;
    std::function<void()> upload;
    std::string arguments;
    int status;
    bool littleSpace;          // the host starts this router with a root too small for the cleanup
    bool keyed = false;        // the router built with package keys runs
    std::string variant = {};  // else, when set, the variant of that name runs
};

const RecordedRun kRuns[] = {
    {"Installed", Origin::V19Version, [] { MakePackage(kRamdiskPackage); }, DefaultArguments(), 1,
     false},
    {"InstallerFailed", Origin::V19Version, [] { MakePackage(kRamdiskPackage, 3); },
     DefaultArguments(), 1, false},
    {"InstalledWithLongLog", Origin::V19Version, LayOutLongLog, DefaultArguments(), 1, false},
    {"InstallerWritesFirmware", Origin::V19Version, MakeFirmwarePackage, DefaultArguments(), 1,
     false},
    {"Installed1889", Origin::V1889Digest, [] { MakePackage(kRamdiskPackage); }, DefaultArguments(),
     1, false},
    {"ExtractionFailed", Origin::V19Version, [] { MakePackage(kRamdiskPackage, 0, 4); },
     DefaultArguments(), 1, false},
    {"OriginRefused", Origin::None, [] { MakePackage(kRamdiskPackage); }, DefaultArguments(), 0,
     false},
    {"TooLittleSpace", Origin::V19Version, [] { MakePackage(kRamdiskPackage); }, DefaultArguments(),
     0, true},
    {"NoPackage", Origin::V19Version, nullptr, DefaultArguments(), 0, false},
    {"PackageUnreadable", Origin::V19Version,
     [] {
         WriteFile(kRamdiskPackage, "not a package");
         ASSERT_EQ(truncate(kRamdiskPackage.c_str(), kPackageSize), 0);
     },
     DefaultArguments(), 0, false},
    {"TooFewArguments", Origin::V19Version, nullptr, "", 0, false},
    {"CounterRaised", Origin::V19Version, LayOutCounterRaise, DefaultArguments(), 1, false, true},
    {"FullFlash", Origin::V19Version, MakeFillingPackage, DefaultArguments(), 1, false},
    {"SecondRunAfterCut", Origin::V19Version, LayOutSecondRun, DefaultArguments(), 0, false},
};

std::vector<RecordedRun> RunsAndVariants() {
    std::vector<RecordedRun> runs(std::begin(kRuns), std::end(kRuns));
    for (const auto& [name, variant] : kSeededFaults) {
        RecordedRun run = kRuns[0];
        run.name = name;
        run.variant = variant;
        runs.push_back(run);
    }
    return runs;
}

dev_t gWalkedDevice = 0;
std::set<std::string> gWalkedRoots(std::begin(kWalked), std::end(kWalked));
std::string gMounts;

int CopyEntry(const char* path, const struct stat* st, int type, struct FTW* /*position*/) {
    const std::string name = path;
    if (st->st_dev != gWalkedDevice) {
        if (gWalkedRoots.count(name) == 0) {
            gMounts += name + "\n";
        }
        return FTW_SKIP_SUBTREE;
    }
    const std::string copy = kBefore + (name == "/" ? std::string() : name);
    const mode_t mode = (st->st_mode & 0777) | S_IWUSR;
    if (type == FTW_D) {
        // Written into before its mode is final: a copy may need no more.
        EXPECT_TRUE(mkdir(copy.c_str(), 0755) == 0 || errno == EEXIST) << copy;
    } else if (type == FTW_SL) {
        char target[4096];
        const ssize_t n = readlink(path, target, sizeof(target));
        EXPECT_GT(n, 0) << path;
        EXPECT_EQ(symlink(std::string(target, static_cast<size_t>(n)).c_str(), copy.c_str()), 0)
            << copy;
    } else if (type == FTW_F && S_ISREG(st->st_mode)) {
        if (st->st_size > kOpaqueSize) {
            WriteFile(copy, "", mode);
            EXPECT_EQ(truncate(copy.c_str(), st->st_size), 0) << copy;
        } else {
            WriteFile(copy, ReadFile(path), mode);
        }
    }
    return FTW_CONTINUE;
}

// Copies the router's root and /home as the run finds them.
void KeepRootBefore() {
    ASSERT_EQ(simtest::Shell(std::string("mkdir -p ") + kBefore), 0);
    for (const char* root : kWalked) {
        struct stat st {};
        ASSERT_EQ(stat(root, &st), 0) << root;
        gWalkedDevice = st.st_dev;
        ASSERT_EQ(nftw(root, CopyEntry, 16, FTW_PHYS | FTW_ACTIONRETVAL), 0) << root;
    }
    WriteFile(kMounts, gMounts);
}

class RecordRun : public testing::TestWithParam<RecordedRun> {};

TEST_P(RecordRun, UnderStrace) {
    const RecordedRun& run = GetParam();
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
        << "start the router with --bind-ro /usr/bin/strace";
    if (run.origin == Origin::V1889Digest) {
        ASSERT_TRUE(HasOriginSamples())
            << "the configured origin builds document no sample program";
    }
    LayOutRouter(run.origin);
    if (run.upload) {
        run.upload();
    }
    if (run.littleSpace) {
        ASSERT_LT(simtest::AvailableBytes("/"), kMinimumSpace)
            << "start the router with --size 40M";
    } else {
        ASSERT_GE(simtest::AvailableBytes("/"), kRequiredSpace);
    }
    KeepRootBefore();

    const std::string program = run.keyed             ? kKeyedUpgrader
                                : run.variant.empty() ? kUpgrader
                                                      : kFaultVariant + run.variant;
    const int status = simtest::Shell(kStraceRun + " " + kTrace + " " + program + " " +
                                      run.arguments + " > /sim/upgrader.out 2> /sim/upgrader.err");

    EXPECT_EQ(status, run.status) << ReadFile("/sim/upgrader.err");
    EXPECT_EQ(WatchdogCount(), 5000u);
    if (run.keyed) {
        EXPECT_EQ(simtest::Lines(ReadFile(kCounterFile)).at(0), "7") << "the counter was raised";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, RecordRun, testing::ValuesIn(RunsAndVariants()),
                         simtest::CaseName());

}  // namespace
