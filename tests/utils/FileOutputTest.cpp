// Replacing a file so that it is at every moment the old one or the new one,
// whole, and the exact copy it is filled with.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Handles.h"

using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::ReplaceDurably;
using vexo::upgrader::utils::WriteAll;

namespace {

// Replaces a file through ReplaceDurably, whose callback fills a descriptor, and looks at the
// target, the temporary name beside it and errno afterwards. Success must put the new content at
// the path; failure must leave the old content there and no temporary file. CopyBytes is tested at
// the end with plain descriptors.
constexpr const char* kPath = "/var/log/lasting";
// A dot, the target's name and ".new", in the target's own directory, because a rename works only
// within one filesystem.
constexpr const char* kTemporary = "/var/log/.lasting.new";

bool Fill(int fd, const std::string& content) {
    return WriteAll(fd, content.data(), content.size());
}

TEST(ReplaceDurably, PutsTheFilledFileInPlace) {
    umask(022);
    WriteFile(kPath, "old\n");
    // A second hard link keeps the old inode within reach, so a write in place would show up under
    // this name.
    ASSERT_EQ(link(kPath, "/var/log/old"), 0);
    EXPECT_TRUE(ReplaceDurably(kPath, 0666, [](int fd) { return Fill(fd, "new\n"); }));
    EXPECT_EQ(ReadFile(kPath), "new\n");
    EXPECT_EQ(ReadFile("/var/log/old"), "old\n") << "the old file is never written";
    struct stat st {};
    ASSERT_EQ(lstat(kPath, &st), 0);
    // The requested 0666 less the umask 022 gives 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(PathExists(kTemporary));
}

TEST(ReplaceDurably, CreatesAMissingFile) {
    EXPECT_TRUE(ReplaceDurably(kPath, 0600, [](int fd) { return Fill(fd, "first\n"); }));
    EXPECT_EQ(ReadFile(kPath), "first\n");
}

TEST(ReplaceDurably, AFailedFillLeavesTheOldFile) {
    WriteFile(kPath, "old\n");
    EXPECT_FALSE(ReplaceDurably(kPath, 0666, [](int fd) {
        (void)Fill(fd, "half");
        // The callback's errno has to outlast the cleanup of the temporary file, since the caller
        // reads the cause from it.
        errno = ENOSPC;
        return false;
    }));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ReadFile(kPath), "old\n");
    EXPECT_FALSE(PathExists(kTemporary));
}

// What an earlier replacement cut short left, or anything else at the
// temporary name, is taken away, never written through.
TEST(ReplaceDurably, TakesTheTemporaryNameWhateverStandsThere) {
    WriteFile("/etc/secret", "root only\n", 0600);
    // Opening the temporary name without removing the link first would write "new" into
    // /etc/secret.
    ASSERT_EQ(symlink("/etc/secret", kTemporary), 0);
    EXPECT_TRUE(ReplaceDurably(kPath, 0666, [](int fd) { return Fill(fd, "new\n"); }));
    EXPECT_EQ(ReadFile(kPath), "new\n");
    EXPECT_EQ(ReadFile("/etc/secret"), "root only\n");
}

TEST(ReplaceDurably, FailsWithoutTheDirectory) {
    EXPECT_FALSE(ReplaceDurably("/var/missing/lasting", 0666, [](int) { return true; }));
    EXPECT_EQ(errno, ENOENT);
}

TEST(CopyBytes, CopiesExactlyTheCountAndFailsShort) {
    WriteFile("/tmp/source", "0123456789");
    const FileDescriptor in(open("/tmp/source", O_RDONLY));
    const FileDescriptor out(open("/tmp/copy", O_WRONLY | O_CREAT, 0600));
    EXPECT_TRUE(vexo::upgrader::utils::CopyBytes(in.Get(), out.Get(), 4));
    EXPECT_EQ(ReadFile("/tmp/copy"), "0123");
    // The first call moved the source's offset to 4, so 6 bytes are left and a request for 7 runs
    // out. A read at end of file returns 0 and sets no errno, so EIO has to come from CopyBytes.
    EXPECT_FALSE(vexo::upgrader::utils::CopyBytes(in.Get(), out.Get(), 7));
    EXPECT_EQ(errno, EIO) << "the source ended early";
}

}  // namespace
