// The router's target as the armhf build sees it: the 32-bit widths that the
// library's size and time rules rest on, the 64-bit file offsets that let it
// reach every byte those sizes name, and the file-attribute requests, whose
// numbers differ from this machine's.

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <gtest/gtest.h>

namespace {

// The numbers by which the router's kernel knows the requests.
constexpr unsigned long kGetFlagsRequest = 0x80046601;
constexpr unsigned long kSetFlagsRequest = 0x40046602;

TEST(TargetAbi, FileAttributeRequestsHaveTheRouterNumbers) {
    EXPECT_EQ(static_cast<unsigned long>(FS_IOC_GETFLAGS), kGetFlagsRequest);
    EXPECT_EQ(static_cast<unsigned long>(FS_IOC_SETFLAGS), kSetFlagsRequest);
}

TEST(TargetAbi, LongAndTimeAre32Bits) {
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(time_t), 4u);
}

// Sizes and offsets are 32-bit unsigned figures: reaching every byte below
// 4 GiB needs the large-file off_t that the library carries to its users.
TEST(TargetAbi, FileOffsetsAre64Bits) {
    EXPECT_EQ(sizeof(off_t), 8u);
    EXPECT_EQ(sizeof(static_cast<struct stat*>(nullptr)->st_size), 8u);
}

}  // namespace
