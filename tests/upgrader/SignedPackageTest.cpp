// Signed packages end to end: a router built with two package keys installs
// only what one of them signed, a router built without keys installs signed
// and unsigned packages alike, and what the keyed router extracts and runs
// is exactly what the signature covered, even when the package is swapped
// or rewritten while the root filesystem is remounted. The keyed router
// keeps the highest security counter it has installed, across runs, and
// never installs a package of a lower one.
//
// The keys are the test run's own (the signing_keys fixture makes them in a
// folder of its own and builds upgrader-keyed with the first two).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PackageTestSupport.h"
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
    return RunUpgrader(DefaultArguments(), router == Router::Keyed ? kKeyedUpgrader : kUpgrader);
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
         packagetest::ResealPackageHeader(b);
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
        // Only a keyed router keeps a security counter.
        EXPECT_EQ(PathExists("/var/lib/upgrader/security_counter"), c.router == Router::Keyed);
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
    EXPECT_FALSE(PathExists("/var/lib/upgrader/security_counter"));
    for (const std::string& command : Journal()) {
        EXPECT_EQ(command.find("mount"), std::string::npos) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(SignedPackage, PackageAcceptance, testing::ValuesIn(kAcceptanceCases),
                         simtest::CaseName());

// The remount runs between the parse and the extraction; mount changes the
// package at its first remount, as anyone who can write /tmp could.
void TamperAtRemount(const std::string& action) {
    BeforeCommand("/bin/mount", "case \"$*\" in '-o remount,'*) [ -e /sim/tampered ] || { " +
                                    action + "; : > /sim/tampered; } ;; esac");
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

// The security counter across runs of one router: every run lays the router
// out afresh but for its counter file, uploads a package of the first key
// and runs the keyed router.

const std::string kCounterFile = "/var/lib/upgrader/security_counter";
const std::string kCounterFolder = "/var/lib/upgrader";
const std::string kCounterRecord = "/etc/upgrade_security_counter";

std::string Counted(uint64_t package, uint64_t router) {
    return "Security counter of the package " + std::to_string(package) + ", of the router " +
           std::to_string(router);
}
std::string Stored(uint64_t counter) {
    return "Security counter stored: " + std::to_string(counter);
}
std::string Below(uint64_t package, uint64_t router) {
    return kRefused + "security counter " + std::to_string(package) + " is below the router's " +
           std::to_string(router);
}
std::string CountingZero(const std::string& fault) {
    return "Security counter file " + kCounterFile + " " + fault + "; counting 0";
}

// Both copies hold counter, each root's own file with nothing left beside
// it, and only root may enter the folder.
void ExpectStoredCounter(uint64_t counter) {
    for (const std::string& copy : {kCounterFile, kCounterRecord}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(ReadFile(copy), CounterFileText(counter));
        struct stat st {};
        ASSERT_EQ(lstat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
        const size_t slash = copy.rfind('/');
        EXPECT_FALSE(PathExists(copy.substr(0, slash + 1) + "." + copy.substr(slash + 1) + ".new"));
    }
    struct stat st {};
    ASSERT_EQ(lstat(kCounterFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// The run's log lines that speak of the security counter, and its refusal.
std::vector<std::string> CounterLines() {
    std::vector<std::string> lines;
    for (const std::string& line : Log()) {
        if (line.rfind("Security counter", 0) == 0 || line.rfind(kRefused, 0) == 0 ||
            line.rfind("Unable to store security counter", 0) == 0 ||
            line.rfind("Unable to make room for security counter", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// One run of the keyed router on this router: lines are what it logs of
// the counter; a refusal ends it as a package that fails verification does,
// otherwise the installer runs with installerStatus.
void RunWithCounter(const std::string& signOptions, int installerStatus,
                    const std::vector<std::string>& lines) {
    LayOutRouter(Origin::V19Version);
    (void)unlink("/sim/installer.log");
    MakeSignedPackage(kUpload, kFirstKey, installerStatus, signOptions);
    const Outcome outcome = RunRouter(Router::Keyed);
    const bool refused = !lines.empty() && lines.back().rfind(kRefused, 0) == 0;
    EXPECT_EQ(outcome.status, refused ? 0 : 1);
    EXPECT_EQ(ReadFile("/sim/installer.log"), refused ? "" : kInstalled);
    EXPECT_EQ(CounterLines(), lines);
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Successful firmware upgrade"),
              !refused && installerStatus == 0 ? 1 : 0);
}

struct CounterRun {
    std::string signOptions;
    int installerStatus;
    std::vector<std::string> lines;
    std::optional<uint64_t> stored;  // what the counter file holds afterwards; none: no file
};

struct CounterSequence {
    std::string name;
    std::vector<CounterRun> runs;
};

const CounterSequence kCounterSequences[] = {
    {"RisesAndNeverGoesBack",
     {{"--security-counter 5", 0, {CountingZero("is missing"), Counted(5, 0), Stored(5)}, 5},
      {"--security-counter 3", 0, {Below(3, 5)}, 5},
      // The same release again: nothing to store.
      {"--security-counter 5", 0, {Counted(5, 5)}, 5},
      {"--security-counter 7", 0, {Counted(7, 5), Stored(7)}, 7}}},
    {"OnlyASuccessfulInstallationRaisesIt",
     {{"--security-counter 5", 0, {CountingZero("is missing"), Counted(5, 0), Stored(5)}, 5},
      {"--security-counter 7", 1, {Counted(7, 5)}, 5},
      {"--security-counter 6", 0, {Counted(6, 5), Stored(6)}, 6}}},
    // A format 1 package has counter 0: accepted while the router's is 0.
    {"Format1CountsAsZero",
     {{"--trailer-format 1", 0, {CountingZero("is missing"), Counted(0, 0), Stored(0)}, 0},
      {"--trailer-format 1", 0, {Counted(0, 0)}, 0},
      {"--security-counter 2", 0, {Counted(2, 0), Stored(2)}, 2},
      {"--trailer-format 1", 0, {Below(0, 2)}, 2}}},
    {"TheLargestCounter",
     {{"--security-counter 0xFFFFFFFFFFFFFFFF",
       0,
       {CountingZero("is missing"), Counted(UINT64_MAX, 0), Stored(UINT64_MAX)},
       UINT64_MAX},
      {"--security-counter 18446744073709551614",
       0,
       {Below(UINT64_MAX - 1, UINT64_MAX)},
       UINT64_MAX}}},
};

class SecurityCounter : public testing::TestWithParam<CounterSequence> {};

TEST_P(SecurityCounter, KeepsTheHighestInstalledAcrossRuns) {
    for (size_t i = 0; i < GetParam().runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const CounterRun& run = GetParam().runs[i];
        RunWithCounter(run.signOptions, run.installerStatus, run.lines);
        ASSERT_TRUE(run.stored.has_value());
        ExpectStoredCounter(*run.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(SignedPackage, SecurityCounter, testing::ValuesIn(kCounterSequences),
                         simtest::CaseName());

// Whatever stands at a copy's name after a run stored 9, the next run with
// a package of counter 3 counts the higher of the sound copies, says what
// it found and repairs the copy from the other: the package is refused, as
// a router that has installed 9 must. Only both copies gone count as 0.
struct CounterFileCase {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> found;  // what the run logs of the copies
    uint64_t counter;                // the second package's
    uint64_t router;                 // the router's counter, as the run counts it
    std::string untouched{};         // a file that must still hold the sound 9
};

void ReplaceCounterFile(const std::string& text) { WriteFile(kCounterFile, text); }
std::string Repaired(const std::string& path, const std::string& fault) {
    return "Security counter file " + path + " " + fault + "; repaired";
}
std::string RepairedMain(const std::string& fault) { return Repaired(kCounterFile, fault); }
std::string FolderMadeAfresh(const std::string& found) {
    return "Security counter folder " + kCounterFolder + " " + found + "; made afresh";
}

const CounterFileCase kCounterFileCases[] = {
    {"Missing",
     [] { ASSERT_EQ(unlink(kCounterFile.c_str()), 0); },
     {RepairedMain("is missing")},
     3,
     9},
    {"ChecksumChanged",
     [] {
         std::string text = CounterFileText(9);
         text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
         ReplaceCounterFile(text);
     },
     {RepairedMain("is damaged")},
     3,
     9},
    {"CounterChanged",
     [] {
         std::string text = CounterFileText(9);
         text[0] = '8';
         ReplaceCounterFile(text);
     },
     {RepairedMain("is damaged")},
     3,
     9},
    {"Empty", [] { ReplaceCounterFile(""); }, {RepairedMain("is damaged")}, 3, 9},
    {"ALineMore",
     [] { ReplaceCounterFile(CounterFileText(9) + "\n"); },
     {RepairedMain("is damaged")},
     3,
     9},
    // Its checksum holds, but it is not the one way the router writes 9.
    {"LeadingZero",
     [] { ReplaceCounterFile(SealedCounterFile("09\n")); },
     {RepairedMain("is damaged")},
     3,
     9},
    // A sound older counter, as a copy left by a power cut between the two.
    {"AnOlderCopy",
     [] { ReplaceCounterFile(CounterFileText(5)); },
     {RepairedMain("holds 5")},
     3,
     9},
    // To a sound file of 9, which is neither read nor written.
    {"Link",
     [] {
         ASSERT_EQ(rename(kCounterFile.c_str(), (kCounterFolder + "/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink("elsewhere", kCounterFile.c_str()), 0);
     },
     {RepairedMain("is a symbolic link")},
     3,
     9,
     kCounterFolder + "/elsewhere"},
    {"Fifo",
     [] {
         ASSERT_EQ(unlink(kCounterFile.c_str()), 0);
         ASSERT_EQ(mkfifo(kCounterFile.c_str(), 0644), 0);
     },
     {RepairedMain("is a FIFO, not a regular file")},
     3,
     9},
    {"Directory",
     [] {
         ASSERT_EQ(unlink(kCounterFile.c_str()), 0);
         ASSERT_EQ(mkdir(kCounterFile.c_str(), 0755), 0);
     },
     {RepairedMain("is a directory, not a regular file")},
     3,
     9},
    // Laid out from outside by other-user-setup.sh.
    {"AnotherUsersFile",
     [] { ASSERT_EQ(rename("/tmp/other-users-file", kCounterFile.c_str()), 0); },
     {RepairedMain("is not root's")},
     3,
     9},
    {"RecordMissing",
     [] { ASSERT_EQ(unlink(kCounterRecord.c_str()), 0); },
     {Repaired(kCounterRecord, "is missing")},
     3,
     9},
    {"RecordDamaged",
     [] { WriteFile(kCounterRecord, "9\n"); },
     {Repaired(kCounterRecord, "is damaged")},
     3,
     9},
    // The folder gone, or something else in its place: made afresh, root's.
    {"FolderRemoved",
     [] { ASSERT_EQ(simtest::Shell("rm -r " + kCounterFolder), 0); },
     {RepairedMain("is missing")},
     3,
     9},
    {"FolderALink",
     [] {
         ASSERT_EQ(rename(kCounterFolder.c_str(), "/var/lib/elsewhere"), 0);
         ASSERT_EQ(symlink("elsewhere", kCounterFolder.c_str()), 0);
     },
     {FolderMadeAfresh("is a symbolic link"), RepairedMain("is missing")},
     3,
     9,
     "/var/lib/elsewhere/security_counter"},
    // Laid out from outside by other-user-setup.sh, open to all.
    {"AnotherUsersFolder",
     [] {
         ASSERT_EQ(simtest::Shell("rm -r " + kCounterFolder), 0);
         ASSERT_EQ(rename("/tmp/other-users-open-dir", kCounterFolder.c_str()), 0);
     },
     {FolderMadeAfresh("is another user's folder"), RepairedMain("is missing")},
     3,
     9},
    // A folder that others may enter or write is closed to them; the copy
    // in it still counts.
    {"FolderOpenToOthers", [] { ASSERT_EQ(chmod(kCounterFolder.c_str(), 0777), 0); }, {}, 10, 9},
    // A real process of a local user's, where a router's folders let them in.
    {"LocalUserSwapsTheFolderInAnOpenVarLib",
     [] {
         ASSERT_EQ(chmod("/var/lib", 0777), 0);
         ASSERT_EQ(simtest::AsLocalUser("/sim/real/mv " + kCounterFolder +
                                        " /var/lib/theirs && mkdir -m 0777 " + kCounterFolder),
                   0);
     },
     {FolderMadeAfresh("is another user's folder"), RepairedMain("is missing")},
     3,
     9},
    {"LocalUserRemovesTheCounterFromAnOpenFolder",
     [] {
         ASSERT_EQ(chmod(kCounterFolder.c_str(), 0777), 0);
         ASSERT_EQ(simtest::AsLocalUser("/sim/real/rm -f " + kCounterFile), 0);
     },
     {RepairedMain("is missing")},
     3,
     9},
    {"LocalUserLinksTheCounterInAnOpenFolder",
     [] {
         ASSERT_EQ(chmod(kCounterFolder.c_str(), 0777), 0);
         ASSERT_EQ(simtest::AsLocalUser("/sim/real/rm -f " + kCounterFile +
                                        " && ln -s /tmp/theirs " + kCounterFile),
                   0);
     },
     {RepairedMain("is a symbolic link")},
     3,
     9},
    {"LocalUserPutsADirectoryAtTheCounter",
     [] {
         ASSERT_EQ(chmod(kCounterFolder.c_str(), 0777), 0);
         ASSERT_EQ(
             simtest::AsLocalUser("/sim/real/rm -f " + kCounterFile + " && mkdir " + kCounterFile),
             0);
     },
     {RepairedMain("is a directory, not a regular file")},
     3,
     9},
    // Root can remove both: that counts as a router that never stored one.
    {"BothMissing",
     [] {
         ASSERT_EQ(unlink(kCounterFile.c_str()), 0);
         ASSERT_EQ(unlink(kCounterRecord.c_str()), 0);
     },
     {CountingZero("is missing")},
     3,
     0},
};

class CounterFile : public testing::TestWithParam<CounterFileCase> {};

TEST_P(CounterFile, CountsTheHigherSoundCopyAndRepairsTheOther) {
    const CounterFileCase& c = GetParam();
    RunWithCounter("--security-counter 9", 0,
                   {CountingZero("is missing"), Counted(9, 0), Stored(9)});
    ASSERT_EQ(ReadFile(kCounterFile), CounterFileText(9));
    ASSERT_EQ(ReadFile(kCounterRecord), CounterFileText(9));
    c.change();
    std::vector<std::string> lines = c.found;
    const bool refused = c.counter < c.router;
    if (refused) {
        lines.push_back(Below(c.counter, c.router));
    } else {
        lines.push_back(Counted(c.counter, c.router));
        lines.push_back(Stored(c.counter));
    }
    RunWithCounter("--security-counter " + std::to_string(c.counter), 0, lines);
    ExpectStoredCounter(refused ? c.router : c.counter);
    if (!c.untouched.empty()) {
        EXPECT_EQ(ReadFile(c.untouched), CounterFileText(9));
    }
}

INSTANTIATE_TEST_SUITE_P(SignedPackage, CounterFile, testing::ValuesIn(kCounterFileCases),
                         simtest::CaseName());

}  // namespace
