// The installation phase end to end: the package search, the working places
// by origin, the compression mode by free space, extraction to fresh files,
// the installer's run and the log's return.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using namespace upgradertest;

namespace {

// The trailing slash lets names be appended directly. The constants below and the case tables are
// built from this string at start-up, in the order they stand in the file, so it must stay above
// them.
const std::string kRamdisk = "/tmp/ramdisk/";
const std::string kTmpUpload = std::string("/tmp/") + kUploadName;
const std::string kRamdiskUpload = kRamdisk + kUploadName;
// The next constant is the beginning of this one, so the two lines can only be told apart by
// comparing them whole.
const std::string kNotInRamdisk = "Unable to locate upgrade file in ramdisk";
const std::string kNotFound = "Unable to locate upgrade file";
// The record's line without its newline; the tests add "\n" because they compare the file's full
// text.
const std::string kInstalled19 =
    "/home/tmp/fs-validator /home/tmp/filesystem.db: sample filesystem database";

std::vector<std::string> Log() { return simtest::UpgradeLogMessages("/var/log/upgrade_log"); }

// Reads the log again at each call and compares whole lines. A prefix or substring match would
// take "Unable to locate upgrade file in ramdisk" for "Unable to locate upgrade file" and report a
// failed search that did not happen.
bool Logged(const std::string& line) {
    const std::vector<std::string> log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// Compared as a whole, so an extra line fails a test just as a missing one does; "" stands for an
// installer that did not run.
std::string InstallerRecord() { return ReadFile("/sim/installer.log"); }

// Where the run finds its package: in /tmp/ramdisk/ it logs no "in ramdisk"
// line.
enum class Found { Nowhere, InTmp, InRamdisk };

struct SearchCase {
    std::string name;
    std::vector<std::string> packages;  // real packages, padded to the size below
    uint64_t size;
    Found found;
};

// 4 GiB and 21 MiB: its lower 32 bits alone would make a package.
constexpr uint64_t kPast4GiB = (uint64_t{1} << 32) + (21u << 20);

const SearchCase kSearchCases[] = {
    {"OnlyInTmp", {kTmpUpload}, kPackageSize, Found::InTmp},
    {"BothPlacesTakesTheRamdisk", {kRamdiskUpload, kTmpUpload}, kPackageSize, Found::InRamdisk},
    {"ExactlyTwentyMiBIsNoPackage", {kRamdiskUpload}, 20971520, Found::Nowhere},
    {"OneByteMoreIsAPackage", {kRamdiskUpload}, 20971521, Found::InRamdisk},
    {"SeventeenCharactersInRamdisk",
     {kRamdisk + "ud170000000012345"},
     kPackageSize,
     Found::InRamdisk},
    {"EighteenCharactersInRamdiskAreFoundWhole",
     {kRamdisk + "ud1700000000123456"},
     kPackageSize,
     Found::InRamdisk},
    {"TwentyFiveCharactersInTmp", {"/tmp/ud1700000000-0123456789ab"}, kPackageSize, Found::InTmp},
    {"TwentySixCharactersInTmpAreFoundWhole",
     {"/tmp/ud1700000000-0123456789abc"},
     kPackageSize,
     Found::InTmp},
    {"JustBelowTwoGiBIsAPackage", {kRamdiskUpload}, (uint64_t{1} << 31) - 1, Found::InRamdisk},
    {"TwoGiBIsNoPackage", {kRamdiskUpload}, uint64_t{1} << 31, Found::Nowhere},
    {"FourGiBAndTwentyOneMiBIsNoPackage", {kRamdiskUpload}, kPast4GiB, Found::Nowhere},
    {"NameWithoutUd", {kRamdisk + "package"}, kPackageSize, Found::Nowhere},
};

class PackageSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(PackageSearch, FindsTheFirstLargeEnoughUdEntry) {
    const SearchCase& c = GetParam();
    const bool found = c.found != Found::Nowhere;
    LayOutRouter(Origin::V19Version);
    for (const std::string& package : c.packages) {
        const bool past32Bits = c.size > UINT32_MAX;
        MakePackage(package, 0, 5, past32Bits ? kPackageSize : static_cast<uint32_t>(c.size));
        if (past32Bits) {
            ASSERT_EQ(truncate(package.c_str(), static_cast<off_t>(c.size)), 0);
        }
    }
    const Outcome outcome = RunUpgrader(DefaultArguments());
    EXPECT_EQ(outcome.status, found ? 1 : 0);
    EXPECT_EQ(Logged(kNotInRamdisk), c.found != Found::InRamdisk);
    EXPECT_EQ(Logged(kNotFound), !found);
    EXPECT_EQ(InstallerRecord(), found ? kInstalled19 + "\n" : "");
    // The package used is removed; any other stays.
    EXPECT_EQ(PathExists(c.packages[0]), !found);
    for (size_t i = 1; i < c.packages.size(); ++i) {
        EXPECT_TRUE(PathExists(c.packages[i])) << c.packages[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Installation, PackageSearch, testing::ValuesIn(kSearchCases),
                         simtest::CaseName());

// Checks what sets this origin apart: the installer and database are unpacked straight into /tmp,
// /home/tmp is not created, and the unit is masked through the filesystem instead of by systemctl.
TEST(Installation, On1889TheWorkingPlaceIsTmpAndTheConsoleIsMaskedByLink) {
    if (!HasOriginSamples()) {
        GTEST_SKIP() << "the configured origin builds document no sample program";
    }
    LayOutRouter(Origin::V1889Digest);
    // These two files are laid out so that their absence after the run proves a removal; without
    // them the checks below would pass for nothing.
    WriteFile("/etc/systemd/system/default.target", "[Unit]\n");
    WriteFile("/etc/systemd/system/getty.target.wants/user@example.com", "[Unit]\n");
    MakePackage(kRamdiskUpload);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    EXPECT_EQ(InstallerRecord(),
              "/tmp/fs-validator /tmp/filesystem.db: sample filesystem database\n");
    EXPECT_FALSE(PathExists("/tmp/fs-validator"));
    EXPECT_FALSE(PathExists("/tmp/filesystem.db"));
    EXPECT_FALSE(PathExists("/home/tmp"));
    EXPECT_FALSE(PathExists("/etc/systemd/system/default.target"));
    EXPECT_FALSE(PathExists("/etc/systemd/system/getty.target.wants/user@example.com"));
    // readlink does not terminate what it writes, so the buffer starts zeroed and its last byte is
    // held back. A unit name linked to /dev/null is how systemd marks a masked unit.
    char target[32] = {};
    EXPECT_GT(readlink("/etc/systemd/system/user@example.com", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    // rfind with position 0 matches only at the start of the command, so this refuses a systemctl
    // call but not a command that merely mentions the word.
    for (const std::string& command : Journal()) {
        EXPECT_EQ(command.rfind("systemctl", 0), std::string::npos) << command;
    }
}

TEST(Installation, On19TheWorkingPlaceIsAFreshCompressedHomeTmp) {
    if (!HasOriginSamples()) {
        GTEST_SKIP() << "the configured origin builds document no sample program";
    }
    LayOutRouter(Origin::V19Digest);
    WriteFile("/etc/systemd/system/default.target", "[Unit]\n");
    MakePackage(kRamdiskUpload);
    // Fixes the umask so that the expected mode does not depend on the shell that started the
    // tests.
    umask(022);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    EXPECT_EQ(InstallerRecord(), kInstalled19 + "\n");
    struct stat st {};
    ASSERT_EQ(stat("/home/tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "created 0755 under the umask";
    const int fd = open("/home/tmp", O_RDONLY);
    int flags = 0;
    // Reads the directory's inode flags, where the compression attribute shows. If open failed, fd
    // is -1 and the ioctl fails too, so this one assertion covers both calls.
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    close(fd);
    EXPECT_NE(flags & FS_COMPR_FL, 0);
    EXPECT_FALSE(PathExists("/home/tmp/fs-validator"));
    EXPECT_FALSE(PathExists("/home/tmp/filesystem.db"));
    EXPECT_TRUE(PathExists("/etc/systemd/system/default.target"));
    const std::vector<std::string> journal = Journal();
    // Guards the iterator arithmetic below: end() - 2 on a shorter journal would be undefined
    // behaviour rather than a failed test.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(journal.end() - 2, journal.end()),
                ElementsAre("systemctl preset-all", "systemctl mask user@example.com"));
}

// The working place is root's and closed to others before anything is
// extracted into it, whatever stood there and whatever the umask.
struct PlaceCase {
    std::string name;
    // Runs after the router and the package are laid out and before the case's umask is set. It
    // returns void because the ASSERT macros need that.
    std::function<void()> layOut;  // what stands at /home/tmp before the run
    mode_t umask;
    mode_t mode;  // of /home/tmp afterwards
};

// The chmod is needed because mkdir cuts the mode by the umask: 0777 under 022 would give 0755,
// and the case would no longer start from an open directory. A failed ASSERT leaves only this
// function; the calling test goes on with the failure recorded.
void MakeDirectory(const char* path, mode_t mode) {
    ASSERT_EQ(mkdir(path, mode), 0) << path;
    ASSERT_EQ(chmod(path, mode), 0) << path;
}

const PlaceCase kPlaceCases[] = {
    {"MissingUnderNoUmask", [] {}, 0, 0755},
    // The run sets its own umask.
    {"MissingUnderAStrictUmask", [] {}, 077, 0755},
    {"RootsWorldWritableDirectory",
     [] {
         MakeDirectory("/home/tmp", 0777);
         WriteFile("/home/tmp/leftover", "left by an earlier run\n");
     },
     0, 0755},
    {"RootsStickyDirectory", [] { MakeDirectory("/home/tmp", 01777); }, 022, 0755},
    {"RootsGroupWritableDirectory", [] { MakeDirectory("/home/tmp", 02775); }, 022, 0755},
    {"RootsStricterDirectory", [] { MakeDirectory("/home/tmp", 0700); }, 0, 0700},
    {"LinkToARootOnlyDirectory",
     [] {
         // The target is closed and empty, so anything found in it afterwards must have come
         // through the link.
         MakeDirectory("/etc/root-only", 0700);
         ASSERT_EQ(symlink("/etc/root-only", "/home/tmp"), 0);
     },
     022, 0755},
    {"File", [] { WriteFile("/home/tmp", "planted\n", 0666); }, 022, 0755},
    // Laid out by other-user-setup.sh, open to all, with their file inside.
    {"AnotherUsersDirectory",
     [] { ASSERT_EQ(rename("/home/other-users-open-dir", "/home/tmp"), 0); }, 022, 0755},
};

class WorkingPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(WorkingPlace, IsRootsAndClosedBeforeTheExtraction) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskUpload);
    GetParam().layOut();
    umask(GetParam().umask);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    EXPECT_EQ(InstallerRecord(), kInstalled19 + "\n");
    struct stat st {};
    // lstat looks at the name itself. With stat, a link left at /home/tmp would pass as the
    // directory it points to.
    ASSERT_EQ(lstat("/home/tmp", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The owner is compared with the test's own effective user, which is what stands for root in
    // the simulated router.
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode);
    EXPECT_TRUE(Logged("Successful firmware upgrade"));
    // Only the link case lays out this directory; there it must still be empty, which shows that
    // the extraction did not go through the link.
    if (PathExists("/etc/root-only")) {
        EXPECT_TRUE(simtest::DirectoryEntries("/etc/root-only").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Installation, WorkingPlace, testing::ValuesIn(kPlaceCases),
                         simtest::CaseName());

// Another user's directory that root in the simulated router cannot empty
// (on the router root can): the working place cannot be made root's, so
// nothing is extracted and the installer does not run.
TEST(Installation, AWorkingPlaceThatCannotBeClosedTakesNothing) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskUpload);
    // A rename keeps the other user as owner and brings their file along, which creating the
    // directory here would not do.
    ASSERT_EQ(rename("/home/other-users-dir", "/home/tmp"), 0);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    EXPECT_EQ(Log().back(),
              "Unable to extract files: Couldn't prepare working place /home/tmp: "
              "error: Permission denied");
    EXPECT_EQ(InstallerRecord(), "");
    // The file already inside is the sole entry: neither the installer nor the database was
    // written next to it. The package and /etc/upgrade_started also stay, as after the other
    // extraction failures.
    EXPECT_EQ(simtest::DirectoryEntries("/home/tmp"), std::vector<std::string>{"inside"});
    EXPECT_TRUE(PathExists(kRamdiskUpload));
    EXPECT_TRUE(PathExists("/etc/upgrade_started"));
    EXPECT_THAT(Journal(), Not(Contains("umount /tmp/ramdisk/")));
}

TEST(Installation, SuccessLeavesOnlyTheLastingLog) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskUpload);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    const std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
                ElementsAre("Successful firmware upgrade", "(continued) "));
    // The earlier run's line is still first, so the run's lines were added after the existing log
    // and did not replace it.
    EXPECT_EQ(log.front(), kEarlierRun);
    for (const char* gone : {"/etc/upgrade_started", "/tmp/upgrade_log", "/home/tmp/fs-validator",
                             "/home/tmp/filesystem.db"}) {
        EXPECT_FALSE(PathExists(gone)) << gone;
    }
    EXPECT_FALSE(PathExists(kRamdiskUpload));
}

struct SpaceCase {
    std::string name;
    uint32_t freeSpace;
    // In the order they must occur; the test compares the full list, so a repeated or extra
    // remount fails too.
    std::vector<std::string> remounts;  // journal
    std::vector<std::string> lines;     // log
};

// The requirement is inclusive. With exactly kRequiredSpace free the run switches compression off
// and later back to zlib, two remounts; with one block less it goes to zlib at once and has no
// second remount.
const SpaceCase kSpaceCases[] = {
    {"ExactlyTheRequirementWritesUncompressedUntilTheInstall",
     kRequiredSpace,
     {"mount -o remount,compr=none /", "mount -o remount,compr=zlib /"},
     {"Remounted FS as non compression", "Remounted FS as zlib compression"}},
    {"OneBlockLessWritesCompressed",
     kRequiredSpace - kBlock,
     {"mount -o remount,compr=zlib /"},
     {"Remounted FS as zlib compression"}},
};

class CompressionMode : public testing::TestWithParam<SpaceCase> {};

TEST_P(CompressionMode, FollowsTheFreeSpaceTheCleanupMeasured) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskUpload);
    // Comes last in the layout, because files written after it could take from the space it has
    // just set.
    LeaveFreeForTheRun(GetParam().freeSpace);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    std::vector<std::string> remounts;
    for (const std::string& command : Journal()) {
        if (command.rfind("mount -o remount", 0) == 0) {
            remounts.push_back(command);
        }
    }
    EXPECT_EQ(remounts, GetParam().remounts);
    std::vector<std::string> lines;
    for (const std::string& line : Log()) {
        if (line.rfind("Remounted FS", 0) == 0) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(InstallerRecord(), kInstalled19 + "\n");
}

INSTANTIATE_TEST_SUITE_P(Installation, CompressionMode, testing::ValuesIn(kSpaceCases),
                         simtest::CaseName());

struct ExtractionCase {
    std::string name;
    Origin origin;
    int innerFiles;
    // A name that cannot be taken: a directory of root's with a file inside,
    // which root in the simulated router cannot empty; or "".
    std::string blocked;
    // The text that follows "Unable to extract files: " in the log's last line.
    std::string reason;
    std::string reached;  // extracted before the failure, or ""
    std::string absent;   // never created, or ""
};

// The installer is extracted before the database, and the cases rest on that order. When the
// database fails, the installer was already written and must be cleared away; when the installer
// fails, the database must not have been started. Four inner files instead of five leave the
// database out of the package.
const ExtractionCase kExtractionCases[] = {
    {"DatabaseMissingFromThePackage", Origin::V19Version, 4, "", "Invalid offset",
     "/home/tmp/fs-validator", "/home/tmp/filesystem.db"},
    {"DatabaseNameCannotBeTaken", Origin::V19Version, 5, "/home/tmp/filesystem.db",
     "Couldn't open extraction file /home/tmp/filesystem.db: error: Permission denied",
     "/home/tmp/fs-validator", ""},
    {"InstallerNameCannotBeTaken", Origin::V1889Digest, 5, "/tmp/fs-validator",
     "Couldn't open extraction file /tmp/fs-validator: error: Permission denied", "",
     "/tmp/filesystem.db"},
};

class ExtractionFailure : public testing::TestWithParam<ExtractionCase> {};

TEST_P(ExtractionFailure, SkipsTheInstallerButNotTheEnding) {
    const ExtractionCase& c = GetParam();
    if (c.origin == Origin::V1889Digest && !HasOriginSamples()) {
        GTEST_SKIP() << "the configured origin builds document no sample program";
    }
    LayOutRouter(c.origin);
    MakePackage(kRamdiskUpload, 0, c.innerFiles);
    if (!c.blocked.empty()) {
        // The file goes in before the chmod, since 0555 takes away the write permission needed to
        // add it. The same missing permission then stops the run from deleting the file, and a
        // directory that is not empty cannot be removed.
        WriteFile(c.blocked + "/planted", "planted\n");
        ASSERT_EQ(chmod(c.blocked.c_str(), 0555), 0);
    }
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    const std::vector<std::string> log = Log();
    EXPECT_EQ(log.back(), "Unable to extract files: " + c.reason);
    EXPECT_EQ(InstallerRecord(), "");
    EXPECT_TRUE(PathExists(kRamdiskUpload));
    if (!c.reached.empty()) {
        EXPECT_FALSE(PathExists(c.reached)) << "nothing extracted stays";
    }
    if (!c.absent.empty()) {
        EXPECT_FALSE(PathExists(c.absent)) << "nothing is created for an inner file not reached";
    }
    if (!c.blocked.empty()) {
        EXPECT_EQ(ReadFile(c.blocked + "/planted"), "planted\n") << "what cannot go is left alone";
    }
    // The marker stays after a failure, whereas a successful run removes it. The working log is
    // moved back in both cases.
    EXPECT_TRUE(PathExists("/etc/upgrade_started"));
    EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
    const std::vector<std::string> journal = Journal();
    // A failed extraction skips the steps that belong to the install, the ramdisk's unmounting and
    // the return to zlib, but the unit is still masked, in the way of each origin.
    EXPECT_THAT(journal, Not(Contains("umount /tmp/ramdisk/")));
    EXPECT_THAT(journal, Not(Contains("mount -o remount,compr=zlib /")));
    if (c.origin == Origin::V1889Digest) {
        EXPECT_TRUE(PathExists("/etc/systemd/system/user@example.com"));
    } else {
        EXPECT_THAT(journal, Contains("systemctl mask user@example.com"));
    }
    EXPECT_TRUE(PathExists("/sbin/vexo_monitor"));
    EXPECT_EQ(WatchdogCount(), 5000u);
}

INSTANTIATE_TEST_SUITE_P(Installation, ExtractionFailure, testing::ValuesIn(kExtractionCases),
                         simtest::CaseName());

// The damage is found while parsing, before any remount, so the run ends with status 0 and not
// with the 1 of a failed extraction.
TEST(Installation, DamagedPackageLeavesPackageAndModeAlone) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskUpload);
    // Opened without O_TRUNC, so one byte changes and the size stays the same: the search still
    // takes the file, and it is the checksum that refuses it.
    const int fd = open(kRamdiskUpload.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "X", 1, 256), 1);  // the first content byte
    close(fd);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 0);
    EXPECT_EQ(Log().back(), "Unable to parse file: Inner header MD5 check failed");
    EXPECT_TRUE(PathExists(kRamdiskUpload));
    for (const std::string& command : Journal()) {
        // A substring search on purpose: it catches "umount" as well as "mount".
        EXPECT_EQ(command.find("mount"), std::string::npos) << command;
    }
}

// Links planted in /tmp at the working paths are removed themselves: the
// extraction never writes through them, and the installer that runs is the
// one just extracted.
TEST(Installation, PlantedLinksAtTheWorkingPathsAreRemovedNotFollowed) {
    if (!HasOriginSamples()) {
        GTEST_SKIP() << "the configured origin builds document no sample program";
    }
    LayOutRouter(Origin::V1889Digest);
    WriteFile("/etc/victim", "keep me\n", 0600);
    // Writes to the same record as the real installer, so if the run started this script through
    // the link, the comparison of the record below would fail.
    WriteFile("/usr/bin/other-installer", "#!/bin/sh\necho planted >> /sim/installer.log\n", 0755);
    ASSERT_EQ(symlink("/usr/bin/other-installer", "/tmp/fs-validator"), 0);
    ASSERT_EQ(symlink("/etc/victim", "/tmp/filesystem.db"), 0);
    MakePackage(kRamdiskUpload);
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    EXPECT_EQ(InstallerRecord(),
              "/tmp/fs-validator /tmp/filesystem.db: sample filesystem database\n");
    // Both link targets must be unchanged to the byte: writing through a link would have replaced
    // their content with an extracted file.
    EXPECT_EQ(ReadFile("/etc/victim"), "keep me\n");
    EXPECT_EQ(ReadFile("/usr/bin/other-installer"),
              "#!/bin/sh\necho planted >> /sim/installer.log\n");
    EXPECT_TRUE(Logged("Successful firmware upgrade"));
}

// When the log's return cannot write the lasting log, the working log
// holds the only copy of the run's lines: it stays, and so does the start
// marker, since the success line is not on the flash.
TEST(Installation, FailedLogCopyKeepsTheWorkingLog) {
    LayOutRouter(Origin::V19Version);
    MakePackage(kRamdiskUpload);
    // A first run on a router whose /var/log cannot take the log.
    ASSERT_EQ(unlink("/var/log/upgrade_log"), 0);
    ASSERT_EQ(chmod("/var/log", 0555), 0);  // root inside has no capabilities
    EXPECT_EQ(RunUpgrader(DefaultArguments()).status, 1);
    EXPECT_FALSE(PathExists("/var/log/upgrade_log"));
    const std::vector<std::string> log = simtest::UpgradeLogMessages("/tmp/upgrade_log");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "Upg: V0.1.0: Beginning upgrade");
    EXPECT_THAT(std::vector<std::string>(log.end() - 4, log.end()),
                ElementsAre("Successful firmware upgrade", "(continued) ",
                            "Unable to put the successful upgrade on the flash: Permission "
                            "denied; /etc/upgrade_started stays",
                            "Unable to move upgrade_log back to /var/log/"));
    EXPECT_TRUE(PathExists("/etc/upgrade_started"));
}

}  // namespace
