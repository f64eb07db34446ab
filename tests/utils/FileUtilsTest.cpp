// Line reading, buffer writing, free space and file attribute tests.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/FileUtils.h"

using simtest::ReadFile;
using simtest::WriteFile;
using testing::ElementsAre;
using namespace vexo::upgrader::utils;

namespace {

// A filesystem may report a write's failure only when the file is closed (a
// full or failing one, a network one). The close of a descriptor open on
// gFailCloseOf fails so, with EIO, once the file is closed.
const char* gFailCloseOf = nullptr;

}  // namespace

extern "C" int close(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    char path[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const bool fail = gFailCloseOf != nullptr &&
                      readlink(link.c_str(), path, sizeof(path) - 1) > 0 &&
                      std::strcmp(path, gFailCloseOf) == 0;
    const int result = next(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

namespace {

using namespace std::string_literals;

// Covers the small file helpers: two line readers that differ in how they treat an unterminated
// last line, a buffer writer that reports failures to syslog, a free-space query and several
// attribute queries. Line reading and attributes run from tables, the rest as single tests. Output
// variables start with a marker value, so a test can tell whether a call wrote to them or left
// them alone.
struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // delivered before the first false
};

// CR and LF pair up only when they differ, in either order. "\r\r\n" is therefore CR followed by
// CR LF, two terminators and two empty lines. Inputs with NULs need the s suffix, as a plain
// literal would end at the first NUL.
const LineCase kReadLineCases[] = {
    {"CrLfThenLf", "abc\r\ndef\n", {"abc", "def"}},
    {"TwoLfsGiveAnEmptyLine", "\n\n", {"", ""}},
    {"CrThenCrLfAreTwoTerminators", "\r\r\n", {"", ""}},
    {"LfCrIsOnePair", "a\n\rb\n", {"a", "b"}},
    {"LeadingNulsSkipped", "\0\0abc\n"s, {"abc"}},
    {"InnerNulKept", "a\0b\n"s, {"a\0b"s}},
    {"EmptyStream", "", {}},
    {"UnterminatedLastLineLost", "one\ntwo", {"one"}},
};

class ReadLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, DeliversLinesThenFalseWithAnEmptyLine) {
    std::istringstream in(GetParam().input);
    std::vector<std::string> lines;
    // The marker must be gone after the last call, even for an empty stream or after the lost
    // "two" of "one\ntwo".
    std::string line = "stale";
    while (read_line(in, line)) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(line, "");
}

INSTANTIATE_TEST_SUITE_P(FileUtils, ReadLineTest, testing::ValuesIn(kReadLineCases),
                         simtest::CaseName());

TEST(FileUtils, ReadLineUntilEofAlsoDeliversAnUnterminatedLastLine) {
    // The second version has no terminator. read_line would drop it; this variant delivers it once
    // and then returns false.
    std::istringstream in("1.9.0.4\r\n2.0.0.1"s);
    std::string line;
    ASSERT_TRUE(read_line_until_eof(in, line));
    EXPECT_EQ(line, "1.9.0.4");
    ASSERT_TRUE(read_line_until_eof(in, line));
    EXPECT_EQ(line, "2.0.0.1");
    EXPECT_FALSE(read_line_until_eof(in, line));
    EXPECT_EQ(line, "");
}

TEST(FileUtils, WriteBufferToFileWritesEveryChunk) {
    umask(022);
    std::string data(2500, 'x');
    // Marks at offset 1024 and at the last byte reveal a chunk that is lost, repeated or
    // misplaced, which a run of equal bytes would hide.
    data[1024] = 'A';
    data[2499] = 'Z';
    ASSERT_TRUE(WriteBufferToFile("/tmp/buffer", data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ(ReadFile("/tmp/buffer"), data);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/buffer", &st), 0);
    // The umask 022 could only have removed write bits, so the missing read and execute bits for
    // group and others come from the function's own mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Null data with size 0 is valid input and must still empty the file, which holds 2500 bytes
    // from the call above.
    ASSERT_TRUE(WriteBufferToFile("/tmp/buffer", nullptr, 0));
    EXPECT_EQ(ReadFile("/tmp/buffer"), "");
    EXPECT_THAT(simtest::Syslog(), ElementsAre());
}

TEST(FileUtils, WriteBufferToFileReportsFailuresToSyslog) {
    const char data[8192] = {};
    EXPECT_FALSE(WriteBufferToFile("/missing/dir/file", data, sizeof(data)));

    // /tmp is world-writable: a link planted at a fixed name is not followed.
    WriteFile("/etc/passwd", "root:x:0:0\n");
    ASSERT_EQ(symlink("/etc/passwd", "/tmp/mtd_tmp"), 0);
    EXPECT_FALSE(WriteBufferToFile("/tmp/mtd_tmp", data, sizeof(data)));
    EXPECT_EQ(ReadFile("/etc/passwd"), "root:x:0:0\n");

    // With no space left the open succeeds and the write fails, hence a different message; error
    // 28 is ENOSPC.
    simtest::FillToFreeSpace("/", 0);
    EXPECT_FALSE(WriteBufferToFile("/tmp/full", data, sizeof(data)));
    EXPECT_THAT(simtest::Syslog(),
                ElementsAre("err Unable to open temp file : /missing/dir/file",
                            "err Unable to open temp file : /tmp/mtd_tmp",
                            "err Error writing to file \"/tmp/full\": Error 28"));
}

TEST(FileUtils, WriteBufferToFileReportsAFailedClose) {
    const char data[100] = {};
    gFailCloseOf = "/tmp/buffer";
    EXPECT_FALSE(WriteBufferToFile("/tmp/buffer", data, sizeof(data)));
    gFailCloseOf = nullptr;
    EXPECT_THAT(simtest::Syslog(), ElementsAre("err Error writing to file \"/tmp/buffer\": Error " +
                                               std::to_string(EIO)));
}

TEST(FileUtils, MountFreeSpaceMeasuresInThirtyTwoBits) {
    simtest::FillToFreeSpace("/", 40u << 20);
    uint32_t free = 7;
    ASSERT_TRUE(MountFreeSpace("/", free));
    EXPECT_EQ(free, 40u << 20);
    // The result is cut to 32 bits: 4 GiB + 4 MiB is 2^32 + 2^22, of which 2^22, or 4u << 20,
    // remains. Callers see 4 MiB on such a large filesystem.
    ASSERT_TRUE(MountFreeSpace("/sim/big/", free));  // 4 GiB + 4 MiB free
    EXPECT_EQ(free, 4u << 20);
    free = 7;
    EXPECT_FALSE(MountFreeSpace("/no/such/path", free));
    EXPECT_EQ(free, 7u);
}

struct AttributeCase {
    const char* name;
    const char* path;
    bool fileExists;
    bool directoryExists;
    bool hasSize;
    uint32_t size;
};

// 3221225472 bytes: too large for a signed 32-bit off_t, which ends at 2147483647, but within
// uint32_t.
constexpr uint32_t k3GiB = 3u << 30;

// Links are followed; a dangling link counts as missing. Sizes reach every
// byte below 4 GiB, on the router's 32-bit build too.
const AttributeCase kAttributeCases[] = {
    {"RegularFile", "/tmp/t/file", true, false, true, 5},
    {"Directory", "/tmp/t/dir", false, true, false, 0},
    {"LinkToFile", "/tmp/t/link-file", true, false, true, 5},
    {"LinkToDirectory", "/tmp/t/link-dir", false, true, false, 0},
    {"DanglingLink", "/tmp/t/dangling", false, false, false, 0},
    {"Missing", "/tmp/t/missing", false, false, false, 0},
    {"Device", "/dev/null", false, false, false, 0},
    {"FileOf3GiB", "/sim/big/3g", true, false, true, k3GiB},
    {"LinkToFileOf3GiB", "/tmp/t/link-3g", true, false, true, k3GiB},
};

class AttributeTest : public testing::TestWithParam<AttributeCase> {
protected:
    void SetUp() override {
        WriteFile("/tmp/t/file", "12345");
        ASSERT_EQ(mkdir("/tmp/t/dir", 0755), 0);
        // Relative targets resolve from the link's own directory, so "file" means /tmp/t/file.
        ASSERT_EQ(symlink("file", "/tmp/t/link-file"), 0);
        ASSERT_EQ(symlink("dir", "/tmp/t/link-dir"), 0);
        ASSERT_EQ(symlink("gone", "/tmp/t/dangling"), 0);
        // Sparse, on the 4 GiB filesystem; 64-bit calls, whatever off_t is.
        WriteFile("/sim/big/3g", "");
        ASSERT_EQ(truncate64("/sim/big/3g", off64_t{k3GiB}), 0);
        ASSERT_EQ(symlink("/sim/big/3g", "/tmp/t/link-3g"), 0);
        // The times are set last because writing or truncating a file would move its modification
        // time again.
        const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "/tmp/t/file", times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, "/sim/big/3g", times, 0), 0);
    }
};

TEST_P(AttributeTest, FollowsLinks) {
    const AttributeCase& c = GetParam();
    EXPECT_EQ(FileExists(c.path), c.fileExists);
    EXPECT_EQ(DirectoryExists(c.path), c.directoryExists);
    // A failed query must leave 99 in place, so a caller's earlier value survives.
    uint32_t size = 99;
    EXPECT_EQ(FileSize(c.path, size), c.hasSize);
    EXPECT_EQ(size, c.hasSize ? c.size : 99u);
    if (c.hasSize) {
        EXPECT_EQ(FileModificationTime(c.path), 1700000000);
    } else if (!c.directoryExists && std::string(c.path) != "/dev/null") {
        // Zero stands for a missing file or a dangling link. Directories and /dev/null are checked
        // in neither branch, because SetUp gives them no fixed time.
        EXPECT_EQ(FileModificationTime(c.path), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(FileUtils, AttributeTest, testing::ValuesIn(kAttributeCases),
                         simtest::CaseName());

TEST(FileUtils, SetPermissions) {
    WriteFile("/tmp/p", "");
    // 04750 includes the set-user-ID bit, so the comparison below masks with 07777; 0777 would
    // hide its loss.
    ASSERT_TRUE(SetPermissions("/tmp/p", 04750));
    struct stat st {};
    ASSERT_EQ(stat("/tmp/p", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    EXPECT_FALSE(SetPermissions("/tmp/missing", 0644));
}

}  // namespace
