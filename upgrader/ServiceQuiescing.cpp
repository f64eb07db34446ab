#include "upgrader/ServiceQuiescing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "upgrader/LastingLog.h"
#include "upgrader/Ramdisk.h"
#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/Shell.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::Directory;
using vexo::upgrader::utils::FileExists;
using vexo::upgrader::utils::LogToUpgradeLog;
using vexo::upgrader::utils::RunShellCommand;

namespace {

constexpr const char* kStartMarker = "/etc/upgrade_started";
constexpr const char* kStartMarkerCommand = "touch /etc/upgrade_started";
// Markers the router's startup scripts wait on; each is given a second to be
// seen before it is flushed.
struct WaitMarker {
    const char* path;
    const char* command;
    bool inRamdisk;
};
constexpr WaitMarker kWaitMarkers[] = {
    {"/tmp/ramdisk/zadu-wait-during-startup", "touch /tmp/ramdisk/zadu-wait-during-startup", true},
    {"/tmp/zadu-wait-during-startup", "touch /tmp/zadu-wait-during-startup", false},
};
constexpr mode_t kMarkerMode = 0644;
constexpr unsigned kMarkerSettleSeconds = 1;
constexpr const char* kStopServiceManagerCommand = "pkill -SIGINT service-manager";

struct AutoStartProgram {
    const char* program;
    const char* setAside;
};
constexpr AutoStartProgram kAutoStartPrograms[] = {
    {"/sbin/vexo_monitor", "/sbin/vexo_monitor.disabled"},
    {"/usr/sbin/vexosshd", "/usr/sbin/vexosshd.disabled"},
    {"/sbin/nvlogger", "/sbin/nvlogger.disabled"},
};

constexpr const char* kKillCommands[] = {
    "pkill -9 vexo_monitor",  "pkill -9 rsyslogd",     "pkill -9 logrotate", "pkill -9 lldpd",
    "pkill -9 snmpd",         "pkill -9 nvlogger",     "pkill -9 vexosshd",  "pkill -9 sshd",
    "pkill -9 dnsmasq",       "pkill -9 pluto",        "pkill -9 openvpn",   "pkill -9 tcpdump",
    "pkill -9 zebra",         "pkill -9 ripd",         "pkill -9 hostapd",   "pkill -9 inadyn",
    "pkill -9 diald",         "pkill -9 pppd",         "pkill -9 vrrpd",     "pkill -9 l2tpd",
    "pkill -9 pptp",          "pkill -9 msmtp",        "pkill -9 msp-telit", "pkill -9 msp-quectel",
    "pkill -9 msp-triductor", "pkill -9 msp-broadcom", "pkill -9 msp-ublox", "pkill -9 msp-aztech",
};

constexpr const char* kUploadDirectory = "/tmp";
constexpr const char* kUploadPrefix = "ud";
constexpr uint32_t kUploadSpanSeconds = 1000;

constexpr const char* kReplaceableThere = "others can replace it there";

// True when someone but root could rename or remove root's file at path
// between the run's taking it and touch: its folder is open to others and
// not sticky (a RAM disk mounted 0777, say), or not root's.
bool OthersCanReplace(const std::string& path) {
    struct stat folder {};
    if (lstat(vexo::upgrader::utils::DirectoryOf(path).c_str(), &folder) != 0) {
        return true;
    }
    const bool open = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return folder.st_uid != geteuid() || (open && (folder.st_mode & S_ISVTX) == 0);
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Names in an open directory, "." and ".." left out.
std::vector<std::string> EntryNames(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace

void AnnounceUpgrade() {
    // Left by an earlier run whose installation did not succeed.
    const bool unfinished = access(kStartMarker, F_OK) == 0;
    (void)RunShellCommand(kStartMarkerCommand);
    for (const WaitMarker& marker : kWaitMarkers) {
        // touch follows links: it only ever meets a file of root's, in a
        // place where nobody else can replace it.
        std::string reason;
        const bool usable = !marker.inRamdisk || RamdiskUsable(reason);
        if (usable && OthersCanReplace(marker.path)) {
            reason = kReplaceableThere;
        } else if (usable &&
                   !vexo::upgrader::utils::UseOrTakeName(marker.path, O_WRONLY, kMarkerMode)
                        .IsOpen()) {
            reason = std::strerror(errno);
        }
        if (reason.empty()) {
            (void)RunShellCommand(marker.command);
        } else {
            LogToUpgradeLog(std::string("Unable to take ") + marker.path + ": " + reason);
        }
        sleep(kMarkerSettleSeconds);
        SyncWithLog();
    }
    (void)RunShellCommand(kStopServiceManagerCommand);
    (void)DisableAutoStartBinaries(unfinished);
}

void ShutDownServices(const std::string& feederPath, const std::string& flasherPath) {
    for (const char* command : kKillCommands) {
        (void)RunShellCommand(command);
    }
    RemoveStaleUploads(time(nullptr));
    // Both keep running when their shell returns; SyncAndReboot stops them.
    (void)RunShellCommand(feederPath + " &");
    (void)RunShellCommand(flasherPath + " &");
}

void RemoveStaleUploads(time_t now) {
    // Uploads are named "ud" and the Unix time of the upload: those of the
    // current 1000-second span and its two neighbours stay.
    const uint32_t span = static_cast<uint32_t>(now) / kUploadSpanSeconds;
    const std::string prefix = kUploadPrefix;
    const std::string kept[] = {prefix + std::to_string(span), prefix + std::to_string(span - 1),
                                prefix + std::to_string(span + 1)};

    const Directory tmp(opendir(kUploadDirectory));
    if (!tmp.IsOpen()) {
        return;
    }
    // Names from /tmp come from anyone on the router: they never reach a
    // shell, and each is removed as one whole name.
    for (const std::string& name : EntryNames(tmp.Get())) {
        if (!HasPrefix(name, prefix)) {
            continue;
        }
        if (HasPrefix(name, kept[0]) || HasPrefix(name, kept[1]) || HasPrefix(name, kept[2])) {
            continue;
        }
        (void)vexo::upgrader::utils::RemoveEntryAt(dirfd(tmp.Get()), name);  // failures passed over
    }
}

bool DisableAutoStartBinaries(bool earlierRunUnfinished) {
    for (const AutoStartProgram& entry : kAutoStartPrograms) {
        // The copy set aside by an unfinished run is whole: it got its name
        // by one rename. What stands at the program's name beside it was
        // written since, by an installer that a cut may have stopped.
        if (earlierRunUnfinished && FileExists(entry.setAside) && FileExists(entry.program)) {
            if (unlink(entry.program) != 0) {
                return false;
            }
            continue;
        }
        if (rename(entry.program, entry.setAside) != 0) {
            return false;
        }
    }
    return true;
}

bool EnableAutoStartBinaries() {
    // Until the start marker goes, the installation has not succeeded and a
    // program in place may be one that its installer left torn.
    const bool installed = access(kStartMarker, F_OK) != 0;
    bool restored = true;
    for (const AutoStartProgram& entry : kAutoStartPrograms) {
        if (FileExists(entry.program) && (installed || !FileExists(entry.setAside))) {
            (void)unlink(entry.setAside);  // there may be none
        } else if (restored) {
            restored = rename(entry.setAside, entry.program) == 0;
        }
    }
    return restored;
}
