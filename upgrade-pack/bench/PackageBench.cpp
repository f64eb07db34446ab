// package-bench: how the package tool and the router's reader compare with
// the Unix tools doing the same byte work, and whether memory grows with the
// package.
//
//   package-bench [--runs N] [WORKDIR]
//   package-bench --router PACKAGE FOLDER
//
// Builds packages of five inner files (inner file 4, the database, the
// largest) in a fresh directory under WORKDIR (default: $TMPDIR or /tmp)
// and times whole processes, page cache warm, each against its yardstick in
// pairs taken in turns (which of the two goes first alternates), N pairs
// each (default 11): the tool's verify, signed verify, extract and create,
// and the router's own parse and extraction of inner files 3 and 4
// (--router, which does that alone: run it under an emulator to time the
// router's target). It prints, for each, the median time of each side, the
// median of the paired ratios of the wall times and of the processor times
// (all threads), and the load of the machine before and after; then the peak resident memory of the
// tool verifying a signed package of 16 and of 256 MiB, and extracting from it, which must be the
// same. The figures are printed, never judged by the exit status: 0 when
// every figure was taken, 2 when one could not be. The reader's log lines
// are dropped: nothing here writes the upgrade log file. The signing key is
// made for the run in its directory and removed with it.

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
#include <functional>
#include <string>
#include <vector>

#include "upgrade-pack/PackageSigner.h"
#include "upgrade-pack/PackageWriter.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

extern char** environ;

namespace {

using Command = std::vector<std::string>;

constexpr uint32_t kMiB = 1024 * 1024;
constexpr int kDefaultRuns = 11;
constexpr const char* kRouterMode = "--router";
// The inner files the router extracts, and the names it gives them.
constexpr uint32_t kInstallerIndex = 3;
constexpr uint32_t kDatabaseIndex = 4;
constexpr const char* kInstallerName = "fs-validator";
constexpr const char* kDatabaseName = "filesystem.db";

// Inner files like a router package's: index 3 the installer, index 4 the
// database, which the extraction copies out.
struct Layout {
    const char* name;
    uint32_t sizes[5];
};
const Layout kSmall{"16MiB", {4 * kMiB, 2 * kMiB, 1 * kMiB, 1 * kMiB, 8 * kMiB}};
const Layout kMedium{"64MiB", {16 * kMiB, 8 * kMiB, 7 * kMiB, 1 * kMiB, 32 * kMiB}};
const Layout kLarge{"256MiB", {64 * kMiB, 64 * kMiB, 63 * kMiB, 1 * kMiB, 64 * kMiB}};
const char* const kNames[5] = {"kernel", "rootfs", "data", kInstallerName, kDatabaseName};

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "package-bench: %s\n", message.c_str());
    std::exit(2);
}

std::string Load() {
    vexo::upgrader::utils::Stream in(std::fopen("/proc/loadavg", "r"));
    char text[64] = {};
    if (!in.IsOpen() || std::fgets(text, sizeof(text), in.Get()) == nullptr) {
        return "unknown";
    }
    std::string load(text);
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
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

// The inputs of a package of layout, kept for create's runs.
std::vector<vexo::upgradePack::InnerFileSource> WriteInputs(const std::string& dir,
                                                            const Layout& layout) {
    std::vector<vexo::upgradePack::InnerFileSource> files;
    for (int i = 0; i < 5; ++i) {
        const std::string input = dir + "/" + layout.name + "." + kNames[i];
        WriteNoise(input, layout.sizes[i], static_cast<uint64_t>(i) + 1);
        files.push_back({kNames[i], input, 0, 0});
    }
    return files;
}

std::string BuildPackage(const std::string& dir, const Layout& layout,
                         const std::vector<vexo::upgradePack::InnerFileSource>& files,
                         const vexo::upgradePack::SigningKey* key, const char* suffix) {
    vexo::upgradePack::HeaderFields fields;
    fields.version = 1;
    fields.upgradeName = std::string("bench ") + layout.name;
    const std::string package = dir + "/" + layout.name + suffix + ".pkg";
    std::string error;
    if (!vexo::upgradePack::WritePackage(package, fields, files, error, key)) {
        Die(error);
    }
    return package;
}

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs argv to its end with standard output dropped; false when it could
// not be started or failed. peakKiB is its peak resident memory, cpu the
// processor time it took (user and system, all its threads).
bool RunProcess(const Command& args, long& peakKiB, double& cpu) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (!started || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return false;
    }
    peakKiB = usage.ru_maxrss;
    cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    return true;
}

bool RunProcess(const Command& args, long& peakKiB) {
    double cpu = 0;
    return RunProcess(args, peakKiB, cpu);
}

// The wall time of commands run one after the other; cpu their processor
// time.
double TimeCommands(const std::vector<Command>& commands, double& cpu) {
    long peak = 0;
    cpu = 0;
    const double start = Now();
    for (const Command& command : commands) {
        double used = 0;
        if (!RunProcess(command, peak, used)) {
            Die(command[0] + " failed: " + command.back());
        }
        cpu += used;
    }
    return Now() - start;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One figure: the tool's (or the router's) commands against the Unix tools
// doing the same byte work. prepare runs untimed before each side.
struct Measure {
    const char* what;
    std::vector<Command> ours;
    std::vector<Command> theirs;
    double target;  // 0: shown, no goal
    std::function<void()> prepare;
};

void Report(const Measure& measure, int runs) {
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    const auto side = [&](const std::vector<Command>& commands, double& cpu) {
        if (measure.prepare) {
            measure.prepare();
        }
        return TimeCommands(commands, cpu);
    };
    // One untimed pair first, so that every file is in the page cache.
    double cpuA = 0;
    double cpuB = 0;
    (void)side(measure.ours, cpuA), (void)side(measure.theirs, cpuB);
    for (int run = 0; run < runs; ++run) {
        double a = 0;
        double b = 0;
        if (run % 2 == 0) {
            a = side(measure.ours, cpuA);
            b = side(measure.theirs, cpuB);
        } else {
            b = side(measure.theirs, cpuB);
            a = side(measure.ours, cpuA);
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
        cpuRatios.push_back(cpuA / cpuB);
    }
    const double ratio = Median(ratios);
    std::string goal = "";
    if (measure.target > 0) {
        char text[48];
        std::snprintf(text, sizeof(text), "%.2f: %s", measure.target,
                      ratio <= measure.target ? "met" : "MISSED");
        goal = text;
    }
    std::printf("%-52s %8.1f ms %8.1f ms  %6.3f  %6.3f  %s\n", measure.what, Median(ours) * 1e3,
                Median(theirs) * 1e3, ratio, Median(cpuRatios), goal.c_str());
    std::fflush(stdout);
}

// What the upgrade run does with its package: parse it (with the SHA-256
// when a key is given), then extract the installer and the database into
// fresh files of folder.
int RouterRun(const std::string& package, const std::string& folder, bool keyed) {
    vexo::upgradeFile::UpgradeFile reader(package);
    if (keyed) {
        reader.TakeSignatureData();
    }
    const std::string installer = folder + "/" + kInstallerName;
    const std::string database = folder + "/" + kDatabaseName;
    (void)unlink(installer.c_str());
    (void)unlink(database.c_str());
    if (!reader.ParseFile() || !reader.ExtractFile(kInstallerIndex, installer) ||
        !reader.ExtractFile(kDatabaseIndex, database)) {
        std::fprintf(stderr, "package-bench: %s\n", reader.ErrorMessage().c_str());
        return 1;
    }
    return 0;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

void RemoveAll(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        (void)unlink(path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    vexo::upgrader::utils::SetUpgradeLogDestination(
        vexo::upgrader::utils::UpgradeLogDestination::Discard);
    if (argc >= 4 && std::strcmp(argv[1], kRouterMode) == 0) {
        return RouterRun(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "--keyed") == 0);
    }
    int runs = kDefaultRuns;
    int next = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
        next = 3;
    }
    if (runs < 1 || argc > next + 1) {
        Die("usage: package-bench [--runs N] [WORKDIR]");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(argc == next + 1 ? argv[next] : (tmp != nullptr ? tmp : "/tmp")) +
                      "/package-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        Die("cannot create a directory under " + dir + ": " + std::strerror(errno));
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        Die("cannot find this program's folder");
    }
    const std::string bench = self;
    const std::string tool = Folder(bench) + "/upgrade-pack";
    const std::string privateKey = dir + "/bench.key";
    const std::string publicKey = dir + "/bench.pub";
    vexo::upgradePack::SigningKey key;
    std::string error;
    if (!vexo::upgradePack::GenerateKeyPair(privateKey, publicKey, error) ||
        !key.Read(privateKey, error)) {
        Die(error);
    }

    const std::vector<vexo::upgradePack::InnerFileSource> inputs = WriteInputs(dir, kMedium);
    const std::string plain = BuildPackage(dir, kMedium, inputs, nullptr, "");
    const std::string signedPackage = BuildPackage(dir, kMedium, inputs, &key, ".signed");
    const std::string created = dir + "/created.pkg";
    const std::string extracted = dir + "/extracted";
    const std::string copies = dir + "/copies";
    if (mkdir(copies.c_str(), 0755) != 0) {
        Die("cannot create " + copies);
    }
    const std::string& installerInput = inputs[kInstallerIndex].path;
    const std::string& databaseInput = inputs[kDatabaseIndex].path;
    const std::string copy = copies + "/" + kDatabaseName;

    Command create = {tool, "-q", "create", created};
    Command md5sumInputs = {"md5sum"};
    Command cpInputs = {"cp"};
    Command syncCopies = {"sync"};
    std::vector<std::string> copied;
    for (const auto& input : inputs) {
        create.insert(create.end(), {"--file", input.name + "=" + input.path});
        md5sumInputs.push_back(input.path);
        cpInputs.push_back(input.path);
        copied.push_back(copies + "/" + input.path.substr(input.path.rfind('/') + 1));
        syncCopies.push_back(copied.back());
    }
    cpInputs.push_back(copies);
    Command signedCreate = create;
    signedCreate.insert(signedCreate.end(), {"--sign-key", privateKey});
    // Every output is a fresh file, as the router's and the tool's are (a
    // truncated one would time the filesystem's freeing of its old blocks),
    // and starts with no earlier output still being written back.
    const auto fresh = [&] {
        RemoveAll(copied);
        RemoveAll({created, extracted, copy, copies + "/" + kInstallerName});
        sync();
    };

    std::printf("work directory %s; %d pairs each, taken in turns, page cache warm\n", dir.c_str(),
                runs);
    std::printf("load average (1, 5, 15 min) before: %s; %ld cores online\n", Load().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-52s %11s %11s  %6s  %6s  %s\n", "measure (ours / theirs)", "ours", "theirs",
                "ratio", "cpu", "goal");
    const Measure measures[] = {
        {"verify --format-only 64 MiB / md5sum",
         {{tool, "-q", "verify", "--format-only", plain}},
         {{"md5sum", plain}},
         1.05,
         {}},
        {"verify --format-only --key (signed) / md5sum",
         {{tool, "-q", "verify", "--format-only", "--key", publicKey, signedPackage}},
         {{"md5sum", signedPackage}},
         1.15,
         {}},
        {"extract P 4 D / (md5sum + cp + sync)",
         {{tool, "-q", "extract", plain, "4", extracted}},
         {{"md5sum", plain}, {"cp", databaseInput, copy}, {"sync", copy}},
         1.1,
         fresh},
        {"create / (md5sum + cp + sync)",
         {create},
         {md5sumInputs, cpInputs, syncCopies},
         1.1,
         fresh},
        {"create --sign-key / (md5sum + cp + sync)",
         {signedCreate},
         {md5sumInputs, cpInputs, syncCopies},
         0,
         fresh},
        {"router: parse, extract 3 and 4 / (md5sum + cp)",
         {{bench, kRouterMode, plain, copies}},
         {{"md5sum", plain}, {"cp", installerInput, databaseInput, copies}},
         0,
         fresh},
        {"keyed router: the same, SHA-256 too / (md5sum + cp)",
         {{bench, kRouterMode, signedPackage, copies, "--keyed"}},
         {{"md5sum", signedPackage}, {"cp", installerInput, databaseInput, copies}},
         0,
         fresh},
    };
    for (const Measure& measure : measures) {
        Report(measure, runs);
    }
    std::printf("load average after: %s\n", Load().c_str());
    RemoveAll({plain, signedPackage});
    fresh();
    for (const auto& input : inputs) {
        RemoveAll({input.path});
    }

    long verifyPeaks[2] = {};
    long extractPeaks[2] = {};
    const Layout* sizes[2] = {&kSmall, &kLarge};
    for (int i = 0; i < 2; ++i) {
        const std::vector<vexo::upgradePack::InnerFileSource> files = WriteInputs(dir, *sizes[i]);
        const std::string package = BuildPackage(dir, *sizes[i], files, &key, ".signed");
        for (const auto& file : files) {
            RemoveAll({file.path});
        }
        if (!RunProcess({tool, "-q", "verify", "--format-only", "--key", publicKey, package},
                        verifyPeaks[i]) ||
            !RunProcess({tool, "-q", "extract", package, "4", extracted}, extractPeaks[i])) {
            Die("the tool failed on " + package);
        }
        std::printf(
            "peak resident memory, %-6s signed package: verify --key %ld KiB, extract %ld "
            "KiB\n",
            sizes[i]->name, verifyPeaks[i], extractPeaks[i]);
        RemoveAll({package, extracted});
    }
    // A few pages of slack; the package itself never is in memory, so the
    // figures must not follow its size.
    const bool flat =
        verifyPeaks[1] <= verifyPeaks[0] + 256 && extractPeaks[1] <= extractPeaks[0] + 256;
    std::printf("peak memory %s with the package size\n", flat ? "does not grow" : "GROWS");
    RemoveAll({privateKey, publicKey});
    (void)rmdir(copies.c_str());
    (void)rmdir(dir.c_str());
    return 0;
}
