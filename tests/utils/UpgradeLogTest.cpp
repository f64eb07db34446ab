// The upgrade log: line format, time stamps under a set clock, failures.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/UpgradeLog.h"

using simtest::ReadFile;
using simtest::SetClock;
using vexo::upgrader::utils::LogToUpgradeLog;

namespace {

// One clock setting and the stamp it must give.
struct StampCase {
    const char* name;
    const char* clock;  // simulated local time, stopped
    const char* stamp;
};

// The day of the month has no leading zero; the month has one.
const StampCase kStampCases[] = {
    {"SingleDigitDay", "2026-03-05 07:04:09", "2026035 07:04:09"},
    {"TwoDigitDay", "2026-03-15 23:59:58", "20260315 23:59:58"},
    {"FirstOfNovember", "2026-11-01 00:00:00", "2026111 00:00:00"},
    {"EleventhOfJanuary", "2027-01-11 00:00:00", "20270111 00:00:00"},
    {"LastSecondOfYear", "2026-12-31 23:59:59", "20261231 23:59:59"},
    {"FirstSecondOfYear", "2027-01-01 00:00:00", "2027011 00:00:00"},
};

// Carries the parameter type only; the clock is set in the test itself.
class StampTest : public testing::TestWithParam<StampCase> {};

TEST_P(StampTest, LineIsStampDashMessage) {
    // The stamp is taken when the line is logged, so the clock has to be set first. For 5 March
    // 2026 it joins "2026", "03" and "5" to "2026035".
    SetClock(GetParam().clock);
    ASSERT_TRUE(LogToUpgradeLog("Running cleanup to allow for upgrade"));
    // The whole file is compared, which also shows that nothing else was written to it.
    EXPECT_EQ(ReadFile("/tmp/upgrade_log"),
              std::string(GetParam().stamp) + " - Running cleanup to allow for upgrade\n");
}

INSTANTIATE_TEST_SUITE_P(UpgradeLog, StampTest, testing::ValuesIn(kStampCases),
                         simtest::CaseName());

TEST(UpgradeLog, CreatesTheFileAndAppendsWithoutTruncating) {
    SetClock("2026-03-05 07:04:09");
    // A fixed mask makes the mode checked below independent of the one the test inherited.
    umask(022);
    ASSERT_TRUE(LogToUpgradeLog("first"));
    struct stat st {};
    ASSERT_EQ(stat("/tmp/upgrade_log", &st), 0);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // An empty message still makes a line, with the separator and its trailing space.
    ASSERT_TRUE(LogToUpgradeLog(""));
    // The message's own newline is kept and another is added, which leaves an empty line in the
    // log.
    ASSERT_TRUE(LogToUpgradeLog("Successful firmware upgrade\n"));
    // Only the start of a message is stamped; its second line stands bare.
    ASSERT_TRUE(LogToUpgradeLog("two\nlines"));
    EXPECT_EQ(ReadFile("/tmp/upgrade_log"),
              "2026035 07:04:09 - first\n"
              "2026035 07:04:09 - \n"
              "2026035 07:04:09 - Successful firmware upgrade\n\n"
              "2026035 07:04:09 - two\nlines\n");
}

TEST(UpgradeLog, FailsQuietlyWithoutAWritableTmp) {
    ASSERT_EQ(chmod("/tmp", 0555), 0);  // root inside has no capabilities
    // The log must not exist yet: a directory's write permission matters for creating a file, not
    // for appending to one.
    EXPECT_FALSE(LogToUpgradeLog("lost"));
    // Write permission is given back so that the missing directory is the only cause of the second
    // failure.
    ASSERT_EQ(chmod("/tmp", 01777), 0);
    // Moved aside rather than removed: a build tree under /tmp is visible
    // inside the router, so /tmp need not be empty.
    ASSERT_EQ(rename("/tmp", "/tmp.gone"), 0);
    EXPECT_FALSE(LogToUpgradeLog("lost"));
    EXPECT_FALSE(simtest::PathExists("/tmp.gone/upgrade_log"));
}

TEST(UpgradeLog, DoesNotFollowALinkPlantedAtTheWorkingPath) {
    simtest::WriteFile("/etc/shadow", "root:x:\n", 0600);
    ASSERT_EQ(symlink("/etc/shadow", "/tmp/upgrade_log"), 0);
    EXPECT_FALSE(LogToUpgradeLog("appended?"));
    // The content is checked as well, since a false result alone would not show that nothing went
    // through the link.
    EXPECT_EQ(ReadFile("/etc/shadow"), "root:x:\n");
}

TEST(UpgradeLog, ToolsCanSendLinesElsewhere) {
    using vexo::upgrader::utils::SetUpgradeLogDestination;
    using vexo::upgrader::utils::UpgradeLogDestination;
    // Discarding counts as success, so callers that check the result carry on as usual.
    SetUpgradeLogDestination(UpgradeLogDestination::Discard);
    EXPECT_TRUE(LogToUpgradeLog("nowhere"));
    // The destination stays set between calls, so it is put back for whatever logs next. Going
    // back must not bring out the discarded line either.
    SetUpgradeLogDestination(UpgradeLogDestination::WorkingFile);
    EXPECT_FALSE(simtest::PathExists("/tmp/upgrade_log"));
}

}  // namespace
