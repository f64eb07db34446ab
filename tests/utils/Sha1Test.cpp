// SHA-1 digests of memory and files, and the file check with its log lines.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/Sha1.h"

using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::IsEmpty;
using vexo::upgrader::utils::sha1::GenerateSHA1HashFromBuffer;
using vexo::upgrader::utils::sha1::GenerateSHA1HashFromFile;
using vexo::upgrader::utils::sha1::VerifyFileHash;

namespace {

// One message and its digest as 40 lowercase hex digits. The data is a std::string so that its
// size travels with it and no terminator is counted.
struct DigestCase {
    const char* name;
    std::string data;
    const char* digest;
};

// Published test vectors, and sizes around the 1024-byte block.
const DigestCase kDigestCases[] = {
    {"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"TwoBlockMessage", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"OneBlock", std::string(1024, 'a'), "8eca554631df9ead14510e1a70ae48c70f9b9384"},
    {"OneBlockAndOneByte", std::string(1025, 'a'), "1009de2ef6183bd6d8c08f1ed8df4847e71f7acb"},
    {"MillionA", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// Adds nothing to the base class; it only carries the parameter type, so that both tests below run
// over the same table.
class DigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(DigestTest, BufferDigestIsLowercaseTextReplacingTheOldContent) {
    // Starting from other text shows that the digest is assigned, not appended.
    std::string digest = "previous content";
    EXPECT_TRUE(GenerateSHA1HashFromBuffer(GetParam().data.data(),
                                           static_cast<uint32_t>(GetParam().data.size()), digest));
    EXPECT_EQ(digest, GetParam().digest);
}

TEST_P(DigestTest, FileDigestEqualsBufferDigest) {
    // Going through a file must not change the result. The 1025-byte case leaves a single byte
    // after a full 1024-byte block, and the empty case has nothing to read at all.
    WriteFile("/tmp/data", GetParam().data);
    std::string digest = "previous content";
    EXPECT_TRUE(GenerateSHA1HashFromFile("/tmp/data", digest));
    EXPECT_EQ(digest, GetParam().digest);
    // A successful read leaves no line in the upgrade log; only failures are reported there.
    EXPECT_THAT(UpgradeLogMessages(), IsEmpty());
}

// Six cases times two tests make twelve, each named after its row.
INSTANTIATE_TEST_SUITE_P(Sha1, DigestTest, testing::ValuesIn(kDigestCases), simtest::CaseName());

TEST(Sha1, BufferDigestCoversOnlyTheGivenSize) {
    const std::string data = "abcdef";
    std::string digest;
    // Only the first 3 of the 6 bytes are hashed, so this is the digest of "abc".
    EXPECT_TRUE(GenerateSHA1HashFromBuffer(data.data(), 3, digest));
    EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A null pointer is accepted with size 0 and gives the digest of the empty message. The
    // variable still holds the digest of "abc" here, which must be replaced.
    EXPECT_TRUE(GenerateSHA1HashFromBuffer(nullptr, 0, digest));
    EXPECT_EQ(digest, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// One way in which a file can't be hashed. The name also tells SetUp what to put at the path.
struct UnreadableCase {
    const char* name;
    const char* line;  // the one upgrade log line
};

// The numbers are errno values: 2 is no such file, 13 permission denied, 21 is a directory. A
// directory can be opened for reading, so that case gets past the open and reports the read.
const UnreadableCase kUnreadableCases[] = {
    {"Missing", "Unable to open \"/tmp/subject\": Error 2"},
    {"NoReadPermission", "Unable to open \"/tmp/subject\": Error 13"},
    // Opens, then fails at its first read.
    {"Directory", "Unable to read \"/tmp/subject\": Error 21"},
};

// Prepares /tmp/subject in the state its row names, before each of the two tests.
class UnreadableFileTest : public testing::TestWithParam<UnreadableCase> {
protected:
    // "Missing" matches neither branch and creates nothing, so the path stays absent.
    void SetUp() override {
        const std::string name = GetParam().name;
        if (name == "NoReadPermission") {
            // Mode 0 stops even root here, since root has no capabilities inside the simulated
            // router.
            WriteFile("/tmp/subject", "secret", 0);
        } else if (name == "Directory") {
            // A failed assertion in SetUp skips the test body, so the test can't go on with the
            // wrong kind of subject.
            ASSERT_EQ(mkdir("/tmp/subject", 0755), 0);
        }
    }
};

TEST_P(UnreadableFileTest, NoDigestAndOneLogLine) {
    std::string digest = "untouched";
    EXPECT_FALSE(GenerateSHA1HashFromFile("/tmp/subject", digest));
    // On failure the caller's string keeps its old content; the return value is the only sign that
    // it is not a digest.
    EXPECT_EQ(digest, "untouched");
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(GetParam().line));
}

TEST_P(UnreadableFileTest, VerifyExplainsOnlyWhenVerbose) {
    // Both calls log the reader's own line, as verbose does not govern that one. Only the second
    // adds the explanation, which makes three lines in this order.
    EXPECT_FALSE(VerifyFileHash("/tmp/subject", "da39a3ee5e6b4b0d3255bfef95601890afd80709", false));
    EXPECT_FALSE(VerifyFileHash("/tmp/subject", "da39a3ee5e6b4b0d3255bfef95601890afd80709", true));
    EXPECT_THAT(UpgradeLogMessages(), ElementsAre(GetParam().line, GetParam().line,
                                                  "Unable to generate hash for /tmp/subject"));
}

INSTANTIATE_TEST_SUITE_P(Sha1, UnreadableFileTest, testing::ValuesIn(kUnreadableCases),
                         simtest::CaseName());

// One call of VerifyFileHash on a file holding "abc": the expected digest and the verbose flag go
// in, the result and the complete log come out.
struct VerifyCase {
    const char* name;
    const char* expected;
    bool verbose;
    bool result;
    std::vector<std::string> log;
};

// A mismatch logs three lines when verbose and none when quiet; a match logs nothing even when
// verbose.
const VerifyCase kVerifyCases[] = {
    {"Match", "a9993e364706816aba3e25717850c26c9cd0d89d", true, true, {}},
    {"MismatchVerbose",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     true,
     false,
     {"Hash mismatch for /tmp/abc", "  Expected: 84983e441c3bd26ebaae4aa1f95129e5e54670f1",
      "  Local: a9993e364706816aba3e25717850c26c9cd0d89d"}},
    {"MismatchQuiet", "84983e441c3bd26ebaae4aa1f95129e5e54670f1", false, false, {}},
    // Digests are exact lowercase text.
    {"UppercaseNeverMatches",
     "A9993E364706816ABA3E25717850C26C9CD0D89D",
     true,
     false,
     {"Hash mismatch for /tmp/abc", "  Expected: A9993E364706816ABA3E25717850C26C9CD0D89D",
      "  Local: a9993e364706816aba3e25717850c26c9cd0d89d"}},
    {"EmptyExpected", "", false, false, {}},
};

class VerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ComparesTheDigestText) {
    WriteFile("/tmp/abc", "abc");
    EXPECT_EQ(VerifyFileHash("/tmp/abc", GetParam().expected, GetParam().verbose),
              GetParam().result);
    // Whole vectors are compared, so an extra line or another order fails too.
    EXPECT_EQ(UpgradeLogMessages(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(Sha1, VerifyTest, testing::ValuesIn(kVerifyCases), simtest::CaseName());

}  // namespace
