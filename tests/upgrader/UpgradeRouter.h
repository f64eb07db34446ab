// A simulated router laid out for upgrade runs, and the pieces of the
// records that every run leaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upgradertest {

// Where the run finds its helpers: the stand-in feeder of the simulated
// router and the real LED flasher.
inline constexpr const char* kFeeder = "/sim/watchdog-feeder";
inline const std::string kFlasher = LED_FLASHER;
inline const std::string kUpgrader = UPGRADER;

// Every upload and run in these tests starts at Unix time 1700000000, the
// first second of a 1000-second span, so an upload named after it survives
// the stale-upload removal for 2000 simulated seconds: 20 real seconds at
// this rate, however slowly the machine runs.
inline constexpr const char* kClockStart = "@2023-11-14 22:13:20 x100";
inline constexpr const char* kUploadName = "ud1700000000";

inline constexpr uint32_t kPlentyOfSpace = 200u << 20;
inline constexpr uint32_t kRequiredSpace = 157286400;
inline constexpr uint32_t kMinimumSpace = 52428800;
inline constexpr uint32_t kBlock = 4096;
inline constexpr uint32_t kWatchdogPreset = 30000;
inline constexpr uint32_t kPackageSize = 21u << 20;

inline constexpr const char* kEarlierRun = "Successful firmware upgrade (an earlier run)";

enum class Origin {
    V1889Digest,  // /usr/bin/zadu is a known 1.8.8.9 build
    V19Version,   // /etc/vexo_version names 1.9.5.0
    V19Digest,    // /usr/bin/zadu is a known 1.9 build
    None,         // neither
};

// True when the configured list of origin builds documents the sample
// programs that Origin::V1889Digest and Origin::V19Digest lay out.
bool HasOriginSamples();

// Lays out the router: the auto-start programs, the origin, a board's LEDs,
// a lasting log with a line of an earlier run and the watchdog count the
// feeder keeps. Sets the clock to kClockStart.
void LayOutRouter(Origin origin);

// A lasting log of earlier runs over the cleanup's limit of 500000 bytes,
// which a run cuts to its last 2000 lines: 16000 lines of 40 bytes.
std::string OvergrownUpgradeLog();

// The package of a sample installer that records how it was started in
// /sim/installer.log, runs installerAction (shell commands) and exits with
// status; the database holds kSampleDatabase. With fewer than five inner
// files the database is left out. The file is padded (sparsely) to size
// bytes.
void MakePackage(const std::string& path, int installerStatus = 0, int innerFiles = 5,
                 uint32_t size = kPackageSize, const std::string& installerAction = "");
inline constexpr const char* kSampleDatabase = "sample filesystem database";
// The same package signed with the private key at keyPath, carrying a sixth
// inner file of zeros instead of padding: a signature ends the file.
// signOptions are the tool's further options for the signature, shell words
// ("--security-counter 5", "--trailer-format 1").
void MakeSignedPackage(const std::string& path, const std::string& keyPath, int installerStatus = 0,
                       const std::string& signOptions = "",
                       const std::string& installerAction = "");
// The sum of the inner files' sizes that MakePackage writes.
uint32_t PackageContentSize(int installerStatus = 0, int innerFiles = 5);

// A security counter file of the router's documented form with the first
// line line: the line, then "sha256 " and the SHA-256 of the line.
std::string SealedCounterFile(const std::string& line);
// The counter file the router writes for counter.
std::string CounterFileText(uint64_t counter);

struct Outcome {
    int status = -1;
    std::string out;  // standard output
    std::string err;
};
// For a test that looks at the run's helpers: the run goes on after starting
// the feeder only once it has recorded its start, which it does with its
// signal handlers in place, and after starting the LED flasher only once it
// has written an LED; for a minute at most. So the run stops both. It
// changes the free space of the root: call it before LeaveFreeForTheRun.
void AwaitHelpers();
// Fills the root so that the cleanup measures freeSpace: in the simulated
// router /tmp is on the root filesystem, not RAM of its own, and the run's
// working copy of the lasting log that LayOutRouter writes takes one block.
void LeaveFreeForTheRun(uint32_t freeSpace);
// From now on the router's tool at toolPath (a stand-in or a journaling
// wrapper, such as /bin/umount) runs the shell commands action first, each
// time the run calls it, with its arguments in "$@"; then it does its own
// work as before.
void BeforeCommand(const std::string& toolPath, const std::string& action);
// Runs the upgrader binary, or another build of it at program, with the
// given arguments (shell words).
Outcome RunUpgrader(const std::string& arguments, const std::string& program = kUpgrader);
std::string DefaultArguments();

uint32_t WatchdogCount();

// Expected records.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts);
std::vector<std::string> Stage1Commands();
std::vector<std::string> KillCommands();
// The cleanup's commands when it runs every stage and frees nothing.
std::vector<std::string> FullCleanupCommands();
// Log lines of the cleanup: enough from the start, or never enough.
std::vector<std::string> CleanupEnoughLines(uint32_t freeSpace);
std::vector<std::string> CleanupNotEnoughLines(uint32_t freeSpace);
// Lines the package reader logs for a MakePackage package.
std::vector<std::string> PackageLines(int installerStatus = 0, int innerFiles = 5);
std::string Tickle(uint32_t count = kWatchdogPreset);

// Programs started by the run, as recorded: whether the feeder started and
// stopped on SIGTERM, and how many LED writes the flasher made; whether a
// process of the program runs (simtest::FindProcess).
bool FeederStartedAndStopped();
size_t LedWrites();
bool Running(const std::string& program);

}  // namespace upgradertest
