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
