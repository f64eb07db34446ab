// The handle owners: exactly one owner closes a handle, once, and moving or
// releasing it hands that duty on.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "upgrader/utils/Handles.h"

using vexo::upgrader::utils::Directory;
using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::Stream;

namespace {

// Asks the kernel, not the owner, whether a raw descriptor number is still open: fcntl with
// F_GETFD fails once it is closed. The tests keep the raw number outside an inner block, let the
// owners go out of scope there, then probe the number. Nothing may open a descriptor between the
// close and the probe, because the kernel reuses the lowest free number and a closed one would
// look open again.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Handles, MovedDescriptorIsClosedOnceByItsLastOwner) {
    const int raw = OpenNull();
    ASSERT_GE(raw, 0);
    {
        FileDescriptor first(raw);
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first.IsOpen());
        EXPECT_EQ(second.Get(), raw);
        FileDescriptor third;
        third = std::move(second);
        EXPECT_FALSE(second.IsOpen());
        EXPECT_TRUE(DescriptorOpen(raw));
    }
    EXPECT_FALSE(DescriptorOpen(raw));
}

TEST(Handles, ReleasedDescriptorStaysOpenAndResetClosesTheOldOne) {
    const int kept = OpenNull();
    const int replaced = OpenNull();
    ASSERT_GE(kept, 0);
    ASSERT_GE(replaced, 0);
    {
        FileDescriptor fd(kept);
        EXPECT_EQ(fd.Release(), kept);
        EXPECT_FALSE(fd.IsOpen());
        fd.Reset(replaced);
        EXPECT_EQ(fd.Get(), replaced);
        fd.Reset();
        EXPECT_FALSE(DescriptorOpen(replaced));
    }
    EXPECT_TRUE(DescriptorOpen(kept));
    // Release made this test the owner of the number, so it has to close it by hand.
    close(kept);
}

TEST(Handles, DirectoryAndStreamCloseTheirHandles) {
    int directoryFd = -1;
    int streamFd = -1;
    {
        const Directory dir(opendir("/"));
        ASSERT_TRUE(dir.IsOpen());
        directoryFd = dirfd(dir.Get());
        const Stream stream(std::fopen("/dev/null", "re"));
        ASSERT_TRUE(stream.IsOpen());
        streamFd = fileno(stream.Get());
        EXPECT_TRUE(DescriptorOpen(directoryFd));
        EXPECT_TRUE(DescriptorOpen(streamFd));
    }
    EXPECT_FALSE(DescriptorOpen(directoryFd));
    EXPECT_FALSE(DescriptorOpen(streamFd));
}

TEST(Handles, CloseReportsALateWriteFailure) {
    Stream full(std::fopen("/dev/full", "we"));
    ASSERT_TRUE(full.IsOpen());
    // The short text fits in the stdio buffer, so fputs succeeds. The device refuses the write
    // only when closing flushes the buffer, which leaves Close as the one place to see the error.
    ASSERT_GE(std::fputs("buffered until the close", full.Get()), 0);
    EXPECT_FALSE(full.Close());
    EXPECT_FALSE(full.IsOpen());
    EXPECT_TRUE(full.Close()) << "nothing left to close";
}

}  // namespace
