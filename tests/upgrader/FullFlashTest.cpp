// A full flash at the end of a run: an installer that fills the root
// filesystem and succeeds, and a flash already full before the installer.
// /tmp is RAM of its own here, as on the router, so the working log keeps
// every line while the root is full. The start marker goes only with the
// success line on the flash, and a keyed router's security counter that
// the installer leaves no room for is stored all the same, or the marker
// stays and the next run still counts the higher copy.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"

using simtest::PathExists;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using namespace upgradertest;

namespace {

const std::string kUpload = std::string("/tmp/ramdisk/") + kUploadName;
const std::string kLasting = "/var/log/upgrade_log";
const std::string kWorking = "/tmp/upgrade_log";
const std::string kMarker = "/etc/upgrade_started";
const std::string kRoom = "/var/log/.upgrade_log.room";
const std::string kSuccess = "Successful firmware upgrade";
// Writes zeros to the root until it is full, then goes on.
const std::string kFillTheRoot = "cat /dev/zero > /filler 2> /dev/null";

struct FullFlashCase {
    std::string name;
    std::string atUnmount;  // shell commands run when the run unmounts the RAM disk
    std::string installerAction;
    std::string why;  // empty: the success reaches the flash
    std::string noRoom{};
    bool roomStays = false;  // where nothing of /var/log can be removed
};

const std::string kNotOnFlash = "Unable to put the successful upgrade on the flash: ";
const std::string kMarkerStays = "; /etc/upgrade_started stays";

const FullFlashCase kCases[] = {
    {"InstallerFillsTheFlash", "", kFillTheRoot, ""},
    {"FlashFullBeforeTheInstaller", kFillTheRoot, "",
     kNotOnFlash + "No space left on device" + kMarkerStays,
     "Unable to make room for upgrade_log on the flash: No space left on device"},
    // Root in the simulated router has no capabilities: nothing is written
    // to /var/log any more.
    {"InstallerClosesTheLogFolder", "", "chmod 0555 /var/log",
     kNotOnFlash + "Permission denied" + kMarkerStays, "", true},
};

class FullFlash : public testing::TestWithParam<FullFlashCase> {};

TEST_P(FullFlash, TheMarkerGoesOnlyWithTheSuccessOnTheFlash) {
    const FullFlashCase& c = GetParam();
    LayOutRouter(Origin::V19Version);
    MakePackage(kUpload, 0, 5, kPackageSize, c.installerAction);
    if (!c.atUnmount.empty()) {
        BeforeCommand("/bin/umount", c.atUnmount);
    }
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    ASSERT_EQ(simtest::ReadFile("/sim/installer.log"),
              "/home/tmp/fs-validator /home/tmp/filesystem.db: sample filesystem database\n");
    const std::vector<std::string> lasting = simtest::UpgradeLogMessages(kLasting);
    ASSERT_GE(lasting.size(), 2u);
    EXPECT_EQ(lasting.front(), kEarlierRun);
    EXPECT_EQ(PathExists(kRoom), c.roomStays);
    if (c.why.empty()) {
        EXPECT_THAT(std::vector<std::string>(lasting.end() - 2, lasting.end()),
                    ElementsAre(kSuccess, "(continued) "));
        EXPECT_FALSE(PathExists(kMarker));
        EXPECT_FALSE(PathExists(kWorking));
        return;
    }
    // The lasting log stays whole, as far as it got; the working log holds
    // the rest, and why the marker stays.
    EXPECT_TRUE(PathExists(kMarker));
    EXPECT_THAT(lasting, Not(Contains(kSuccess)));
    const std::vector<std::string> working = simtest::UpgradeLogMessages(kWorking);
    ASSERT_GE(working.size(), lasting.size() + 3);
    EXPECT_TRUE(std::equal(lasting.begin(), lasting.end(), working.begin()));
    EXPECT_THAT(std::vector<std::string>(working.end() - 4, working.end()),
                ElementsAre(kSuccess, "(continued) ", c.why,
                            "Unable to move upgrade_log back to /var/log/"));
    if (!c.noRoom.empty()) {
        EXPECT_THAT(working, Contains(c.noRoom));
    }
    EXPECT_THAT(simtest::Syslog(), Contains("err " + c.why));
}

INSTANTIATE_TEST_SUITE_P(FullFlash, FullFlash, testing::ValuesIn(kCases), simtest::CaseName());

const std::string kKeyedUpgrader = UPGRADER_KEYED;
const std::string kFirstKey = std::string(SIGNING_DIR) + "/first.key";
const std::string kCounterFolder = "/var/lib/upgrader";
const std::string kCounterFile = kCounterFolder + "/security_counter";
const std::string kCounterRecord = "/etc/upgrade_security_counter";

struct CounterCase {
    std::string name;
    std::string installerAction;  // during the installation of counter 7 over 5
    std::string storeLine;
    bool stored;                     // in the copy in /var/lib/upgrader
    std::vector<std::string> found;  // what the next run logs of the copies
};

const CounterCase kCounterCases[] = {
    {"InstallerFillsTheFlash", kFillTheRoot, "Security counter stored: 7", true, {}},
    // A directory that root in the simulated router cannot empty (on the
    // router root can): the copy in /etc is stored all the same, and counts.
    {"InstallerBlocksTheCounterFile",
     "rm " + kCounterFile + " && mkdir -p " + kCounterFile + "/inside && chmod 0555 " +
         kCounterFile,
     "Unable to store security counter 7: Permission denied" + kMarkerStays,
     false,
     {"Security counter file " + kCounterFile +
      " is a directory, not a regular file; unable to repair it: Permission denied"}},
};

class FullFlashCounter : public testing::TestWithParam<CounterCase> {};

TEST_P(FullFlashCounter, NeverFallsBackInSilence) {
    const CounterCase& c = GetParam();
    LayOutRouter(Origin::V19Version);
    for (const std::string& copy : {kCounterFile, kCounterRecord}) {
        simtest::WriteFile(copy, CounterFileText(5));
    }
    ASSERT_EQ(chmod(kCounterFolder.c_str(), 0700), 0);
    MakeSignedPackage(kUpload, kFirstKey, 0, "--security-counter 7", c.installerAction);
    EXPECT_EQ(RunUpgrader(DefaultArguments(), kKeyedUpgrader).status, 1);
    ASSERT_THAT(simtest::UpgradeLogMessages(kLasting), Contains(kSuccess));
    EXPECT_THAT(simtest::UpgradeLogMessages(kLasting), Contains(c.storeLine));
    EXPECT_EQ(PathExists(kMarker), !c.stored);
    if (c.stored) {
        EXPECT_EQ(simtest::ReadFile(kCounterFile), CounterFileText(7));
    } else {
        EXPECT_THAT(simtest::Syslog(), Contains("err " + c.storeLine));
    }
    EXPECT_EQ(simtest::ReadFile(kCounterRecord), CounterFileText(7));

    // The next run refuses the release below the one installed.
    (void)unlink("/filler");
    LayOutRouter(Origin::V19Version);
    MakeSignedPackage(kUpload, kFirstKey, 0, "--security-counter 5");
    EXPECT_EQ(RunUpgrader(DefaultArguments(), kKeyedUpgrader).status, 0);
    const std::vector<std::string> log = simtest::UpgradeLogMessages(kLasting);
    std::vector<std::string> counted;
    std::copy_if(log.begin(), log.end(), std::back_inserter(counted),
                 [](const std::string& line) { return line.rfind("Security counter", 0) == 0; });
    EXPECT_EQ(counted, c.found);
    EXPECT_EQ(log.back(), "Unable to parse file: security counter 5 is below the router's 7");
}

INSTANTIATE_TEST_SUITE_P(FullFlash, FullFlashCounter, testing::ValuesIn(kCounterCases),
                         simtest::CaseName());

}  // namespace
