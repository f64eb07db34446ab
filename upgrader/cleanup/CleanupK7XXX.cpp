#include "upgrader/cleanup/CleanupK7XXX.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "upgrader/cleanup/CleanupUtils.h"
#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/Shell.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::cleanup {

namespace {

using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::FileExists;
using vexo::upgrader::utils::LogToUpgradeLog;
using vexo::upgrader::utils::RunShellCommand;

// Trim stage: a file is trimmed only when its size exceeds the limit.
constexpr const char* kEmptySysLog = "cat /dev/null > /var/log/sys.log";
constexpr const char* kEmptyMessages = "cat /dev/null > /var/log/messages";
constexpr const char* kUpgradeLogCutPath = "/tmp/upgrade_log.tmp";
constexpr mode_t kUpgradeLogCutMode = 0666;  // under the umask, as the shell's redirection
constexpr size_t kCompareBlock = 32768;
constexpr const char* kCutUpgradeLog = "tail -n 2000 /tmp/upgrade_log > /tmp/upgrade_log.tmp";
constexpr const char* kMoveCutUpgradeLog = "mv /tmp/upgrade_log.tmp /tmp/upgrade_log";
constexpr size_t kKeptLogLines = 2000;
constexpr const char* kCutSkipped =
    "Upgrade log not cut: the copy of its last 2000 lines is incomplete, the log is kept whole";

void EmptySysLog() { (void)RunShellCommand(kEmptySysLog); }

// True when cut holds exactly the last `lines` lines of log, as tail gives
// them (a last line without its line feed counts as a line). Both are fixed
// names in /tmp: only root's own regular files are read.
bool HoldsLastLines(const char* cut, const char* log, size_t lines) {
    using vexo::upgrader::utils::OpenOwnFile;
    const FileDescriptor logFile = OpenOwnFile(log, O_RDONLY, 0);
    const FileDescriptor cutFile = OpenOwnFile(cut, O_RDONLY, 0);
    if (!logFile.IsOpen() || !cutFile.IsOpen()) {
        return false;
    }
    // Where each of the last lines + 1 line feeds ends, in a ring.
    std::vector<uint64_t> ends(lines + 1, 0);
    uint64_t feeds = 0;
    uint64_t size = 0;
    char last = '\n';
    std::vector<char> block(kCompareBlock);
    for (;;) {
        const ssize_t n = read(logFile.Get(), block.data(), block.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (block[static_cast<size_t>(i)] == '\n') {
                ends[static_cast<size_t>(feeds++ % ends.size())] =
                    size + static_cast<uint64_t>(i) + 1;
            }
        }
        size += static_cast<uint64_t>(n);
        last = block[static_cast<size_t>(n) - 1];
    }
    // The kept part starts after the line feed that ends the line before it.
    const uint64_t before = last == '\n' ? lines + 1 : lines;
    const uint64_t start =
        feeds >= before ? ends[static_cast<size_t>((feeds - before) % ends.size())] : 0;
    std::vector<char> kept(kCompareBlock);
    for (uint64_t at = start;;) {
        const ssize_t n = read(cutFile.Get(), block.data(), block.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return at == size;
        }
        if (pread(logFile.Get(), kept.data(), static_cast<size_t>(n), static_cast<off_t>(at)) !=
                n ||
            std::memcmp(kept.data(), block.data(), static_cast<size_t>(n)) != 0) {
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
}

void EmptyMessages() { (void)RunShellCommand(kEmptyMessages); }

// The cut goes through a fixed name in world-writable /tmp, claimed before
// the shell's redirection writes it.
void CutUpgradeLog() {
    if (!vexo::upgrader::utils::ClaimDestination(kUpgradeLogCutPath, kUpgradeLogCutMode)) {
        std::ostringstream message;
        message << "Unable to create " << kUpgradeLogCutPath << ": Error " << errno;
        LogToUpgradeLog(message.str());
        return;
    }
    (void)RunShellCommand(kCutUpgradeLog);
    // On a full root tail writes less than it was asked to, or nothing: the
    // log is replaced only by a cut that really holds its last lines.
    if (!HoldsLastLines(kUpgradeLogCutPath, vexo::upgrader::utils::kUpgradeLogPath,
                        kKeptLogLines)) {
        (void)unlink(kUpgradeLogCutPath);
        LogToUpgradeLog(kCutSkipped);
        return;
    }
    (void)RunShellCommand(kMoveCutUpgradeLog);
}

struct TrimRow {
    const char* path;
    uint32_t limit;  // bytes, decimal: ten million is not 10 MiB
    const char* line;
    void (*trim)();
};

constexpr TrimRow kTrimRows[] = {
    {"/var/log/sys.log", 10000000, "Clearing sys.log because too large. Size: ", EmptySysLog},
    {"/var/log/messages", 10000000, "Clearing messages because too large. Size: ", EmptyMessages},
    {vexo::upgrader::utils::kUpgradeLogPath, 500000,
     "Clearing upgrade_log because too large. Size: ", CutUpgradeLog},
};

constexpr const char* kStaticCommands[] = {
    "rm -rf /usr/share/gtk-doc",
    "rm -rf /usr/share/info",
    "rm -rf /usr/local/share/doc/openswan",
    "rm -rf /etc/ipsec.d/examples",
    "rm -rf /share/man",
    "rm -rf /usr/local/man",
    "rm -rf /share/doc/",
};

constexpr const char* kStaticFiles[] = {
    // Left in /tmp under the names of the database and installer that the
    // installation extracts.
    "/tmp/filesystem.db",
    "/tmp/fs-validator",
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};

struct KernelModules {
    const char* release;  // searched in the running kernel's version text
    const char* command;  // run when the running kernel is another one
};

// "2.6.35.3 (" ends in a blank and a parenthesis so that it matches only the
// plain 2.6.35.3 kernel, not the builds with a suffix.
constexpr KernelModules kKernelModules[] = {
    {"2.6.35.3 (", "rm -rf /lib/modules/2.6.35.3/"},
    {"2.6.35.3-00108-g29117d2", "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/"},
    {"2.6.35.3-00131-gbe8c2d2", "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/"},
    {"2.6.35.3-00225-gcb58267", "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/"},
    {"2.6.35.3-00227-geccd148", "rm -rf /lib/modules/2.6.35.3-00227-geccd148/"},
};

struct LogSeries {
    utils::RotatedLog series;
    bool (*find)(long&);
    bool (*unlink)();
};

// In the order the Find calls are made; the first of equally old series wins.
constexpr LogSeries kLogSeries[] = {
    {utils::RotatedLog::HomeLog, utils::FindEarliestHomeLogTime, utils::UnlinkEarliestHomeLogFile},
    {utils::RotatedLog::VarLogMessage, utils::FindEarliestVarLogMessageTime,
     utils::UnlinkEarliestVarLogMessage},
    {utils::RotatedLog::VarLogSyslog, utils::FindEarliestVarLogSyslogTime,
     utils::UnlinkEarliestVarLogSyslogTime},
};
constexpr size_t kLogSeriesCount = std::size(kLogSeries);

constexpr const char* kExtraCommand = "rm -rf /usr/share/glib-2.0";

constexpr const char* kExtraFiles[] = {
    "/usr/sbin/bgpd",
    "/usr/sbin/tcpdump.4.7.4",
    "/usr/bin/minicom",
    "/usr/bin/rsync",
};

struct OldLibrary {
    const char* newer;  // the old versions go only when this one is there
    const char* old[2];
};

constexpr OldLibrary kOldLibraries[] = {
    {"/usr/lib/libqmi-glib.so.5.2.0",
     {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
    {"/usr/lib/libgio-2.0.so.0.3600.4", {"/usr/lib/libgio-2.0.so.0.3200.4", nullptr}},
    {"/usr/lib/libglib-2.0.so.0.3600.4", {"/usr/lib/libglib-2.0.so.0.3200.4", nullptr}},
};

// Deletions are fire and forget: a missing path is simply passed over.
void Delete(const char* path) { (void)unlink(path); }

void TrimLogs(CleanupBase& /*cleanup*/) {
    for (const TrimRow& row : kTrimRows) {
        uint32_t size = 0;  // a missing file counts as empty
        (void)vexo::upgrader::utils::FileSize(row.path, size);
        if (size > row.limit) {
            std::ostringstream message;
            message << row.line << size;
            LogToUpgradeLog(message.str());
            row.trim();
        }
    }
}

void ClearStaticFiles(CleanupBase& /*cleanup*/) {
    for (const char* command : kStaticCommands) {
        (void)RunShellCommand(command);
    }
    for (const char* path : kStaticFiles) {
        Delete(path);
    }
}

void ClearKernelModules(CleanupBase& /*cleanup*/) {
    for (const KernelModules& entry : kKernelModules) {
        bool running = false;
        // Unknown when the version cannot be read: keep the tree.
        if (utils::MatchesKernelVersion(entry.release, running) && !running) {
            (void)RunShellCommand(entry.command);
        }
    }
}

// The series whose oldest file has the strictly earliest time other than 0.
// Without one (a tie, or only times of 0) the first series in kLogSeries
// order among those tied, or among all found when every time is 0.
size_t ChooseSeries(const bool (&found)[kLogSeriesCount], const long (&times)[kLogSeriesCount]) {
    size_t chosen = kLogSeriesCount;
    for (size_t i = 0; i < kLogSeriesCount; ++i) {
        if (found[i] && times[i] != 0 && (chosen == kLogSeriesCount || times[i] < times[chosen])) {
            chosen = i;
        }
    }
    for (size_t i = 0; i < kLogSeriesCount && chosen == kLogSeriesCount; ++i) {
        if (found[i]) {
            chosen = i;
        }
    }
    return chosen;
}

// One file per pass, until the space is free or no file is left. A series
// whose oldest file survives its deletion is left alone for the rest of the
// cleanup, so that every pass deletes a file or ends the loop.
void ClearRotatedLogs(CleanupBase& cleanup) {
    bool undeletable[kLogSeriesCount] = {};
    for (;;) {
        bool found[kLogSeriesCount] = {};
        long times[kLogSeriesCount] = {};
        bool any = false;
        for (size_t i = 0; i < kLogSeriesCount; ++i) {
            found[i] = !undeletable[i] && kLogSeries[i].find(times[i]);
            any = any || found[i];
        }
        if (!any) {
            return;
        }
        const size_t index = ChooseSeries(found, times);
        const LogSeries& chosen = kLogSeries[index];
        std::string oldest;
        (void)utils::FindEarliestRotatedLog(chosen.series, oldest);
        (void)chosen.unlink();
        if (FileExists(oldest)) {
            undeletable[index] = true;
        }
        (void)cleanup.CalculateFreespace();
        if (cleanup.EnoughFreeSpace()) {
            return;
        }
    }
}

void ClearExtraFiles(CleanupBase& /*cleanup*/) {
    (void)RunShellCommand(kExtraCommand);
    for (const char* path : kExtraFiles) {
        Delete(path);
    }
    for (const OldLibrary& library : kOldLibraries) {
        if (!FileExists(library.newer)) {
            continue;
        }
        for (const char* path : library.old) {
            if (path != nullptr) {
                Delete(path);
            }
        }
    }
}

void EmptyCurrentLogs(CleanupBase& /*cleanup*/) {
    EmptySysLog();
    EmptyMessages();
}

struct Stage {
    const char* announcement;  // nullptr: the stage starts without a line
    void (*clear)(CleanupBase&);
    const char* success;
};

constexpr Stage kStages[] = {
    {nullptr, TrimLogs, "Enough space existed without needing to clear anymore files besides logs"},
    {"Clearing unused static files", ClearStaticFiles,
     "Enough space created after clearing static files"},
    {"Clearing unused kernel modules", ClearKernelModules,
     "Enough space created after clearing kernel modules"},
    {"Clearing logs files", ClearRotatedLogs, "Enough space created after clearing old log"},
    {"Clearing extra files", ClearExtraFiles, "Enough space created after clearing extra files"},
    {nullptr, EmptyCurrentLogs, "Enough space created after clearing current logs"},
};

void LogFreeSpace(const CleanupBase& cleanup) {
    std::ostringstream message;
    message << "FreeSpace: " << cleanup.FreeSpace();
    LogToUpgradeLog(message.str());
}

}  // namespace

CleanupK7XXX::CleanupK7XXX(unsigned int requiredFreeSpace) : CleanupBase(requiredFreeSpace) {}

CleanupK7XXX::~CleanupK7XXX() = default;

bool CleanupK7XXX::PerformCleanup(bool& done) {
    LogToUpgradeLog("Beginning file system cleanup");
    // Not tested: a failed first measurement shows as 0.
    (void)CalculateFreespace();
    LogFreeSpace(*this);
    std::ostringstream required;
    required << "Required free space: " << FreeSpaceRequired();
    LogToUpgradeLog(required.str());

    for (const Stage& stage : kStages) {
        if (stage.announcement != nullptr) {
            LogToUpgradeLog(stage.announcement);
        }
        stage.clear(*this);
        // A failed measurement leaves the last one in place.
        (void)CalculateFreespace();
        if (EnoughFreeSpace()) {
            std::ostringstream report;
            report << "FreeSpace: " << FreeSpace() << "\nRequired: " << FreeSpaceRequired();
            LogToUpgradeLog(stage.success);
            LogToUpgradeLog(report.str());
            done = true;
            sync();
            return true;
        }
        LogFreeSpace(*this);
    }
    return true;
}

}  // namespace vexo::upgrader::cleanup
