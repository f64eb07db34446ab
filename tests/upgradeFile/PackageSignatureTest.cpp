// The reader's signature data and the trailer's check: the package digest is
// taken in the parse's one pass, the trailer of either format is read where
// the chain ends, a format 2 signature covers every field of its trailer,
// and extractions refuse a package that changed after the parse.

#include <sched.h>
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
using packagetest::Sha256;
using packagetest::WriterPackage;
using vexo::upgradeFile::UpgradeFile;
namespace signature = vexo::upgradeFile::signature;

namespace {

constexpr const char* kPackage = "/tmp/udpackage";

struct TailCase {
    const char* name;
    size_t extra;  // bytes after the chain
    size_t kept;   // bytes of them the reader keeps
};

const TailCase kTailCases[] = {
    {"Nothing", 0, 0},           {"ShorterThanATrailer", 83, 83}, {"AFormat1Trailer", 84, 84},
    {"AFormat2Trailer", 92, 92}, {"MoreThanATrailer", 4096, 93},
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
    signature::Trailer trailer;
    EXPECT_EQ(signature::CheckSignature(reader.TakenSignatureData(), {}, trailer),
              signature::Verdict::NotSigned);
}

INSTANTIATE_TEST_SUITE_P(PackageSignature, SignatureData, testing::ValuesIn(kTailCases),
                         simtest::CaseName());

// The digest is taken on a thread of its own where there are several cores
// and at once on one; either way it marks every content's start and end
// where the parse met them, across the parse's 128 KiB blocks.
struct CoresCase {
    const char* name;
    bool oneCore;
};

const CoresCase kCoresCases[] = {{"OneCore", true}, {"SeveralCores", false}};

class DigestThread : public testing::TestWithParam<CoresCase> {};

TEST_P(DigestThread, MarksEveryContentAcrossBlocks) {
    const std::vector<std::string> contents = {Content(300000, 1), Content(1, 2), Content(0, 3),
                                               Content(200001, 4), Content(131072, 5)};
    const std::string chain = WriterPackage(kPackage, contents);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (GetParam().oneCore) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (size_t cpu = 0; cpu < static_cast<size_t>(CPU_SETSIZE); ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    }
    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    const bool parsed = reader.ParseFile();
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    ASSERT_TRUE(parsed) << reader.ErrorMessage();
    EXPECT_EQ(reader.PackageDigest(), Sha256(chain));
    for (uint32_t i = 0; i < contents.size(); ++i) {
        EXPECT_TRUE(reader.ExtractFile(i, "/tmp/inner")) << i << ": " << reader.ErrorMessage();
        EXPECT_EQ(simtest::ReadFile("/tmp/inner"), contents[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(PackageSignature, DigestThread, testing::ValuesIn(kCoresCases),
                         simtest::CaseName());

struct TrailerCase {
    const char* name;
    uint16_t format;
    uint64_t counter;
    size_t size;
};

const TrailerCase kTrailerCases[] = {
    {"Format1", signature::kFormat1, 0, 84},
    {"Format2", signature::kFormat2, 5, 92},
    {"Format2WithTheLargestCounter", signature::kFormat2, UINT64_MAX, 92},
};

class TrailerBytes : public testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerBytes, ParseBackAndNothingElseDoes) {
    signature::Trailer fields;
    fields.format = GetParam().format;
    fields.keyId[0] = 0xAB;
    fields.securityCounter = GetParam().counter;
    fields.signature[63] = 0x5A;
    const std::vector<uint8_t> trailer = signature::TrailerBytes(fields);
    ASSERT_EQ(trailer.size(), GetParam().size);
    signature::Trailer parsed;
    ASSERT_TRUE(signature::ParseTrailer(trailer, parsed));
    EXPECT_EQ(parsed.format, fields.format);
    EXPECT_EQ(parsed.keyId, fields.keyId);
    EXPECT_EQ(parsed.securityCounter, fields.securityCounter);
    EXPECT_EQ(parsed.signature, fields.signature);
    // The magic's ends, the version (either way: the other format's length
    // is wrong) and the algorithm.
    for (const size_t offset : {size_t{0}, size_t{7}, size_t{9}, size_t{11}}) {
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x03}}) {
            std::vector<uint8_t> changed = trailer;
            changed[offset] ^= flip;
            EXPECT_FALSE(signature::ParseTrailer(changed, parsed)) << offset;
        }
    }
    std::vector<uint8_t> longer = trailer;
    longer.push_back(0);
    EXPECT_FALSE(signature::ParseTrailer(longer, parsed));
    EXPECT_FALSE(signature::ParseTrailer({trailer.begin(), trailer.end() - 1}, parsed));
}

INSTANTIATE_TEST_SUITE_P(PackageSignature, TrailerBytes, testing::ValuesIn(kTrailerCases),
                         simtest::CaseName());

// The tool's keys, made in this router's /tmp; and a package signed with the
// first in the trailer of choice, whose bytes it returns.
class SignedPackageData : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("/tmp/keys", 0700), 0);
        std::string error;
        ASSERT_TRUE(vexo::upgradePack::GenerateKeyPair("/tmp/keys/k.key", "/tmp/keys/k.pub", error))
            << error;
        ASSERT_TRUE(key.Read("/tmp/keys/k.key", error)) << error;
        ASSERT_TRUE(vexo::upgradePack::ReadPublicKeys("/tmp/keys/k.pub", keys, error)) << error;
    }

    std::string Signed(const vexo::upgradePack::TrailerChoice& choice) {
        WriterPackage(kPackage, {Content(30, 1)});
        vexo::upgradePack::OpenInput package;
        std::string error;
        std::string replaced;
        EXPECT_TRUE(vexo::upgradePack::OpenInputFile(kPackage, package, error)) << error;
        EXPECT_TRUE(vexo::upgradePack::SignPackage(package, kPackage, key, choice, replaced, error))
            << error;
        return simtest::ReadFile(kPackage);
    }

    // The verdict on bytes as a router with the key takes it; trailer as
    // CheckSignature leaves it.
    signature::Verdict Check(const std::string& bytes, signature::Trailer& trailer) {
        simtest::WriteFile(kPackage, bytes);
        UpgradeFile reader(kPackage);
        reader.TakeSignatureData();
        EXPECT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
        return signature::CheckSignature(reader.TakenSignatureData(), keys, trailer);
    }

    vexo::upgradePack::SigningKey key;
    std::vector<signature::PublicKey> keys;
};

// A format 2 trailer, read with the byte table's own offsets: the fields
// where the table puts them, and a signature over the format 2 domain, the
// trailer's bytes before the signature, the length and the digest.
TEST_F(SignedPackageData, Format2TrailerIsTheTableBytes) {
    const std::string bytes = Signed({signature::kFormat2, 0x0102030405060708});
    const std::string chain = bytes.substr(0, bytes.size() - 92);
    const std::string trailer = bytes.substr(chain.size());
    EXPECT_EQ(trailer.substr(0, 12), std::string("VXPKGSIG\0\2\0\1", 12));
    EXPECT_EQ(signature::Hex(reinterpret_cast<const uint8_t*>(trailer.data()) + 12, 8),
              signature::Hex(key.Id()));
    EXPECT_EQ(trailer.substr(20, 8), std::string("\1\2\3\4\5\6\7\10", 8));
    std::string message("vexo upgrade package signature 2\0", 33);
    message += trailer.substr(0, 28);
    for (int shift = 56; shift >= 0; shift -= 8) {
        message.push_back(static_cast<char>((uint64_t{chain.size()} >> shift) & 0xFF));
    }
    const signature::Sha256Digest digest = Sha256(chain);
    message.append(digest.begin(), digest.end());
    const EVP_PKEY* none = nullptr;
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys[0].data(), keys[0].size());
    ASSERT_NE(pkey, none);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(context, reinterpret_cast<const uint8_t*>(trailer.data()) + 28, 64,
                               reinterpret_cast<const uint8_t*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
}

struct CoverageCase {
    const char* name;
    size_t offset;  // in the trailer
    signature::Verdict verdict;
};

// Each field of a format 2 trailer changed: the version or the algorithm
// make it no trailer, the key id names another key, and a changed counter
// or signature no longer verifies.
const CoverageCase kCoverageCases[] = {
    {"Version", 9, signature::Verdict::NotSigned},
    {"Algorithm", 11, signature::Verdict::NotSigned},
    {"KeyId", 15, signature::Verdict::UnknownKey},
    {"CounterHighByte", 20, signature::Verdict::SignatureMismatch},
    {"CounterLowByte", 27, signature::Verdict::SignatureMismatch},
    {"Signature", 60, signature::Verdict::SignatureMismatch},
};

class TrailerCoverage : public SignedPackageData,
                        public testing::WithParamInterface<CoverageCase> {};

TEST_P(TrailerCoverage, EveryFieldIsSigned) {
    std::string bytes = Signed({signature::kFormat2, 5});
    signature::Trailer trailer;
    ASSERT_EQ(Check(bytes, trailer), signature::Verdict::Verified);
    EXPECT_EQ(trailer.securityCounter, 5u);
    bytes[bytes.size() - 92 + GetParam().offset] ^= 0x01;
    EXPECT_EQ(Check(bytes, trailer), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(PackageSignature, TrailerCoverage, testing::ValuesIn(kCoverageCases),
                         simtest::CaseName());

// A format 1 trailer verifies with counter 0; neither format's signature
// passes for the other's, whatever the counter.
TEST_F(SignedPackageData, EachFormatsSignatureIsItsOwn) {
    const std::string format1 = Signed({signature::kFormat1, 0});
    signature::Trailer trailer;
    ASSERT_EQ(Check(format1, trailer), signature::Verdict::Verified);
    EXPECT_EQ(trailer.format, signature::kFormat1);
    EXPECT_EQ(trailer.securityCounter, 0u);
    const std::string chain = format1.substr(0, format1.size() - 84);

    trailer.format = signature::kFormat2;
    const std::vector<uint8_t> asFormat2 = signature::TrailerBytes(trailer);
    EXPECT_EQ(Check(chain + std::string(asFormat2.begin(), asFormat2.end()), trailer),
              signature::Verdict::SignatureMismatch);

    ASSERT_EQ(Check(Signed({signature::kFormat2, 0}), trailer), signature::Verdict::Verified);
    trailer.format = signature::kFormat1;
    const std::vector<uint8_t> asFormat1 = signature::TrailerBytes(trailer);
    EXPECT_EQ(Check(chain + std::string(asFormat1.begin(), asFormat1.end()), trailer),
              signature::Verdict::SignatureMismatch);
}

// A router built before format 2 knows the format 1 trailer alone: exactly
// 84 bytes, the magic, version 00 01 and algorithm 00 01. In a format 2
// package it finds none, so such a keyed router says "not signed", and a
// router without keys never looks.
TEST_F(SignedPackageData, AFormat1OnlyReaderFindsNoTrailerInFormat2) {
    const auto format1Trailer = [](const std::string& tail) {
        return tail.size() == 84 && tail.compare(0, 12, std::string("VXPKGSIG\0\1\0\1", 12)) == 0;
    };
    const std::string chain = WriterPackage(kPackage, {Content(30, 1)});
    EXPECT_TRUE(format1Trailer(Signed({signature::kFormat1, 0}).substr(chain.size())));
    EXPECT_FALSE(format1Trailer(Signed({signature::kFormat2, 0}).substr(chain.size())));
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
TEST_F(SignedPackageData, AFailedSecondParseLeavesNothingSigned) {
    Signed({});
    UpgradeFile reader(kPackage);
    reader.TakeSignatureData();
    ASSERT_TRUE(reader.ParseFile());
    signature::Trailer trailer;
    ASSERT_EQ(signature::CheckSignature(reader.TakenSignatureData(), keys, trailer),
              signature::Verdict::Verified);

    simtest::WriteFile("/tmp/udbroken", Content(100, 2));
    EXPECT_FALSE(reader.ParseFile("/tmp/udbroken"));
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(signature::CheckSignature(reader.TakenSignatureData(), keys, trailer),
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
