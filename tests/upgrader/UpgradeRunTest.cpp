// The upgrade run end to end: the real upgrader with the stand-in watchdog
// feeder and the real LED flasher, one table row for every way a run ends.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"
#include "upgrader/UpgradeRun.h"
#include "upgrader/cleanup/CleanupBase.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::WriteFile;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Not;
using namespace upgradertest;

namespace {

const std::string kBeginning = "Upg: V0.1.0: Beginning upgrade";
const std::string kOriginRefused = "Upgrade Error: Modem is not running valid origin version";
const std::string kNotReturned = "Unable to move upgrade_log back to /var/log/";
const std::string kRamdiskPackage = std::string("/tmp/ramdisk/") + kUploadName;

const std::vector<std::string> kInstallCommands = {
    "mount -o remount,compr=none /", "umount /tmp/ramdisk/", "mount -o remount,compr=zlib /",
    "systemctl preset-all", "systemctl mask user@example.com"};

enum class Helpers { NotStarted, Started };  // the feeder and the LED flasher
enum class StartMarker { Absent, Present };

// The ending's steps that run no command, as the router's files show them:
// the auto-start programs back in place, the working log gone once the
// lasting log holds it.
const std::vector<std::string> kProgramsRestored = {"+/sbin/vexo_monitor", "+/usr/sbin/vexosshd",
                                                    "+/sbin/nvlogger"};
const std::vector<std::string> kLogReturned = {"-/tmp/upgrade_log"};
const std::vector<std::string> kAbortSteps = Concat({kProgramsRestored, kLogReturned});
const std::vector<std::string> kInstallationSteps = Concat({kLogReturned, kProgramsRestored});

// Of the events in the directories of those files, theirs, in order.
std::vector<std::string> EndingSteps(const std::vector<std::string>& events) {
    const std::vector<std::string> steps = Concat({kProgramsRestored, kLogReturned});
    std::vector<std::string> taken;
    std::copy_if(events.begin(), events.end(), std::back_inserter(taken), [&](const auto& event) {
        return std::find(steps.begin(), steps.end(), event) != steps.end();
    });
    return taken;
}

struct Ending {
    std::string name;
    Origin origin;
    uint32_t freeSpace;
    std::function<void()> upload;
    std::string arguments;
    int status;
    std::vector<std::string> log;  // after the earlier run's line
    std::vector<std::string> journal;
    std::vector<std::string> syslog;
    std::vector<std::string> steps;  // the ending's, in order
    Helpers helpers;
    StartMarker startMarker;  // /etc/upgrade_started after the run
};

void Package() { MakePackage(kRamdiskPackage); }

const Ending kEndings[] = {
    {"NoArguments",
     Origin::V19Version,
     kPlentyOfSpace,
     nullptr,
     "",
     0,
     {kBeginning, kUpgrader + ": Both watchdog and led flasher are required"},
     {},
     {Tickle()},
     kLogReturned,
     Helpers::NotStarted,
     StartMarker::Absent},
    {"OneArgument",
     Origin::V19Version,
     kPlentyOfSpace,
     nullptr,
     kFeeder,
     0,
     {kBeginning, kUpgrader + ": Both watchdog and led flasher are required"},
     {},
     {Tickle()},
     kLogReturned,
     Helpers::NotStarted,
     StartMarker::Absent},
    {"OriginNotPermitted",
     Origin::None,
     kPlentyOfSpace,
     Package,
     DefaultArguments(),
     0,
     {kBeginning, kOriginRefused},
     Stage1Commands(),
     {"err " + kOriginRefused, Tickle()},
     kAbortSteps,
     Helpers::NotStarted,
     StartMarker::Present},
    {"TooLittleSpace",
     Origin::V19Version,
     kMinimumSpace - kBlock,
     Package,
     DefaultArguments(),
     0,
     Concat({{kBeginning},
             CleanupNotEnoughLines(kMinimumSpace - kBlock),
             {"Unable to sufficiently cleanup the OS"}}),
     Concat({Stage1Commands(), KillCommands(), FullCleanupCommands()}),
     {Tickle()},
     kAbortSteps,
     Helpers::Started,
     StartMarker::Present},
    {"NoPackage",
     Origin::V19Version,
     kPlentyOfSpace,
     nullptr,
     DefaultArguments(),
     0,
     Concat({{kBeginning},
             CleanupEnoughLines(kPlentyOfSpace),
             {"Unable to locate upgrade file in ramdisk", "Unable to locate upgrade file"}}),
     Concat({Stage1Commands(), KillCommands()}),
     {Tickle()},
     kAbortSteps,
     Helpers::Started,
     StartMarker::Present},
    {"PackageUnreadable",
     Origin::V19Version,
     kPlentyOfSpace,
     [] {
         WriteFile(kRamdiskPackage, "not a package");
         ASSERT_EQ(truncate(kRamdiskPackage.c_str(), kPackageSize), 0);
     },
     DefaultArguments(),
     0,
     Concat({{kBeginning},
             CleanupEnoughLines(kPlentyOfSpace),
             {"Unable to parse file: Unable to parse header"}}),
     Concat({Stage1Commands(), KillCommands()}),
     {Tickle()},
     kAbortSteps,
     Helpers::Started,
     StartMarker::Present},
    {"Installed",
     Origin::V19Version,
     kPlentyOfSpace,
     Package,
     DefaultArguments(),
     1,
     Concat({{kBeginning},
             CleanupEnoughLines(kPlentyOfSpace),
             PackageLines(),
             {"Remounted FS as non compression", "Remounted FS as zlib compression",
              "Successful firmware upgrade", "(continued) "}}),
     Concat({Stage1Commands(), KillCommands(), kInstallCommands}),
     {Tickle()},
     kInstallationSteps,
     Helpers::Started,
     StartMarker::Absent},
    {"ThirdArgumentIsIgnored",
     Origin::V19Version,
     kPlentyOfSpace,
     Package,
     DefaultArguments() + " --extra",
     1,
     Concat({{kBeginning},
             CleanupEnoughLines(kPlentyOfSpace),
             PackageLines(),
             {"Remounted FS as non compression", "Remounted FS as zlib compression",
              "Successful firmware upgrade", "(continued) "}}),
     Concat({Stage1Commands(), KillCommands(), kInstallCommands}),
     {Tickle()},
     kInstallationSteps,
     Helpers::Started,
     StartMarker::Absent},
    {"InstallerFailed",
     Origin::V19Version,
     kPlentyOfSpace,
     [] { MakePackage(kRamdiskPackage, 3); },
     DefaultArguments(),
     1,
     Concat({{kBeginning},
             CleanupEnoughLines(kPlentyOfSpace),
             PackageLines(3),
             {"Remounted FS as non compression", "Remounted FS as zlib compression",
              "Unsuccessful firmware upgrade", "(continued) "}}),
     Concat({Stage1Commands(), KillCommands(), kInstallCommands}),
     {Tickle()},
     kInstallationSteps,
     Helpers::Started,
     StartMarker::Present},
    // Fifty MiB free after the cleanup is enough, written compressed.
    {"InstalledWithJustEnoughSpace",
     Origin::V19Version,
     kMinimumSpace,
     Package,
     DefaultArguments(),
     1,
     Concat({{kBeginning},
             CleanupNotEnoughLines(kMinimumSpace),
             PackageLines(),
             {"Remounted FS as zlib compression", "Successful firmware upgrade", "(continued) "}}),
     Concat({Stage1Commands(),
             KillCommands(),
             FullCleanupCommands(),
             {"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/", "systemctl preset-all",
              "systemctl mask user@example.com"}}),
     {Tickle()},
     kInstallationSteps,
     Helpers::Started,
     StartMarker::Absent},
};

class UpgradeRunEnding : public testing::TestWithParam<Ending> {};

TEST_P(UpgradeRunEnding, EndsExactlySo) {
    const Ending& e = GetParam();
    LayOutRouter(e.origin);
    if (e.upload) {
        e.upload();
    }
    if (e.helpers == Helpers::Started) {
        AwaitHelpers();
    }
    LeaveFreeForTheRun(e.freeSpace);

    simtest::FileEvents events({"/sbin", "/usr/sbin", "/tmp"});
    const Outcome outcome = RunUpgrader(e.arguments);

    EXPECT_EQ(outcome.status, e.status);
    EXPECT_THAT(EndingSteps(events.Take()), ElementsAreArray(e.steps));
    EXPECT_THAT(simtest::UpgradeLogMessages("/var/log/upgrade_log"),
                ElementsAreArray(Concat({{kEarlierRun}, e.log})));
    EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
    EXPECT_THAT(Journal(), ElementsAreArray(e.journal));
    EXPECT_THAT(simtest::Syslog(), ElementsAreArray(e.syslog));
    EXPECT_EQ(WatchdogCount(), 5000u);

    EXPECT_EQ(PathExists("/etc/upgrade_started"), e.startMarker == StartMarker::Present);
    const bool announced = !e.journal.empty();
    EXPECT_EQ(PathExists("/tmp/ramdisk/zadu-wait-during-startup"), announced);
    EXPECT_EQ(PathExists("/tmp/zadu-wait-during-startup"), announced);
    for (const char* program : {"/sbin/vexo_monitor", "/usr/sbin/vexosshd", "/sbin/nvlogger"}) {
        EXPECT_TRUE(PathExists(program)) << program;
        EXPECT_FALSE(PathExists(std::string(program) + ".disabled")) << program;
    }

    const bool started = e.helpers == Helpers::Started;
    EXPECT_EQ(FeederStartedAndStopped(), started);
    EXPECT_EQ(LedWrites() > 0, started);
    EXPECT_FALSE(Running(kFeeder));
    EXPECT_FALSE(Running(kFlasher));
}

INSTANTIATE_TEST_SUITE_P(UpgradeRun, UpgradeRunEnding, testing::ValuesIn(kEndings),
                         simtest::CaseName());

TEST(UpgradeRun, TooFewArgumentsStopNothingAndSayWhyTwice) {
    LayOutRouter(Origin::V19Version);
    const Outcome outcome = RunUpgrader("");
    EXPECT_EQ(outcome.out, "Util: no command specified\nUtil: no command specified\n");
}

TEST(UpgradeRun, OriginProgressGoesToStandardOutput) {
    LayOutRouter(Origin::V19Version);
    const Outcome outcome = RunUpgrader(DefaultArguments());
    EXPECT_EQ(outcome.out, "Found version file\nLine: 1.9.5.0\n");
}

TEST(UpgradeRun, FirstRunCreatesTheLogAndLeavesItAsTheLastingLog) {
    LayOutRouter(Origin::None);
    ASSERT_EQ(unlink("/var/log/upgrade_log"), 0);
    const Outcome outcome = RunUpgrader(DefaultArguments());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "") << "nothing is moved, so nothing fails";
    EXPECT_THAT(simtest::UpgradeLogMessages("/var/log/upgrade_log"),
                ElementsAre(kBeginning, kOriginRefused));
    EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

TEST(UpgradeRun, LinkPlantedAtTheWorkingLogIsRemovedNotFollowed) {
    LayOutRouter(Origin::None);
    ASSERT_EQ(unlink("/var/log/upgrade_log"), 0);
    simtest::WriteFile("/etc/secret", "root only\n", 0600);
    ASSERT_EQ(symlink("/etc/secret", "/tmp/upgrade_log"), 0);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    EXPECT_EQ(simtest::ReadFile("/etc/secret"), "root only\n");
    struct stat lasting {};
    ASSERT_EQ(lstat("/var/log/upgrade_log", &lasting), 0);
    EXPECT_TRUE(S_ISREG(lasting.st_mode));
    EXPECT_THAT(simtest::UpgradeLogMessages("/var/log/upgrade_log"),
                ElementsAre(kBeginning, kOriginRefused));
}

// With "/" full, neither the upgrade log's cut nor a new lasting log can be
// written: the lasting log stays exactly as it was, and the working log
// holds the earlier lines, the run's, the skipped cut and the failed return.
TEST(UpgradeRun, AFullRootKeepsTheWholeUpgradeLog) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskPackage);
    // Over the trim limit, with room in the log's last page for the run's
    // own lines.
    const std::string earlier = OvergrownUpgradeLog();
    WriteFile("/var/log/upgrade_log", earlier);
    // Room for the working copy only, which on the router is in RAM.
    simtest::FillToFreeSpace("/", (earlier.size() + kBlock - 1) / kBlock * kBlock);

    (void)RunUpgrader(DefaultArguments());

    EXPECT_EQ(simtest::ReadFile("/var/log/upgrade_log"), earlier);
    const std::string working = simtest::ReadFile("/tmp/upgrade_log");
    ASSERT_GE(working.size(), earlier.size());
    EXPECT_EQ(working.substr(0, earlier.size()), earlier);
    const std::vector<std::string> run = simtest::UpgradeLogMessages("/tmp/upgrade_log");
    const auto cut = std::find_if(run.begin(), run.end(), [](const std::string& line) {
        return line.rfind("Clearing upgrade_log because too large. Size: ", 0) == 0;
    });
    ASSERT_NE(cut, run.end());
    ASSERT_NE(cut + 1, run.end());
    EXPECT_EQ(*(cut + 1),
              "Upgrade log not cut: the copy of its last 2000 lines is incomplete, the log is kept "
              "whole");
    EXPECT_EQ(run.back(), kNotReturned);
    EXPECT_THAT(Journal(), Contains("tail -n 2000 /tmp/upgrade_log"));
    EXPECT_THAT(Journal(), Not(Contains("mv /tmp/upgrade_log.tmp /tmp/upgrade_log")));
    EXPECT_FALSE(PathExists("/tmp/upgrade_log.tmp"));
}

// The lasting log stays on the flash for the whole run, and where the run
// syncs it takes the lines logged so far: as each tool is called, it ends
// with the last line of the phase before.
TEST(UpgradeRun, TheLastingLogHoldsEveryPhaseThatEnded) {
    struct Snapshot {
        const char* tool;
        const char* arguments;  // of the call at which the log is taken
        std::string lastLine;
    };
    const Snapshot snapshots[] = {
        // After the announcement's syncs.
        {"/usr/bin/pkill", "-SIGINT service-manager", kBeginning},
        // After the cleanup, before the package's lines.
        {"/bin/mount", "-o remount,compr=none /", "(continued) Required: 157286400"},
        // After the package's removal.
        {"/bin/umount", "/tmp/ramdisk/", "Remounted FS as non compression"},
        // After the outcome, before the start marker goes.
        {"/bin/systemctl", "preset-all", "(continued) "},
    };
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskPackage);
    for (const Snapshot& at : snapshots) {
        BeforeCommand(at.tool, std::string("[ \"$*\" != '") + at.arguments +
                                   "' ] || /sim/real/cat /var/log/upgrade_log > /sim/lasting.log");
        EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
        const std::vector<std::string> lasting = simtest::UpgradeLogMessages("/sim/lasting.log");
        ASSERT_FALSE(lasting.empty()) << at.tool;
        EXPECT_EQ(lasting.front(), kEarlierRun) << at.tool;
        EXPECT_EQ(lasting.back(), at.lastLine) << at.tool;
        // The next run starts from this one's ending, and its package.
        MakePackage(kRamdiskPackage);
        ASSERT_EQ(unlink("/sim/lasting.log"), 0);
    }
}

// Every return writes a complete new lasting log and renames it over the
// old one: the old file itself is never moved, truncated or written, so a
// link to it still holds exactly the earlier runs' lines.
TEST(UpgradeRun, EveryReturnReplacesTheLastingLogWhole) {
    for (const Origin origin : {Origin::None, Origin::V19Version}) {
        LayOutRouter(origin);
        MakePackage(kRamdiskPackage);
        const std::string earlier = simtest::ReadFile("/var/log/upgrade_log");
        ASSERT_EQ(link("/var/log/upgrade_log", "/var/log/old-upgrade_log"), 0);
        (void)RunUpgrader(DefaultArguments());
        EXPECT_EQ(simtest::ReadFile("/var/log/old-upgrade_log"), earlier);
        const std::string lasting = simtest::ReadFile("/var/log/upgrade_log");
        EXPECT_EQ(lasting.substr(0, earlier.size()), earlier);
        EXPECT_GT(lasting.size(), earlier.size());
        EXPECT_FALSE(PathExists("/var/log/.upgrade_log.new")) << "no temporary is left";
        ASSERT_EQ(unlink("/var/log/old-upgrade_log"), 0);
    }
}

// A flash filled after the outcome, when the log returns: the room kept on
// the flash before the installer takes the return, and the lasting log
// holds the whole run. (A return that finds no room at all keeps the
// lasting log whole as its last sync left it: FullFlashTest.cpp.)
TEST(UpgradeRun, AFlashFilledBeforeTheReturnStillTakesTheWholeLog) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskPackage);
    BeforeCommand(
        "/bin/systemctl",
        "[ \"$*\" != preset-all ] || /sim/real/cat /dev/zero > /var/lib/filler 2>/dev/null");
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    const std::vector<std::string> run =
        Concat({{kEarlierRun, kBeginning},
                CleanupEnoughLines(static_cast<uint32_t>(0)),
                PackageLines(),
                {"Remounted FS as non compression", "Remounted FS as zlib compression",
                 "Successful firmware upgrade", "(continued) "}});
    const std::vector<std::string> lasting = simtest::UpgradeLogMessages("/var/log/upgrade_log");
    ASSERT_EQ(lasting.size(), run.size());
    EXPECT_EQ(lasting.back(), "(continued) ");
    EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
    EXPECT_FALSE(PathExists("/etc/upgrade_started"));
    EXPECT_THAT(Journal(), Contains("systemctl mask user@example.com"));
}

// The staged cleanup of this router family always succeeds; a cleanup that
// fails takes the run's abort ending all the same.
class FailingCleanup : public vexo::upgrader::cleanup::CleanupBase {
public:
    FailingCleanup() : CleanupBase(kRequiredSpace) {}
    bool PerformCleanup(bool&) override { return false; }
};

TEST(UpgradeRun, FailedCleanupTakesTheAbortEnding) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskPackage);
    FailingCleanup cleanup;
    AwaitHelpers();
    const std::string feeder = kFeeder;
    const char* const argv[] = {"upgrader", feeder.c_str(), kFlasher.c_str()};
    EXPECT_EQ(RunUpgrade(3, argv, {}, cleanup), 0);
    EXPECT_THAT(simtest::UpgradeLogMessages("/var/log/upgrade_log"),
                ElementsAre(kEarlierRun, kBeginning, "Running cleanup to allow for upgrade",
                            "Failed during OS cleanup"));
    EXPECT_THAT(Journal(), ElementsAreArray(Concat({Stage1Commands(), KillCommands()})));
    EXPECT_TRUE(PathExists(kRamdiskPackage));
    EXPECT_TRUE(PathExists("/sbin/vexo_monitor"));
    EXPECT_TRUE(FeederStartedAndStopped());
    EXPECT_EQ(WatchdogCount(), 5000u);
}

}  // namespace
