// The inner header: identity, field unpacking, the digest comparison and the
// reader's entry that forwards to it.

#include <string>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgradeFile/InnerFileInformation.h"

using packagetest::ReferenceInnerHeader;
using vexo::upgradeFile::InnerFile;
using vexo::upgradeFile::InnerFileInformation;

namespace {

// The pointer borrows the string's storage, so the string must outlive its use. A temporary passed
// in lives until the end of the full call expression, which is enough for Parse.
const uint8_t* Bytes(const std::string& bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

// A template because InnerFileInformation and InnerFile both offer ParseHeader with the same
// arguments. It passes the real length; tests that need a false length call ParseHeader directly.
template <typename Entry>
bool Parse(Entry& entry, const std::string& bytes) {
    return entry.ParseHeader(Bytes(bytes), static_cast<uint32_t>(bytes.size()));
}

// A valid header whose extra values differ from each other and from zero, so swapped or unset
// fields show. contentSize sets the size field, and the content made from it is what the helper
// derives the header from.
std::string Header(uint32_t contentSize = 1025) {
    return ReferenceInnerHeader(0x11223344, 0xFFFFFFFE, "fs-validator",
                                packagetest::Content(contentSize, 1));
}

// The digest is the last 16 bytes of the 128-byte header, offsets 112 to 127.
std::string StoredDigest(const std::string& header) { return header.substr(112, 16); }

// The state of a fresh object, which a refused first parse must also leave. The error text is not
// included, because a refusal sets it.
void ExpectInitial(const InnerFileInformation& info) {
    EXPECT_EQ(info.ExtraValue1(), 0u);
    EXPECT_EQ(info.ExtraValue2(), 0u);
    EXPECT_EQ(info.FileSize(), 0u);
    EXPECT_EQ(info.Name(), "");
    EXPECT_EQ(info.FileMd5(), InnerFileInformation::Digest{});
}

TEST(InnerFileInformation, StartsEmpty) {
    const InnerFileInformation info;
    ExpectInitial(info);
    EXPECT_EQ(info.ErrorMessage(), "");
}

TEST(InnerFileInformation, UnpacksEveryField) {
    InnerFileInformation info;
    const std::string header = Header();
    ASSERT_TRUE(Parse(info, header));
    EXPECT_EQ(info.ExtraValue1(), 0x11223344u);
    EXPECT_EQ(info.ExtraValue2(), 0xFFFFFFFEu);
    EXPECT_EQ(info.FileSize(), 1025u);
    // The name is the whole 32-byte field: 12 characters followed by 20 NULs, not cut at the first
    // NUL.
    EXPECT_EQ(info.Name(), std::string("fs-validator") + std::string(20, '\0'));
    EXPECT_EQ(info.Name().size(), 32u);
    EXPECT_EQ(std::string(info.FileMd5().begin(), info.FileMd5().end()), StoredDigest(header));
    EXPECT_EQ(info.ErrorMessage(), "");
    // Nothing of an inner header goes to the upgrade log.
    EXPECT_FALSE(simtest::PathExists("/tmp/upgrade_log"));
}

struct SizeCase {
    const char* name;
    std::string bytes;  // inner-header bytes 12..15
    uint32_t size;
};

// The first two values contain NUL bytes, so their length is given explicitly; built from the bare
// literal, the string would end at the first NUL. For TwoChunks, 00 00 04 01 is 4 * 256 + 1 =
// 1025.
const SizeCase kSizeCases[] = {
    {"TwoChunks", std::string("\x00\x00\x04\x01", 4), 1025},
    {"Empty", std::string("\x00\x00\x00\x00", 4), 0},
    {"MostSignificantByteFirst", "\x01\x02\x03\x04", 0x01020304},
    {"Largest", "\xFF\xFF\xFF\xFF", 4294967295u},
};

class SizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeTest, FileSizeIsBigEndian) {
    std::string header = Header();
    // Only the size bytes change and the stored digest stays as it was, which parsing accepts
    // because it does not compare digests.
    header.replace(12, 4, GetParam().bytes);
    InnerFileInformation info;
    ASSERT_TRUE(Parse(info, header));
    EXPECT_EQ(info.FileSize(), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(InnerFileInformation, SizeTest, testing::ValuesIn(kSizeCases),
                         simtest::CaseName());

TEST(InnerFileInformation, NameKeepsTheWholeFieldWithItsNuls) {
    InnerFileInformation info;
    ASSERT_TRUE(Parse(info, ReferenceInnerHeader(0, 0, "db", "")));
    EXPECT_EQ(info.Name(), std::string("db") + std::string(30, '\0'));
    std::string header = ReferenceInnerHeader(0, 0, "", "");
    const std::string field = std::string("a\0b\0c", 5) + std::string(27, 'z');
    // 5 bytes with NULs inside plus 27 letters fill the field at offsets 16 to 47. The same object
    // is parsed again, so this also shows a second parse replacing the first name.
    header.replace(16, 32, field);
    ASSERT_TRUE(Parse(info, header));
    EXPECT_EQ(info.Name(), field);
}

// length is what ParseHeader is told, not the size of the buffer; changedOffset is the header byte
// to spoil, or -1 for none.
struct RejectCase {
    const char* name;
    uint32_t length;
    int changedOffset;
    const char* error;
};

// 127 is one byte short of the header. The identity cases spoil the first and the last of its four
// bytes, so a comparison that skipped either end would fail.
const RejectCase kRejectCases[] = {
    {"BufferOf127Bytes", 127, -1, "Buffer is smaller than header size"},
    {"EmptyBuffer", 0, -1, "Buffer is smaller than header size"},
    {"IdentityByte0", 128, 0, "Internal file header identity failed"},
    {"IdentityByte3", 128, 3, "Internal file header identity failed"},
};

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, FailsWithItsTextAndLeavesTheMembersAlone) {
    std::string header = Header();
    if (GetParam().changedOffset >= 0) {
        header[static_cast<size_t>(GetParam().changedOffset)] ^= 0x01;
    }
    InnerFileInformation info;
    // The buffer holds the full valid header even when the length says 127 or 0, so the stated
    // length alone causes those refusals.
    EXPECT_FALSE(info.ParseHeader(Bytes(header), GetParam().length));
    EXPECT_EQ(info.ErrorMessage(), GetParam().error);
    ExpectInitial(info);
}

INSTANTIATE_TEST_SUITE_P(InnerFileInformation, RejectTest, testing::ValuesIn(kRejectCases),
                         simtest::CaseName());

TEST(InnerFileInformation, IdentityEndingC5IsRefusedAfterAnEarlierParse) {
    InnerFileInformation info;
    ASSERT_TRUE(Parse(info, Header()));
    std::string other = ReferenceInnerHeader(1, 2, "other", "x");
    other[3] = '\xC5';
    // The second header is valid except for its fourth byte. Its extra value 1 and one-byte size
    // must not replace the 0x11223344 and 1025 of the first parse, so the identity has to be
    // checked before any field is stored.
    EXPECT_FALSE(Parse(info, other));
    EXPECT_EQ(info.ErrorMessage(), "Internal file header identity failed");
    EXPECT_EQ(info.FileSize(), 1025u);
    EXPECT_EQ(info.ExtraValue1(), 0x11223344u);
}

TEST(InnerFileInformation, ParseDoesNotTestTheDigest) {
    std::string header = Header();
    // Offset 20 is the fifth character of the name and 112 the first digest byte; neither lies in
    // the identity.
    header[20] ^= 0x01;   // name
    header[112] ^= 0x01;  // stored digest
    InnerFileInformation info;
    EXPECT_TRUE(Parse(info, header));
}

struct DigestCase {
    const char* name;
    uint32_t count;
    int changedOffset;  // in the digest handed over, or -1
    bool matches;
};

// A count below 16 fails even if all the bytes given match. Beyond 16 the rest is ignored: a
// change at offset 18 still matches, while one at 15, the last byte compared, does not.
const DigestCase kDigestCases[] = {
    {"Exact16", 16, -1, true},
    {"Only15", 15, -1, false},
    {"None", 0, -1, false},
    {"Twenty_TailIgnored", 20, 18, true},
    {"FirstByteDiffers", 16, 0, false},
    {"LastByteDiffers", 20, 15, false},
};

class DigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(DigestTest, ComparesTheFirst16Bytes) {
    const std::string header = Header();
    InnerFileInformation info;
    ASSERT_TRUE(Parse(info, header));
    // Four extra bytes make 20, so the largest count in the table stays inside the buffer.
    std::string digest = StoredDigest(header) + "\x01\x02\x03\x04";
    if (GetParam().changedOffset >= 0) {
        digest[static_cast<size_t>(GetParam().changedOffset)] ^= 0x40;
    }
    EXPECT_EQ(info.ValidateMD5Hash(Bytes(digest), GetParam().count), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(InnerFileInformation, DigestTest, testing::ValuesIn(kDigestCases),
                         simtest::CaseName());

TEST(InnerFile, ForwardsToItsInformation) {
    InnerFile entry;
    EXPECT_EQ(entry.FileSize(), 0u);
    // The failed parse comes first, so the later one also shows that an entry can be used again
    // after a refusal.
    EXPECT_FALSE(Parse(entry, Header().substr(0, 127)));
    EXPECT_EQ(entry.Information().ErrorMessage(), "Buffer is smaller than header size");
    const std::string header = Header(7);
    ASSERT_TRUE(Parse(entry, header));
    EXPECT_EQ(entry.FileSize(), 7u);
    EXPECT_EQ(entry.Information().ExtraValue1(), 0x11223344u);
    const std::string digest = StoredDigest(header);
    EXPECT_TRUE(entry.ValidateMD5Hash(Bytes(digest), 16));
    EXPECT_FALSE(entry.ValidateMD5Hash(Bytes(digest), 15));
}

}  // namespace
