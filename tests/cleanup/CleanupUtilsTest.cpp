// The rotated-log series, oldest file first, and the kernel version test.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/cleanup/CleanupUtils.h"

using simtest::PathExists;
using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::IsEmpty;
namespace cu = vexo::upgrader::cleanup::utils;

namespace {

// Sets access and modification time alike, in whole seconds. lutimes() would stamp a symbolic link
// itself rather than its target, so a test about links must pass the target's path. A failed
// assertion here returns from this helper only; the calling test runs on.
void SetModificationTime(const std::string& path, long seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// The width of five is a minimum that pads with zeros: 12 gives log-00012.txt.gz and 9999 gives
// log-09999.txt.gz. 10000 also has five digits, so it looks like a name of the series although the
// cases list it as outside.
std::string HomeLog(int number) {
    char name[64];
    std::snprintf(name, sizeof(name), "/home/logs/log-%05d.txt.gz", number);
    return name;
}

// One log series with the functions that serve it, so that the same test bodies run for each. The
// order vector must hold the same numbers as files, since the test deletes its way through it and
// then expects nothing to be left.
struct SeriesCase {
    const char* name;
    cu::RotatedLog series;
    bool (*find)(long&);
    bool (*unlink)();
    std::string (*path)(int number);
    std::vector<int> files;    // laid out
    std::vector<int> order;    // oldest first
    std::vector<int> ignored;  // numbers outside the series, laid out too
    int directory;             // a directory named like a file of the series
};

// In the two /var/log series the highest number is the oldest file, while in /home/logs it is the
// lowest. The ignored numbers sit just outside the accepted range, such as 0 and 51 around 1 to
// 50.
const SeriesCase kSeriesCases[] = {
    {"SystemLog",
     cu::RotatedLog::VarLogSyslog,
     cu::FindEarliestVarLogSyslogTime,
     cu::UnlinkEarliestVarLogSyslogTime,
     [](int number) { return "/var/log/sys.log." + std::to_string(number) + ".gz"; },
     {3, 7},
     {7, 3},
     {0, 51},
     9},
    {"Messages",
     cu::RotatedLog::VarLogMessage,
     cu::FindEarliestVarLogMessageTime,
     cu::UnlinkEarliestVarLogMessage,
     [](int number) { return "/var/log/messages." + std::to_string(number) + ".gz"; },
     {1, 50},
     {50, 1},
     {0, 51, 100},
     2},
    {"HomeLogs",
     cu::RotatedLog::HomeLog,
     cu::FindEarliestHomeLogTime,
     cu::UnlinkEarliestHomeLogFile,
     HomeLog,
     {340, 12, 9999},
     {12, 340, 9999},
     {10000},
     3},
};

class SeriesTest : public testing::TestWithParam<SeriesCase> {
protected:
    void SetUp() override {
        for (const int number : GetParam().files) {
            const std::string path = GetParam().path(number);
            WriteFile(path, "rotated");
            // The time encodes the number, so a reported time tells which file was chosen. In the
            // /var/log series it also runs against the expected order: file 7 gets 1000007 and
            // file 3 gets 1000003, yet 7 must come first. Choosing by smallest time would fail
            // there.
            SetModificationTime(path, 1000000 + number);
        }
        for (const int number : GetParam().ignored) {
            WriteFile(GetParam().path(number), "not of the series");
        }
        // The directory's number would be picked ahead of a real file if directories counted: 9
        // comes before 7, 2 before 1 once 50 is gone, and 3 before 12.
        ASSERT_EQ(mkdir(GetParam().path(GetParam().directory).c_str(), 0755), 0);
    }
};

TEST_P(SeriesTest, FindAndUnlinkTakeTheOldestFileFirst) {
    for (const int number : GetParam().order) {
        const std::string path = GetParam().path(number);
        SCOPED_TRACE(path);
        long time = -1;
        EXPECT_TRUE(GetParam().find(time));
        EXPECT_EQ(time, 1000000 + number);
        std::string oldest;
        EXPECT_TRUE(cu::FindEarliestRotatedLog(GetParam().series, oldest));
        EXPECT_EQ(oldest, path);
        // Shows that the two lookups left the file alone, so its absence below is the work of the
        // unlink call.
        ASSERT_TRUE(PathExists(path));
        EXPECT_TRUE(GetParam().unlink());
        EXPECT_FALSE(PathExists(path));
    }
    // With the series used up, the lookups must return false and leave their output argument as it
    // was; the start values -1 and "unchanged" would reveal a write.
    long time = -1;
    EXPECT_FALSE(GetParam().find(time));
    EXPECT_EQ(time, -1);
    std::string oldest = "unchanged";
    EXPECT_FALSE(cu::FindEarliestRotatedLog(GetParam().series, oldest));
    EXPECT_EQ(oldest, "unchanged");
    EXPECT_FALSE(GetParam().unlink());
    for (const int number : GetParam().ignored) {
        EXPECT_TRUE(PathExists(GetParam().path(number)));
    }
    EXPECT_TRUE(PathExists(GetParam().path(GetParam().directory)));
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

TEST_P(SeriesTest, FailedDeletionStillCountsAndTheFileIsFoundAgain) {
    const std::string path = GetParam().path(GetParam().order[0]);
    const std::string directory = path.substr(0, path.rfind('/'));
    // Removing a file needs write permission on its directory, not on the file. Mode 0555 takes
    // that away but still allows listing and lookup, so the file can be found and not deleted.
    ASSERT_EQ(chmod(directory.c_str(), 0555), 0);  // root inside has no capabilities
    // True here means that a file was found, not that it is gone. A caller that loops until false
    // would therefore not end while deletion keeps failing.
    EXPECT_TRUE(GetParam().unlink());
    EXPECT_TRUE(PathExists(path));
    long time = -1;
    EXPECT_TRUE(GetParam().find(time));
    EXPECT_EQ(time, 1000000 + GetParam().order[0]);
}

INSTANTIATE_TEST_SUITE_P(RotatedLogs, SeriesTest, testing::ValuesIn(kSeriesCases),
                         simtest::CaseName());

TEST(RotatedLogs, LinksAreFollowed) {
    WriteFile("/var/log/archive/old", "rotated");
    SetModificationTime("/var/log/archive/old", 4242);
    ASSERT_EQ(symlink("/var/log/archive/old", "/var/log/sys.log.5.gz"), 0);
    // A dangling link. Number 8 would come before 5, so the lookup has to pass over it to reach
    // 4242, and it still has to yield nothing at the end, when this link alone remains.
    ASSERT_EQ(symlink("/var/log/archive/missing", "/var/log/sys.log.8.gz"), 0);
    long time = 0;
    EXPECT_TRUE(cu::FindEarliestVarLogSyslogTime(time));
    EXPECT_EQ(time, 4242);
    EXPECT_TRUE(cu::UnlinkEarliestVarLogSyslogTime());
    EXPECT_FALSE(PathExists("/var/log/sys.log.5.gz"));
    EXPECT_TRUE(PathExists("/var/log/archive/old"));  // the link goes, not its target
    EXPECT_FALSE(cu::FindEarliestVarLogSyslogTime(time));
}

// Zero is a valid time, so only the return value tells whether a file was found. Starting from -1
// proves that the zero was written.
TEST(RotatedLogs, TimeZeroIsReportedAsIs) {
    WriteFile("/var/log/messages.3.gz", "rotated");
    SetModificationTime("/var/log/messages.3.gz", 0);
    long time = -1;
    EXPECT_TRUE(cu::FindEarliestVarLogMessageTime(time));
    EXPECT_EQ(time, 0);
}

constexpr const char* kVersion108 =
    "Linux version 2.6.35.3-00108-g29117d2 (builder@vexo) (gcc version 4.4.4 (GCC) ) #1 PREEMPT "
    "Mon Jun 2 "
    "10:00:00 UTC 2014\n";
constexpr const char* kVersionPlain =
    "Linux version 2.6.35.3 (builder@vexo) (gcc version 4.4.4 (GCC) ) #1 PREEMPT Mon Jun 2 "
    "10:00:00 UTC "
    "2014\n";

// 117 characters, then the release: "2.6.35.3-00" ends exactly at byte 128.
const std::string kLongPrefix = "Linux version " + std::string(102, 'x') + " ";

struct KernelCase {
    const char* name;
    std::string version;
    const char* text;
    bool matches;
};

const KernelCase kKernelCases[] = {
    {"SuffixedRelease", kVersion108, "2.6.35.3-00108-g29117d2", true},
    {"PlainTextIsNotASuffixedRelease", kVersion108, "2.6.35.3 (", false},
    {"PlainRelease", kVersionPlain, "2.6.35.3 (", true},
    {"SuffixedTextIsNotThePlainRelease", kVersionPlain, "2.6.35.3-00108-g29117d2", false},
    {"CaseSensitive", kVersionPlain, "LINUX VERSION", false},
    {"EmptyTextMatches", kVersionPlain, "", true},
    {"EndsAtByte128", kLongPrefix + "2.6.35.3-00", "2.6.35.3-00", true},
    {"BeyondByte128", kLongPrefix + "2.6.35.3-00108-g29117d2 (builder@vexo)\n", "2.6.35.3-00108",
     false},
};

class KernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelTest, SearchesTheFirst128Bytes) {
    WriteFile("/proc/version", GetParam().version);
    // Starting from both values shows that the answer is written on a match and on a mismatch, not
    // merely left at a lucky initial value.
    for (const bool before : {false, true}) {
        bool matches = before;
        EXPECT_TRUE(cu::MatchesKernelVersion(GetParam().text, matches));
        EXPECT_EQ(matches, GetParam().matches);
    }
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(KernelVersion, KernelTest, testing::ValuesIn(kKernelCases),
                         simtest::CaseName());

struct UnreadableVersionCase {
    const char* name;
    mode_t mode;
    const char* content;
    const char* line;
};

// Mode 0 makes the open fail; an empty file opens but yields no bytes. Each failure has its own
// log line.
const UnreadableVersionCase kUnreadableVersionCases[] = {
    {"CannotBeOpened", 0, kVersionPlain, "Unable to open /proc/version"},
    {"Empty", 0444, "", "Unsuccessful read from /proc/version"},
};

class UnreadableVersionTest : public testing::TestWithParam<UnreadableVersionCase> {};

TEST_P(UnreadableVersionTest, FailsWithOneLineAndLeavesTheAnswer) {
    WriteFile("/proc/version", GetParam().content, GetParam().mode);
    for (const bool before : {false, true}) {
        bool matches = before;
        // An empty text matches any version that can be read, so false here can only come from the
        // failed read.
        EXPECT_FALSE(cu::MatchesKernelVersion("", matches));
        EXPECT_EQ(matches, before);
    }
    // The line appears twice because the loop makes two calls and each logs its own failure.
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(GetParam().line, GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(KernelVersion, UnreadableVersionTest,
                         testing::ValuesIn(kUnreadableVersionCases), simtest::CaseName());

}  // namespace
