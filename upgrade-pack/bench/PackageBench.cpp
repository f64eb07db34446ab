// package-bench: how the package reader compares with md5sum and cp on the
// same bytes, and whether its memory grows with the package.
//
//   package-bench [WORKDIR]
//
// Builds packages of 16, 64 and 256 MiB in a fresh directory under WORKDIR
// (default: $TMPDIR or /tmp), times ParseFile on the 64 MiB package against
// `md5sum` of the file, ExtractFile of its 32 MiB inner file against `cp` of
// a file holding the same bytes, and the verification of the same package
// signed (the parse with its SHA-256 in the same pass, and the signature
// check) against `md5sum` of the signed file (median of several runs each,
// taken in turns in this one process, page cache warm), prints the ratios,
// and measures the peak resident memory of a process that verifies a signed
// 16 and 256 MiB package and extracts from it. Exit status 1 when a target
// is missed. The reader's log lines are dropped: nothing here writes the
// upgrade log file. The signing key is made for the run in its directory and
// removed with it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "upgrade-pack/PackageSigner.h"
#include "upgrade-pack/PackageWriter.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

extern char** environ;

namespace {

using vexo::upgradeFile::UpgradeFile;

constexpr uint32_t kMiB = 1024 * 1024;
constexpr int kRuns = 11;
constexpr double kParseTarget = 1.1;
constexpr double kExtractTarget = 1.3;
constexpr double kVerifyTarget = 1.7;
constexpr const char* kPeakMode = "--reader-peak";

// Inner files like a router package's: index 3 the installer, index 4 the
// database, which the extraction benchmark copies out.
struct Layout {
    const char* name;
    uint32_t sizes[5];
};
const Layout kSmall{"16MiB", {4 * kMiB, 2 * kMiB, 1 * kMiB, 1 * kMiB, 8 * kMiB}};
const Layout kMedium{"64MiB", {16 * kMiB, 8 * kMiB, 7 * kMiB, 1 * kMiB, 32 * kMiB}};
const Layout kLarge{"256MiB", {64 * kMiB, 64 * kMiB, 63 * kMiB, 1 * kMiB, 64 * kMiB}};
constexpr uint32_t kExtractIndex = 4;
const char* const kNames[5] = {"kernel", "rootfs", "data", "fs-validator", "filesystem.db"};

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "package-bench: %s\n", message.c_str());
    std::exit(2);
}

// Content that no compressor or deduplication shortcut helps with.
void WriteNoise(const std::string& path, uint32_t size, uint64_t seed) {
    vexo::upgrader::utils::Stream out(std::fopen(path.c_str(), "wb"));
    if (!out.IsOpen()) {
        Die("cannot write " + path + ": " + std::strerror(errno));
    }
    std::vector<uint64_t> block(8192);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t left = size; left > 0;) {
        for (uint64_t& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const size_t n = std::min<size_t>(left, block.size() * sizeof(uint64_t));
        if (std::fwrite(block.data(), 1, n, out.Get()) != n) {
            Die("cannot write " + path);
        }
        left -= static_cast<uint32_t>(n);
    }
    if (!out.Close()) {
        Die("cannot write " + path);
    }
}

std::string BuildPackage(const std::string& dir, const Layout& layout,
                         const vexo::upgradePack::SigningKey* key = nullptr) {
    vexo::upgradePack::HeaderFields fields;
    fields.version = 1;
    fields.upgradeName = std::string("bench ") + layout.name;
    std::vector<vexo::upgradePack::InnerFileSource> files;
    for (int i = 0; i < 5; ++i) {
        const std::string input = dir + "/input" + std::to_string(i);
        WriteNoise(input, layout.sizes[i], static_cast<uint64_t>(i) + 1);
        files.push_back({kNames[i], input, 0, 0});
    }
    const std::string package = dir + "/" + layout.name + ".pkg";
    std::string error;
    if (!vexo::upgradePack::WritePackage(package, fields, files, error, key)) {
        Die(error);
    }
    for (const auto& file : files) {
        (void)unlink(file.path.c_str());
    }
    return package;
}

// Runs argv to its end; the wall time it took, and its peak resident KiB.
double RunProcess(const std::vector<std::string>& args, long& peakKiB) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = Now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        Die("cannot start " + args[0]);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Die(args[0] + " failed");
    }
    const double elapsed = Now() - start;
    posix_spawn_file_actions_destroy(&actions);
    peakKiB = usage.ru_maxrss;
    return elapsed;
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs ours and theirs in turns, so that both meet the same state of the
// machine (page cache, writeback of earlier runs); the median time of each.
template <typename Ours, typename Theirs>
void MedianInTurns(Ours ours, Theirs theirs, double& oursTime, double& theirsTime) {
    std::vector<double> oursTimes;
    std::vector<double> theirsTimes;
    for (int run = 0; run < kRuns; ++run) {
        oursTimes.push_back(ours());
        theirsTimes.push_back(theirs());
    }
    oursTime = Median(oursTimes);
    theirsTime = Median(theirsTimes);
}

// Parses a signed package as a router built with `keys` does: the SHA-256 in
// the same pass, then the signature.
bool VerifySigned(UpgradeFile& reader,
                  const std::vector<vexo::upgradeFile::signature::PublicKey>& keys) {
    reader.TakeSignatureData();
    vexo::upgradeFile::signature::Trailer trailer;
    if (!reader.ParseFile()) {
        return false;
    }
    return vexo::upgradeFile::signature::CheckSignature(reader.TakenSignatureData(), keys,
                                                        trailer) ==
           vexo::upgradeFile::signature::Verdict::Verified;
}

std::vector<vexo::upgradeFile::signature::PublicKey> ReadKeys(const std::string& path) {
    std::vector<vexo::upgradeFile::signature::PublicKey> keys;
    std::string error;
    if (!vexo::upgradePack::ReadPublicKeys(path, keys, error)) {
        Die(error);
    }
    return keys;
}

// The child that the peak-memory figures come from: verify the signed
// package, then extract the largest inner file, as a router built with the
// key does with its package.
int ReaderPeak(const std::string& package, const std::string& destination,
               const std::string& publicKey) {
    UpgradeFile reader(package);
    if (!VerifySigned(reader, ReadKeys(publicKey)) ||
        !reader.ExtractFile(kExtractIndex, destination)) {
        std::fprintf(stderr, "package-bench: %s\n", reader.ErrorMessage().c_str());
        return 1;
    }
    return 0;
}

bool Report(const char* what, double ours, double theirs, double target) {
    const double ratio = ours / theirs;
    const bool met = ratio <= target;
    std::printf("%-44s %8.1f ms vs %8.1f ms  ratio %.3f  (target %.2f: %s)\n", what, ours * 1e3,
                theirs * 1e3, ratio, target, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    vexo::upgrader::utils::SetUpgradeLogDestination(
        vexo::upgrader::utils::UpgradeLogDestination::Discard);
    if (argc == 5 && std::strcmp(argv[1], kPeakMode) == 0) {
        return ReaderPeak(argv[2], argv[3], argv[4]);
    }
    if (argc > 2) {
        Die("usage: package-bench [WORKDIR]");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(argc == 2 ? argv[1] : (tmp != nullptr ? tmp : "/tmp")) +
                      "/package-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        Die("cannot create a directory under " + dir + ": " + std::strerror(errno));
    }
    std::printf("work directory %s\n", dir.c_str());

    const std::string medium = BuildPackage(dir, kMedium);
    UpgradeFile probe(medium);
    if (!probe.ParseFile()) {
        Die(probe.ErrorMessage());
    }
    const uint32_t offset = probe.ContentOffset(kExtractIndex);
    const uint32_t size = probe.InnerFileAt(kExtractIndex).FileSize();
    const std::string ours = dir + "/extracted";
    const std::string content = dir + "/content";
    const std::string theirs = dir + "/cp-copy";
    long peak = 0;
    if (!probe.ExtractFile(kExtractIndex, content)) {
        Die(probe.ErrorMessage());
    }
    std::printf("inner file %u: %u bytes at offset %u\n", kExtractIndex, size, offset);

    // One untimed round first, so that every file is in the page cache.
    const auto parse = [&] {
        UpgradeFile reader(medium);
        const double start = Now();
        if (!reader.ParseFile()) {
            Die(reader.ErrorMessage());
        }
        return Now() - start;
    };
    const auto md5sum = [&] { return RunProcess({"md5sum", medium}, peak); };
    // Both copies go to a fresh file, as the router's extraction does (a
    // truncated one would time the filesystem's freeing of its old blocks),
    // and start with no earlier copy still being written back.
    const auto extract = [&] {
        (void)unlink(ours.c_str());
        sync();
        const double start = Now();
        if (!probe.ExtractFile(kExtractIndex, ours)) {
            Die(probe.ErrorMessage());
        }
        return Now() - start;
    };
    const auto cp = [&] {
        (void)unlink(theirs.c_str());
        sync();
        return RunProcess({"cp", content, theirs}, peak);
    };
    (void)parse(), (void)md5sum(), (void)extract(), (void)cp();

    double parseTime = 0;
    double md5sumTime = 0;
    double extractTime = 0;
    double cpTime = 0;
    MedianInTurns(parse, md5sum, parseTime, md5sumTime);
    MedianInTurns(extract, cp, extractTime, cpTime);
    std::printf(
        "median of %d runs each, taken in turns, page cache warm; md5sum and cp times "
        "include starting them\n",
        kRuns);
    bool met = Report("ParseFile, 64 MiB package / md5sum", parseTime, md5sumTime, kParseTarget);
    met = Report("ExtractFile, 32 MiB inner file / cp", extractTime, cpTime, kExtractTarget) && met;
    (void)unlink(ours.c_str());
    (void)unlink(theirs.c_str());
    (void)unlink(content.c_str());
    (void)unlink(medium.c_str());

    const std::string privateKey = dir + "/bench.key";
    const std::string publicKey = dir + "/bench.pub";
    vexo::upgradePack::SigningKey key;
    std::string error;
    if (!vexo::upgradePack::GenerateKeyPair(privateKey, publicKey, error) ||
        !key.Read(privateKey, error)) {
        Die(error);
    }
    const std::vector<vexo::upgradeFile::signature::PublicKey> keys = ReadKeys(publicKey);
    const std::string signedMedium = BuildPackage(dir, kMedium, &key);
    const auto verify = [&] {
        UpgradeFile reader(signedMedium);
        const double start = Now();
        if (!VerifySigned(reader, keys)) {
            Die("the signed package does not verify: " + reader.ErrorMessage());
        }
        return Now() - start;
    };
    const auto signedMd5sum = [&] { return RunProcess({"md5sum", signedMedium}, peak); };
    (void)verify(), (void)signedMd5sum();
    double verifyTime = 0;
    double signedMd5sumTime = 0;
    MedianInTurns(verify, signedMd5sum, verifyTime, signedMd5sumTime);
    met = Report("Verify signed 64 MiB package / md5sum", verifyTime, signedMd5sumTime,
                 kVerifyTarget) &&
          met;
    (void)unlink(signedMedium.c_str());

    long peaks[2] = {};
    const Layout* sizes[2] = {&kSmall, &kLarge};
    for (int i = 0; i < 2; ++i) {
        const std::string package = BuildPackage(dir, *sizes[i], &key);
        (void)RunProcess({"/proc/self/exe", kPeakMode, package, ours, publicKey}, peaks[i]);
        std::printf("peak resident memory, verify and extract, %-6s package: %ld KiB\n",
                    sizes[i]->name, peaks[i]);
        (void)unlink(ours.c_str());
        (void)unlink(package.c_str());
    }
    // A few pages of slack for the allocator; the package itself never is in
    // memory, so the figure must not follow its size.
    const bool flat = peaks[1] <= peaks[0] + 256;
    std::printf("peak memory %s with the package size\n", flat ? "does not grow" : "GROWS");
    (void)unlink(privateKey.c_str());
    (void)unlink(publicKey.c_str());
    (void)rmdir(dir.c_str());
    return met && flat ? 0 : 1;
}
