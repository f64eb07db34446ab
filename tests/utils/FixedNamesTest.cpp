// Fixed names in world-writable /tmp: what each way of taking a name leaves
// there, with a link or another file planted first.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
constexpr const char* kTarget = "/etc/secret";

bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct Planted {
    const char* name;
    void (*plant)();
};

const Planted kPlanted[] = {
    {"Nothing", [] {}},
    {"SomeonesFile", [] { WriteFile(kName, "planted\n", 0666); }},
    {"LinkToARootFile",
     [] {
         WriteFile(kTarget, "root only\n", 0600);
         ASSERT_EQ(symlink(kTarget, kName), 0);
     }},
    {"DanglingLink", [] { ASSERT_EQ(symlink("/etc/planted", kName), 0); }},
};

class ExclusiveName : public testing::TestWithParam<Planted> {};

TEST_P(ExclusiveName, IsANewEmptyFileOfOurOwn) {
    GetParam().plant();
    umask(022);
    FileDescriptor fd = TakeNameExclusively(kName, 0600);
    ASSERT_TRUE(fd.IsOpen());
    ASSERT_EQ(write(fd.Get(), "ours\n", 5), 5);
    ASSERT_TRUE(fd.Close());
    EXPECT_FALSE(IsLink(kName));
    EXPECT_EQ(ReadFile(kName), "ours\n");
    EXPECT_EQ(ModeOf(kName), 0600u);
    if (PathExists(kTarget)) {
        EXPECT_EQ(ReadFile(kTarget), "root only\n");
    }
    EXPECT_FALSE(PathExists("/etc/planted"));
}

TEST_P(ExclusiveName, ClaimedDestinationIsLeftEmptyForItsWriter) {
    GetParam().plant();
    EXPECT_TRUE(ClaimDestination(kName, 0755));
    EXPECT_FALSE(IsLink(kName));
    EXPECT_EQ(ReadFile(kName), "");
    EXPECT_EQ(ModeOf(kName) & 0700, 0700u);
}

INSTANTIATE_TEST_SUITE_P(FixedNames, ExclusiveName, testing::ValuesIn(kPlanted),
                         simtest::CaseName());

// What cannot be removed is why the name cannot be taken: "Is a directory",
// not the "File exists" of the create after it.
TEST(FixedNames, ADirectoryCannotBeTakenAndIsLeftAlone) {
    ASSERT_EQ(mkdir(kName, 0755), 0);
    WriteFile(std::string(kName) + "/inside", "kept\n");
    errno = 0;
    EXPECT_FALSE(TakeNameExclusively(kName, 0600).IsOpen());
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    EXPECT_FALSE(ClaimDestination(kName, 0600));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ReadFile(std::string(kName) + "/inside"), "kept\n");
}

TEST(FixedNames, TouchKeepsAnExistingFileAsItIs) {
    WriteFile(kName, "someone's marker\n", 0600);
    EXPECT_TRUE(KeepNameAsTouchWould(kName, 0644));
    EXPECT_EQ(ReadFile(kName), "someone's marker\n");
    EXPECT_EQ(ModeOf(kName), 0600u);
}

TEST(FixedNames, TouchCreatesAMissingFileUnderTheUmask) {
    umask(022);
    EXPECT_TRUE(KeepNameAsTouchWould(kName, 0666));
    EXPECT_EQ(ReadFile(kName), "");
    EXPECT_EQ(ModeOf(kName), 0644u);
}

TEST(FixedNames, TouchRemovesAPlantedLinkAndLeavesItsTarget) {
    WriteFile(kTarget, "root only\n", 0600);
    ASSERT_EQ(symlink(kTarget, kName), 0);
    EXPECT_TRUE(KeepNameAsTouchWould(kName, 0644));
    EXPECT_FALSE(IsLink(kName));
    EXPECT_EQ(ReadFile(kName), "");
    EXPECT_EQ(ReadFile(kTarget), "root only\n");
}

TEST(FixedNames, TouchRemovesADanglingLinkWithoutCreatingItsTarget) {
    ASSERT_EQ(symlink("/etc/planted", kName), 0);
    EXPECT_TRUE(KeepNameAsTouchWould(kName, 0644));
    EXPECT_FALSE(IsLink(kName));
    EXPECT_FALSE(PathExists("/etc/planted"));
}

TEST(FixedNames, OpenRefusesALink) {
    WriteFile(kTarget, "root only\n", 0600);
    ASSERT_EQ(symlink(kTarget, kName), 0);
    const FileDescriptor fd = OpenFixedName(kName, O_WRONLY | O_TRUNC, 0600);
    EXPECT_FALSE(fd.IsOpen());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ReadFile(kTarget), "root only\n");
}

}  // namespace
