// The compression attribute on the router's ext4 /home (and where it is
// refused), the directory report, and copying and replacing files.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/Filesystem.h"

using simtest::PathExists;
using simtest::ReadFile;
using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
namespace fs = vexo::upgrader::utils::filesystem;

// This program's operator new counts while gCounting is set.
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};

void* operator new(size_t size) {
    if (gCounting) {
        ++gAllocations;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
// Not inlined, where GCC would take free for a mismatch with new.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

// The attribute word as the kernel keeps it, read and written here directly.
unsigned int Flags(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A function that returns a value cannot use ASSERT, so a failed open is recorded and the call
    // goes on to return 0.
    EXPECT_GE(fd, 0) << path;
    // The ioctl transfers an int, although its macro is declared with long; a long here would be
    // filled only in part on a 64-bit build.
    unsigned int flags = 0;
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path << ": " << std::strerror(errno);
    close(fd);
    return flags;
}

void SetFlags(const std::string& path, unsigned int flags) {
    // A read-only descriptor is enough: the kernel checks who owns the file, not whether it was
    // opened for writing.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // This replaces the whole word, so a caller that wants to add a bit has to OR it onto
    // Flags(path) first.
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path << ": " << std::strerror(errno);
    close(fd);
}

// Large enough that ext4 gives it a hashed index (FS_INDEX_FL, bit 12).
void MakeIndexedDirectory(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // Each name is 34 to 36 characters and takes a 44-byte directory entry, so 300 of them need
    // about 13200 bytes, well past a single 4096-byte block, where ext4 starts an index.
    for (int i = 0; i < 300; ++i) {
        WriteFile(path + "/an-entry-with-a-rather-long-name-" + std::to_string(i), "");
    }
    // Without this check the IndexedDirectory case could pass on a plain directory and prove
    // nothing about keeping the index bit.
    ASSERT_NE(Flags(path) & FS_INDEX_FL, 0u);
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The i / 251 term shifts the sequence by one letter every 251 bytes, so a misplaced or
        // repeated stretch shows. Byte 251 is (1757 + 1) % 26 = 16, which is 'q'; without the
        // shift it would be 'p'.
        data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return data;
}

TEST(CompressionFlag, ReportsTheBitOnExt4) {
    WriteFile("/home/file", "data");
    // Starts as the opposite of the expected answer, so the check passes only if the call really
    // stores its result. The second query then starts from false for the same reason.
    bool compressed = true;
    EXPECT_TRUE(fs::CheckForCompressionFlag("/home/file", compressed));
    EXPECT_FALSE(compressed);
    EXPECT_TRUE(fs::CheckForCompressionFlag("/home/other-user/compressed", compressed));
    EXPECT_TRUE(compressed);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

TEST(CompressionFlag, TmpfsHasTheBitClear) {
    WriteFile("/tmp/file", "data");
    bool compressed = true;
    // tmpfs answers the query, so a clear bit is a successful result here, unlike the refusal from
    // procfs tested further down.
    EXPECT_TRUE(fs::CheckForCompressionFlag("/tmp/file", compressed));
    EXPECT_FALSE(compressed);
}

TEST(CompressionFlag, MissingPathIsLoggedOnceAndLeavesTheAnswer) {
    bool compressed = true;
    EXPECT_FALSE(fs::CheckForCompressionFlag("/home/missing", compressed));
    EXPECT_TRUE(compressed);
    // Four calls must give four lines in total: a function that builds on another may not log the
    // same failure a second time.
    EXPECT_FALSE(fs::EnableCompressionFlag("/home/missing"));
    EXPECT_FALSE(fs::ModifyCompressionFlag("/home/missing", true));
    EXPECT_FALSE(fs::CompressFile("/home/missing"));
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre("Unable to open file path: /home/missing",
                                                  "Unable to open file path: /home/missing",
                                                  "Unable to open file path: /home/missing",
                                                  "Unable to open file path: /home/missing"));
}

// procfs keeps no per-file attributes: the query itself is refused.
TEST(CompressionFlag, RefusedQueryIsAFailureWithOneLine) {
    // Error 25 is ENOTTY. The file opens, so this message differs from the one for a path that
    // cannot be opened.
    const std::string refused = "Unable to read attributes of file path: /proc/uptime: Error 25";
    bool compressed = true;
    EXPECT_FALSE(fs::CheckForCompressionFlag("/proc/uptime", compressed));
    EXPECT_TRUE(compressed);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(refused));
    EXPECT_FALSE(fs::ModifyCompressionFlag("/proc/uptime", false));
    EXPECT_FALSE(fs::EnableCompressionFlag("/proc/uptime"));
    EXPECT_FALSE(fs::CompressFile("/proc/uptime"));
    // The log accumulates over the test, so the first line is counted again along with one for
    // each of the three calls since.
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(refused, refused, refused, refused));
}

struct RefusedWriteCase {
    const char* name;
    const char* path;
    int error;
};

// Two ways in which the bit can be read but not set: the filesystem has no place for it, or the
// file belongs to someone else. The errno value ends the logged line.
const RefusedWriteCase kRefusedWriteCases[] = {
    {"TmpfsKeepsNoCompressionBit", "/tmp/file", EOPNOTSUPP},
    {"AnotherUsersFile", "/home/other-user/plain", EPERM},
};

class RefusedWriteTest : public testing::TestWithParam<RefusedWriteCase> {};

TEST_P(RefusedWriteTest, EnableFailsWithOneLineAndTheBitStaysClear) {
    // Only the tmpfs file is made here; the other user's file is already part of the simulated
    // router.
    if (std::string(GetParam().path) == "/tmp/file") {
        WriteFile("/tmp/file", "data");
    }
    // The whole word is compared before and after, since ext4 sets bits of its own and a fixed
    // expected value would not hold.
    const unsigned int before = Flags(GetParam().path);
    EXPECT_FALSE(fs::EnableCompressionFlag(GetParam().path));
    EXPECT_EQ(Flags(GetParam().path), before);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre("Unable to write attributes of file path: " +
                                                  std::string(GetParam().path) + ": Error " +
                                                  std::to_string(GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(CompressionFlag, RefusedWriteTest, testing::ValuesIn(kRefusedWriteCases),
                         simtest::CaseName());

// Entries of another user: a write of their attributes would be refused and
// logged, so success without a line shows that none was attempted.
TEST(CompressionFlag, EnableWritesNothingWhenTheBitIsSet) {
    for (const char* path : {"/home/other-user/compressed-dir", "/home/other-user/compressed"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(fs::EnableCompressionFlag(path));
        // Confirms that the bit was there at all; otherwise a call that did nothing and returned
        // true would pass unnoticed.
        EXPECT_NE(Flags(path) & FS_COMPR_FL, 0u);
    }
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

struct ModifyCase {
    const char* name;
    const char* path;
    unsigned int otherBits;  // set before, on top of what ext4 sets itself
};

const ModifyCase kModifyCases[] = {
    {"FileWithNoDumpAndNoAtime", "/home/file", FS_NODUMP_FL | FS_NOATIME_FL},
    {"IndexedDirectory", "/home/indexed", 0},
};

class ModifyTest : public testing::TestWithParam<ModifyCase> {
protected:
    void SetUp() override {
        const std::string path = GetParam().path;
        // The path chooses the fixture: this one becomes a large directory, and a case with
        // another path gets a small regular file.
        if (path == "/home/indexed") {
            MakeIndexedDirectory(path);
        } else {
            WriteFile(path, "data");
        }
        SetFlags(path, Flags(path) | GetParam().otherBits);
        // Read back after the write, so that it also holds what the filesystem set itself. The
        // tests compare against this word, not against otherBits.
        before_ = Flags(path);
        // The tests expect before_ | FS_COMPR_FL after setting the bit and plain before_ after
        // clearing it, which tells them apart only if the bit starts clear.
        ASSERT_EQ(before_ & FS_COMPR_FL, 0u);
    }

    unsigned int before_ = 0;
};

TEST_P(ModifyTest, SetsAndClearsOnlyTheCompressionBit) {
    EXPECT_TRUE(fs::ModifyCompressionFlag(GetParam().path, true));
    // Equality of the whole word catches a neighbouring bit lost on the way, such as FS_NODUMP_FL,
    // which a test of the one bit would miss.
    EXPECT_EQ(Flags(GetParam().path), before_ | FS_COMPR_FL);
    bool compressed = false;
    EXPECT_TRUE(fs::CheckForCompressionFlag(GetParam().path, compressed));
    EXPECT_TRUE(compressed);
    EXPECT_TRUE(fs::ModifyCompressionFlag(GetParam().path, false));
    EXPECT_EQ(Flags(GetParam().path), before_);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

TEST_P(ModifyTest, EnableSetsTheBitOnce) {
    EXPECT_TRUE(fs::EnableCompressionFlag(GetParam().path));
    EXPECT_EQ(Flags(GetParam().path), before_ | FS_COMPR_FL);
    // The second call finds the bit set and must leave it so; an implementation that toggled it
    // would clear it here.
    EXPECT_TRUE(fs::EnableCompressionFlag(GetParam().path));
    EXPECT_EQ(Flags(GetParam().path), before_ | FS_COMPR_FL);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(CompressionFlag, ModifyTest, testing::ValuesIn(kModifyCases),
                         simtest::CaseName());

TEST(CompressFile, ReportsWithoutChanging) {
    WriteFile("/home/plain", "data");
    const unsigned int before = Flags("/home/plain");
    // Despite its name, CompressFile logs the state of the bit and leaves the attributes alone,
    // and an uncompressed file still counts as success.
    EXPECT_TRUE(fs::CompressFile("/home/plain"));
    EXPECT_TRUE(fs::CompressFile("/home/other-user/compressed"));
    EXPECT_EQ(Flags("/home/plain"), before);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre("UnCompressed: /home/plain",
                                                  "Compressed: /home/other-user/compressed"));
}

// The log of a walk as one text per entry: its line and the lines of its
// report, which follow it directly. Entries come in directory order.
std::vector<std::string> WalkEntries(const std::vector<std::string>& lines) {
    std::vector<std::string> entries;
    for (const std::string& line : lines) {
        // rfind with position 0 is a starts-with test. Failure lines share the entry prefix, so
        // they are excluded and join the entry they belong to: the three lines for an unreadable
        // file become one text with " | " between them.
        if (line.rfind("RunCompressCheck: ", 0) == 0 &&
            line.rfind("RunCompressCheck: Failed on ", 0) != 0) {
            entries.push_back(line);
        } else if (!entries.empty()) {
            entries.back() += " | " + line;
        } else {
            // A line ahead of any entry becomes a text of its own, because back() on an empty
            // vector is undefined. It then shows up as a mismatch in the test.
            entries.push_back(line);
        }
    }
    return entries;
}

TEST(CompressDirectory, ReportsEveryEntryAndEveryRegularFile) {
    ASSERT_EQ(mkdir("/home/tree", 0755), 0);
    WriteFile("/home/tree/file", "data");
    ASSERT_EQ(mkdir("/home/tree/sub", 0755), 0);
    // The target lies outside the tree, so a walk that followed the link would report a path the
    // expected list does not have.
    WriteFile("/home/outside/target", "not visited");
    ASSERT_EQ(symlink("/home/outside/target", "/home/tree/link"), 0);
    WriteFile("/home/tree/sub/packed", "data");
    ASSERT_TRUE(fs::ModifyCompressionFlag("/home/tree/sub/packed", true));
    // Mode 0 makes the open fail. The walk logs the failure, goes on to the other entries and
    // still returns true.
    WriteFile("/home/tree/sub/unreadable", "data", 0);
    ASSERT_EQ(mkfifo("/home/tree/fifo", 0644), 0);  // would block if opened

    EXPECT_TRUE(fs::CompressDirectory("/home/tree"));
    const std::vector<std::string> entries = WalkEntries(UpgradeLogMessages());
    ASSERT_FALSE(entries.empty());
    // The directory itself comes before its contents; the rest is compared without order, as the
    // order of directory entries is not fixed. The number after the dash is 1 for directories, 4
    // for the link and 0 for both files and the FIFO, so 0 alone does not mean that a report
    // follows.
    EXPECT_EQ(entries[0], "RunCompressCheck: /home/tree - 1");
    EXPECT_THAT(
        std::vector<std::string>(entries.begin() + 1, entries.end()),
        UnorderedElementsAre(
            "RunCompressCheck: /home/tree/file - 0 | UnCompressed: /home/tree/file",
            "RunCompressCheck: /home/tree/sub - 1",
            "RunCompressCheck: /home/tree/sub/packed - 0 | Compressed: /home/tree/sub/packed",
            "RunCompressCheck: /home/tree/sub/unreadable - 0"
            " | Unable to open file path: /home/tree/sub/unreadable"
            " | RunCompressCheck: Failed on /home/tree/sub/unreadable",
            "RunCompressCheck: /home/tree/link - 4", "RunCompressCheck: /home/tree/fifo - 0"));
}

// The router's root holds /sim and the ext4 /home, filesystems of their own.
// (/sim itself would not do on the 32-bit target: its /dev/mem fixture is
// larger than a 32-bit off_t, and the walk fails on it.)
TEST(CompressDirectory, StaysOnTheDirectorysFilesystem) {
    WriteFile("/home/on-another-filesystem", "data");
    EXPECT_TRUE(fs::CompressDirectory("/"));
    const std::vector<std::string> lines = UpgradeLogMessages();
    // Proves that the walk reached something; on an empty log the loop below would pass without
    // checking a line.
    EXPECT_THAT(lines, testing::Contains("RunCompressCheck: /etc/hostname - 0"));
    for (const std::string& line : lines) {
        // The leading space ties the match to the start of a path. Even the mount points /sim and
        // /home must be absent, not just what lies below them.
        EXPECT_EQ(line.find(" /sim"), std::string::npos) << line;
        EXPECT_EQ(line.find(" /home"), std::string::npos) << line;
    }
}

// The walk's callback runs inside the C library, which no exception may
// unwind: it allocates nothing, whatever it meets.
TEST(CompressDirectory, TheWalkAllocatesNothing) {
    ASSERT_EQ(mkdir("/home/tree", 0755), 0);
    WriteFile("/home/tree/file", "data");
    WriteFile("/home/tree/unreadable", "data", 0);
    ASSERT_EQ(mkdir("/home/tree/sub", 0755), 0);
    ASSERT_EQ(symlink("/home/tree/file", "/home/tree/sub/link"), 0);
    ASSERT_EQ(mkfifo("/home/tree/fifo", 0644), 0);
    const std::string tree = "/home/tree";
    gCounting = true;
    const bool walked = fs::CompressDirectory(tree);
    gCounting = false;
    EXPECT_TRUE(walked);
    EXPECT_EQ(gAllocations, 0);
    EXPECT_EQ(UpgradeLogMessages().size(), 9u);
}

TEST(CompressDirectory, MissingDirectoryFailsSilently) {
    // The return value is the only sign of this failure, so a caller that ignores it learns
    // nothing from the log.
    EXPECT_FALSE(fs::CompressDirectory("/home/missing"));
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

// Someone can put a FIFO where the walk listed a regular file before the walk
// opens it. The next open of gSwapAt moves kSwappedInFifo there first, as if
// that happened just then.
const char* gSwapAt = nullptr;
constexpr const char* kSwappedInFifo = "/home/fifo";

}  // namespace

// The library opens files as open64 (a 64-bit off_t on every target).
extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode =
        (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (gSwapAt != nullptr && std::strcmp(path, gSwapAt) == 0) {
        gSwapAt = nullptr;
        (void)rename(kSwappedInFifo, path);
    }
    static const auto next =
        reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open64"));
    return next(path, flags, mode);
}

namespace {

TEST(CompressDirectory, AFifoSwappedInIsNotWaitedFor) {
    ASSERT_EQ(mkdir("/home/swap", 0755), 0);
    WriteFile("/home/swap/file", "data");
    ASSERT_EQ(mkfifo(kSwappedInFifo, 0644), 0);
    // In a child, which the test can end: a walk that waited would for ever.
    const pid_t walk = fork();
    if (walk == 0) {
        gSwapAt = "/home/swap/file";
        _exit(fs::CompressDirectory("/home/swap") ? 0 : 1);
    }
    ASSERT_GT(walk, 0);
    int status = -1;
    const bool ended = simtest::WaitUntil([&] { return waitpid(walk, &status, WNOHANG) == walk; });
    if (!ended) {
        kill(walk, SIGKILL);
        waitpid(walk, &status, 0);
    }
    ASSERT_TRUE(ended) << "the walk waited on the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_THAT(
        UpgradeLogMessages(),
        ElementsAre("RunCompressCheck: /home/swap - 1", "RunCompressCheck: /home/swap/file - 0",
                    "Unable to read attributes of file path: /home/swap/file: Error " +
                        std::to_string(ENOTTY),
                    "RunCompressCheck: Failed on /home/swap/file"));
}

struct CopyCase {
    const char* name;
    size_t sourceSize;
    // Signed, so that -1 can mean no destination while 0 would still mean an existing empty one.
    long destinationSize;  // an existing destination's size; -1 for none
};

// The sizes sit around a 32768-byte buffer: none, one byte, exactly one buffer, and 70000 = 2 *
// 32768 + 4464. An existing longer destination would show a tail left over from the old content.
const CopyCase kCopyCases[] = {
    {"Empty", 0, -1},
    {"OneByte", 1, -1},
    {"OneBuffer", 32768, -1},
    {"TwoBuffersAndARest", 70000, -1},
    {"OverLongerDestination", 70000, 200000},
    {"EmptyOverLongerDestination", 0, 5000},
    {"OverShorterDestination", 70000, 10},
};

class DuplicateTest : public testing::TestWithParam<CopyCase> {};

TEST_P(DuplicateTest, CopiesExactlyTheSource) {
    umask(022);
    const std::string data = Pattern(GetParam().sourceSize);
    WriteFile("/tmp/source", data, 0600);
    if (GetParam().destinationSize >= 0) {
        WriteFile("/var/log/copy",
                  std::string(static_cast<size_t>(GetParam().destinationSize), 'x'), 0640);
    }
    EXPECT_TRUE(fs::DuplicateFile("/tmp/source", "/var/log/copy"));
    EXPECT_EQ(ReadFile("/var/log/copy"), data);
    EXPECT_EQ(ReadFile("/tmp/source"), data);
    struct stat st {};
    ASSERT_EQ(stat("/var/log/copy", &st), 0);
    // An existing destination keeps its own 0640. A new one gets 0644, which is 0666 less the
    // umask, and does not take over the source's 0600.
    EXPECT_EQ(st.st_mode & 0777, GetParam().destinationSize >= 0 ? 0640u : 0644u);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(DuplicateFile, DuplicateTest, testing::ValuesIn(kCopyCases),
                         simtest::CaseName());

TEST(DuplicateFile, FailsWithoutASourceOrADestination) {
    EXPECT_FALSE(fs::DuplicateFile("/tmp/missing", "/var/log/copy"));
    // A source that cannot be opened must fail before anything appears at the destination, or an
    // empty copy would be left behind.
    EXPECT_FALSE(PathExists("/var/log/copy"));
    WriteFile("/tmp/unreadable", "data", 0);
    EXPECT_FALSE(fs::DuplicateFile("/tmp/unreadable", "/var/log/copy"));
    EXPECT_FALSE(PathExists("/var/log/copy"));
    WriteFile("/tmp/source", "data");
    EXPECT_FALSE(fs::DuplicateFile("/tmp/source", "/var/missing/copy"));
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

// Fills the filesystem of path, the blocks kept for root included (the
// test runs as root).
void FillCompletely(const std::string& path) {
    simtest::FillToFreeSpace(path, 0);
    struct statvfs st {};
    ASSERT_EQ(statvfs(path.c_str(), &st), 0);
    // f_bfree counts the blocks kept for root as well, which the first filler may leave free. This
    // second file is there to take them.
    const int fd = open((path + "/.reserved-filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (off_t size = static_cast<off_t>(st.f_bfree * st.f_bsize); size > 0;
         size -= static_cast<off_t>(st.f_bsize)) {
        // The file's own metadata needs blocks too, so asking for every free block can fail; the
        // request then shrinks by one block until it fits. posix_fallocate returns its error
        // number and does not set errno.
        if (posix_fallocate(fd, 0, size) == 0) {
            break;
        }
    }
    close(fd);
}

// A small copy is written out only when the destination is closed.
TEST(DuplicateFile, FullFilesystemIsAFailure) {
    WriteFile("/tmp/small", "the last lines of the upgrade log\n");
    WriteFile("/tmp/large", Pattern(70000));
    FillCompletely("/home");
    WriteFile("/home/probe", "");
    // An empty file needs no data block, so creating the probe proves little; the single byte has
    // to fail before the two copies below mean anything.
    ASSERT_EQ(simtest::Shell("printf x > /home/probe 2>/dev/null"), 1) << "/home is not full";
    EXPECT_FALSE(fs::DuplicateFile("/tmp/small", "/home/small"));
    EXPECT_FALSE(fs::DuplicateFile("/tmp/large", "/home/large"));
}

// The copy is a new file renamed over the destination: the old file itself
// is never truncated or written, so a link to it keeps its content, and a
// copy that fails leaves the destination as it was.
TEST(DuplicateFile, ReplacesTheDestinationNeverRewritesIt) {
    WriteFile("/tmp/source", Pattern(70000));
    WriteFile("/var/log/copy", "the old copy\n");
    // The extra link holds on to the old inode: after the rename the two names lead to different
    // files, with the new and the old content.
    ASSERT_EQ(link("/var/log/copy", "/var/log/old-copy"), 0);
    EXPECT_TRUE(fs::DuplicateFile("/tmp/source", "/var/log/copy"));
    EXPECT_EQ(ReadFile("/var/log/copy"), Pattern(70000));
    EXPECT_EQ(ReadFile("/var/log/old-copy"), "the old copy\n");
    EXPECT_FALSE(PathExists("/var/log/.copy.new"));
}

TEST(DuplicateFile, AFailedCopyLeavesTheDestinationAsItWas) {
    WriteFile("/tmp/large", Pattern(70000));
    // Written before the filesystem is filled, as there would be no block left for it afterwards.
    WriteFile("/home/copy", "the old copy\n");
    FillCompletely("/home");
    EXPECT_FALSE(fs::DuplicateFile("/tmp/large", "/home/copy"));
    EXPECT_EQ(ReadFile("/home/copy"), "the old copy\n");
    // A leftover temporary file would go on taking space on a filesystem that is already full.
    EXPECT_FALSE(PathExists("/home/.copy.new"));
}

TEST(DuplicateFile, ALinkAtTheDestinationIsReplacedNotFollowed) {
    WriteFile("/etc/secret", "root only\n", 0600);
    ASSERT_EQ(symlink("/etc/secret", "/var/log/copy"), 0);
    WriteFile("/tmp/source", "copied\n");
    EXPECT_TRUE(fs::DuplicateFile("/tmp/source", "/var/log/copy"));
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link that was still there and report its
    // regular target.
    ASSERT_EQ(lstat("/var/log/copy", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile("/var/log/copy"), "copied\n");
    EXPECT_EQ(ReadFile("/etc/secret"), "root only\n");
}

// The source is a fixed name in /tmp: only root's own regular file is read,
// and nothing else is ever opened (a FIFO would hold the copy for ever).
struct SourceCase {
    const char* name;
    const char* source;
    void (*plant)();
};

const SourceCase kRefusedSources[] = {
    {"LinkToARootFile", "/tmp/source",
     [] {
         WriteFile("/etc/secret", "root only\n", 0600);
         // The target is a regular file of root's own, so the refusal can come only from the link
         // at the source's name.
         ASSERT_EQ(symlink("/etc/secret", "/tmp/source"), 0);
     }},
    {"Fifo", "/tmp/source", [] { ASSERT_EQ(mkfifo("/tmp/source", 0666), 0); }},
    {"Directory", "/tmp/source", [] { ASSERT_EQ(mkdir("/tmp/source", 0777), 0); }},
    // Laid out by filesystem-setup.sh.
    {"AnotherUsersFile", "/home/other-user/plain", [] {}},
};

class RefusedSource : public testing::TestWithParam<SourceCase> {};

TEST_P(RefusedSource, CopiesNothing) {
    GetParam().plant();
    // An old copy is in place beforehand, so the test sees both a wrong copy and a destination
    // emptied before the source was checked.
    WriteFile("/var/log/copy", "the old copy\n");
    EXPECT_FALSE(fs::DuplicateFile(GetParam().source, "/var/log/copy"));
    EXPECT_EQ(ReadFile("/var/log/copy"), "the old copy\n");
}

INSTANTIATE_TEST_SUITE_P(DuplicateFile, RefusedSource, testing::ValuesIn(kRefusedSources),
                         simtest::CaseName());

TEST(ReplaceFile, RenamesTheSourceOverTheTarget) {
    WriteFile("/tmp/new", "new");
    WriteFile("/tmp/old", "old");
    // An existing target is replaced, and below an absent one is created. In both cases the source
    // name is gone, as after a rename.
    EXPECT_TRUE(fs::ReplaceFile("/tmp/new", "/tmp/old"));
    EXPECT_EQ(ReadFile("/tmp/old"), "new");
    EXPECT_FALSE(PathExists("/tmp/new"));
    WriteFile("/tmp/new", "newer");
    EXPECT_TRUE(fs::ReplaceFile("/tmp/new", "/tmp/absent"));
    EXPECT_EQ(ReadFile("/tmp/absent"), "newer");
    EXPECT_FALSE(PathExists("/tmp/new"));
}

struct KeepTargetCase {
    const char* name;
    const char* source;
};

const KeepTargetCase kKeepTargetCases[] = {
    {"SourceIsADirectory", "/tmp/directory"},
    {"SourceMissing", "/tmp/missing"},
    // The rename fails; the target must not have been removed before it.
    {"SourceOnAnotherFilesystem", "/home/new"},
};

class KeepTargetTest : public testing::TestWithParam<KeepTargetCase> {};

TEST_P(KeepTargetTest, FailsAndLeavesTheTarget) {
    // Every case gets the same layout and picks its source from it; /tmp/missing is simply left
    // out.
    ASSERT_EQ(mkdir("/tmp/directory", 0755), 0);
    WriteFile("/home/new", "new");
    WriteFile("/tmp/old", "old");
    EXPECT_FALSE(fs::ReplaceFile(GetParam().source, "/tmp/old"));
    EXPECT_EQ(ReadFile("/tmp/old"), "old");
    // A rename cannot cross filesystems, and the source must survive the attempt too, or its
    // content would be in neither place.
    EXPECT_EQ(ReadFile("/home/new"), "new");
}

INSTANTIATE_TEST_SUITE_P(ReplaceFile, KeepTargetTest, testing::ValuesIn(kKeepTargetCases),
                         simtest::CaseName());

}  // namespace
