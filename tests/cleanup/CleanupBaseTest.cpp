// Free-space accounting: the stored and required amounts and their
// comparison, measured on a size-limited root.

#include <cstdint>

#include <gtest/gtest.h>

#include "cleanup/MeasurementFailure.h"
#include "support/SimRouter.h"
#include "upgrader/cleanup/CleanupBase.h"

namespace {

using vexo::upgrader::cleanup::CleanupBase;

// The accounting on its own; the staged cleanup is tested with its class.
class Accounting : public CleanupBase {
public:
    using CleanupBase::CleanupBase;
    bool PerformCleanup(bool& /*done*/) override { return true; }
};

// 8388608 bytes. It fits uint32_t, the type of the free and required figures.
constexpr uint32_t kFree = 8 * 1024 * 1024;

// Before a measurement the free space counts as 0, so a requirement of 1 byte fails and a
// requirement of 0 is met, because equal amounts are enough.
TEST(CleanupBase, NothingIsMeasuredBeforeTheFirstMeasurement) {
    const Accounting some(1);
    EXPECT_EQ(some.FreeSpace(), 0u);
    EXPECT_EQ(some.FreeSpaceRequired(), 1u);
    EXPECT_FALSE(some.EnoughFreeSpace());
    const Accounting none(0);
    EXPECT_TRUE(none.EnoughFreeSpace());
}

TEST(CleanupBase, MeasuresTheRootFilesystem) {
    simtest::FillToFreeSpace("/", kFree);
    // 150 MiB, far more than is free. The required amount must come back as it was passed,
    // whatever the measurement finds.
    Accounting accounting(157286400);
    EXPECT_TRUE(accounting.CalculateFreespace());
    EXPECT_EQ(accounting.FreeSpace(), kFree);
    EXPECT_EQ(accounting.FreeSpaceRequired(), 157286400u);
}

struct RequirementCase {
    const char* name;
    // Signed 64 bits, so that -kFree is a valid offset and brings the requirement down to 0.
    int64_t required;  // relative to the free space
    bool enough;
};

const RequirementCase kRequirementCases[] = {
    {"OneByteMore", 1, false},
    {"Equal", 0, true},
    {"OneByteLess", -1, true},
    {"Nothing", -int64_t{kFree}, true},
};

class RequirementTest : public testing::TestWithParam<RequirementCase> {};

TEST_P(RequirementTest, EqualityIsEnough) {
    simtest::FillToFreeSpace("/", kFree);
    Accounting accounting(static_cast<uint32_t>(kFree + GetParam().required));
    // Starts as the opposite of the expected answer, so a RequireCleanup that succeeds without
    // writing its argument fails the test.
    bool required = GetParam().enough;
    EXPECT_TRUE(accounting.RequireCleanup(required));
    EXPECT_EQ(required, !GetParam().enough);
    EXPECT_EQ(accounting.FreeSpace(), kFree);
    EXPECT_EQ(accounting.EnoughFreeSpace(), GetParam().enough);
}

INSTANTIATE_TEST_SUITE_P(CleanupBase, RequirementTest, testing::ValuesIn(kRequirementCases),
                         simtest::CaseName());

TEST(CleanupBase, FailedMeasurementKeepsThePreviousOne) {
    simtest::FillToFreeSpace("/", kFree);
    Accounting accounting(kFree + 1);
    ASSERT_TRUE(accounting.CalculateFreespace());
    // The root now has 4 MiB free while the object still holds 8 MiB. A failed call that stored a
    // new figure would therefore show up as something other than kFree.
    simtest::FillToFreeSpace("/", kFree / 2);
    simtest::FailEveryStatvfs();
    EXPECT_FALSE(accounting.CalculateFreespace());
    EXPECT_EQ(accounting.FreeSpace(), kFree);
    // Both starting values are tried because a failed call must leave the caller's flag alone.
    // With one value, a call that overwrote it with that same value would pass.
    for (const bool before : {false, true}) {
        bool required = before;
        EXPECT_FALSE(accounting.RequireCleanup(required));
        EXPECT_EQ(required, before);
    }
    EXPECT_EQ(accounting.FreeSpace(), kFree);
}

}  // namespace
