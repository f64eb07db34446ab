// The router's target as the armhf build sees it: the 32-bit widths that the
// library's size and time rules rest on, and the file-attribute requests,
// whose numbers differ from this machine's.

#include <linux/fs.h>

#include <gtest/gtest.h>

#include <ctime>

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

}  // namespace
