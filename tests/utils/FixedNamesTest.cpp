// Fixed names in world-writable /tmp: what each way of opening or taking a
// name leaves there, with each kind of object planted first.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/FixedNames.h"

using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using namespace vexo::upgrader::utils;

namespace {

constexpr const char* kName = "/tmp/fixed-name";
constexpr const char* kSecret = "/etc/secret";
constexpr const char* kSecretText = "root only\n";
// Laid out by other-user-setup.sh.
constexpr const char* kOtherUsersFile = "/tmp/other-users-file";
constexpr const char* kOtherUsersDirectory = "/tmp/other-users-dir";

struct stat LstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

struct Planted {
    std::string name;
    std::function<void()> plant;
    int refusal;  // OpenOwnFile's errno; 0 when it opens what is there
};

const Planted kPlanted[] = {
    {"Nothing", [] {}, ENOENT},
    {"RootsOwnFile", [] { WriteFile(kName, "ours before\n", 0600); }, 0},
    {"AnotherUsersFile", [] { ASSERT_EQ(rename(kOtherUsersFile, kName), 0); }, EPERM},
    {"LinkToARootFile", [] { ASSERT_EQ(symlink(kSecret, kName), 0); }, ELOOP},
    // Root's file, but another name for a file elsewhere.
    {"HardLinkToARootFile", [] { ASSERT_EQ(link(kSecret, kName), 0); }, EPERM},
    {"DanglingLink", [] { ASSERT_EQ(symlink("/etc/planted", kName), 0); }, ELOOP},
    {"LinkToADirectory", [] { ASSERT_EQ(symlink("/etc", kName), 0); }, ELOOP},
    {"Fifo", [] { ASSERT_EQ(mkfifo(kName, 0666), 0); }, ENXIO},
    {"Socket", [] { simtest::BindSocket(kName); }, ENXIO},
    {"DirectoryWithFiles",
     [] {
         ASSERT_EQ(mkdir(kName, 0777), 0);
         WriteFile(std::string(kName) + "/sub/planted", "planted\n", 0666);
     },
     EISDIR},
};

class PlantedName : public testing::TestWithParam<Planted> {
protected:
    void SetUp() override {
        WriteFile(kSecret, kSecretText, 0600);
        umask(022);
        GetParam().plant();
    }

    // What stood there is gone, and nothing was followed.
    static void ExpectOurFile(const std::string& content, mode_t mode) {
        const struct stat st = LstatOf(kName);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(kName), content);
        EXPECT_EQ(ReadFile(kSecret), kSecretText);
        EXPECT_FALSE(PathExists("/etc/planted"));
        EXPECT_TRUE(PathExists("/etc/secret"));
    }
};

TEST_P(PlantedName, TakenExclusivelyIsANewEmptyFileOfOurOwn) {
    FileDescriptor fd = TakeNameExclusively(kName, 0600);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    ASSERT_EQ(write(fd.Get(), "ours\n", 5), 5);
    ASSERT_TRUE(fd.Close());
    ExpectOurFile("ours\n", 0600);
}

TEST_P(PlantedName, ClaimedDestinationIsLeftEmptyForItsWriter) {
    EXPECT_TRUE(ClaimDestination(kName, 0755));
    ExpectOurFile("", 0755);
}

// Only root's own regular file stays, as it is; anything else is replaced.
TEST_P(PlantedName, UsedOnlyWhenItIsRootsRegularFile) {
    const bool kept = GetParam().refusal == 0;
    FileDescriptor fd = UseOrTakeName(kName, O_WRONLY | O_APPEND, 0666);
    ASSERT_TRUE(fd.IsOpen()) << std::strerror(errno);
    ASSERT_EQ(write(fd.Get(), "more\n", 5), 5);
    ASSERT_TRUE(fd.Close());
    ExpectOurFile(kept ? "ours before\nmore\n" : "more\n", kept ? 0600u : 0644u);
}

// Nothing but root's regular file is opened at all, and what stands there
// is left as it was.
TEST_P(PlantedName, OpenOwnFileRefusesAllButRootsRegularFile) {
    const bool present = PathExists(kName);
    struct stat before {};
    if (present) {
        before = LstatOf(kName);
    }
    errno = 0;
    const FileDescriptor fd = OpenOwnFile(kName, O_RDWR | O_TRUNC, 0600);
    EXPECT_EQ(fd.IsOpen(), GetParam().refusal == 0);
    if (!fd.IsOpen()) {
        EXPECT_EQ(errno, GetParam().refusal) << std::strerror(errno);
    }
    EXPECT_EQ(PathExists(kName), present);
    if (present) {
        const struct stat after = LstatOf(kName);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, GetParam().refusal == 0 ? 0 : before.st_size);
    }
    EXPECT_EQ(ReadFile(kSecret), kSecretText);
}

INSTANTIATE_TEST_SUITE_P(FixedNames, PlantedName, testing::ValuesIn(kPlanted), simtest::CaseName());

// In a folder that only root writes, a second link is root's own doing.
TEST(FixedNames, ASecondLinkOutsideAnOpenFolderKeepsTheFileRoots) {
    WriteFile("/etc/own-file", "own\n", 0600);
    ASSERT_EQ(link("/etc/own-file", "/root/second-name"), 0);
    const FileDescriptor fd = OpenOwnFile("/etc/own-file", O_RDONLY, 0);
    EXPECT_TRUE(fd.IsOpen()) << std::strerror(errno);
}

// What cannot be removed is why the name cannot be taken: here another
// user's directory that root in the simulated router cannot empty, not the
// "Directory not empty" of the directory or the "File exists" of the create.
TEST(FixedNames, WhatCannotBeRemovedIsTheReasonAndStays) {
    ASSERT_EQ(rename(kOtherUsersDirectory, kName), 0);
    errno = 0;
    EXPECT_FALSE(TakeNameExclusively(kName, 0600).IsOpen());
    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    errno = 0;
    EXPECT_FALSE(UseOrTakeName(kName, O_WRONLY, 0600).IsOpen());
    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    EXPECT_EQ(ReadFile(std::string(kName) + "/inside"), "planted by another user\n");
}

TEST(FixedNames, CreatedUnderTheUmask) {
    umask(022);
    EXPECT_TRUE(UseOrTakeName(kName, O_WRONLY, 0666).IsOpen());
    EXPECT_EQ(LstatOf(kName).st_mode & 07777, 0644u);
    ASSERT_EQ(unlink(kName), 0);
    EXPECT_TRUE(OpenOwnFile(kName, O_WRONLY | O_CREAT, 0666).IsOpen());
    EXPECT_EQ(LstatOf(kName).st_mode & 07777, 0644u);
}

TEST(FixedNames, OpenRefusesALink) {
    WriteFile(kSecret, kSecretText, 0600);
    ASSERT_EQ(symlink(kSecret, kName), 0);
    const FileDescriptor fd = OpenFixedName(kName, O_WRONLY | O_TRUNC, 0600);
    EXPECT_FALSE(fd.IsOpen());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ReadFile(kSecret), kSecretText);
}

// A FIFO planted where a destination was to be claimed never holds the run.
TEST(FixedNames, OpenNeverWaitsOnAFifo) {
    ASSERT_EQ(mkfifo(kName, 0666), 0);
    EXPECT_FALSE(OpenFixedName(kName, O_WRONLY, 0600).IsOpen());
    EXPECT_EQ(errno, ENXIO);
}

// The removal never leaves the entry: a link inside a planted directory is
// removed itself, and what it names stays.
TEST(FixedNames, RemovingADirectoryNeverFollowsALinkInside) {
    WriteFile("/etc/keep/file", "kept\n");
    ASSERT_EQ(mkdir(kName, 0777), 0);
    ASSERT_EQ(symlink("/etc/keep", (std::string(kName) + "/link").c_str()), 0);
    const FileDescriptor tmp(open("/tmp", O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(RemoveEntryAt(tmp.Get(), "fixed-name"));
    EXPECT_FALSE(PathExists(kName));
    EXPECT_EQ(ReadFile("/etc/keep/file"), "kept\n");
}

}  // namespace
