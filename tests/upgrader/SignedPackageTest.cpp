// Signed packages end to end: a router built with two package keys installs
// only what one of them signed, a router built without keys installs signed
// and unsigned packages alike, and what the keyed router extracts and runs
// is exactly what the signature covered, even when the package is swapped
// or rewritten while the root filesystem is remounted.
//
// The keys are the test run's own (the signing_keys fixture makes them in a
// folder of its own and builds upgrader-keyed with the first two).

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include "UpgradeRouter.h"
#include "support/SimRouter.h"
#include "upgrade-pack/PackageSigner.h"
#include "upgradeFile/PackageSignature.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::ReadFile;
using simtest::WriteFile;
using testing::Contains;
using testing::Not;
using namespace upgradertest;

namespace {

const std::string kKeyedUpgrader = UPGRADER_KEYED;
const std::string kSigning = SIGNING_DIR;
const std::string kFirstKey = kSigning + "/first.key";
const std::string kSecondKey = kSigning + "/second.key";
const std::string kOtherKey = kSigning + "/other.key";
// The run composes the path with a double slash.
const std::string kUpload = std::string("/tmp/ramdisk/") + kUploadName;
const std::string kRunPath = std::string("/tmp/ramdisk//") + kUploadName;
const std::string kInstalled =
    "/home/tmp/fs-validator /home/tmp/filesystem.db: sample filesystem database\n";
// The tool signs in trailer format 2 unless asked otherwise.
constexpr size_t kTrailerSize = vexo::upgradeFile::signature::kFormat2Size;
constexpr size_t kSignatureOffset = vexo::upgradeFile::signature::kFormat2SignatureOffset;
constexpr size_t kCounterOffset = vexo::upgradeFile::signature::kCounterOffset;
// Content offset of inner file 3, the installer, in a MakeSignedPackage
// package: five headers and the first three contents before it.
constexpr size_t kInstallerOffset = 128 * 5 + 14 + 23 + 16;

enum class Router { Keyed, Plain };

Outcome RunRouter(Router router) {
    if (router == Router::Plain) {
        return RunUpgrader(DefaultArguments());
    }
    Outcome outcome;
    outcome.status = simtest::Shell(kKeyedUpgrader + " " + DefaultArguments() +
                                    " > /sim/upgrader.out 2> /sim/upgrader.err");
    return outcome;
}

std::vector<std::string> Log() { return simtest::UpgradeLogMessages("/var/log/upgrade_log"); }

std::string KeyIdText(const std::string& publicKey) {
    std::vector<vexo::upgradeFile::signature::PublicKey> keys;
    std::string error;
    EXPECT_TRUE(vexo::upgradePack::ReadPublicKeys(publicKey, keys, error)) << error;
    return keys.empty()
               ? ""
               : vexo::upgradeFile::signature::Hex(vexo::upgradeFile::signature::KeyIdOf(keys[0]));
}

void Rewrite(const std::string& path, const std::function<void(std::string&)>& change) {
    std::string bytes = ReadFile(path);
    change(bytes);
    WriteFile(path, bytes);
}

void ResealHeader(std::string& bytes) {
    MD5(reinterpret_cast<const unsigned char*>(bytes.data()), 112,
        reinterpret_cast<unsigned char*>(&bytes[112]));
}

struct AcceptanceCase {
    std::string name;
    Router router;
    std::string key;  // empty: an unsigned package, padded as before
    std::function<void(std::string&)> damage;
    std::string refusal;        // empty: installed
    std::string signOptions{};  // the tool's, for the signature
};

const std::string kRefused = "Unable to parse file: ";

const AcceptanceCase kAcceptanceCases[] = {
    {"SignedWithTheConfiguredKey", Router::Keyed, kFirstKey, nullptr, ""},
    {"SignedWithTheSecondOfTwoKeys", Router::Keyed, kSecondKey, nullptr, ""},
    {"Unsigned", Router::Keyed, "", nullptr, kRefused + "not signed"},
    // The key id is the other key's, added in the test.
    {"SignedByAnotherKey", Router::Keyed, kOtherKey, nullptr, kRefused + "unknown key "},
    {"SignatureBitFlipped", Router::Keyed, kFirstKey,
     [](std::string& b) { b[b.size() - kTrailerSize + kSignatureOffset + 5] ^= 0x10; },
     kRefused + "signature does not match"},
    // The counter is signed: a package cannot be given a higher one.
    {"CounterByteFlipped", Router::Keyed, kFirstKey,
     [](std::string& b) { b[b.size() - kTrailerSize + kCounterOffset + 7] ^= 0x08; },
     kRefused + "signature does not match", "--security-counter 5"},
    {"SignedInTrailerFormat1", Router::Keyed, kSecondKey, nullptr, "", "--trailer-format 1"},
    {"ContentByteFlippedAfterSigningFailsItsMd5First", Router::Keyed, kFirstKey,
     [](std::string& b) { b[256] ^= 0x01; }, kRefused + "Inner header MD5 check failed"},
    {"TrailerCutShort", Router::Keyed, kFirstKey, [](std::string& b) { b.pop_back(); },
     kRefused + "not signed"},
    {"BytesAfterTheTrailer", Router::Keyed, kFirstKey, [](std::string& b) { b += '\n'; },
     kRefused + "not signed"},
    {"AnotherMagic", Router::Keyed, kFirstKey,
     [](std::string& b) { b[b.size() - kTrailerSize] = 'W'; }, kRefused + "not signed"},
    // The total one byte larger: the chain never ends, and the reader finds
    // the trailer where the next inner header would be.
    {"TrailerOnAnInvalidChain", Router::Keyed, kFirstKey,
     [](std::string& b) {
         b[91] = static_cast<char>(b[91] + 1);
         ResealHeader(b);
     },
     kRefused + "Unable to read inner file header"},
    // A router built without keys ignores the trailer of either format, as
    // every router built before format 2 does.
    {"PlainRouterInstallsAFormat2SignedPackage", Router::Plain, kFirstKey, nullptr, "",
     "--security-counter 9"},
    {"PlainRouterInstallsAFormat1SignedPackage", Router::Plain, kFirstKey, nullptr, "",
     "--trailer-format 1"},
    {"PlainRouterInstallsAnUnsignedPackage", Router::Plain, "", nullptr, ""},
    {"PlainRouterIgnoresABrokenSignature", Router::Plain, kOtherKey,
     [](std::string& b) { b[b.size() - 1] ^= 0x01; }, ""},
};

class PackageAcceptance : public testing::TestWithParam<AcceptanceCase> {};

TEST_P(PackageAcceptance, InstallsOnlyWhatTheRouterAccepts) {
    const AcceptanceCase& c = GetParam();
    LayOutRouter(Origin::V19Version);
    if (c.key.empty()) {
        MakePackage(kUpload);
    } else {
        MakeSignedPackage(kUpload, c.key, 0, c.signOptions);
    }
    if (c.damage) {
        Rewrite(kUpload, c.damage);
    }
    const Outcome outcome = RunRouter(c.router);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    if (c.refusal.empty()) {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(ReadFile("/sim/installer.log"), kInstalled);
        EXPECT_THAT(log, Contains("Successful firmware upgrade"));
        EXPECT_FALSE(PathExists(kUpload));
        return;
    }
    // The ending of a package that fails verification: one line, nothing of
    // the package used, the root filesystem's mode untouched.
    EXPECT_EQ(outcome.status, 0);
    const bool unknownKey = c.refusal == kRefused + "unknown key ";
    EXPECT_EQ(log.back(), c.refusal + (unknownKey ? KeyIdText(kSigning + "/other.pub") : ""));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind(kRefused, 0) == 0; }),
              1);
    EXPECT_EQ(ReadFile("/sim/installer.log"), "");
    EXPECT_FALSE(PathExists("/home/tmp/fs-validator"));
    EXPECT_TRUE(PathExists(kUpload));
    EXPECT_TRUE(PathExists("/etc/upgrade_started"));
    for (const std::string& command : Journal()) {
        EXPECT_EQ(command.find("mount"), std::string::npos) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(SignedPackage, PackageAcceptance, testing::ValuesIn(kAcceptanceCases),
                         simtest::CaseName());

// The remount runs between the parse and the extraction; this stand-in for
// mount changes the package at its first remount, as anyone who can write
// /tmp could.
void TamperAtRemount(const std::string& action) {
    WriteFile("/bin/mount",
              "#!/bin/sh\n"
              "printf '%s\\n' \"mount $*\" >> /sim/journal\n"
              "case \"$*\" in\n"
              "    '-o remount,'*)\n"
              "        [ -e /sim/tampered ] || { " +
                  action +
                  "; : > /sim/tampered; } ;;\n"
                  "esac\n"
                  "exit 0\n",
              0755);
}

struct TamperCase {
    std::string name;
    std::function<void()> prepare;
    std::string action;  // shell commands, at the first remount
    std::string reason;
};

const TamperCase kTamperCases[] = {
    {"SwappedForAnotherValidlySignedPackage",
     [] { MakeSignedPackage("/tmp/other-package", kFirstKey, 7); },
     "mv /tmp/other-package " + kUpload,
     "Upgrade file " + kRunPath + " was replaced after it was verified"},
    {"InstallerByteFlippedInPlace",
     [] {
         std::string bytes = ReadFile(kUpload);
         bytes[kInstallerOffset + 12] ^= 0x01;
         WriteFile("/tmp/flipped", bytes);
     },
     "cat /tmp/flipped > " + kUpload,
     "Inner file 3 of upgrade file " + kRunPath + " changed after it was verified"},
};

class ExtractedIsVerified : public testing::TestWithParam<TamperCase> {};

TEST_P(ExtractedIsVerified, AChangedPackageEndsAsAFailedExtraction) {
    const TamperCase& c = GetParam();
    LayOutRouter(Origin::V19Version);
    MakeSignedPackage(kUpload, kFirstKey);
    c.prepare();
    TamperAtRemount(c.action);
    const Outcome outcome = RunRouter(Router::Keyed);
    ASSERT_TRUE(PathExists("/sim/tampered")) << "the package was never changed";
    EXPECT_EQ(outcome.status, 1);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Unable to extract files: " + c.reason);
    EXPECT_EQ(ReadFile("/sim/installer.log"), "") << "nothing extracted runs";
    EXPECT_TRUE(PathExists(kUpload));
    EXPECT_TRUE(PathExists("/etc/upgrade_started"));
    const std::vector<std::string> journal = Journal();
    EXPECT_THAT(journal, Not(Contains("umount /tmp/ramdisk/")));
    EXPECT_THAT(journal, Contains("systemctl mask user@example.com"));
    EXPECT_EQ(WatchdogCount(), 5000u);
}

INSTANTIATE_TEST_SUITE_P(SignedPackage, ExtractedIsVerified, testing::ValuesIn(kTamperCases),
                         simtest::CaseName());

}  // namespace
