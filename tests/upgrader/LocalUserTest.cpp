// A local user with a shell, who is not root, steers nothing of a run: each
// case plants what they can as a real process of theirs (uid 4242), so that
// the sticky bit, modes and protected hard links hold them as on a router.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"

using simtest::AsLocalUser;
using simtest::Journal;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace upgradertest;

namespace {

const std::string kUpload = std::string("/tmp/") + kUploadName;
const std::string kRamdiskMarker = "/tmp/ramdisk/zadu-wait-during-startup";
const std::string kTmpMarker = "/tmp/zadu-wait-during-startup";
// Where a link that the user plants at a marker's name leads; touch through
// it would make it.
constexpr const char* kMarkerTarget = "/etc/made-through-a-link";

std::vector<std::string> Log() { return simtest::UpgradeLogMessages("/var/log/upgrade_log"); }

// /tmp/ramdisk as the user leaves it, with a package of theirs and a link at
// the wait marker's name in what it leads to.
struct RamdiskCase {
    std::string name;
    std::string plant;   // run as the local user
    std::string reason;  // why the run passes it over
};

const std::string kTheirPackage = "/tmp/mine/ud1700000001";

const RamdiskCase kRamdiskCases[] = {
    {"MissingAndMadeALinkToTheirFolder", "mkdir /tmp/mine && ln -s /tmp/mine /tmp/ramdisk",
     "a symbolic link"},
    {"MissingAndMadeTheirFolder", "mkdir /tmp/ramdisk && ln -s /tmp/ramdisk /tmp/mine",
     "another user's directory"},
    {"RootsFolderOpenToAll", "ln -s /tmp/ramdisk /tmp/mine", "a directory that others can write"},
};

class Ramdisk : public testing::TestWithParam<RamdiskCase> {};

TEST_P(Ramdisk, NotRootsAloneIsPassedOverAndNothingRunsThroughIt) {
    const RamdiskCase& c = GetParam();
    LayOutRouter(Origin::V19Version);
    MakePackage(kUpload);
    ASSERT_EQ(chmod(kUpload.c_str(), 0644), 0);
    if (c.name == "RootsFolderOpenToAll") {
        ASSERT_EQ(chmod("/tmp/ramdisk", 0777), 0);
    } else {
        ASSERT_EQ(rmdir("/tmp/ramdisk"), 0);
    }
    ASSERT_EQ(AsLocalUser(c.plant + " && cp " + kUpload + " " + kTheirPackage + " && ln -s " +
                          kMarkerTarget + " /tmp/mine/zadu-wait-during-startup"),
              0);

    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);

    const std::vector<std::string> log = Log();
    EXPECT_THAT(log, Contains("Passing over /tmp/ramdisk/: " + c.reason));
    EXPECT_THAT(log, Contains("Unable to take " + kRamdiskMarker + ": " + c.reason));
    EXPECT_THAT(log, Contains("Unable to locate upgrade file in ramdisk"));
    EXPECT_THAT(log, Contains("Successful firmware upgrade"));
    // The administrator's upload was installed; theirs is where they left it.
    EXPECT_FALSE(PathExists(kUpload));
    EXPECT_TRUE(PathExists(kTheirPackage));
    EXPECT_FALSE(PathExists(kMarkerTarget));
    const std::vector<std::string> journal = Journal();
    EXPECT_THAT(journal, Not(Contains("umount /tmp/ramdisk/")));
    EXPECT_THAT(journal, Not(Contains("touch " + kRamdiskMarker)));
    EXPECT_THAT(journal, Contains("touch " + kTmpMarker));
}

INSTANTIATE_TEST_SUITE_P(LocalUser, Ramdisk, testing::ValuesIn(kRamdiskCases), simtest::CaseName());

// A folder of theirs at the marker's name, with a link inside that root may
// not remove: the name cannot be taken, so touch never runs on it.
TEST(LocalUser, AWaitMarkerTheRunCannotTakeIsLoggedAndNeverTouched) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kUpload);
    ASSERT_EQ(AsLocalUser("mkdir " + kTmpMarker + " && ln -s " + kMarkerTarget + " " + kTmpMarker +
                          "/inside"),
              0);

    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);

    EXPECT_THAT(Log(), Contains("Unable to take " + kTmpMarker + ": Permission denied"));
    EXPECT_THAT(Journal(), Not(Contains("touch " + kTmpMarker)));
    EXPECT_THAT(Journal(), Contains("touch " + kRamdiskMarker));
    EXPECT_FALSE(PathExists(kMarkerTarget));
    struct stat st {};
    ASSERT_EQ(lstat(kTmpMarker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, simtest::kLocalUser);
}

// On a first run, a second name for a file of root's that they may write:
// the run neither writes its lines into that file nor takes its text.
TEST(LocalUser, AHardLinkAtTheWorkingLogOfAFirstRunIsNotTheLog) {
    LayOutRouter(Origin::V19Version);
    ASSERT_EQ(unlink("/var/log/upgrade_log"), 0);
    MakePackage(kUpload);
    const std::string forged = "20231114 22:13:20 - Successful firmware upgrade (forged)\n";
    WriteFile("/etc/shared-notes", forged, 0666);
    ASSERT_EQ(AsLocalUser("ln /etc/shared-notes /tmp/upgrade_log"), 0);

    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);

    EXPECT_EQ(ReadFile("/etc/shared-notes"), forged);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Upg: V0.1.0: Beginning upgrade");
    EXPECT_THAT(ReadFile("/var/log/upgrade_log"), Not(HasSubstr("forged")));
    EXPECT_THAT(log, Contains("Successful firmware upgrade"));
}

// Started under umask 000, the run still makes its files closed to others:
// the working log, the lasting log and the start marker are 0644, and the
// user cannot add a line.
TEST(LocalUser, UnderUmask000TheRunsFilesAreNotTheirsToWrite) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kUpload, 1);
    BeforeCommand("/bin/umount", "stat -c %a /tmp/upgrade_log > /sim/working-log-mode; " +
                                     std::string(simtest::kAsLocalUser) +
                                     " 'echo forged >> /tmp/upgrade_log'");
    const mode_t before = umask(0);
    const Outcome outcome = RunUpgrader(DefaultArguments());
    umask(before);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(ReadFile("/sim/working-log-mode"), "644\n");
    EXPECT_THAT(ReadFile("/var/log/upgrade_log"), Not(HasSubstr("forged")));
    for (const char* path : {"/var/log/upgrade_log", "/etc/upgrade_started"}) {
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    }
}

// Entry names of a folder in listing order.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dir != nullptr) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        names.push_back(entry->d_name);
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

// The user plants a package under the name that a path cut to 31
// characters would make of the administrator's long upload name: the
// administrator's upload is the one installed.
TEST(LocalUser, AFilePlantedUnderTheCutNameOfALongUploadIsNotInstalled) {
    LayOutRouter(Origin::V19Version);
    const std::string name = std::string(kUploadName) + "-from-the-administrator";
    const std::string cut = name.substr(0, 31 - std::string("/tmp//").size());
    MakePackage("/etc/staged-upload");
    ASSERT_EQ(chmod("/etc/staged-upload", 0644), 0);
    ASSERT_EQ(AsLocalUser("cp /etc/staged-upload /tmp/" + cut), 0);
    // The upload comes after: /tmp lists its newest entry first.
    ASSERT_EQ(rename("/etc/staged-upload", ("/tmp/" + name).c_str()), 0);
    const std::vector<std::string> listing = Listing("/tmp");
    ASSERT_LT(std::find(listing.begin(), listing.end(), name),
              std::find(listing.begin(), listing.end(), cut));

    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);

    EXPECT_THAT(Log(), Contains("Successful firmware upgrade"));
    EXPECT_FALSE(PathExists("/tmp/" + name)) << "the upload installed is removed";
    EXPECT_TRUE(PathExists("/tmp/" + cut));
}

}  // namespace
