#include "upgrader/UpgradeRun.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <string>

#include "upgrader/Installation.h"
#include "upgrader/LastingLog.h"
#include "upgrader/RunEnding.h"
#include "upgrader/ServiceQuiescing.h"
#include "upgrader/WatchdogReboot.h"
#include "upgrader/cleanup/CleanupK7XXX.h"
#include "upgrader/utils/FirmwareOrigin.h"
#include "upgrader/utils/SysLog.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgradeFile::signature::PublicKey;
using vexo::upgrader::utils::LogToUpgradeLog;

namespace {

constexpr const char* kBeginning = "Upg: V0.1.0: Beginning upgrade";
constexpr const char* kArgumentsMissing = ": Both watchdog and led flasher are required";
constexpr const char* kOriginRefused = "Upgrade Error: Modem is not running valid origin version";
constexpr int kArgumentCount = 3;
constexpr mode_t kRunUmask = 022;

// Below the requirement the run goes on with the root filesystem compressed,
// as long as this much is free.
constexpr uint32_t kMinimumFreeSpace = 0x3200000;  // 50 MiB

// What the ending needs to know of the run so far.
struct RunState {
    std::string feederPath;  // empty until the arguments are checked
    std::string flasherPath;
    bool is1889Origin = false;
};

// The phases in their order, each failure returning the ending it reached.
RunEnding RunPhases(int argc, const char* const argv[], const std::vector<PublicKey>& keys,
                    vexo::upgrader::cleanup::CleanupBase& cleanup, RunState& run) {
    LogToUpgradeLog(kBeginning);
    if (argc < kArgumentCount) {
        const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        LogToUpgradeLog(self + std::string(kArgumentsMissing));
        return RunEnding::ArgumentsMissing;
    }
    run.feederPath = argv[1];
    run.flasherPath = argv[2];

    AnnounceUpgrade();

    bool is19Origin = false;
    if (!vexo::upgrader::utils::sha1::ValidateZADUV1889Version(run.is1889Origin) ||
        !vexo::upgrader::utils::sha1::ValidateZADUV19xxVersion(is19Origin) ||
        (!run.is1889Origin && !is19Origin)) {
        vexo::upgrader::utils::SysLog(LOG_ERR, kOriginRefused);
        LogToUpgradeLog(kOriginRefused);
        return RunEnding::Abort;
    }

    ShutDownServices(run.feederPath, run.flasherPath);
    RepairRtcOscillatorFlag();

    LogToUpgradeLog("Running cleanup to allow for upgrade");
    bool done = false;
    if (!cleanup.PerformCleanup(done)) {
        LogToUpgradeLog("Failed during OS cleanup");
        return RunEnding::Abort;
    }
    if (!done && cleanup.FreeSpace() < kMinimumFreeSpace) {
        LogToUpgradeLog("Unable to sufficiently cleanup the OS");
        return RunEnding::Abort;
    }
    SyncWithLog();  // the cleanup's lines, once it has freed the space
    return InstallUpgrade(run.is1889Origin, cleanup, keys);
}

}  // namespace

int RunUpgrade(int argc, const char* const argv[], const std::vector<PublicKey>& keys) {
    vexo::upgrader::cleanup::CleanupK7XXX cleanup(kRequiredFreeSpace);
    return RunUpgrade(argc, argv, keys, cleanup);
}

int RunUpgrade(int argc, const char* const argv[], const std::vector<PublicKey>& keys,
               vexo::upgrader::cleanup::CleanupBase& cleanup) {
    // The run's files get the modes it means, whatever umask it was started
    // with: under 000 the working log would be open to all.
    umask(kRunUmask);
    // The lasting log stays on the flash the whole run; lines go to a copy.
    StartWorkingLog();
    RunState run;
    const RunEnding ending = RunPhases(argc, argv, keys, cleanup, run);
    return EndRun(ending, run.feederPath, run.flasherPath, run.is1889Origin);
}
