// Installed-file checks: permission bits, links, link targets and the
// compression attribute, each with verbose on and off.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/InstalledFiles.h"

using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

namespace utils = vexo::upgrader::utils;

// Runs the installed-file checks on real files in a simulated router and compares both the answer
// and the exact log text. Three checks are table driven: a case's layout builds kPath, then
// ExpectSameAnswerQuietAndVerbose calls the check quiet and verbose. The compression check has
// separate tests, since it takes no verbose switch and hands its result back through a reference.
// The layouts share fixed paths and need kPath to be absent at the start, because symlink and
// mkdir fail on a name that exists.
constexpr const char* kPath = "/usr/bin/tool";
// Only LinkToFile creates this file. Elsewhere the path is just text to compare with, as reading a
// link does not need its target to exist.
constexpr const char* kTarget = "/usr/lib/tool.real";

// Lays out kPath as the case needs.
using Layout = std::function<void()>;

// A failed ASSERT returns from this helper only, so the tests wrap the layout call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void RegularFile(mode_t mode) {
    WriteFile(kPath, "#!/bin/sh\n");
    // An explicit chmod gives the exact mode, set-id and sticky bits included, whatever the umask
    // took away at creation.
    ASSERT_EQ(chmod(kPath, mode), 0);
}

// symlink stores the text as given and does not look at the target, so the same helper makes
// relative and dangling links.
void LinkTo(const std::string& target) { ASSERT_EQ(symlink(target.c_str(), kPath), 0); }

void LinkToFile(mode_t mode) {
    WriteFile(kTarget, "binary\n");
    // chmod follows links and is applied to the target here, so the file's mode differs from the
    // link's own 0777. That tells a check that follows the link from one that reads the link
    // itself.
    ASSERT_EQ(chmod(kTarget, mode), 0);
    LinkTo(kTarget);
}

// kPath a link to a sparse file of 3 GiB on the 4 GiB filesystem, made with
// 64-bit calls whatever off_t is.
void LinkToFileOf3GiB(mode_t mode) {
    WriteFile("/sim/big/3g", "");
    // 3 << 30 is 3221225472 bytes, above the 2147483647 that a signed 32-bit off_t can hold, so a
    // stat or open limited to that size fails with EOVERFLOW. Growing the empty file allocates no
    // data blocks.
    ASSERT_EQ(truncate64("/sim/big/3g", off64_t{3} << 30), 0);
    ASSERT_EQ(chmod("/sim/big/3g", mode), 0);
    LinkTo("/sim/big/3g");
}

// A target of 200 bytes: longer than any fixed 128-byte read.
const std::string kLongTarget = "/usr/lib/" + std::string(187, 'x') + ".so.4";

// Each check runs twice: quiet first (nothing logged), then verbose, with the
// same answer both times.
template <typename Check>
void ExpectSameAnswerQuietAndVerbose(Check check, bool answer,
                                     const std::vector<std::string>& explanation) {
    // The quiet call has to come first: once the verbose call has logged its explanation, an empty
    // log could no longer be expected.
    EXPECT_EQ(check(false), answer);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
    EXPECT_EQ(check(true), answer);
    // An empty explanation matches only an empty log, so a check that succeeds must stay silent
    // even when verbose.
    EXPECT_THAT(UpgradeLogMessages(), ElementsAreArray(explanation));
}

struct PermissionCase {
    const char* name;
    // A function, because the table is built during static initialisation. The file system must
    // not be touched until the test body runs.
    Layout layout;
    // Passed to the check as it stands, including bits above 0777.
    uint32_t expected;
    bool answer;
    // The log prints modes in decimal, so 0755 appears as 493 and 0644 as 420.
    std::vector<std::string> explanation;
};

// The actual mode is cut to its low nine bits and the expected one is not. A file of mode 04755
// compares as 493, which equals an expected 0755, but an expected 04755 stays 2541 (2048 + 493)
// and cannot match. Links are followed, so a dangling one fails in stat just like an absent path.
const PermissionCase kPermissionCases[] = {
    {"Mode644Against755",
     [] { RegularFile(0644); },
     0755,
     false,
     {"Expected permissions 493", "(continued) Actual permissions 420"}},
    {"Mode755Matches", [] { RegularFile(0755); }, 0755, true, {}},
    {"ModeZeroMatchesZero", [] { RegularFile(0); }, 0, true, {}},
    {"SetUserIdIsNotCompared", [] { RegularFile(04755); }, 0755, true, {}},
    {"SetGroupIdAndStickyAreNotCompared", [] { RegularFile(03775); }, 0775, true, {}},
    {"ExpectedSetUserIdNeverMatches",
     [] { RegularFile(04755); },
     04755,
     false,
     {"Expected permissions 2541", "(continued) Actual permissions 493"}},
    {"LinkIsFollowedToItsFile", [] { LinkToFile(0700); }, 0700, true, {}},
    {"LinkOwnBitsDoNotCount",
     [] { LinkToFile(0600); },
     0777,
     false,
     {"Expected permissions 511", "(continued) Actual permissions 384"}},
    {"DanglingLink",
     [] { LinkTo("/usr/lib/missing"); },
     0777,
     false,
     {"Unable to stat /usr/bin/tool"}},
    {"Missing", [] {}, 0644, false, {"Unable to stat /usr/bin/tool"}},
    {"FileOf3GiBMatches", [] { LinkToFileOf3GiB(0640); }, 0640, true, {}},
    {"FileOf3GiBAgainst755",
     [] { LinkToFileOf3GiB(0640); },
     0755,
     false,
     {"Expected permissions 493", "(continued) Actual permissions 416"}},
};

class VerifyPermissionsTest : public testing::TestWithParam<PermissionCase> {};

TEST_P(VerifyPermissionsTest, AnswersAndExplains) {
    ASSERT_NO_FATAL_FAILURE(GetParam().layout());
    // The lambda needs no capture because GetParam is a static member of the fixture and kPath is
    // a constant.
    ExpectSameAnswerQuietAndVerbose(
        [](bool verbose) { return utils::VerifyPermissions(kPath, GetParam().expected, verbose); },
        GetParam().answer, GetParam().explanation);
}

INSTANTIATE_TEST_SUITE_P(InstalledFiles, VerifyPermissionsTest, testing::ValuesIn(kPermissionCases),
                         simtest::CaseName());

struct LinkCase {
    const char* name;
    Layout layout;
    bool answer;
    std::vector<std::string> explanation;
};

// The link itself is examined, so a dangling one still counts. The message gives the whole st_mode
// in decimal, file type included: a regular file of mode 0644 is 32768 + 420 = 33188, with 04755
// it is 32768 + 2541 = 35309, and a directory of mode 0755 is 16384 + 493 = 16877. The directory
// case relies on a umask that leaves 0755 intact.
const LinkCase kLinkExistsCases[] = {
    {"Link", [] { LinkToFile(0755); }, true, {}},
    {"DanglingLink", [] { LinkTo("/usr/lib/missing"); }, true, {}},
    {"LinkWithLongTarget", [] { LinkTo(kLongTarget); }, true, {}},
    {"RegularFile", [] { RegularFile(0644); }, false, {"Link /usr/bin/tool has mode 33188"}},
    {"SetUserIdFile", [] { RegularFile(04755); }, false, {"Link /usr/bin/tool has mode 35309"}},
    {"Directory",
     [] { ASSERT_EQ(mkdir(kPath, 0755), 0); },
     false,
     {"Link /usr/bin/tool has mode 16877"}},
    {"Missing", [] {}, false, {"Unable to lstat /usr/bin/tool"}},
};

class LinkExistsTest : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkExistsTest, AnswersAndExplains) {
    ASSERT_NO_FATAL_FAILURE(GetParam().layout());
    ExpectSameAnswerQuietAndVerbose([](bool verbose) { return utils::LinkExists(kPath, verbose); },
                                    GetParam().answer, GetParam().explanation);
}

INSTANTIATE_TEST_SUITE_P(InstalledFiles, LinkExistsTest, testing::ValuesIn(kLinkExistsCases),
                         simtest::CaseName());

struct TargetCase {
    const char* name;
    Layout layout;
    // Compared with the text stored in the link, without resolving either path, so one trailing
    // slash is enough to differ.
    std::string expected;
    bool answer;
    std::vector<std::string> explanation;
};

// The case with the first 128 bytes catches a reader with a fixed buffer: it would cut the stored
// target to exactly the expected text and answer true. This table copies kLongTarget while it is
// being initialised, so that string must stay defined above it. A regular file and an absent path
// give the same message, since readlink fails on both.
const TargetCase kVerifyLinkCases[] = {
    {"SameTarget", [] { LinkToFile(0755); }, kTarget, true, {}},
    {"RelativeTarget", [] { LinkTo("../lib/tool.real"); }, "../lib/tool.real", true, {}},
    {"DanglingLinkWithTheTarget", [] { LinkTo("/usr/lib/missing"); }, "/usr/lib/missing", true, {}},
    {"TrailingSlashDiffers",
     [] { LinkToFile(0755); },
     std::string(kTarget) + "/",
     false,
     {"Current Target is /usr/lib/tool.real",
      "(continued) Expected Target is /usr/lib/tool.real/"}},
    {"OtherTarget",
     [] { LinkTo("/usr/lib/tool.old"); },
     kTarget,
     false,
     {"Current Target is /usr/lib/tool.old", "(continued) Expected Target is /usr/lib/tool.real"}},
    {"LongTargetWhole", [] { LinkTo(kLongTarget); }, kLongTarget, true, {}},
    {"LongTargetByItsFirst128Bytes",
     [] { LinkTo(kLongTarget); },
     kLongTarget.substr(0, 128),
     false,
     {"Current Target is " + kLongTarget,
      "(continued) Expected Target is " + kLongTarget.substr(0, 128)}},
    {"RegularFile",
     [] { RegularFile(0644); },
     kTarget,
     false,
     {"Unable to read link from /usr/bin/tool"}},
    {"Missing", [] {}, kTarget, false, {"Unable to read link from /usr/bin/tool"}},
};

class VerifyLinkTest : public testing::TestWithParam<TargetCase> {};

TEST_P(VerifyLinkTest, AnswersAndExplains) {
    ASSERT_NO_FATAL_FAILURE(GetParam().layout());
    ExpectSameAnswerQuietAndVerbose(
        [](bool verbose) { return utils::VerifyLink(kPath, GetParam().expected, verbose); },
        GetParam().answer, GetParam().explanation);
}

INSTANTIATE_TEST_SUITE_P(InstalledFiles, VerifyLinkTest, testing::ValuesIn(kVerifyLinkCases),
                         simtest::CaseName());

// /home is ext4 here, which keeps the attribute; the rest of the root is tmpfs.
void SetCompressionAttribute(const std::string& path) {
    // Read access is enough for both ioctls. O_LARGEFILE lets the 3 GiB file open even where off_t
    // has 32 bits.
    const int fd = open(path.c_str(), O_RDONLY | O_LARGEFILE);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set of flags, so the current ones are read first and only
    // the compression bit is added.
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_COMPR_FL;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    close(fd);
}

TEST(CheckForCompressionFlag, ReportsTheAttribute) {
    WriteFile("/home/compressed", "data");
    ASSERT_NO_FATAL_FAILURE(SetCompressionAttribute("/home/compressed"));
    WriteFile("/home/plain", "data");
    ASSERT_EQ(mkdir("/home/dir", 0755), 0);
    ASSERT_NO_FATAL_FAILURE(SetCompressionAttribute("/home/dir"));

    bool compressed = false;
    EXPECT_TRUE(utils::CheckForCompressionFlag("/home/compressed", compressed));
    EXPECT_TRUE(compressed);
    // The variable still holds true from the previous call, which proves that an uncompressed file
    // writes false instead of leaving the value alone. The directory is then queried starting from
    // that false.
    EXPECT_TRUE(utils::CheckForCompressionFlag("/home/plain", compressed));
    EXPECT_FALSE(compressed);
    EXPECT_TRUE(utils::CheckForCompressionFlag("/home/dir", compressed));
    EXPECT_TRUE(compressed);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

// A file of 3 GiB (sparse, on the ext4 /home) opens for the query.
TEST(CheckForCompressionFlag, ReadsTheAttributeOfAFileOf3GiB) {
    WriteFile("/home/3g", "");
    ASSERT_EQ(truncate64("/home/3g", off64_t{3} << 30), 0);
    ASSERT_NO_FATAL_FAILURE(SetCompressionAttribute("/home/3g"));
    bool compressed = false;
    EXPECT_TRUE(utils::CheckForCompressionFlag("/home/3g", compressed));
    EXPECT_TRUE(compressed);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

TEST(CheckForCompressionFlag, PathWithoutAttributesGivesNoAnswer) {
    // Both starting values are needed: a function that cleared the result on failure would pass
    // with false and be caught only with true.
    for (const bool before : {false, true}) {
        bool compressed = before;
        EXPECT_FALSE(utils::CheckForCompressionFlag("/dev/null", compressed));
        EXPECT_EQ(compressed, before);
    }
    // The device opens but does not support the attribute query, so the ioctl fails with ENOTTY,
    // which is 25 on Linux. There is one message for each of the two passes.
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Unable to read attributes of file path: /dev/null: Error 25",
                            "Unable to read attributes of file path: /dev/null: Error 25"));
}

TEST(CheckForCompressionFlag, OpenFailureIsLoggedAndLeavesTheAnswer) {
    WriteFile("/home/unreadable", "data", 0);  // root here cannot bypass modes
    for (const bool before : {false, true}) {
        bool compressed = before;
        EXPECT_FALSE(utils::CheckForCompressionFlag("/home/missing", compressed));
        EXPECT_FALSE(utils::CheckForCompressionFlag("/home/unreadable", compressed));
        EXPECT_EQ(compressed, before);
    }
    // One pass queries the absent file and then the unreadable one, giving this pair of messages.
    // Two passes give the pair twice, in the same order.
    const std::vector<std::string> once = {"Unable to open file path : /home/missing",
                                           "Unable to open file path : /home/unreadable"};
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(once[0], once[1], once[0], once[1]));
    // An open failure also reaches the system log, with the same text at error priority.
    EXPECT_THAT(simtest::Syslog(), ElementsAre("err " + once[0], "err " + once[1], "err " + once[0],
                                               "err " + once[1]));
}

}  // namespace
