// The reader's signature data and the trailer's check: the package digest is
// taken in the parse's one pass, the trailer is read where the chain ends,
// and extractions refuse a package that changed after the parse.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgrade-pack/PackageSigner.h"
#include "upgrade-pack/ToolFiles.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"

using packagetest::Content;
using packagetest::WriterPackage;
using vexo::upgradeFile::UpgradeFile;
namespace signature = vexo::upgradeFile::signature;

namespace {

constexpr const char* kPackage = "/tmp/udpackage";

signature::Sha256Digest Sha256(const std::string& bytes) {
    signature::Sha256Digest digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr),
              1);
    return digest;
}

struct TailCase {
    const char* name;
    size_t extra;  // bytes after the chain
    size_t kept;   // bytes of them the reader keeps
};

const TailCase kTailCases[] = {
    {"Nothing", 0, 0},
    {"ShorterThanATrailer", 83, 83},
    {"ATrailer", 84, 84},
    {"MoreThanATrailer", 4096, 85},
};

class SignatureData : public testing::TestWithParam<TailCase> {};

// Contents of 1025 bytes cross the reader's 1024-byte chunks.
TEST_P(SignatureData, DigestCoversTheChainAndTheTailFollowsIt) {
    const std::string chain = WriterPackage(kPackage, {Content(1025, 1), Content(7, 2)});
    const std::string extra = Content(static_cast<uint32_t>(GetParam().extra), 3);
    simtest::WriteFile(kPackage, chain + extra);
    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
    EXPECT_EQ(reader.MeaningfulLength(), chain.size());
    EXPECT_EQ(reader.PackageDigest(), Sha256(chain));
    const std::string kept = extra.substr(0, GetParam().kept);
    EXPECT_EQ(reader.Tail(), std::vector<uint8_t>(kept.begin(), kept.end()));
    signature::KeyId id{};
    EXPECT_EQ(signature::CheckSignature(reader.TakenSignatureData(), {}, id),
              signature::Verdict::NotSigned);
}

INSTANTIATE_TEST_SUITE_P(PackageSignature, SignatureData, testing::ValuesIn(kTailCases),
                         simtest::CaseName());

TEST(PackageSignature, TrailerBytesParseBackAndNothingElseDoes) {
    signature::KeyId id{};
    id[0] = 0xAB;
    signature::Signature signed_{};
    signed_[63] = 0x5A;
    const auto bytes = signature::TrailerBytes(id, signed_);
    std::vector<uint8_t> trailer(bytes.begin(), bytes.end());
    signature::Trailer parsed;
    ASSERT_TRUE(signature::ParseTrailer(trailer, parsed));
    EXPECT_EQ(parsed.keyId, id);
    EXPECT_EQ(parsed.signature, signed_);
    for (const size_t offset : {size_t{0}, size_t{7}, size_t{9}, size_t{11}}) {
        std::vector<uint8_t> changed = trailer;
        changed[offset] ^= 0x01;
        EXPECT_FALSE(signature::ParseTrailer(changed, parsed)) << offset;
    }
    trailer.push_back(0);
    EXPECT_FALSE(signature::ParseTrailer(trailer, parsed));
}

TEST(PackageSignature, ExtractionRefusesContentChangedInPlace) {
    std::string bytes = WriterPackage(kPackage, {Content(3000, 1), Content(10, 2)});
    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    ASSERT_TRUE(reader.ParseFile());
    bytes[256 + 2000] ^= 0x01;
    simtest::WriteFile(kPackage, bytes);  // the same file, rewritten
    EXPECT_TRUE(reader.ExtractFile(1, "/tmp/second")) << "inner file 1 is unchanged";
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/first"));
    EXPECT_EQ(reader.ErrorMessage(),
              "Inner file 0 of upgrade file /tmp/udpackage changed after it was verified");
}

TEST(PackageSignature, ExtractionRefusesAReplacedPackageBeforeWriting) {
    WriterPackage(kPackage, {Content(30, 1)});
    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    ASSERT_TRUE(reader.ParseFile());
    WriterPackage("/tmp/udother", {Content(30, 1)});
    ASSERT_EQ(rename("/tmp/udother", kPackage), 0);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/first"));
    EXPECT_EQ(reader.ErrorMessage(),
              "Upgrade file /tmp/udpackage was replaced after it was verified");
    EXPECT_FALSE(simtest::PathExists("/tmp/first"));
}

// A reader that verified a signed package and then failed to parse another
// says nothing of the first: not valid, not signed, nothing to extract.
TEST(PackageSignature, AFailedSecondParseLeavesNothingSigned) {
    std::string error;
    ASSERT_EQ(mkdir("/tmp/keys", 0700), 0);
    ASSERT_TRUE(vexo::upgradePack::GenerateKeyPair("/tmp/keys/k.key", "/tmp/keys/k.pub", error))
        << error;
    vexo::upgradePack::SigningKey key;
    std::vector<signature::PublicKey> keys;
    ASSERT_TRUE(key.Read("/tmp/keys/k.key", error)) << error;
    ASSERT_TRUE(vexo::upgradePack::ReadPublicKeys("/tmp/keys/k.pub", keys, error)) << error;
    WriterPackage(kPackage, {Content(30, 1)});
    vexo::upgradePack::OpenInput package;
    ASSERT_TRUE(vexo::upgradePack::OpenInputFile(kPackage, package, error)) << error;
    ASSERT_TRUE(vexo::upgradePack::SignPackage(package, kPackage, key, error)) << error;

    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    ASSERT_TRUE(reader.ParseFile());
    signature::KeyId id{};
    ASSERT_EQ(signature::CheckSignature(reader.TakenSignatureData(), keys, id),
              signature::Verdict::Verified);

    simtest::WriteFile("/tmp/udbroken", Content(100, 2));
    EXPECT_FALSE(reader.ParseFile("/tmp/udbroken"));
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(signature::CheckSignature(reader.TakenSignatureData(), keys, id),
              signature::Verdict::NotSigned);
    EXPECT_FALSE(reader.ExtractFile(0, "/tmp/first"));
    EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
    EXPECT_FALSE(simtest::PathExists("/tmp/first"));
}

// Without signature data the reader is what it always was.
TEST(PackageSignature, WithoutSignatureDataExtractionTrustsTheParse) {
    std::string bytes = WriterPackage(kPackage, {Content(30, 1)});
    UpgradeFile reader(kPackage);
    ASSERT_TRUE(reader.ParseFile());
    EXPECT_TRUE(reader.Tail().empty());
    bytes[256] ^= 0x01;
    simtest::WriteFile(kPackage, bytes);
    EXPECT_TRUE(reader.ExtractFile(0, "/tmp/first"));
}

}  // namespace
