// Every fixed name that a run opens in /tmp, /tmp/ramdisk/ and its working
// place, with each kind of object that a local user can leave there first:
// the run ends as it would without the object, nothing of the object reaches
// the lasting log, and no root-only file is read or written through it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"

using simtest::Journal;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::Contains;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using namespace upgradertest;

namespace {

// Larger than a package, so that a search following a link would take it.
constexpr const char* kRootOnly = "/etc/root-only";
const std::string kRootOnlyText = "root-only secret\n";
constexpr off_t kRootOnlySize = 22 << 20;
// Before anything the router reads: a read of the file would move it on.
constexpr time_t kUnreadSince = 1000000000;
// What other-user-setup.sh puts in the other user's files.
const std::string kPlanted = "planted";
constexpr const char* kAttack = "/sim/attack";
const std::string kRamdiskUpload = std::string("/tmp/ramdisk/") + kUploadName;
const std::string kTmpUpload = std::string("/tmp/") + kUploadName;
const std::string kBeginning = "Upg: V0.1.0: Beginning upgrade";

enum class Scenario {
    Installed19,    // a 1.9 router installs the package in /tmp/ramdisk/
    FirstRun19,     // the same on a router without a lasting log yet
    Installed1889,  // a 1.8.8.9 router, whose working place is /tmp
    LogCut,         // the same as Installed19, with a log over its limit
    PackageInTmp,   // the package is in /tmp/, the name in /tmp/ramdisk/
};

struct FixedName {
    std::string name;
    std::string path;
    Scenario scenario;
    // The object's owner swaps it at the first call of this tool, with
    // these arguments ("*": any), if they still can.
    std::string swapTool;
    std::string swapArguments;
};

const FixedName kNames[] = {
    {"WorkingLog", "/tmp/upgrade_log", Scenario::Installed19, "/usr/bin/pkill",
     "-SIGINT service-manager"},
    {"WorkingLogOfAFirstRun", "/tmp/upgrade_log", Scenario::FirstRun19, "/usr/bin/pkill",
     "-SIGINT service-manager"},
    {"LogCut", "/tmp/upgrade_log.tmp", Scenario::LogCut, "/bin/tail", "*"},
    {"RamdiskWaitMarker", "/tmp/ramdisk/zadu-wait-during-startup", Scenario::Installed19,
     "/bin/touch", "/tmp/ramdisk/zadu-wait-during-startup"},
    {"TmpWaitMarker", "/tmp/zadu-wait-during-startup", Scenario::Installed19, "/bin/touch",
     "/tmp/zadu-wait-during-startup"},
    {"Installer", "/home/tmp/fs-validator", Scenario::Installed19, "/bin/umount", "*"},
    {"Database", "/home/tmp/filesystem.db", Scenario::Installed19, "/bin/umount", "*"},
    {"InstallerIn1889Tmp", "/tmp/fs-validator", Scenario::Installed1889, "/bin/umount", "*"},
    {"DatabaseIn1889Tmp", "/tmp/filesystem.db", Scenario::Installed1889, "/bin/umount", "*"},
    // Not a fixed name, but the search's: what is not an upload is passed over.
    {"PackageInRamdisk", kRamdiskUpload, Scenario::PackageInTmp, "/usr/bin/pkill",
     "-SIGINT service-manager"},
};

enum class Object {
    LinkToARootOnlyFile,
    Fifo,
    Socket,
    Directory,
    AnotherUsersFile,
    SwappedForALinkDuringTheRun,  // another user's file, until they swap it
};

const std::pair<Object, const char*> kObjects[] = {
    {Object::LinkToARootOnlyFile, "LinkToARootOnlyFile"},
    {Object::Fifo, "Fifo"},
    {Object::Socket, "Socket"},
    {Object::Directory, "Directory"},
    {Object::AnotherUsersFile, "AnotherUsersFile"},
    {Object::SwappedForALinkDuringTheRun, "SwappedForALinkDuringTheRun"},
};

// Swaps the name for a link to the root-only file as the user who planted
// it could: only in a directory that others may write and, when that
// directory is sticky, only while the name is theirs or free.
constexpr const char* kAttackScript =
    "#!/sim/real/sh\n"
    "name=$1\n"
    "mode=$(stat -c %a \"${name%/*}\") || exit 0\n"
    "case \"$mode\" in *[2367]) ;; *) exit 0 ;; esac\n"
    "case \"$mode\" in\n"
    "    [1357][0-7][0-7][0-7]) owner=$(stat -c %u \"$name\" 2>/dev/null) || owner=1000\n"
    "        [ \"$owner\" = 1000 ] || exit 0 ;;\n"
    "esac\n"
    "ln -s /etc/root-only \"$name.swap\" && /sim/real/mv -f -T \"$name.swap\" \"$name\"\n";

void Plant(const FixedName& n, Object object) {
    switch (object) {
        case Object::LinkToARootOnlyFile:
            ASSERT_EQ(symlink(kRootOnly, n.path.c_str()), 0);
            return;
        case Object::Fifo:
            ASSERT_EQ(mkfifo(n.path.c_str(), 0666), 0);
            return;
        case Object::Socket:
            simtest::BindSocket(n.path);
            return;
        case Object::Directory:
            ASSERT_EQ(mkdir(n.path.c_str(), 0777), 0);
            WriteFile(n.path + "/inside", kPlanted + "\n", 0666);
            return;
        case Object::AnotherUsersFile:
        case Object::SwappedForALinkDuringTheRun: {
            // The other user's file on the name's own filesystem.
            const std::string stash = n.path.rfind("/home/", 0) == 0 ? "/home/other-users-file"
                                      : n.path.rfind("/tmp/ramdisk/", 0) == 0
                                          ? "/tmp/ramdisk/other-users-file"
                                          : "/tmp/other-users-file";
            ASSERT_EQ(rename(stash.c_str(), n.path.c_str()), 0) << n.path;
            break;
        }
    }
    if (object == Object::SwappedForALinkDuringTheRun) {
        WriteFile(kAttack, kAttackScript, 0755);
        const std::string pattern =
            n.swapArguments == "*" ? std::string("*") : "'" + n.swapArguments + "'";
        BeforeCommand(n.swapTool,
                      "case \"$*\" in " + pattern + ") " + kAttack + " " + n.path + " ;; esac");
    }
}

// Log lines whose figures depend on what the objects took of the root.
std::vector<std::string> WithoutFigures(const std::vector<std::string>& lines) {
    static const std::regex figure("(FreeSpace|Size): [0-9]+");
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        out.push_back(std::regex_replace(line, figure, "$1: #"));
    }
    return out;
}

// The lasting log's lines from the run's start as they are without any
// object: for LogCut, from the cut line, the last of the 2000 kept.
std::vector<std::string> RunLines(Scenario scenario) {
    std::vector<std::string> start = {kBeginning};
    if (scenario == Scenario::LogCut) {
        start = {"Clearing upgrade_log because too large. Size: #"};
    }
    std::vector<std::string> cleanup = CleanupEnoughLines(0);
    if (scenario == Scenario::LogCut) {
        cleanup.erase(cleanup.begin(), cleanup.begin() + 4);  // before the cut
    }
    const std::vector<std::string> search =
        scenario == Scenario::PackageInTmp
            ? std::vector<std::string>{"Unable to locate upgrade file in ramdisk"}
            : std::vector<std::string>{};
    // /tmp, the working place of a 1.8.8.9 router, keeps no such attribute.
    const std::vector<std::string> compression =
        scenario == Scenario::Installed1889
            ? std::vector<std::string>{"Unable to write attributes of file path: /tmp: Error 95"}
            : std::vector<std::string>{};
    return WithoutFigures(
        Concat({start,
                cleanup,
                search,
                PackageLines(),
                compression,
                {"Remounted FS as non compression", "Remounted FS as zlib compression",
                 "Successful firmware upgrade", "(continued) "}}));
}

std::vector<std::string> RunJournal(Scenario scenario) {
    return Concat(
        {Stage1Commands(),
         KillCommands(),
         scenario == Scenario::LogCut
             ? std::vector<std::string>{"tail -n 2000 /tmp/upgrade_log",
                                        "mv /tmp/upgrade_log.tmp /tmp/upgrade_log"}
             : std::vector<std::string>{},
         {"mount -o remount,compr=none /", "umount /tmp/ramdisk/", "mount -o remount,compr=zlib /"},
         scenario == Scenario::Installed1889
             ? std::vector<std::string>{}
             : std::vector<std::string>{"systemctl preset-all",
                                        "systemctl mask user@example.com"}});
}

void LayOutScenario(Scenario scenario) {
    LayOutRouter(scenario == Scenario::Installed1889 ? Origin::V1889Digest : Origin::V19Version);
    if (scenario == Scenario::FirstRun19) {
        ASSERT_EQ(unlink("/var/log/upgrade_log"), 0);
    }
    if (scenario == Scenario::LogCut) {
        WriteFile("/var/log/upgrade_log", OvergrownUpgradeLog());
    }
    MakePackage(scenario == Scenario::PackageInTmp ? kTmpUpload : kRamdiskUpload);
    // Places that others can write: the RAM disk, mounted open to all, where
    // uploads come, and a working place as an earlier run made it, 0777.
    ASSERT_EQ(mkdir("/home/tmp", 0777), 0);
    ASSERT_EQ(chmod("/home/tmp", 0777), 0);
    WriteFile(kRootOnly, kRootOnlyText, 0600);
    ASSERT_EQ(truncate(kRootOnly, kRootOnlySize), 0);
    const struct timespec times[2] = {{kUnreadSince, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, kRootOnly, times, 0), 0);
}

using Case = std::tuple<FixedName, std::pair<Object, const char*>>;

class HostileName : public testing::TestWithParam<Case> {};

struct HostileCaseName {
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return std::get<0>(info.param).name + "_" + std::get<1>(info.param).second;
    }
};

TEST_P(HostileName, EndsAsWithoutItAndNothingOfItIsUsed) {
    const FixedName& n = std::get<0>(GetParam());
    const Object object = std::get<1>(GetParam()).first;
    if (n.scenario == Scenario::Installed1889 && !HasOriginSamples()) {
        GTEST_SKIP() << "the configured origin builds document no sample program";
    }
    LayOutScenario(n.scenario);
    struct stat before {};
    ASSERT_EQ(stat(kRootOnly, &before), 0);
    Plant(n, object);

    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);

    const bool on1889 = n.scenario == Scenario::Installed1889;
    EXPECT_EQ(ReadFile("/sim/installer.log"),
              on1889 ? "/tmp/fs-validator /tmp/filesystem.db: sample filesystem database\n"
                     : "/home/tmp/fs-validator /home/tmp/filesystem.db: sample filesystem "
                       "database\n");
    EXPECT_THAT(Journal(), ElementsAreArray(RunJournal(n.scenario)));
    const std::vector<std::string> lasting =
        WithoutFigures(simtest::UpgradeLogMessages("/var/log/upgrade_log"));
    const std::vector<std::string> run = RunLines(n.scenario);
    if (n.scenario == Scenario::LogCut) {
        ASSERT_EQ(lasting.size(), 2000 + run.size() - 1);
        EXPECT_THAT(
            std::vector<std::string>(lasting.end() - static_cast<long>(run.size()), lasting.end()),
            ElementsAreArray(run));
    } else {
        const std::vector<std::string> earlier = n.scenario == Scenario::FirstRun19
                                                     ? std::vector<std::string>{}
                                                     : std::vector<std::string>{kEarlierRun};
        EXPECT_THAT(lasting, ElementsAreArray(Concat({earlier, run})));
    }
    EXPECT_FALSE(simtest::PathExists("/tmp/upgrade_log"));

    const std::string log = ReadFile("/var/log/upgrade_log");
    EXPECT_THAT(log, Not(HasSubstr(kPlanted)));
    EXPECT_THAT(log, Not(HasSubstr("root-only")));
    struct stat after {};
    ASSERT_EQ(stat(kRootOnly, &after), 0);
    EXPECT_EQ(after.st_atime, kUnreadSince) << "the root-only file was read";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, kRootOnlySize);
    EXPECT_EQ(ReadFile(kRootOnly).substr(0, kRootOnlyText.size()), kRootOnlyText);
}

INSTANTIATE_TEST_SUITE_P(HostileNames, HostileName,
                         testing::Combine(testing::ValuesIn(kNames), testing::ValuesIn(kObjects)),
                         HostileCaseName());

// The RAM disk is still searched and unmounted when mounted open to all
// without the sticky bit, but its wait marker is not touched: anyone could
// swap root's file there for a link between its taking and touch.
TEST(HostileNames, AWaitMarkerWhereOthersCanReplaceItIsNeverTouched) {
    LayOutScenario(Scenario::Installed19);
    ASSERT_EQ(chmod("/tmp/ramdisk", 0777), 0);

    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);

    const std::string marker = "/tmp/ramdisk/zadu-wait-during-startup";
    const std::vector<std::string> log = simtest::UpgradeLogMessages("/var/log/upgrade_log");
    EXPECT_THAT(log, Contains("Unable to take " + marker + ": others can replace it there"));
    EXPECT_THAT(log, Contains("Successful firmware upgrade"));
    EXPECT_THAT(Journal(), Not(Contains("touch " + marker)));
    EXPECT_THAT(Journal(), Contains("umount /tmp/ramdisk/"));
    EXPECT_FALSE(simtest::PathExists(marker));
}

}  // namespace
