// Four-part versions, and the two origin checks against a router's
// /usr/bin/zadu and /etc/vexo_version.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/FirmwareOrigin.h"
#include "upgrader/utils/Sha1.h"

using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::IsEmpty;
using vexo::upgrader::utils::IsUpgradeInMajorBranch;
using vexo::upgrader::utils::Parse4PartVersion;
using vexo::upgrader::utils::sha1::ValidateZADUV1889Version;
using vexo::upgrader::utils::sha1::ValidateZADUV19xxVersion;

namespace {

// Both origin checks take only an output flag, so the tests steer them by placing files at these
// two absolute paths. The 19xx check scans the version file first and hashes the program only when
// no line there qualified; the 1889 check reports on the program alone. A true return means the
// check ran, even when the program is absent, and the answer comes back in the flag. The tests
// therefore usually preset the flag to the opposite of the expected answer, so that an unwritten
// flag is noticed.
constexpr const char* kZadu = "/usr/bin/zadu";
constexpr const char* kVersionFile = "/etc/vexo_version";
// Error 2 is ENOENT. The line appears once for each check that tried to hash an absent program, so
// its presence or absence in the log shows whether hashing was reached.
const std::string kZaduMissing = "Unable to open \"/usr/bin/zadu\": Error 2";

// A failed parse may still have written the parts it read before stopping, so parts can hold fewer
// than four numbers when parses is false.
struct ParseCase {
    const char* name;
    const char* text;
    bool parses;
    std::vector<int32_t> parts;  // the parts written, in order
};

// Parsing goes left to right and stops at the first bad part. In "1.9.2147483648.0" the third
// number is one above the int32_t maximum, so 1 and 9 are stored and the call fails. Leading zeros
// do not mean octal: "010" is 10, not 8. One v or V may come first, but no blank or plus sign.
const ParseCase kParseCases[] = {
    {"Plain", "1.9.5.0", true, {1, 9, 5, 0}},
    {"LowercaseV", "v1.9.6.0", true, {1, 9, 6, 0}},
    {"UppercaseV", "V1.9.6.0", true, {1, 9, 6, 0}},
    {"LeadingZerosAreDecimal", "010.09.0005.00", true, {10, 9, 5, 0}},
    {"TrailingTextIgnored", "1.9.5.0-rc2", true, {1, 9, 5, 0}},
    {"FifthPartIgnored", "1.9.5.0.7", true, {1, 9, 5, 0}},
    {"LargestNumber", "2147483647.0.0.1", true, {2147483647, 0, 0, 1}},
    {"NumberTooLarge", "1.9.2147483648.0", false, {1, 9}},
    {"LeadingSpace", " 1.9.5.0", false, {}},
    {"Sign", "+1.9.5.0", false, {}},
    {"TwoLetters", "vv1.9.5.0", false, {}},
    {"ThreeParts", "1.9.6", false, {1, 9, 6}},
    {"EmptyPart", "1.9..5.0", false, {1, 9}},
    {"EndsInDot", "1.2.3.", false, {1, 2, 3}},
    {"LoneV", "v", false, {}},
    {"Empty", "", false, {}},
    {"CommaSeparated", "1,9,5,0", false, {1}},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsFourDecimalParts) {
    // No row contains -1, so a slot that still holds it was not written.
    int32_t parts[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Parse4PartVersion(GetParam().text, parts), GetParam().parses);
    for (size_t i = 0; i < 4; ++i) {
        // For "1.9..5.0" the row lists {1, 9}: slots 0 and 1 must hold those, and slots 2 and 3
        // must still be -1.
        const int32_t expected = i < GetParam().parts.size() ? GetParam().parts[i] : -1;
        EXPECT_EQ(parts[i], expected) << "part " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Version, ParseTest, testing::ValuesIn(kParseCases), simtest::CaseName());

struct BranchCase {
    const char* name;
    const char* version;
    const char* base;
    bool parses;
    bool inBranch;  // when it parses
};

const BranchCase kBranchCases[] = {
    {"SameVersion", "1.9.5.0", "1.9.5.0", true, true},
    {"NewerFourthPart", "1.9.5.7", "1.9.5.0", true, true},
    {"NewerThirdPart", "1.9.12.0", "1.9.5.0", true, true},
    {"NewerThirdOlderFourth", "1.9.6.0", "1.9.5.3", true, true},
    {"OlderFourthPart", "1.9.5.2", "1.9.5.3", true, false},
    {"OlderThirdPart", "1.9.4.99", "1.9.5.0", true, false},
    {"NextMinor", "1.10.0.0", "1.9.5.0", true, false},
    {"NextMajor", "2.0.0.0", "1.9.5.0", true, false},
    {"OlderMinor", "1.8.9.9", "1.9.5.0", true, false},
    {"VersionUnparseable", "1.9.6", "1.9.5.0", false, false},
    {"BaseUnparseable", "1.9.5.0", "1.9.5", false, false},
};

class BranchTest : public testing::TestWithParam<BranchCase> {};

TEST_P(BranchTest, SameMajorMinorAndNotOlder) {
    // Each row runs from both start values. With one alone, a function that never wrote the flag
    // could pass whenever the start happened to equal the expected answer.
    for (const bool before : {false, true}) {
        bool inBranch = before;
        EXPECT_EQ(IsUpgradeInMajorBranch(GetParam().version, GetParam().base, inBranch),
                  GetParam().parses);
        // When either version fails to parse, the flag must keep the caller's value.
        EXPECT_EQ(inBranch, GetParam().parses ? GetParam().inBranch : before);
    }
}

INSTANTIATE_TEST_SUITE_P(Version, BranchTest, testing::ValuesIn(kBranchCases), simtest::CaseName());

// The origin checks print their progress on standard output.
struct CheckOutcome {
    // The check's return value, kept apart from its answer in isOrigin.
    bool result = false;
    bool isOrigin = false;
    std::string output;
};

// Runs the 19xx check with the flag preset to before and collects the return value, the flag and
// the printed text.
CheckOutcome Run19xxCheck(bool before) {
    CheckOutcome outcome;
    outcome.isOrigin = before;
    // Only one capture of standard output can be active at a time, so it must be closed by
    // GetCapturedStdout before this helper is called again.
    testing::internal::CaptureStdout();
    outcome.result = ValidateZADUV19xxVersion(outcome.isOrigin);
    outcome.output = testing::internal::GetCapturedStdout();
    return outcome;
}

struct VersionFileCase {
    const char* name;
    const char* content;
    bool isOrigin;
    const char* output;
};

// Without /usr/bin/zadu, so that only the version file can say yes.
const VersionFileCase kVersionFileCases[] = {
    {"BranchBase", "1.9.5.0\n", true, "Found version file\nLine: 1.9.5.0\n"},
    {"LetterAndNewer", "V1.9.6.0\n", true, "Found version file\nLine: V1.9.6.0\n"},
    {"TrailingText", "1.9.5.0-rc2\n", true, "Found version file\nLine: 1.9.5.0-rc2\n"},
    {"FifthPart", "1.9.5.0.7\n", true, "Found version file\nLine: 1.9.5.0.7\n"},
    {"LastLineUnterminated", "1.9.5.0", true, "Found version file\nLine: 1.9.5.0\n"},
    {"CarriageReturns", "junk\r\n1.9.7.1\r\n", true,
     "Found version file\nLine: junk\nLine: 1.9.7.1\n"},
    {"LaterLine", "vexo router\n1.9.4.99\n1.9.12.0\n", true,
     "Found version file\nLine: vexo router\nLine: 1.9.4.99\nLine: 1.9.12.0\n"},
    {"LeadingSpace", " 1.9.5.0\n", false,
     "Found version file\nLine:  1.9.5.0\nChecking Hash Files\n"},
    {"ThreeParts", "1.9.6\n", false, "Found version file\nLine: 1.9.6\nChecking Hash Files\n"},
    {"EmptyPart", "1.9..5.0\n", false, "Found version file\nLine: 1.9..5.0\nChecking Hash Files\n"},
    {"Older", "1.9.4.99\n", false, "Found version file\nLine: 1.9.4.99\nChecking Hash Files\n"},
    {"OtherBranch", "1.10.0.0\n2.0.0.0\n", false,
     "Found version file\nLine: 1.10.0.0\nLine: 2.0.0.0\nChecking Hash Files\n"},
    // The scan ends at the first empty line.
    {"AfterEmptyLine", "1.9.4.0\n\n1.9.6.0\n", false,
     "Found version file\nLine: 1.9.4.0\nChecking Hash Files\n"},
    {"EmptyFirstLine", "\n1.9.6.0\n", false, "Found version file\nChecking Hash Files\n"},
    {"EmptyFile", "", false, "Found version file\nChecking Hash Files\n"},
};

class VersionFileTest : public testing::TestWithParam<VersionFileCase> {};

TEST_P(VersionFileTest, QualifyingLineBeforeTheFirstEmptyLineIsEnough) {
    WriteFile(kVersionFile, GetParam().content);
    // Starting from the opposite answer makes the check write the flag in both directions.
    const CheckOutcome outcome = Run19xxCheck(!GetParam().isOrigin);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.isOrigin, GetParam().isOrigin);
    // The exact text also fixes where the scan stops: lines are printed up to and including the
    // qualifying one, without their carriage returns, and nothing after it.
    EXPECT_EQ(outcome.output, GetParam().output);
    // A qualifying line settles it before the program is hashed.
    if (GetParam().isOrigin) {
        // The program is absent in this test, so an attempt to hash it would have left the
        // missing-program line here.
        EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
    } else {
        EXPECT_THAT(UpgradeLogMessages(), ElementsAre(kZaduMissing));
    }
}

INSTANTIATE_TEST_SUITE_P(Origin, VersionFileTest, testing::ValuesIn(kVersionFileCases),
                         simtest::CaseName());

TEST(Origin, VersionFileThatCannotBeOpenedIsPassedOverSilently) {
    // The content would qualify if it were read, so a false answer shows that the failed open was
    // treated as no version file.
    WriteFile(kVersionFile, "1.9.5.0\n", 0);  // root inside has no capabilities
    const CheckOutcome outcome = Run19xxCheck(true);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.isOrigin);
    EXPECT_EQ(outcome.output, "Checking Hash Files\n");
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(kZaduMissing));
}

TEST(Origin, VersionDirectoryIsNoVersionFile) {
    // On Linux a directory can be opened for reading, but it must not be announced as a found
    // version file.
    ASSERT_EQ(mkdir(kVersionFile, 0755), 0);
    EXPECT_EQ(Run19xxCheck(false).output, "Checking Hash Files\n");
}

TEST(Origin, WithoutProgramOrVersionFileBothChecksSayNo) {
    bool is1889 = true;
    EXPECT_TRUE(ValidateZADUV1889Version(is1889));
    const CheckOutcome outcome = Run19xxCheck(true);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(is1889);
    EXPECT_FALSE(outcome.isOrigin);
    EXPECT_EQ(outcome.output, "Checking Hash Files\n");
    // One line from each check, in call order.
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(kZaduMissing, kZaduMissing));
}

TEST(Origin, UnknownBuildIsNoOrigin) {
    WriteFile(kZadu, "some other build of the program\n", 0755);
    WriteFile(kVersionFile, "1.9.4.0\n");
    bool is1889 = true;
    EXPECT_TRUE(ValidateZADUV1889Version(is1889));
    EXPECT_FALSE(is1889);
    EXPECT_FALSE(Run19xxCheck(true).isOrigin);
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

TEST(Origin, ProgramThatCannotBeReadIsNoOrigin) {
    // Opening a directory read-only succeeds and the read then fails with EISDIR, 21. This reaches
    // the read error rather than the open error that an absent program gives.
    ASSERT_EQ(mkdir(kZadu, 0755), 0);
    bool is1889 = true;
    EXPECT_TRUE(ValidateZADUV1889Version(is1889));
    EXPECT_FALSE(is1889);
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre("Unable to read \"/usr/bin/zadu\": Error 21"));
}

// One known build of the configured list of origin builds.
struct KnownBuild {
    std::string branch;  // "1.8.8.9" or "1.9"
    std::string digest;
    std::string sample;  // the documented sample program's line, if any
};

// Reads the list as configured; a sample is documented by a "# sample: "
// comment right above its digest line.
std::vector<KnownBuild> ConfiguredBuilds() {
    std::vector<KnownBuild> builds;
    // If the list cannot be opened, the loop below never runs and the result is empty; the
    // fixture's set-up then reports the build as not found.
    std::ifstream in(VEXO_CONFIGURED_ORIGIN_BUILDS);
    std::string sample;
    for (std::string line; std::getline(in, line);) {
        const std::string samplePrefix = "# sample: ";
        // compare() looks at no more than the line holds, so a line shorter than the prefix simply
        // does not match.
        if (line.compare(0, samplePrefix.size(), samplePrefix) == 0) {
            sample = line.substr(samplePrefix.size());
            continue;
        }
        const size_t blank = line.find_first_of(" \t");
        if (line.empty() || line[0] == '#' || blank == std::string::npos) {
            // Any other comment, empty line or line without a blank breaks the link, so a sample
            // belongs only to a digest line directly beneath it.
            sample.clear();
            continue;
        }
        const size_t digest = line.find_first_not_of(" \t", blank);
        // 40 characters are the length of a SHA-1 digest in hex; whatever follows them on the line
        // is dropped.
        builds.push_back({line.substr(0, blank), line.substr(digest, 40), sample});
        // Without this, a following digest line that has no sample would inherit this one.
        sample.clear();
    }
    return builds;
}

struct BuildCase {
    const char* name;
    const char* branch;
    size_t index;  // within the branch, in list order
};

const BuildCase kBuildCases[] = {
    {"V1889First", "1.8.8.9", 0}, {"V1889Second", "1.8.8.9", 1}, {"V19First", "1.9", 0},
    {"V19Second", "1.9", 1},      {"V19Third", "1.9", 2},        {"V19Fourth", "1.9", 3},
    {"V19Fifth", "1.9", 4},       {"V19Sixth", "1.9", 5},        {"V19Seventh", "1.9", 6},
};

class KnownBuildTest : public testing::TestWithParam<BuildCase> {
protected:
    void SetUp() override {
        size_t index = 0;
        for (const KnownBuild& build : ConfiguredBuilds()) {
            // The counter advances only on lines of the wanted branch, because && skips the
            // increment otherwise. For index 1, the first match compares 0 and moves on, and the
            // second compares 1 and is taken.
            if (build.branch == GetParam().branch && index++ == GetParam().index) {
                build_ = build;
            }
        }
        // A fatal failure or a skip in SetUp keeps the test body from running, so the tests can
        // rely on both digest and sample being filled.
        ASSERT_FALSE(build_.digest.empty()) << "not in " << VEXO_CONFIGURED_ORIGIN_BUILDS;
        if (build_.sample.empty()) {
            GTEST_SKIP() << "the configured list documents no sample program for this build";
        }
    }

    KnownBuild build_;
};

TEST_P(KnownBuildTest, DocumentedSampleHasTheListedDigest) {
    // Reading the list by lines removed the line feed that is part of the sample program, so it is
    // put back before hashing.
    const std::string program = build_.sample + "\n";
    std::string digest;
    EXPECT_TRUE(vexo::upgrader::utils::sha1::GenerateSHA1HashFromBuffer(
        program.data(), static_cast<uint32_t>(program.size()), digest));
    EXPECT_EQ(digest, build_.digest);
}

TEST_P(KnownBuildTest, OnlyItsOwnCheckKnowsTheBuild) {
    WriteFile(kZadu, build_.sample + "\n", 0755);
    WriteFile(kVersionFile, "1.9.4.0\n");
    bool is1889 = build_.branch != "1.8.8.9";
    EXPECT_TRUE(ValidateZADUV1889Version(is1889));
    EXPECT_EQ(is1889, build_.branch == "1.8.8.9");
    const CheckOutcome outcome = Run19xxCheck(build_.branch != "1.9");
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.isOrigin, build_.branch == "1.9");
    // The printed text is the same for builds of both branches: a recognised digest shows only in
    // the flag.
    EXPECT_EQ(outcome.output, "Found version file\nLine: 1.9.4.0\nChecking Hash Files\n");
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Origin, KnownBuildTest, testing::ValuesIn(kBuildCases),
                         simtest::CaseName());

}  // namespace
