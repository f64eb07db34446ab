// Service quiescing: the auto-start programs set aside and put back, and the
// removal of stale uploads, hostile names included.

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"
#include "upgrader/ServiceQuiescing.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using namespace upgradertest;

namespace {

// The order matters: State() and Lay() both walk this table, so the first word of a state string
// stands for /sbin/vexo_monitor, the second for /usr/sbin/vexosshd and the third for
// /sbin/nvlogger.
const std::vector<std::string> kPrograms = {"/sbin/vexo_monitor", "/usr/sbin/vexosshd",
                                            "/sbin/nvlogger"};

std::string SetAside(const std::string& program) { return program + ".disabled"; }

const std::string kProgram = "program\n";
const std::string kCopy = "set aside\n";

// Which of the programs and set-aside copies are there, as "P" for the
// program, "D" for the copy, "-" for neither, in table order.
std::string State() {
    std::string state;
    for (const std::string& program : kPrograms) {
        const bool p = PathExists(program);
        const bool d = PathExists(SetAside(program));
        state += p && d ? "PD " : p ? "P " : d ? "D " : "- ";
    }
    // Every branch above ends in a space, so "D D D " has to lose its last character before it can
    // equal the "D D D" of a case.
    state.pop_back();
    return state;
}

void Lay(const std::string& state) {
    std::istringstream words(state);
    for (const std::string& program : kPrograms) {
        std::string word;
        words >> word;
        if (word.find('P') != std::string::npos) {
            WriteFile(program, kProgram, 0755);
        }
        if (word.find('D') != std::string::npos) {
            WriteFile(SetAside(program), kCopy, 0755);
        }
    }
}

enum class Call { Disable, Enable };  // DisableAutoStartBinaries or EnableAutoStartBinaries
enum class Result { False, True };
// Whether an earlier run left the start marker: its installation did not
// succeed, and a program in place beside a set-aside copy may be torn.
enum class Marker { Absent, Left };

struct AutoStartCase {
    std::string name;
    std::string before;
    Call call;
    Marker marker;
    Result result;
    std::string after;
    // What the monitor's copy holds afterwards, under either name: the
    // program's text or the set-aside copy's.
    std::string monitor;
};

const AutoStartCase kAutoStartCases[] = {
    {"DisableAll", "P P P", Call::Disable, Marker::Absent, Result::True, "D D D", kProgram},
    {"DisableWithoutTheMonitorRenamesNothing", "- P P", Call::Disable, Marker::Absent,
     Result::False, "- P P", ""},
    {"DisableStopsAtTheFirstFailure", "P - P", Call::Disable, Marker::Absent, Result::False,
     "D - P", kProgram},
    {"DisableTwiceChangesNothing", "D D D", Call::Disable, Marker::Absent, Result::False, "D D D",
     kCopy},
    {"DisableAfterASuccessSetsTheProgramAsideOverTheCopy", "PD PD PD", Call::Disable,
     Marker::Absent, Result::True, "D D D", kProgram},
    {"DisableAfterAnUnfinishedRunKeepsTheCopies", "PD PD PD", Call::Disable, Marker::Left,
     Result::True, "D D D", kCopy},
    {"DisableAfterAnUnfinishedRunSetsAsideWhatHasNoCopy", "PD P PD", Call::Disable, Marker::Left,
     Result::True, "D D D", kCopy},
    {"EnableAfterDisable", "D D D", Call::Enable, Marker::Absent, Result::True, "P P P", kCopy},
    {"EnableWithProgramsInPlaceDeletesCopies", "PD PD PD", Call::Enable, Marker::Absent,
     Result::True, "P P P", kProgram},
    {"EnableBeforeTheMarkerGoesPutsTheCopiesBack", "PD PD P", Call::Enable, Marker::Left,
     Result::True, "P P P", kCopy},
    {"EnableAfterAFailedRestoreRestoresNoMore", "- D PD", Call::Enable, Marker::Absent,
     Result::False, "- D P", ""},
    {"EnableRestoresAroundAProgramInPlace", "D PD D", Call::Enable, Marker::Absent, Result::True,
     "P P P", kCopy},
};

class AutoStart : public testing::TestWithParam<AutoStartCase> {};

TEST_P(AutoStart, SetsAsideAndRestoresInTableOrder) {
    const AutoStartCase& c = GetParam();
    Lay(c.before);
    const bool left = c.marker == Marker::Left;
    if (left && c.call == Call::Enable) {
        WriteFile("/etc/upgrade_started", "");
    }
    EXPECT_EQ(c.call == Call::Enable ? EnableAutoStartBinaries() : DisableAutoStartBinaries(left),
              c.result == Result::True);
    EXPECT_EQ(State(), c.after);
    if (!c.monitor.empty()) {
        const std::string monitor = kPrograms[0];
        EXPECT_EQ(ReadFile(PathExists(monitor) ? monitor : SetAside(monitor)), c.monitor);
    }
}

INSTANTIATE_TEST_SUITE_P(ServiceQuiescing, AutoStart, testing::ValuesIn(kAutoStartCases),
                         simtest::CaseName());

// A cut while an installer rewrote the programs in place left each empty
// beside its whole set-aside copy, with the start marker. The next run,
// refused by the origin check, puts every whole copy back; so does one that
// installs with an installer that fails.
TEST(ServiceQuiescing, ASecondRunAfterACutInTheInstallerKeepsTheWholePrograms) {
    for (const int installerStatus : {-1, 1}) {
        SCOPED_TRACE(installerStatus);
        LayOutRouter(installerStatus < 0 ? Origin::None : Origin::V19Version);
        if (installerStatus >= 0) {
            MakePackage(std::string("/tmp/") + kUploadName, installerStatus);
        }
        for (const std::string& program : kPrograms) {
            WriteFile(SetAside(program), "whole " + program + "\n", 0755);
            WriteFile(program, "", 0755);
        }
        WriteFile("/etc/upgrade_started", "");
        EXPECT_EQ(RunUpgrader(DefaultArguments()).status, installerStatus < 0 ? 0 : 1);
        for (const std::string& program : kPrograms) {
            EXPECT_EQ(ReadFile(program), "whole " + program + "\n");
            EXPECT_FALSE(PathExists(SetAside(program))) << program;
        }
    }
}

// Unix time 1700000123: N = 1700000.
constexpr time_t kNow = 1700000123;

// Kept names have N - 1, N or N + 1 right after "ud": ud1699999000 starts with 1699999 and
// ud1700001 is the upper neighbour. Whatever follows those digits does not matter, as "ud1700000
// new" shows.
const char* const kKept[] = {"ud1700000999", "ud1699999000", "ud1700001", "ud1700000",
                             "ud1700000 new"};
// ud1699998999 starts with N - 2 and is one second older than the oldest kept name; ud1700002 is N
// + 2. The names with slashes become directories in /tmp, such as "ud$(touch ", with the file
// further down.
const char* const kRemoved[] = {"ud1699998999",
                                "udold",
                                "udtemp",
                                "ud",
                                "ud1700002",
                                "ud old upload",
                                "ud$(touch /tmp/pwned)",
                                "ud;rm -rf /etc",
                                "ud`touch /tmp/pwned`",
                                "udlink-to-directory",
                                "udlink-to-file",
                                "ud\nnewline"};

// The ASSERT_ macros need a void function, and a failed one returns from this helper only, not
// from the test that called it.
void LayOutUploads() {
    for (const char* name : kKept) {
        WriteFile(std::string("/tmp/") + name, "upload\n");
    }
    for (const char* name : kRemoved) {
        WriteFile(std::string("/tmp/") + name, "upload\n");
    }
    // A directory with a tree inside, and a link inside it leading out.
    ASSERT_EQ(unlink("/tmp/udtemp"), 0);
    // The loop above made udtemp a plain file, which had to go before a directory could take its
    // name.
    WriteFile("/tmp/udtemp/deeper/file", "x");
    WriteFile("/etc/keep/file", "outside\n");
    // A removal that followed this link would delete /etc/keep/file, which ExpectUploadsSorted()
    // reads back.
    ASSERT_EQ(symlink("/etc/keep", "/tmp/udtemp/escape"), 0);
    // Links are removed themselves; their targets stay.
    for (const char* link : {"/tmp/udlink-to-directory", "/tmp/udlink-to-file"}) {
        // The loop above created plain files under these names, and symlink() fails while a name
        // is taken.
        ASSERT_EQ(unlink(link), 0);
    }
    ASSERT_EQ(symlink("/etc/keep", "/tmp/udlink-to-directory"), 0);
    ASSERT_EQ(symlink("/etc/keep/file", "/tmp/udlink-to-file"), 0);
    // Not uploads, or not in /tmp/ itself.
    WriteFile("/tmp/xud1600000000", "other\n");
    // 1600000 is far below N - 1, so by their digits all three would be stale; only the prefix or
    // the folder spares them.
    WriteFile("/tmp/ramdisk/ud1600000000", "ramdisk upload\n");
    WriteFile("/home/ud1600000000", "elsewhere\n");
}

void ExpectUploadsSorted() {
    for (const char* name : kKept) {
        EXPECT_TRUE(PathExists(std::string("/tmp/") + name)) << name;
    }
    for (const char* name : kRemoved) {
        EXPECT_FALSE(PathExists(std::string("/tmp/") + name)) << name;
    }
    EXPECT_EQ(ReadFile("/etc/keep/file"), "outside\n");
    EXPECT_TRUE(PathExists("/tmp/xud1600000000"));
    EXPECT_TRUE(PathExists("/tmp/ramdisk/ud1600000000"));
    EXPECT_TRUE(PathExists("/home/ud1600000000"));
    // Exists only if a shell expanded one of the names that contain a touch command.
    EXPECT_FALSE(PathExists("/tmp/pwned"));
}

TEST(StaleUploads, KeepTheCurrentSpanAndItsNeighboursAndRemoveTheRestAsNames) {
    LayOutUploads();
    // The time is passed in, so this test needs neither the simulated clock nor a router layout.
    RemoveStaleUploads(kNow);
    ExpectUploadsSorted();
    EXPECT_THAT(Journal(), testing::IsEmpty()) << "no shell, no rm";
}

// The same in a real run, whose clock starts the span of kNow.
TEST(StaleUploads, ARunRemovesThemWithoutTheShell) {
    LayOutRouter(Origin::V19Version);
    LayOutUploads();
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    ExpectUploadsSorted();
    for (const std::string& command : Journal()) {
        EXPECT_EQ(command.find("rm"), std::string::npos) << command;
    }
}

TEST(ServiceQuiescing, RunAnnouncesStopsAndStartsInOrder) {
    LayOutRouter(Origin::V19Version);
    AwaitHelpers();
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    const std::vector<std::string> journal = Journal();
    // 32 is the 4 commands of Stage1Commands() plus the 28 of KillCommands(); the check also keeps
    // begin() + 32 within the journal.
    ASSERT_GE(journal.size(), 32u);
    EXPECT_THAT(std::vector<std::string>(journal.begin(), journal.begin() + 32),
                ElementsAreArray(Concat({Stage1Commands(), KillCommands()})));
    for (const char* marker : {"/etc/upgrade_started", "/tmp/ramdisk/zadu-wait-during-startup",
                               "/tmp/zadu-wait-during-startup"}) {
        EXPECT_EQ(ReadFile(marker), "") << marker;
    }
    EXPECT_TRUE(FeederStartedAndStopped());
    EXPECT_GT(LedWrites(), 0u);
}

// touch follows links: one planted at a marker's fixed name in /tmp must not
// make root create or touch a file elsewhere.
TEST(ServiceQuiescing, LinksPlantedAtTheWaitMarkersAreNotFollowed) {
    LayOutRouter(Origin::V19Version);
    // The target does not exist, so creating a file through either link would make it appear in
    // /etc.
    ASSERT_EQ(symlink("/etc/planted-marker", "/tmp/zadu-wait-during-startup"), 0);
    ASSERT_EQ(symlink("/etc/planted-marker", "/tmp/ramdisk/zadu-wait-during-startup"), 0);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    EXPECT_FALSE(PathExists("/etc/planted-marker"));
    for (const char* marker :
         {"/tmp/ramdisk/zadu-wait-during-startup", "/tmp/zadu-wait-during-startup"}) {
        struct stat st {};
        // lstat() describes the name itself where stat() would follow it, so a link still standing
        // here fails the S_ISREG check.
        ASSERT_EQ(lstat(marker, &st), 0) << marker;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << marker;
    }
}

TEST(ServiceQuiescing, MissingProgramsAreReportedByTheShellAndTheRunGoesOn) {
    LayOutRouter(Origin::V19Version);
    const Outcome outcome = RunUpgrader("/usr/sbin/no-feeder /usr/bin/no-flasher");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.err, testing::HasSubstr("/usr/sbin/no-feeder: not found"));
    EXPECT_THAT(outcome.err, testing::HasSubstr("/usr/bin/no-flasher: not found"));
    // No package was laid out, so the run gets as far as looking for one and ends there with
    // status 0.
    EXPECT_EQ(simtest::UpgradeLogMessages("/var/log/upgrade_log").back(),
              "Unable to locate upgrade file");
    EXPECT_EQ(WatchdogCount(), 5000u);
}

}  // namespace
