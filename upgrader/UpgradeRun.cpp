#include "upgrader/UpgradeRun.h"

#include <syslog.h>

#include <cstdint>

#include "upgrader/Installation.h"
#include "upgrader/RunEnding.h"
#include "upgrader/ServiceQuiescing.h"
#include "upgrader/WatchdogReboot.h"
#include "upgrader/cleanup/CleanupK7XXX.h"
#include "upgrader/utils/FirmwareOrigin.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Shell.h"
#include "upgrader/utils/SysLog.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::LogToUpgradeLog;
using vexo::upgrader::utils::RunShellCommand;

namespace {

constexpr const char* kLogToWorkingPlace = "mv /var/log/upgrade_log /tmp/upgrade_log";
constexpr const char* kBeginning = "Upg: V0.1.0: Beginning upgrade";
constexpr const char* kArgumentsMissing = ": Both watchdog and led flasher are required";
constexpr const char* kOriginRefused = "Upgrade Error: Modem is not running valid origin version";
constexpr int kArgumentCount = 3;

// Below the requirement the run goes on with the root filesystem compressed,
// as long as this much is free.
constexpr uint32_t kMinimumFreeSpace = 0x3200000;  // 50 MiB

}  // namespace

int RunUpgrade(int argc, const char* const argv[]) {
    vexo::upgrader::cleanup::CleanupK7XXX cleanup(kRequiredFreeSpace);
    return RunUpgrade(argc, argv, cleanup);
}

int RunUpgrade(int argc, const char* const argv[], vexo::upgrader::cleanup::CleanupBase& cleanup) {
    (void)RunShellCommand(kLogToWorkingPlace);  // fails harmlessly on a first run
    // Without a lasting log to move over it, a link planted at the working
    // path would stay, and the run would move it back to /var/log or copy its
    // target there.
    (void)vexo::upgrader::utils::KeepNameAsTouchWould(vexo::upgrader::utils::kUpgradeLogPath,
                                                      vexo::upgrader::utils::kUpgradeLogMode);
    LogToUpgradeLog(kBeginning);
    if (argc < kArgumentCount) {
        const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        LogToUpgradeLog(self + std::string(kArgumentsMissing));
        return EndRun(RunEnding::ArgumentsMissing, "", "", false);
    }
    const std::string feederPath = argv[1];
    const std::string flasherPath = argv[2];

    AnnounceUpgrade();

    bool is1889Origin = false;
    bool is19Origin = false;
    if (!vexo::upgrader::utils::sha1::ValidateZADUV1889Version(is1889Origin) ||
        !vexo::upgrader::utils::sha1::ValidateZADUV19xxVersion(is19Origin) ||
        (!is1889Origin && !is19Origin)) {
        vexo::upgrader::utils::SysLog(LOG_ERR, kOriginRefused);
        LogToUpgradeLog(kOriginRefused);
        return EndRun(RunEnding::Abort, feederPath, flasherPath, is1889Origin);
    }

    ShutDownServices(feederPath, flasherPath);
    RepairRtcOscillatorFlag();

    LogToUpgradeLog("Running cleanup to allow for upgrade");
    bool done = false;
    if (!cleanup.PerformCleanup(done)) {
        LogToUpgradeLog("Failed during OS cleanup");
        return EndRun(RunEnding::Abort, feederPath, flasherPath, is1889Origin);
    }
    if (!done && cleanup.FreeSpace() < kMinimumFreeSpace) {
        LogToUpgradeLog("Unable to sufficiently cleanup the OS");
        return EndRun(RunEnding::Abort, feederPath, flasherPath, is1889Origin);
    }
    return InstallUpgrade(feederPath, flasherPath, is1889Origin, cleanup);
}
