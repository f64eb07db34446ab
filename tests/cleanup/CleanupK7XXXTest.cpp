// The staged cleanup on a size-limited simulated root laid out per case,
// with the required space chosen so that each stage can be the one that
// succeeds.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cleanup/MeasurementFailure.h"
#include "support/SimRouter.h"
#include "upgrader/cleanup/CleanupK7XXX.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using vexo::upgrader::cleanup::CleanupK7XXX;

namespace {

// 64 bits wide, so sums and products of sizes are not computed in int.
constexpr uint64_t kMiB = 1024 * 1024;
// The largest uint32_t, 4294967295. The roots here start with a few MiB free and gain a few more,
// so a run with this requirement goes through every stage.
constexpr uint32_t kNeverEnough = 0xFFFFFFFF;

// Writes real bytes, so that deleting the file gives the space back. The stage and rotated-log
// cases count on that.
void MakeFile(const std::string& path, uint64_t bytes) {
    WriteFile(path, std::string(static_cast<size_t>(bytes), 'x'));
}

// Large sizes without using the space.
void MakeSparseFile(const std::string& path, off_t size) {
    // truncate does not create a file, so an empty one is written first. Extending it then leaves
    // a hole that takes up no data blocks.
    WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

// Sets access and modification time to the same whole second. The order in which rotated logs are
// deleted rests on the modification time.
void SetModificationTime(const std::string& path, long seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Returns -1 for a path that cannot be examined, which keeps a missing file apart from an emptied
// one (0). The trim cases use the same -1 for a file they do not create, so the two can be
// compared directly.
off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Puts the release where the kernel shows it, as the third word of /proc/version. The cleanup's
// choice of module trees follows from this line.
void SetKernel(const std::string& release) {
    WriteFile(
        "/proc/version",
        "Linux version " + release +
            " (builder@vexo) (gcc version 4.4.4 (GCC) ) #1 PREEMPT Mon Jun 2 10:00:00 UTC 2014\n");
}

// What one run left behind. The log is kept twice: with the free-space figures masked, to compare
// whole sequences, and raw, to check the figures themselves.
struct Outcome {
    bool result = false;
    bool done = false;
    uint32_t freeSpace = 0;
    std::vector<std::string> log;  // free-space figures shown as #
    std::vector<std::string> rawLog;
};

// Free space of "/" when the cleanup starts, relative to which each case
// chooses its requirement.
uint64_t StartCleanRouter(uint64_t freeBytes) {
    // Call this after the files are laid out. Commands journalled until now are dropped, and the
    // free space is fixed with those files in place; a file added later would eat into the amount
    // the requirement is computed from.
    simtest::ClearJournal();
    simtest::FillToFreeSpace("/", freeBytes);
    return freeBytes;
}

// Runs one cleanup on the root as it stands. The free space is read after PerformCleanup, so it is
// the last figure that was measured, or 0 if none was.
Outcome RunCleanup(uint32_t required) {
    Outcome outcome;
    CleanupK7XXX cleanup(required);
    outcome.result = cleanup.PerformCleanup(outcome.done);
    outcome.freeSpace = cleanup.FreeSpace();
    outcome.rawLog = simtest::UpgradeLogMessages();
    // Anchored at both ends, so a line is masked when it is a bare figure and nothing else.
    // "Required free space: 0" stays as it is and is compared with its number.
    static const std::regex figure("^FreeSpace: [0-9]+$");
    for (const std::string& line : outcome.rawLog) {
        outcome.log.push_back(std::regex_replace(line, figure, "FreeSpace: #"));
    }
    return outcome;
}

// The order is the order in which the stages run. The tests compare with it: `last < kStatic`
// means the static stage was not reached. The values also index the two tables below, except
// kNever, which lies past their ends and serves as "no stage succeeds".
enum Stage { kTrim, kStatic, kKernel, kRotated, kExtra, kCurrent, kNever };

// Indexed by Stage. A nullptr marks a stage that starts without a line of its own: the trim stage
// and the clearing of the live logs.
const char* const kAnnouncements[] = {
    nullptr,
    "Clearing unused static files",
    "Clearing unused kernel modules",
    "Clearing logs files",
    "Clearing extra files",
    nullptr,
};
// Indexed by Stage, up to kCurrent. This is the line logged when that stage is the one that
// reaches the requirement.
const char* const kSuccessLines[] = {
    "Enough space existed without needing to clear anymore files besides logs",
    "Enough space created after clearing static files",
    "Enough space created after clearing kernel modules",
    "Enough space created after clearing old log",
    "Enough space created after clearing extra files",
    "Enough space created after clearing current logs",
};

// The log of a cleanup that succeeds at `last` (or never).
std::vector<std::string> ExpectedLog(uint32_t required, Stage last,
                                     const std::vector<std::string>& trimLines = {},
                                     const std::vector<std::string>& kernelLines = {}) {
    // Builds the log stage by stage. With `last` = kStatic it is the three opening lines, a figure
    // after the trim stage that fell short, "Clearing unused static files", the success line, a
    // figure and the "(continued)" line, eight in all.
    std::vector<std::string> log = {"Beginning file system cleanup", "FreeSpace: #",
                                    "Required free space: " + std::to_string(required)};
    // Trim lines come before the first figure of the loop, because the trim stage logs what it
    // clears before the space is measured again.
    log.insert(log.end(), trimLines.begin(), trimLines.end());
    for (int stage = kTrim; stage <= kCurrent; ++stage) {
        if (kAnnouncements[stage] != nullptr) {
            log.push_back(kAnnouncements[stage]);
        }
        // Kernel lines belong between the announcement of the kernel stage and the figure or
        // success line that closes it.
        if (stage == kKernel) {
            log.insert(log.end(), kernelLines.begin(), kernelLines.end());
        }
        // The stage that gets there logs its success line first and then a two-line report, where
        // the other stages log a bare figure. Nothing may follow, so the function returns here.
        if (stage == last) {
            log.push_back(kSuccessLines[stage]);
            log.push_back("FreeSpace: #");
            log.push_back("(continued) Required: " + std::to_string(required));
            return log;
        }
        log.push_back("FreeSpace: #");
    }
    return log;
}

// The masked log cannot show a stale figure, so the raw one is searched for its last "FreeSpace: "
// line, which must agree with what the object reports. The rfind with position 0 is a test for a
// prefix.
void ExpectLastFigureIs(const Outcome& outcome) {
    std::string last;
    for (const std::string& line : outcome.rawLog) {
        if (line.rfind("FreeSpace: ", 0) == 0) {
            last = line;
        }
    }
    EXPECT_EQ(last, "FreeSpace: " + std::to_string(outcome.freeSpace));
}

// The router of the stage cases: each stage frees a known amount.
const char* const kStaticTrees[] = {"/usr/share/gtk-doc",
                                    "/usr/share/info",
                                    "/usr/local/share/doc/openswan",
                                    "/etc/ipsec.d/examples",
                                    "/share/man",
                                    "/usr/local/man",
                                    "/share/doc"};
// Single files, deleted by path. They do not appear among the journalled commands, unlike the
// trees above.
const char* const kStaticFiles[] = {
    "/tmp/filesystem.db",
    "/tmp/fs-validator",
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};
// Neighbours of what is deleted, such as ipsec.conf beside the examples directory and iptables
// beside ip6tables. A removal that reached one level too high or matched too loosely would take
// one of them.
const char* const kKeptFiles[] = {"/etc/ipsec.d/ipsec.conf", "/web/config/ifaces-lan.asp",
                                  "/usr/etc/zebra.conf", "/usr/sbin/iptables",
                                  "/usr/share/zoneinfo-extra/UTC"};
// The releases whose module trees the cleanup may remove, in the order it removes them. The first
// is a prefix of all the others, so matching the running release by prefix would spare the wrong
// tree.
const char* const kListedKernels[] = {"2.6.35.3", "2.6.35.3-00108-g29117d2",
                                      "2.6.35.3-00131-gbe8c2d2", "2.6.35.3-00225-gcb58267",
                                      "2.6.35.3-00227-geccd148"};
// Its tree must survive whether or not this kernel is running, because the cleanup goes by the
// listed releases and not by what it finds in /lib/modules.
constexpr const char* kUnlistedKernel = "2.6.35.3-00300-gabcdef0";
constexpr const char* kRunningKernel = "2.6.35.3-00227-geccd148";
// Oldest first by modification time.
const char* const kRotatedLogs[] = {"/home/logs/log-00000.txt.gz", "/var/log/messages.2.gz",
                                    "/var/log/sys.log.3.gz", "/var/log/messages.1.gz"};
// The gschemas file stands for the whole /usr/share/glib-2.0 tree, which is removed as a
// directory. The others are deleted one by one.
const char* const kExtraFiles[] = {"/usr/share/glib-2.0/schemas/gschemas.compiled",
                                   "/usr/sbin/bgpd", "/usr/sbin/tcpdump.4.7.4", "/usr/bin/minicom",
                                   "/usr/bin/rsync"};
// Newer versions of qmi and glib are there, of gio not.
const char* const kOldLibraries[] = {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0",
                                     "/usr/lib/libglib-2.0.so.0.3200.4"};
// The newer qmi and glib files allow the old ones above to go. The gio file is an old version too,
// but it stays because no newer gio is laid out.
const char* const kKeptLibraries[] = {"/usr/lib/libqmi-glib.so.5.2.0",
                                      "/usr/lib/libglib-2.0.so.0.3600.4",
                                      "/usr/lib/libgio-2.0.so.0.3200.4"};

// A file deep inside the tree, so that its presence tells whether the tree was removed.
std::string ModuleOf(const std::string& release) {
    return "/lib/modules/" + release + "/kernel/module.ko";
}

// Lays out something for every stage. The live logs total 4 MiB but are each below the trim limit
// of 10000000 bytes, so the first stage leaves them and the last one still has them to clear.
void LayOutStages() {
    MakeFile("/var/log/sys.log", 3 * kMiB);
    MakeFile("/var/log/messages", 1 * kMiB);
    for (const char* tree : kStaticTrees) {
        MakeFile(std::string(tree) + "/page", 4096);
    }
    // This and the 2 MiB ip6tables-multi below make up the 4 MiB of the static stage. The 4 KiB
    // files add little, and the requirements keep half a MiB or more away from each boundary.
    MakeFile("/usr/share/gtk-doc/html/index.html", 2 * kMiB);
    for (const char* path : kStaticFiles) {
        MakeFile(path, 4096);
    }
    // Overwrites the 4 KiB file written by the loop above.
    MakeFile("/usr/sbin/ip6tables-multi", 2 * kMiB);
    for (const char* path : kKeptFiles) {
        MakeFile(path, 4096);
    }
    for (const char* release : kListedKernels) {
        MakeFile(ModuleOf(release), 1 * kMiB);
    }
    MakeFile(ModuleOf(kUnlistedKernel), 4096);
    // The running kernel is one of the listed ones, so four of the five trees go and the stage
    // frees 4 MiB.
    SetKernel(kRunningKernel);
    // Rising times give the files the order of the table: 100, 200, 300 and 400 seconds. Their
    // names alone would suggest another order.
    long time = 100;
    for (const char* path : kRotatedLogs) {
        MakeFile(path, 1 * kMiB);
        SetModificationTime(path, time);
        time += 100;
    }
    for (const char* path : kExtraFiles) {
        MakeFile(path, 1 * kMiB);
    }
    for (const char* path : kOldLibraries) {
        MakeFile(path, 4096);
    }
    for (const char* path : kKeptLibraries) {
        MakeFile(path, 4096);
    }
}

struct StageCase {
    const char* name;
    // Chosen to fall between the running totals. For 9.5, the static files and modules free 8, one
    // rotated log makes 9, and the second makes 10, which is enough. For 14, all four logs give 12
    // and the extra files 17. For 19, the live logs bring 17 to 21, and 30 is out of reach.
    double requiredMiB;  // beyond the free space at the start
    Stage last;
};

// Freed, in MiB: 4 by the static files, 4 by the modules of the other
// kernels, 1 by each rotated log, 5 by the extra files, 4 by the live logs.
const StageCase kStageCases[] = {
    {"EnoughFromTheStart", -1, kTrim}, {"StaticFiles", 3, kStatic}, {"KernelModules", 7, kKernel},
    {"TwoRotatedLogs", 9.5, kRotated}, {"ExtraFiles", 14, kExtra},  {"CurrentLogs", 19, kCurrent},
    {"NeverEnough", 30, kNever},
};

class StageTest : public testing::TestWithParam<StageCase> {};

TEST_P(StageTest, StopsAtTheFirstStageThatFreesEnough) {
    LayOutStages();
    const uint64_t start = StartCleanRouter(4 * kMiB);
    const Stage last = GetParam().last;
    // Computed in double because one case asks for half a MiB. Even the largest sum, 4 + 30 MiB,
    // fits uint32_t.
    const auto required =
        static_cast<uint32_t>(static_cast<double>(start) + GetParam().requiredMiB * kMiB);
    const Outcome outcome = RunCleanup(required);

    // PerformCleanup returns true even when the space was not reached; `done` alone tells whether
    // there is enough.
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.done, last != kNever);
    EXPECT_EQ(outcome.log, ExpectedLog(required, last));
    ExpectLastFigureIs(outcome);
    // The figure must be the one that holds after the last deletion, not one taken before it.
    EXPECT_EQ(outcome.freeSpace, simtest::AvailableBytes("/"));

    for (const char* tree : kStaticTrees) {
        EXPECT_EQ(PathExists(tree), last < kStatic) << tree;
    }
    for (const char* path : kStaticFiles) {
        EXPECT_EQ(PathExists(path), last < kStatic) << path;
    }
    for (const char* path : kKeptFiles) {
        EXPECT_TRUE(PathExists(path)) << path;
    }
    for (const char* release : kListedKernels) {
        // The conversion to std::string makes this a comparison of text rather than of pointers.
        EXPECT_EQ(PathExists(ModuleOf(release)),
                  last < kKernel || release == std::string(kRunningKernel))
            << release;
    }
    EXPECT_TRUE(PathExists(ModuleOf(kUnlistedKernel)));
    // Runs over the whole of kRotatedLogs, whose order is the expected order of deletion.
    for (size_t i = 0; i < 4; ++i) {
        // The requirement of the rotated-log case is met after two files.
        const bool kept = last < kRotated || (last == kRotated && i >= 2);
        EXPECT_EQ(PathExists(kRotatedLogs[i]), kept) << kRotatedLogs[i];
    }
    for (const char* path : kExtraFiles) {
        EXPECT_EQ(PathExists(path), last < kExtra) << path;
    }
    for (const char* path : kOldLibraries) {
        EXPECT_EQ(PathExists(path), last < kExtra) << path;
    }
    for (const char* path : kKeptLibraries) {
        EXPECT_TRUE(PathExists(path)) << path;
    }
    // The live logs are emptied in place, so the expected size is 0. A deleted file would give -1
    // and fail.
    EXPECT_EQ(SizeOf("/var/log/sys.log"), last < kCurrent ? static_cast<off_t>(3 * kMiB) : 0);
    EXPECT_EQ(SizeOf("/var/log/messages"), last < kCurrent ? static_cast<off_t>(1 * kMiB) : 0);
    // With enough space from the start and nothing to trim, no command may run at all.
    if (last == kTrim) {
        EXPECT_THAT(Journal(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cleanup, StageTest, testing::ValuesIn(kStageCases), simtest::CaseName());

TEST(Cleanup, FullRunRunsTheFixedCommandsInOrder) {
    LayOutStages();
    // Running a kernel outside the list leaves nothing to spare, so the journal must show all five
    // listed trees being removed.
    SetKernel(kUnlistedKernel);
    StartCleanRouter(4 * kMiB);
    const Outcome outcome = RunCleanup(kNeverEnough);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.done);
    // ElementsAre also fails on an extra or reordered command. The two "cat /dev/null" at the end
    // empty the two live logs; the deletions of single files leave no command here.
    EXPECT_THAT(
        Journal(),
        ElementsAre("rm -rf /usr/share/gtk-doc", "rm -rf /usr/share/info",
                    "rm -rf /usr/local/share/doc/openswan", "rm -rf /etc/ipsec.d/examples",
                    "rm -rf /share/man", "rm -rf /usr/local/man", "rm -rf /share/doc/",
                    "rm -rf /lib/modules/2.6.35.3/", "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/",
                    "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/",
                    "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/",
                    "rm -rf /lib/modules/2.6.35.3-00227-geccd148/", "rm -rf /usr/share/glib-2.0",
                    "cat /dev/null", "cat /dev/null"));
    // The exact sequence of a run that never gets there.
    EXPECT_THAT(outcome.log, ElementsAre("Beginning file system cleanup", "FreeSpace: #",
                                         "Required free space: 4294967295", "FreeSpace: #",
                                         "Clearing unused static files", "FreeSpace: #",
                                         "Clearing unused kernel modules", "FreeSpace: #",
                                         "Clearing logs files", "FreeSpace: #",
                                         "Clearing extra files", "FreeSpace: #", "FreeSpace: #"));
    // Rotated logs are deleted without a journalled command, so their absence has to be checked on
    // the root itself.
    for (const char* path : kRotatedLogs) {
        EXPECT_FALSE(PathExists(path)) << path;
    }
}

TEST(Cleanup, WithoutAnyMeasurementEveryStageRuns) {
    LayOutStages();
    StartCleanRouter(4 * kMiB);
    // Fails the measurement from the very start, so there is no earlier figure to fall back on and
    // the free space stays 0. Even a requirement of 1 byte is then never met, and every stage
    // runs.
    simtest::FailEveryStatvfs();
    const Outcome outcome = RunCleanup(1);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.freeSpace, 0u);
    EXPECT_EQ(outcome.log, ExpectedLog(1, kNever));
    // The masked log cannot tell 0 from another number, so the raw lines are checked.
    for (const std::string& line : outcome.rawLog) {
        if (line.rfind("FreeSpace: ", 0) == 0) {
            EXPECT_EQ(line, "FreeSpace: 0");
        }
    }
    // The last stage ran as well: the 3 MiB log is empty.
    EXPECT_EQ(SizeOf("/var/log/sys.log"), 0);
}

// The trim stage, with enough space from the start so that it runs alone.
constexpr uint64_t kTrimFree = 8 * kMiB;  // shown with seven digits
// The same instant as kStamp in the form the clock is set with. With the clock fixed, every logged
// line starts with the same 20 bytes, which makes the size of the log predictable.
constexpr const char* kClock = "2026-03-15 10:00:00";
constexpr const char* kStamp = "20260315 10:00:00 - ";

// Bytes the cleanup logs before the trim stage measures the upgrade log.
size_t OpeningLogBytes() {
    // Adds up to 50 + 39 + 43 = 132 bytes. This holds while the free space has seven digits and
    // the required space is the single digit 0, as in the runs with kTrimFree.
    const std::string stamp = kStamp;
    return (stamp + "Beginning file system cleanup\n").size() +
           (stamp + "FreeSpace: 1234567\n").size() + (stamp + "Required free space: 0\n").size();
}

// Exactly 100 bytes with the newline, padded with dots. The number tells which lines survive a
// cut.
std::string LogLine(size_t number) {
    std::string line = "old upgrade log line " + std::to_string(number) + " ";
    line.resize(99, '.');
    return line + "\n";
}

// An upgrade log that will have `size` bytes when the trim stage looks at
// it, after the opening lines and the trim lines `before`; lines of 100
// bytes after a first one that takes up the rest.
void MakeUpgradeLog(size_t size, const std::vector<std::string>& before = {}) {
    // The size must exceed the opening lines and `before` by at least 100 bytes, or the unsigned
    // arithmetic wraps. For 500001 with nothing before, 499869 bytes remain: 4997 lines of 100
    // bytes and a first line of 168 '#' and a newline.
    size_t content = size - OpeningLogBytes();
    // Each of these lines will be written with its stamp and a newline before the log is measured,
    // so the same number of bytes is left out here.
    for (const std::string& line : before) {
        content -= std::string(kStamp).size() + line.size() + 1;
    }
    // One line fewer than would fit leaves 100 to 199 bytes for the first line, so there is always
    // room for its newline.
    const size_t lines = content / 100 - 1;
    std::string log(content - lines * 100 - 1, '#');
    log += "\n";
    for (size_t i = 1; i <= lines; ++i) {
        log += LogLine(i);
    }
    WriteFile("/tmp/upgrade_log", log);
}

// Whether the upgrade log had the size the case laid out when it was looked at.
void ExpectOpeningFigureOfSevenDigits(const Outcome& outcome) {
    // Searches for the opening line because the lines laid out beforehand come first in the same
    // log. The line after it is the figure whose length OpeningLogBytes assumed; with one digit
    // more or less, a case at the exact limit would miss it by a byte.
    const auto opening =
        std::find(outcome.rawLog.begin(), outcome.rawLog.end(), "Beginning file system cleanup");
    ASSERT_LT(opening + 1, outcome.rawLog.end());
    ASSERT_EQ(opening[1].size(), std::string("FreeSpace: 1234567").size())
        << "upgrade log sizes are off";
}

// One layout for the trim stage, with the lines it must log and the commands it must run, both in
// order.
struct TrimCase {
    const char* name;
    off_t sysLog;      // -1: missing
    off_t messages;    // -1: missing
    // The size at the moment the trim stage measures it, which includes the lines the cleanup has
    // written by then.
    off_t upgradeLog;  // -1: only what the cleanup writes
    std::vector<std::string> lines;
    std::vector<std::string> journal;
};

// The limits are 10000000 bytes for sys.log and messages and 500000 for the upgrade log. A file
// exactly at its limit stays and one byte more is trimmed. They are decimal, so 10 MiB (10485760)
// is already over. A missing file is passed over without a line or a command.
const TrimCase kTrimCases[] = {
    {"AllAtTheirLimits", 10000000, 10000000, 500000, {}, {}},
    {"SysLogOverItsLimit",
     10000001,
     10000000,
     -1,
     {"Clearing sys.log because too large. Size: 10000001"},
     {"cat /dev/null"}},
    {"TenMiBIsOverTheLimit",
     10485760,
     0,
     -1,
     {"Clearing sys.log because too large. Size: 10485760"},
     {"cat /dev/null"}},
    {"MessagesOverItsLimit",
     10000000,
     10000001,
     -1,
     {"Clearing messages because too large. Size: 10000001"},
     {"cat /dev/null"}},
    {"MissingLogsAreEmpty", -1, -1, -1, {}, {}},
    {"UpgradeLogOverItsLimit",
     5,
     5,
     500001,
     {"Clearing upgrade_log because too large. Size: 500001"},
     {"tail -n 2000 /tmp/upgrade_log", "mv /tmp/upgrade_log.tmp /tmp/upgrade_log"}},
    {"AllOverTheirLimits",
     20000000,
     30000000,
     600000,
     {"Clearing sys.log because too large. Size: 20000000",
      "Clearing messages because too large. Size: 30000000",
      "Clearing upgrade_log because too large. Size: 600000"},
     {"cat /dev/null", "cat /dev/null", "tail -n 2000 /tmp/upgrade_log",
      "mv /tmp/upgrade_log.tmp /tmp/upgrade_log"}},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsOnlyFilesOverTheirLimit) {
    simtest::SetClock(kClock);
    if (GetParam().sysLog >= 0) {
        // Sparse, because 20 or 30 million real bytes would take up the root for nothing; the trim
        // stage decides by the file's size.
        MakeSparseFile("/var/log/sys.log", GetParam().sysLog);
    }
    if (GetParam().messages >= 0) {
        MakeSparseFile("/var/log/messages", GetParam().messages);
    }
    if (GetParam().upgradeLog >= 0) {
        // Lines for sys.log and messages are logged before the upgrade log is measured and count
        // towards its size. Its own line is logged after the measurement and must not. For 600000
        // with both other logs trimmed, the two lines take 71 and 72 bytes.
        std::vector<std::string> before;
        for (const std::string& line : GetParam().lines) {
            if (line.rfind("Clearing upgrade_log", 0) != 0) {
                before.push_back(line);
            }
        }
        MakeUpgradeLog(static_cast<size_t>(GetParam().upgradeLog), before);
    }
    StartCleanRouter(kTrimFree);
    // A requirement of 0 is met at the first stage, so nothing later can touch the files.
    const Outcome outcome = RunCleanup(0);
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.done);
    ExpectOpeningFigureOfSevenDigits(outcome);
    EXPECT_EQ(Journal(), GetParam().journal);
    // Untouched files keep their size, and a missing one gives -1 on both sides: the cleanup must
    // not create it.
    EXPECT_EQ(SizeOf("/var/log/sys.log"), GetParam().sysLog > 10000000 ? 0 : GetParam().sysLog);
    EXPECT_EQ(SizeOf("/var/log/messages"),
              GetParam().messages > 10000000 ? 0 : GetParam().messages);
    const std::vector<std::string> expected = ExpectedLog(0, kTrim, GetParam().lines);
    // Keeps the iterator arithmetic below inside the vector.
    ASSERT_GE(outcome.log.size(), expected.size());
    // Lines laid out before the run come first, as lines without a stamp.
    EXPECT_EQ(std::vector<std::string>(outcome.log.end() - static_cast<long>(expected.size()),
                                       outcome.log.end()),
              expected);
    // A cut leaves 2000 lines, to which the success line and the two lines of the report are
    // added. Without a cut the log just grows by what the cleanup writes, so it ends up larger
    // than it was laid out.
    if (GetParam().upgradeLog > 500000) {
        EXPECT_EQ(simtest::Lines(simtest::ReadFile("/tmp/upgrade_log")).size(), 2003u);
    } else if (GetParam().upgradeLog >= 0) {
        EXPECT_GT(SizeOf("/tmp/upgrade_log"), GetParam().upgradeLog);
    }
}

INSTANTIATE_TEST_SUITE_P(Cleanup, TrimTest, testing::ValuesIn(kTrimCases), simtest::CaseName());

struct CutCase {
    const char* name;
    size_t size;
};

// Both sizes hold far more than 2000 lines, 4998 for the first, so the cut has lines to drop in
// each case.
const CutCase kCutCases[] = {{"JustOverItsLimit", 500001}, {"FarOverItsLimit", 800000}};

class CutTest : public testing::TestWithParam<CutCase> {};

// The upgrade log's own line is written before the cut and kept.
TEST_P(CutTest, UpgradeLogIsCutToItsLast2000Lines) {
    simtest::SetClock(kClock);
    MakeUpgradeLog(GetParam().size);
    // Counts the '#' line too, so LogLine(i) is at index i and the last laid-out line is
    // LogLine(laidOut - 1).
    const size_t laidOut = simtest::Lines(simtest::ReadFile("/tmp/upgrade_log")).size();
    StartCleanRouter(kTrimFree);
    const Outcome outcome = RunCleanup(0);
    ExpectOpeningFigureOfSevenDigits(outcome);
    const std::vector<std::string> after = simtest::Lines(simtest::ReadFile("/tmp/upgrade_log"));
    // Must stop the test on a mismatch, since the checks below index into the lines.
    ASSERT_EQ(after.size(), 2000u + 3);
    // Kept: the last 1996 laid-out lines, the three opening lines and the
    // trim line; then the success line and the two-line space report.
    const size_t keptLaidOut = 1996;
    // Lines come back without their newline, while LogLine ends in one. With 4998 lines laid out,
    // the first one kept is LogLine(3002) and the last LogLine(4997), which makes 1996.
    EXPECT_EQ(after[0] + "\n", LogLine(laidOut - keptLaidOut));
    EXPECT_EQ(after[keptLaidOut - 1] + "\n", LogLine(laidOut - 1));
    EXPECT_EQ(after[keptLaidOut], std::string(kStamp) + "Beginning file system cleanup");
    EXPECT_EQ(after[1999], std::string(kStamp) + "Clearing upgrade_log because too large. Size: " +
                               std::to_string(GetParam().size));
    // Logged after the shortened copy was moved into place. Finding it here shows that logging
    // goes on in the new file and not in the replaced one.
    EXPECT_EQ(after[2000], std::string(kStamp) + kSuccessLines[kTrim]);
    EXPECT_FALSE(PathExists("/tmp/upgrade_log.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cleanup, CutTest, testing::ValuesIn(kCutCases), simtest::CaseName());

// The cut writes through a fixed name in world-writable /tmp.
TEST(Cleanup, CutDoesNotFollowALinkPlantedAtTheTemporaryName) {
    simtest::SetClock(kClock);
    MakeUpgradeLog(500001);
    // The file the link points to. Had the copy been written through the link, this content would
    // be gone.
    WriteFile("/etc/shadow", "root:x:\n", 0600);
    ASSERT_EQ(symlink("/etc/shadow", "/tmp/upgrade_log.tmp"), 0);
    StartCleanRouter(kTrimFree);
    const Outcome outcome = RunCleanup(0);
    // Unchanged, so the link was replaced and not written through.
    EXPECT_EQ(simtest::ReadFile("/etc/shadow"), "root:x:\n");
    struct stat st {};
    // lstat looks at the name itself. With stat, a link that had been moved to this name would
    // pass as the regular file it points to.
    ASSERT_EQ(lstat("/tmp/upgrade_log", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The cut still took place: 2000 kept lines and the three logged after it.
    EXPECT_EQ(simtest::Lines(simtest::ReadFile("/tmp/upgrade_log")).size(), 2003u);
}

struct FullRootCase {
    const char* name;
    // The copy needs about 200000 bytes, so neither 0 nor 65536 is enough for it.
    uint64_t freeBytes;  // on "/" when the cleanup starts
};

// Nothing, or only the start of the 2000 lines, fits on the root.
const FullRootCase kFullRootCases[] = {{"NothingFree", 0}, {"ALittleFree", 64 * 1024}};

class FullRootCutTest : public testing::TestWithParam<FullRootCase> {};

TEST_P(FullRootCutTest, KeepsTheLogWholeAndSaysSo) {
    simtest::SetClock(kClock);
    MakeUpgradeLog(800000);
    // The whole content is kept for comparison, since a cut that failed halfway could lose lines
    // anywhere.
    const std::string before = simtest::ReadFile("/tmp/upgrade_log");
    StartCleanRouter(GetParam().freeBytes);
    const Outcome outcome = RunCleanup(0);
    const std::string after = simtest::ReadFile("/tmp/upgrade_log");
    // Checks that the log has not shrunk before its start is compared with the old content. New
    // lines may follow the old ones.
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    // The laid-out lines are part of the same log, so only its last five lines are compared.
    const std::vector<std::string> log(outcome.log.end() - 5, outcome.log.end());
    // The opening figures are as short as the free space, so the size varies.
    EXPECT_THAT(log,
                ElementsAre(testing::StartsWith("Clearing upgrade_log because too large. Size: "),
                            "Upgrade log not cut: the copy of its last 2000 lines is "
                            "incomplete, the log is kept whole",
                            kSuccessLines[kTrim], "FreeSpace: #", "(continued) Required: 0"));
    // The copy was attempted, but no mv follows: an incomplete copy must not replace the log.
    EXPECT_THAT(Journal(), ElementsAre("tail -n 2000 /tmp/upgrade_log"));
    // The partial copy is removed, which also gives its space back.
    EXPECT_FALSE(PathExists("/tmp/upgrade_log.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cleanup, FullRootCutTest, testing::ValuesIn(kFullRootCases),
                         simtest::CaseName());

TEST(Cleanup, CutIsSkippedWhenTheTemporaryNameCannotBeTaken) {
    simtest::SetClock(kClock);
    MakeUpgradeLog(500001);
    // A directory of root's that root in the simulated router cannot empty.
    WriteFile("/tmp/upgrade_log.tmp/planted", "planted\n");
    // Deleting an entry needs write permission on its directory. With mode 0555 the planted file
    // stays, and so the directory cannot be removed to free the name.
    ASSERT_EQ(chmod("/tmp/upgrade_log.tmp", 0555), 0);
    StartCleanRouter(kTrimFree);
    const Outcome outcome = RunCleanup(0);
    // A cut that could not be made does not count against the cleanup, which still reports enough
    // space.
    EXPECT_TRUE(outcome.done);
    // Neither tail nor mv may run when the temporary file could not be created. With mv, the log
    // would end up inside the directory.
    EXPECT_THAT(Journal(), IsEmpty());
    EXPECT_GT(SizeOf("/tmp/upgrade_log"), 500000);
    const std::vector<std::string> log(outcome.log.end() - 5, outcome.log.end());
    // Error 13 is EACCES, permission denied. The cleanup reports it and goes on to its usual
    // success lines.
    EXPECT_THAT(log, ElementsAre("Clearing upgrade_log because too large. Size: 500001",
                                 "Unable to create /tmp/upgrade_log.tmp: Error 13",
                                 kSuccessLines[kTrim], "FreeSpace: #", "(continued) Required: 0"));
}

struct KernelCase {
    const char* name;
    const char* running;
    std::vector<std::string> kept;  // of the listed trees
};

const KernelCase kKernelCases[] = {
    {"Plain", "2.6.35.3", {"2.6.35.3"}},
    {"Build00108", "2.6.35.3-00108-g29117d2", {"2.6.35.3-00108-g29117d2"}},
    {"Build00131", "2.6.35.3-00131-gbe8c2d2", {"2.6.35.3-00131-gbe8c2d2"}},
    {"Build00225", "2.6.35.3-00225-gcb58267", {"2.6.35.3-00225-gcb58267"}},
    {"Build00227", "2.6.35.3-00227-geccd148", {"2.6.35.3-00227-geccd148"}},
    {"Unlisted", kUnlistedKernel, {}},
};

class KernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelTest, KeepsOnlyTheRunningKernelsModules) {
    for (const char* release : kListedKernels) {
        MakeFile(ModuleOf(release), 4096);
    }
    MakeFile(ModuleOf(kUnlistedKernel), 4096);
    SetKernel(GetParam().running);
    StartCleanRouter(4 * kMiB);
    // The unreachable requirement makes sure the kernel stage is reached.
    const Outcome outcome = RunCleanup(kNeverEnough);
    // Filled in the order of kListedKernels, so the comparison with the journal also checks the
    // order of the removals.
    std::vector<std::string> removals;
    for (const char* release : kListedKernels) {
        const bool kept = std::find(GetParam().kept.begin(), GetParam().kept.end(), release) !=
                          GetParam().kept.end();
        EXPECT_EQ(PathExists(ModuleOf(release)), kept) << release;
        if (!kept) {
            removals.push_back("rm -rf /lib/modules/" + std::string(release) + "/");
        }
    }
    EXPECT_TRUE(PathExists(ModuleOf(kUnlistedKernel)));
    std::vector<std::string> journal;
    // Other stages journal their own commands, so only the removals of module trees are picked
    // out.
    for (const std::string& line : Journal()) {
        if (line.rfind("rm -rf /lib/modules", 0) == 0) {
            journal.push_back(line);
        }
    }
    EXPECT_EQ(journal, removals);
    EXPECT_EQ(outcome.log, ExpectedLog(kNeverEnough, kNever));
}

INSTANTIATE_TEST_SUITE_P(Cleanup, KernelTest, testing::ValuesIn(kKernelCases), simtest::CaseName());

TEST(Cleanup, UnreadableKernelVersionKeepsEveryModuleTree) {
    for (const char* release : kListedKernels) {
        MakeFile(ModuleOf(release), 4096);
    }
    // Mode 0 makes the file impossible to open, since root in the simulated router has no
    // capabilities. The text names a listed release, yet none of the trees may go: without a known
    // running kernel, each one could be in use.
    WriteFile("/proc/version", "Linux version 2.6.35.3 (builder@vexo)\n", 0);
    StartCleanRouter(4 * kMiB);
    const Outcome outcome = RunCleanup(kNeverEnough);
    for (const char* release : kListedKernels) {
        EXPECT_TRUE(PathExists(ModuleOf(release))) << release;
    }
    const std::string unreadable = "Unable to open /proc/version";
    // The message is expected five times, once for each listed tree, between the announcement of
    // the stage and its figure.
    EXPECT_EQ(outcome.log,
              ExpectedLog(kNeverEnough, kNever, {},
                          {unreadable, unreadable, unreadable, unreadable, unreadable}));
}

// What is found at the path of a newer library version.
enum Newer { kAbsent, kFile, kLink, kDirectory };

struct LibraryCase {
    const char* name;
    Newer qmi;
    Newer gio;
    Newer glib;
};

const LibraryCase kLibraryCases[] = {
    {"NoNewerVersions", kAbsent, kAbsent, kAbsent},
    {"AllNewerVersions", kFile, kFile, kFile},
    {"OnlyNewerGio", kAbsent, kFile, kAbsent},
    {"OnlyNewerGlib", kAbsent, kAbsent, kFile},
    {"NewerQmiIsALink", kLink, kAbsent, kAbsent},
    {"NewerQmiIsADirectory", kDirectory, kAbsent, kAbsent},
};

// The parent directory must exist before a directory is made here, because mkdir creates one level
// only. The test therefore lays out the old libraries in /usr/lib first.
void MakeNewer(const std::string& path, Newer kind) {
    switch (kind) {
        case kAbsent:
            break;
        case kFile:
            MakeFile(path, 4096);
            break;
        case kLink:
            // The link gets a real target, so following it leads to a regular file.
            MakeFile(path + ".real", 4096);
            ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
            break;
        case kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
    }
}

class LibraryTest : public testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryTest, OldVersionsGoOnlyWhenTheNewerFileExists) {
    // These go in every case, whatever libraries are there.
    const char* const programs[] = {"/usr/sbin/bgpd", "/usr/sbin/tcpdump.4.7.4", "/usr/bin/minicom",
                                    "/usr/bin/rsync"};
    for (const char* path : programs) {
        MakeFile(path, 4096);
    }
    MakeFile("/usr/share/glib-2.0/schemas/gschemas.compiled", 4096);
    // The checks at the end use the positions: 0 and 1 are qmi, 2 is gio and 3 is glib.
    const char* const old[] = {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0",
                               "/usr/lib/libgio-2.0.so.0.3200.4",
                               "/usr/lib/libglib-2.0.so.0.3200.4"};
    for (const char* path : old) {
        MakeFile(path, 4096);
    }
    MakeNewer("/usr/lib/libqmi-glib.so.5.2.0", GetParam().qmi);
    MakeNewer("/usr/lib/libgio-2.0.so.0.3600.4", GetParam().gio);
    MakeNewer("/usr/lib/libglib-2.0.so.0.3600.4", GetParam().glib);
    StartCleanRouter(4 * kMiB);
    (void)RunCleanup(kNeverEnough);
    for (const char* path : programs) {
        EXPECT_FALSE(PathExists(path)) << path;
    }
    EXPECT_FALSE(PathExists("/usr/share/glib-2.0"));
    // A link to a regular file counts as a newer version, a directory does not. One newer qmi file
    // decides over both old ones, and each library is judged on its own: a newer glib does not
    // release the old gio.
    const bool qmi = GetParam().qmi == kFile || GetParam().qmi == kLink;
    EXPECT_EQ(PathExists(old[0]), !qmi);
    EXPECT_EQ(PathExists(old[1]), !qmi);
    EXPECT_EQ(PathExists(old[2]), GetParam().gio != kFile);
    EXPECT_EQ(PathExists(old[3]), GetParam().glib != kFile);
}

INSTANTIATE_TEST_SUITE_P(Cleanup, LibraryTest, testing::ValuesIn(kLibraryCases),
                         simtest::CaseName());

// Rotated logs of all three series with interleaved times, oldest first:
// each pass deletes the oldest of the three series' oldest files.
const char* const kInterleaved[] = {"/home/logs/log-00003.txt.gz", "/var/log/messages.5.gz",
                                    "/var/log/sys.log.9.gz",       "/home/logs/log-00007.txt.gz",
                                    "/var/log/messages.2.gz",      "/var/log/sys.log.1.gz"};

struct AlternationCase {
    const char* name;
    // Also the number of leading entries of kInterleaved that must be gone.
    size_t deleted;  // files the requirement needs
};

const AlternationCase kAlternationCases[] = {
    {"One", 1}, {"Two", 2}, {"Three", 3}, {"Four", 4}, {"Five", 5}, {"All", 6},
};

class AlternationTest : public testing::TestWithParam<AlternationCase> {};

TEST_P(AlternationTest, DeletesOldestFirstAcrossTheSeries) {
    // Gives the files 1000 to 6000 seconds in table order. The series alternate, so emptying one
    // series before the next would delete the wrong files.
    long time = 1000;
    for (const char* path : kInterleaved) {
        MakeFile(path, 1 * kMiB);
        SetModificationTime(path, time);
        time += 1000;
    }
    const uint64_t start = StartCleanRouter(4 * kMiB);
    // Half a MiB below the total of the wanted deletions. For two files from 4 MiB the requirement
    // is 5.5: one deletion reaches about 5 and is not enough, the second reaches about 6. The half
    // also absorbs small differences in what the filesystem gives back.
    const auto required = static_cast<uint32_t>(start + GetParam().deleted * kMiB - kMiB / 2);
    const Outcome outcome = RunCleanup(required);
    EXPECT_TRUE(outcome.done);
    // The stages before this one find nothing to delete here, so the rotated logs alone make up
    // the difference.
    EXPECT_EQ(outcome.log, ExpectedLog(required, kRotated));
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(PathExists(kInterleaved[i]), i >= GetParam().deleted) << kInterleaved[i];
    }
}

INSTANTIATE_TEST_SUITE_P(RotatedLogs, AlternationTest, testing::ValuesIn(kAlternationCases),
                         simtest::CaseName());

struct LogFile {
    const char* path;
    long time;
};

// One set of rotated logs, run twice: once needing a single deletion, once with a requirement that
// cannot be met.
struct LoopCase {
    const char* name;
    std::vector<LogFile> files;
    const char* readOnlyDirectory;   // its files cannot be deleted; nullptr for none
    // nullptr if nothing can be deleted, in which case the run must not report success.
    const char* deletedFirst;        // the file gone once one MiB was needed
    std::vector<std::string> stays;  // after a run that never gets there
};

// At equal times /home/logs goes first, then messages, then sys.log. A time of 0 does not count as
// the oldest: with 5000, 4000 and 0 the file of 4000 goes first, and zeros are taken when nothing
// else is left. A file that cannot be deleted is passed over: with 100 and 150 in a read-only
// /home/logs, the messages file of 200 is the first to go.
const LoopCase kLoopCases[] = {
    {"TieGoesToTheFirstSeriesAsked",
     {{"/home/logs/log-00000.txt.gz", 1000},
      {"/var/log/messages.1.gz", 1000},
      {"/var/log/sys.log.1.gz", 2000}},
     nullptr,
     "/home/logs/log-00000.txt.gz",
     {}},
    {"TieBetweenTheLaterSeries",
     {{"/home/logs/log-00000.txt.gz", 3000},
      {"/var/log/messages.1.gz", 1000},
      {"/var/log/sys.log.1.gz", 1000}},
     nullptr,
     "/var/log/messages.1.gz",
     {}},
    {"OnlyTimesOfZero",
     {{"/home/logs/log-00000.txt.gz", 0},
      {"/var/log/messages.1.gz", 0},
      {"/var/log/sys.log.1.gz", 0}},
     nullptr,
     "/home/logs/log-00000.txt.gz",
     {}},
    {"TimeZeroWaitsForTheOthers",
     {{"/home/logs/log-00000.txt.gz", 5000},
      {"/var/log/messages.1.gz", 4000},
      {"/var/log/sys.log.1.gz", 0}},
     nullptr,
     "/var/log/messages.1.gz",
     {}},
    {"UndeletableOldestIsLeftAlone",
     {{"/home/logs/log-00000.txt.gz", 100},
      {"/home/logs/log-00001.txt.gz", 150},
      {"/var/log/messages.1.gz", 200},
      {"/var/log/sys.log.1.gz", 300}},
     "/home/logs",
     "/var/log/messages.1.gz",
     {"/home/logs/log-00000.txt.gz", "/home/logs/log-00001.txt.gz"}},
    {"UndeletableTie",
     {{"/home/logs/log-00000.txt.gz", 500},
      {"/var/log/messages.1.gz", 100},
      {"/var/log/sys.log.1.gz", 100}},
     "/var/log",
     "/home/logs/log-00000.txt.gz",
     {"/var/log/messages.1.gz", "/var/log/sys.log.1.gz"}},
    {"EverythingUndeletable",
     {{"/home/logs/log-00000.txt.gz", 0}, {"/home/logs/log-00001.txt.gz", 0}},
     "/home/logs",
     nullptr,
     {"/home/logs/log-00000.txt.gz", "/home/logs/log-00001.txt.gz"}},
};

class LoopTest : public testing::TestWithParam<LoopCase> {
protected:
    // Returns the free space at the start, from which a test computes its requirement.
    uint64_t LayOut() {
        for (const LogFile& file : GetParam().files) {
            MakeFile(file.path, 1 * kMiB);
            SetModificationTime(file.path, file.time);
        }
        // Done after the files are in place, because no file can be created in the directory
        // afterwards. What prevents a deletion is the mode of the directory, not that of the file.
        if (GetParam().readOnlyDirectory != nullptr) {
            EXPECT_EQ(chmod(GetParam().readOnlyDirectory, 0555),
                      0);  // root inside has no capabilities
        }
        return StartCleanRouter(4 * kMiB);
    }
};

TEST_P(LoopTest, FirstDeletion) {
    const uint64_t start = LayOut();
    // Half a MiB more than is free, so a single deletion of 1 MiB is enough and a second one would
    // be an error.
    const Outcome outcome = RunCleanup(static_cast<uint32_t>(start + kMiB / 2));
    EXPECT_EQ(outcome.done, GetParam().deletedFirst != nullptr);
    for (const LogFile& file : GetParam().files) {
        // The test for nullptr comes first because a std::string must not be compared with a null
        // pointer.
        const bool deleted =
            GetParam().deletedFirst != nullptr && std::string(file.path) == GetParam().deletedFirst;
        EXPECT_EQ(PathExists(file.path), !deleted) << file.path;
    }
}

// Every pass deletes a file or ends the loop, so the cleanup ends.
TEST_P(LoopTest, LoopEndsWhenNothingDeletableIsLeft) {
    LayOut();
    // The files that cannot be deleted remain candidates by their times. If the loop chose one of
    // them again and again, this call would not return.
    const Outcome outcome = RunCleanup(kNeverEnough);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.done);
    for (const LogFile& file : GetParam().files) {
        const bool stays = std::find(GetParam().stays.begin(), GetParam().stays.end(), file.path) !=
                           GetParam().stays.end();
        EXPECT_EQ(PathExists(file.path), stays) << file.path;
    }
    // A failed deletion leaves no line of its own: the log is the same as that of a run in which
    // every file could be deleted.
    EXPECT_EQ(outcome.log, ExpectedLog(kNeverEnough, kNever));
}

INSTANTIATE_TEST_SUITE_P(RotatedLogs, LoopTest, testing::ValuesIn(kLoopCases), simtest::CaseName());

}  // namespace
