// Weak keys and the package tool: under a small-order key a forged
// signature (R = -[k]A, S = 0) verifies for any package, which is why the
// key-file reader refuses every such key, in the tool as in the router
// build; and a damaged block among good keys is refused, not skipped.

#include <sodium.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PackageTestSupport.h"
#include "package-keys/PackageKeyFile.h"
#include "support/SimRouter.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"

using testing::HasSubstr;
using testing::StartsWith;
using vexo::upgradeFile::UpgradeFile;
namespace signature = vexo::upgradeFile::signature;

namespace {

constexpr const char* kTool = VEXO_BINARY_DIR "/upgrade-pack/upgrade-pack";
constexpr const char* kPackage = "/tmp/udforged";

struct WeakKey {
    const char* name;
    const char* hex;  // the 32 raw bytes
    const char* fault;
};

// Public points, written out: nobody holds a private key for them.
const WeakKey kWeakKeys[] = {
    {"AllZero", "0000000000000000000000000000000000000000000000000000000000000000",
     "of small order"},
    {"Identity", "0100000000000000000000000000000000000000000000000000000000000000",
     "of small order"},
    {"OrderEight", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
     "of small order"},
    // The identity again, its y written as p + 1.
    {"NotCanonical", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "not the canonical encoding"},
};

signature::PublicKey FromHex(const std::string& hex) {
    signature::PublicKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return key;
}

std::string Pem(const signature::PublicKey& key) {
    static const uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::vector<uint8_t> der(std::begin(kPrefix), std::end(kPrefix));
    der.insert(der.end(), key.begin(), key.end());
    std::string base64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), der.data(), der.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.find('\0'));
    return "-----BEGIN PUBLIC KEY-----\n" + base64 + "\n-----END PUBLIC KEY-----\n";
}

struct ToolResult {
    int status;
    std::string err;
};

// The key check alone: the package is no router's (too small).
ToolResult Verify(const std::string& keyFile) {
    const int status = simtest::Shell(std::string(kTool) + " -q verify --format-only --key " +
                                      keyFile + " " + kPackage + " 2>/tmp/tool.err");
    return {status, simtest::ReadFile("/tmp/tool.err")};
}

// The multiples of key: a small-order key's whole group, where -[k]A lies.
std::vector<signature::PublicKey> Multiples(const signature::PublicKey& key) {
    signature::PublicKey point = FromHex(kWeakKeys[1].hex);  // the identity
    std::vector<signature::PublicKey> points;
    for (int i = 0; i < 8; ++i) {
        points.push_back(point);
        EXPECT_EQ(crypto_core_ed25519_add(point.data(), point.data(), key.data()), 0);
    }
    return points;
}

class WeakKeyTest : public testing::TestWithParam<WeakKey> {};

TEST_P(WeakKeyTest, WouldVerifyAForgedSignatureAndIsRefused) {
    ASSERT_GE(sodium_init(), 0);
    const signature::PublicKey key = FromHex(GetParam().hex);
    std::string fault;
    EXPECT_FALSE(vexo::packageKeys::IsStrongKey(key, fault));
    EXPECT_THAT(fault, HasSubstr(GetParam().fault));

    // With R one of the key's multiples and S = 0 the check comes down to
    // R = -[k]A; across a few packages (k depends on R and the package)
    // one of them holds, without any private key.
    const signature::KeyId id = signature::KeyIdOf(key);
    std::string forged;
    for (uint32_t seed = 0; seed < 64 && forged.empty(); ++seed) {
        const std::string bytes =
            packagetest::WriterPackage(kPackage, {packagetest::Content(40, seed)});
        UpgradeFile reader(kPackage);
        reader.TakeSignatureData();
        ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
        for (const signature::PublicKey& r : Multiples(key)) {
            signature::Trailer fields;
            fields.keyId = id;
            std::copy(r.begin(), r.end(), fields.signature.begin());
            const std::vector<uint8_t> trailer = signature::TrailerBytes(fields);
            signature::SignatureData data = reader.TakenSignatureData();
            data.tail = trailer;
            signature::Trailer found;
            if (signature::CheckSignature(data, {key}, found) == signature::Verdict::Verified) {
                forged = bytes + std::string(trailer.begin(), trailer.end());
                break;
            }
        }
    }
    ASSERT_FALSE(forged.empty()) << "no forged signature verified under this key";

    // The tool refuses the key file before it looks at the package.
    simtest::WriteFile(kPackage, forged);
    simtest::WriteFile("/tmp/weak.pem", "# a weak key\n" + Pem(key));
    const ToolResult result = Verify("/tmp/weak.pem");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("upgrade-pack: /tmp/weak.pem:2: a weak key"));
}

INSTANTIATE_TEST_SUITE_P(PackageKeys, WeakKeyTest, testing::ValuesIn(kWeakKeys),
                         simtest::CaseName());

// The tool reads key files as the router build does: a damaged block among
// good keys is refused, naming its line, where it was once skipped.
TEST(PackageKeys, ToolRefusesADamagedBlockAmongGoodKeys) {
    ASSERT_EQ(mkdir("/tmp/keys", 0700), 0);
    ASSERT_EQ(simtest::Shell(std::string(kTool) + " keygen /tmp/keys/a.key /tmp/keys/a.pub"), 0);
    ASSERT_EQ(simtest::Shell(std::string(kTool) + " keygen /tmp/keys/b.key /tmp/keys/b.pub"), 0);
    (void)packagetest::WriterPackage(kPackage, {"content"});
    ASSERT_EQ(
        simtest::Shell(std::string(kTool) + " -q sign " + kPackage + " --key /tmp/keys/b.key"), 0);
    const std::string a = simtest::ReadFile("/tmp/keys/a.pub");
    const std::string b = simtest::ReadFile("/tmp/keys/b.pub");
    std::string damaged = a;
    damaged.insert(damaged.find('\n') + 5, "!");
    simtest::WriteFile("/tmp/keys/good.pem", a + b);
    simtest::WriteFile("/tmp/keys/damaged.pem", a + damaged + b);

    EXPECT_EQ(Verify("/tmp/keys/good.pem").status, 0);
    const ToolResult refused = Verify("/tmp/keys/damaged.pem");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "upgrade-pack: /tmp/keys/damaged.pem:4: a damaged PEM block (OpenSSL: bad base64 "
              "decode)\n");
}

}  // namespace
