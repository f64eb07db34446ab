// The package header: identity, digest, field unpacking and the five lines
// it leaves in the upgrade log.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgradeFile/UpgradeFileInformation.h"

using packagetest::ReferenceHeaderFields;
using packagetest::ReferencePackageHeader;
using testing::ElementsAre;
using vexo::upgradeFile::UpgradeFileInformation;

namespace {

// The numbers are chosen to expose decoding mistakes. Version 0x0102 is 258, but 513 with its
// bytes swapped, and an upgrade id of 0xFFFFFFFF would be logged as -1 if it were treated as
// signed.
ReferenceHeaderFields Fields() {
    ReferenceHeaderFields fields;
    fields.version = 0x0102;
    fields.upgradeName = "K7 firmware";
    fields.releaseName = "2.4.1";
    fields.fileDate = "20261101";
    fields.upgradeId = 0xFFFFFFFF;
    fields.extraText1 = "x1";
    fields.extraText2 = "x2";
    fields.extraValue = 0x01020304;
    fields.fileSize = 123456;
    fields.reserved = "reserved bytes";
    return fields;
}

// The pointer borrows the string's storage, so the string must outlive the call that uses it.
const uint8_t* Bytes(const std::string& bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

bool Parse(UpgradeFileInformation& header, const std::string& bytes) {
    return header.ParseHeader(Bytes(bytes), static_cast<uint32_t>(bytes.size()));
}

// A log file that does not exist counts as no messages, which lets a test assert that nothing was
// logged. The exact counts expected below hold only if the log starts out empty for each test.
std::vector<std::string> Log() {
    if (!simtest::PathExists("/tmp/upgrade_log")) {
        return {};
    }
    return simtest::UpgradeLogMessages();
}

// Leaves out ErrorMessage(), because a header refused early has an error text while its fields are
// still at their initial values.
void ExpectInitial(const UpgradeFileInformation& header) {
    EXPECT_FALSE(header.HeaderValid());
    EXPECT_EQ(header.Version(), 0);
    EXPECT_EQ(header.UpgradeName(), "");
    EXPECT_EQ(header.ReleaseName(), "");
    EXPECT_EQ(header.FileDate(), "");
    EXPECT_EQ(header.UpgradeId(), 0u);
    EXPECT_EQ(header.ExtraText1(), "");
    EXPECT_EQ(header.ExtraText2(), "");
    EXPECT_EQ(header.ExtraValue(), 0u);
    EXPECT_EQ(header.FileSize(), 0u);
    EXPECT_EQ(header.HeaderMd5(), UpgradeFileInformation::Digest{});
}

TEST(UpgradeFileInformation, StartsEmpty) {
    const UpgradeFileInformation header;
    ExpectInitial(header);
    EXPECT_EQ(header.ErrorMessage(), "");
    EXPECT_EQ(header.HeaderSize(), 128u);
}

TEST(UpgradeFileInformation, ValidHeaderUnpacksEveryFieldAndLogsFiveLines) {
    UpgradeFileInformation header;
    const std::string bytes = ReferencePackageHeader(Fields());
    ASSERT_TRUE(Parse(header, bytes));
    EXPECT_TRUE(header.HeaderValid());
    EXPECT_EQ(header.Version(), 258);
    EXPECT_EQ(header.UpgradeName(), "K7 firmware");
    EXPECT_EQ(header.ReleaseName(), "2.4.1");
    EXPECT_EQ(header.FileDate(), "20261101");
    EXPECT_EQ(header.UpgradeId(), 4294967295u);
    EXPECT_EQ(header.ExtraText1(), "x1");
    EXPECT_EQ(header.ExtraText2(), "x2");
    EXPECT_EQ(header.ExtraValue(), 0x01020304u);
    EXPECT_EQ(header.FileSize(), 123456u);
    // The getter gives the digest as stored in bytes 112..127, compared here as raw bytes.
    EXPECT_EQ(std::string(header.HeaderMd5().begin(), header.HeaderMd5().end()),
              bytes.substr(112, 16));
    EXPECT_EQ(header.HeaderSize(), 128u);
    EXPECT_EQ(header.ErrorMessage(), "");
    EXPECT_THAT(Log(),
                ElementsAre("Version 258", "Upgrade Name: K7 firmware", "Release Name: 2.4.1",
                            "File Date: 20261101", "Upgrade ID: 4294967295"));
}

// The 300 extra bytes would change the digest if it were taken over the whole buffer instead of
// bytes 0..111.
TEST(UpgradeFileInformation, LongerBufferParsesLikeItsFirst128Bytes) {
    UpgradeFileInformation header;
    const std::string bytes = ReferencePackageHeader(Fields()) + std::string(300, '\xAA');
    ASSERT_TRUE(Parse(header, bytes));
    EXPECT_EQ(header.FileSize(), 123456u);
}

struct TextCase {
    const char* name;
    // May be shorter than the field; the header builder leaves NULs behind it.
    std::string stored;  // the 32 bytes of the upgrade name field
    std::string value;
    std::string logged;  // as the log shows it: text, never a line of its own
};

// The strings with an embedded NUL pass their length explicitly, since construction from a plain
// literal would stop at that NUL: "ABC\0junk after" is 14 bytes, of which the reader must return
// 3. The first case fills all 32 bytes, so there the field's width has to end the text. Escapes
// appear only in the logged column; the backslash itself is doubled so that a real line feed and
// the two characters \n remain distinguishable in the log.
const TextCase kTextCases[] = {
    {"FullWidthWithoutNul", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    {"StopsAtFirstNul", std::string("ABC\0junk after", 14), "ABC", "ABC"},
    {"EmptyWhenFirstByteIsNul", std::string("\0xyz", 4), "", ""},
    {"BytesTakenWithoutConversion", "\xC3\xA9t\xE9\x7F", "\xC3\xA9t\xE9\x7F",
     "\\xc3\\xa9t\\xe9\\x7f"},
    {"LineFeedWritesNoLogLine", "x\nSuccessful firmware upgrade", "x\nSuccessful firmware upgrade",
     "x\\nSuccessful firmware upgrade"},
    {"OtherControlBytesEscaped", "a\rb\tc\x1b[2Kd", "a\rb\tc\x1b[2Kd", "a\\rb\\tc\\x1b[2Kd"},
    {"BackslashDoubled", "a\\nb", "a\\nb", "a\\\\nb"},
};

class TextFieldTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextFieldTest, UpgradeNameIsTheFieldUpToItsFirstNul) {
    ReferenceHeaderFields fields = Fields();
    fields.upgradeName = GetParam().stored;
    UpgradeFileInformation header;
    ASSERT_TRUE(Parse(header, ReferencePackageHeader(fields)));
    EXPECT_EQ(header.UpgradeName(), GetParam().value);
    const std::vector<std::string> log = Log();
    // Five messages also prove that no text broke into an extra line; the name is the second of
    // them.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log.at(1), "Upgrade Name: " + GetParam().logged);
}

// The release name and file date are texts of the package as well.
TEST(UpgradeFileInformation, EveryLoggedTextIsOneLine) {
    ReferenceHeaderFields fields = Fields();
    // Written unescaped, this text would put a forged "Upgrade ID: 0" line into the log. Its 15
    // bytes fit the 16-byte field.
    fields.releaseName = "1\nUpgrade ID: 0";
    // Fills the 8-byte field with line feeds, each logged as two characters, so the logged text is
    // longer than the field.
    fields.fileDate = "\n\n\n\n\n\n\n\n";
    UpgradeFileInformation header;
    ASSERT_TRUE(Parse(header, ReferencePackageHeader(fields)));
    EXPECT_THAT(
        Log(),
        ElementsAre("Version 258", "Upgrade Name: K7 firmware", "Release Name: 1\\nUpgrade ID: 0",
                    "File Date: \\n\\n\\n\\n\\n\\n\\n\\n", "Upgrade ID: 4294967295"));
}

INSTANTIATE_TEST_SUITE_P(UpgradeFileInformation, TextFieldTest, testing::ValuesIn(kTextCases),
                         simtest::CaseName());

// These fields are neighbours in the header, so a reader that looked only for a NUL would run on:
// the release name in bytes 40..55 would continue into the file date at 56, and the first extra
// text in 68..75 into the second at 76.
TEST(UpgradeFileInformation, OtherTextFieldsFillTheirWidthWithoutNul) {
    ReferenceHeaderFields fields = Fields();
    fields.releaseName = "0123456789abcdef";
    fields.fileDate = "2026-11-";
    fields.extraText1 = "eight-01";
    fields.extraText2 = "eight-02";
    UpgradeFileInformation header;
    ASSERT_TRUE(Parse(header, ReferencePackageHeader(fields)));
    EXPECT_EQ(header.ReleaseName(), "0123456789abcdef");
    EXPECT_EQ(header.FileDate(), "2026-11-");
    EXPECT_EQ(header.ExtraText1(), "eight-01");
    EXPECT_EQ(header.ExtraText2(), "eight-02");
}

struct RejectCase {
    const char* name;
    uint32_t length;    // bytes handed over
    int changedOffset;  // byte flipped in the header, or -1
    const char* error;
    bool logged;  // the five lines were written
};

// The offsets sit on the edges of the layout. Bytes 0..5 are the identity, 91 is the lowest byte
// of the file size, 92 the first reserved byte, 111 the last byte under the digest, and 112 and
// 127 the ends of the stored digest. A change in the stored digest must fail just like a change in
// the data it covers.
const RejectCase kRejectCases[] = {
    {"BufferOf127Bytes", 127, -1, "Buffer is smaller than header size", false},
    {"EmptyBuffer", 0, -1, "Buffer is smaller than header size", false},
    {"IdentityByte0", 128, 0, "Header identity failed", false},
    {"IdentityByte3", 128, 3, "Header identity failed", false},
    {"IdentityByte5", 128, 5, "Header identity failed", false},
    {"VersionByte", 128, 7, "Header MD5 check failed", true},
    {"UpgradeNameByte", 128, 8, "Header MD5 check failed", true},
    {"FileSizeByte", 128, 91, "Header MD5 check failed", true},
    {"ReservedByte", 128, 92, "Header MD5 check failed", true},
    {"LastDigestedByte", 128, 111, "Header MD5 check failed", true},
    {"StoredDigestFirstByte", 128, 112, "Header MD5 check failed", true},
    {"StoredDigestLastByte", 128, 127, "Header MD5 check failed", true},
};

class RejectTest : public testing::TestWithParam<RejectCase> {};

// Pins the order of the parser's steps: length and identity are checked before anything is stored
// or logged, while the digest verdict comes after the fields have been unpacked and the five lines
// written.
TEST_P(RejectTest, FailsWithItsTextAndLogsOnlyPastTheIdentity) {
    const RejectCase& c = GetParam();
    std::string bytes = ReferencePackageHeader(Fields());
    if (c.changedOffset >= 0) {
        // Flipping one bit guarantees a different byte, which assigning a fixed value would not.
        // The digest is deliberately not recomputed.
        bytes[static_cast<size_t>(c.changedOffset)] ^= 0x01;
    }
    UpgradeFileInformation header;
    // The string holds 128 bytes in every case; only the length handed over shrinks, so the parser
    // has to judge by that argument.
    EXPECT_FALSE(header.ParseHeader(reinterpret_cast<const uint8_t*>(bytes.data()), c.length));
    EXPECT_EQ(header.ErrorMessage(), c.error);
    EXPECT_FALSE(header.HeaderValid());
    EXPECT_EQ(Log().size(), c.logged ? 5u : 0u);
    // Only the early refusals leave the initial values; after a digest failure the fields hold
    // what was unpacked.
    if (!c.logged) {
        ExpectInitial(header);
    }
}

INSTANTIATE_TEST_SUITE_P(UpgradeFileInformation, RejectTest, testing::ValuesIn(kRejectCases),
                         simtest::CaseName());

// 0x54 differs from the expected 0x55 in a single bit, so the sixth identity byte has to match
// exactly. The second buffer has an intact identity but is one byte short, and its failure text
// replaces the first one.
TEST(UpgradeFileInformation, IdentityByte5Of0x54IsRefusedEvenWithAShortBuffer) {
    std::string bytes = ReferencePackageHeader(Fields());
    bytes[5] = '\x54';
    UpgradeFileInformation header;
    EXPECT_FALSE(Parse(header, bytes));
    EXPECT_EQ(header.ErrorMessage(), "Header identity failed");
    EXPECT_FALSE(Parse(header, ReferencePackageHeader(Fields()).substr(0, 127)));
    EXPECT_EQ(header.ErrorMessage(), "Buffer is smaller than header size");
}

TEST(UpgradeFileInformation, EveryCoveredByteIsCheckedByTheDigest) {
    const std::string good = ReferencePackageHeader(Fields());
    // Starts at 6 because a change in bytes 0..5 fails the identity check first, with another
    // text. The range runs on through the stored digest in 112..127.
    for (size_t offset = 6; offset < 128; ++offset) {
        std::string bytes = good;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x80);
        UpgradeFileInformation header;
        EXPECT_FALSE(Parse(header, bytes)) << "byte " << offset;
        EXPECT_EQ(header.ErrorMessage(), "Header MD5 check failed") << "byte " << offset;
    }
}

// A digest failure does not roll back: the object keeps the unverified values, so callers must
// look at the result or HeaderValid() before using a field.
TEST(UpgradeFileInformation, DigestFailureKeepsTheNewValuesAndTheirLogLines) {
    std::string bytes = ReferencePackageHeader(Fields());
    bytes[8] = 'Q';     // upgrade name
    bytes[91] ^= 0x01;  // file size
    UpgradeFileInformation header;
    EXPECT_FALSE(Parse(header, bytes));
    EXPECT_FALSE(header.HeaderValid());
    EXPECT_EQ(header.UpgradeName(), "Q7 firmware");
    // Byte 91 is the lowest byte of the size, so 123456 (0x1E240) becomes 123457 (0x1E241).
    EXPECT_EQ(header.FileSize(), 123456u ^ 0x01u);
    EXPECT_EQ(header.ExtraText2(), "x2");
    EXPECT_THAT(Log(),
                ElementsAre("Version 258", "Upgrade Name: Q7 firmware", "Release Name: 2.4.1",
                            "File Date: 20261101", "Upgrade ID: 4294967295"));
}

TEST(UpgradeFileInformation, EarlyFailureLeavesAnEarlierParseUntouched) {
    UpgradeFileInformation header;
    ASSERT_TRUE(Parse(header, ReferencePackageHeader(Fields())));
    ReferenceHeaderFields other = Fields();
    other.upgradeName = "other";
    other.fileSize = 1;
    std::string bytes = ReferencePackageHeader(other);
    // Were the identity not checked first, this header would fail only at its digest, after
    // "other" had already replaced the earlier name.
    bytes[5] = '\x54';
    EXPECT_FALSE(Parse(header, bytes));
    EXPECT_FALSE(Parse(header, ReferencePackageHeader(other).substr(0, 100)));
    EXPECT_EQ(header.ErrorMessage(), "Buffer is smaller than header size");
    // HeaderValid() still describes the earlier header here, although the last two calls returned
    // false. Whether a given call succeeded is told by its return value alone.
    EXPECT_TRUE(header.HeaderValid());
    EXPECT_EQ(header.UpgradeName(), "K7 firmware");
    EXPECT_EQ(header.FileSize(), 123456u);
    // These are the five lines of the first parse; neither refusal added one.
    EXPECT_EQ(Log().size(), 5u);
}

// Success does not clear the error text, so a text that is not empty is no sign that the latest
// parse failed. The 10 NUL bytes also lack the identity, yet the text names the length, which
// shows that the length is checked first.
TEST(UpgradeFileInformation, SuccessAfterAFailureKeepsTheFailureText) {
    UpgradeFileInformation header;
    EXPECT_FALSE(Parse(header, std::string(10, '\0')));
    ASSERT_TRUE(Parse(header, ReferencePackageHeader(Fields())));
    EXPECT_EQ(header.ErrorMessage(), "Buffer is smaller than header size");
    EXPECT_EQ(header.HeaderSize(), 128u);
}

}  // namespace
