#include "upgrader/Installation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/LastingLog.h"
#include "upgrader/Ramdisk.h"
#include "upgrader/RunEnding.h"
#include "upgrader/SecurityCounter.h"
#include "upgrader/cleanup/CleanupBase.h"
#include "upgrader/utils/Filesystem.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/SeededFault.h"
#include "upgrader/utils/Shell.h"
#include "upgrader/utils/SysLog.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::LogToUpgradeLog;
using vexo::upgrader::utils::RunShellCommand;

namespace {

// Searched in this order, the RAM disk (kRamdiskDirectory) first; both end
// in "/", so composed paths hold "//".
constexpr const char* kTmpDirectory = "/tmp/";
constexpr const char* kPackagePrefix = "ud";
constexpr off_t kMinimumPackageSize = 0x1400000;  // a package is larger than 20 MiB
// and smaller than 2 GiB, as the router has always taken the size for a
// signed 32-bit number.
constexpr off_t kPackageSizeLimit = off_t{1} << 31;

constexpr uint32_t kInstallerIndex = 3;
constexpr mode_t kExtractedMode = 0755;  // as the reader creates files
constexpr uint32_t kDatabaseIndex = 4;

struct WorkingPlace {
    const char* directory;
    const char* installer;
    const char* database;
};
constexpr WorkingPlace k1889Place = {"/tmp", "/tmp/fs-validator", "/tmp/filesystem.db"};
constexpr WorkingPlace k19Place = {"/home/tmp", "/home/tmp/fs-validator",
                                   "/home/tmp/filesystem.db"};
// Nobody but root may write the working place: in a directory that others
// can write, anyone could swap the installer between its extraction and its
// run, and it runs as root.
constexpr mode_t k19PlaceMode = 0755;

constexpr const char* kUncompressedRemount = "mount -o remount,compr=none /";
constexpr const char* kZlibRemount = "mount -o remount,compr=zlib /";
constexpr const char* kUnmountRamdisk = "umount /tmp/ramdisk/";
constexpr const char* kStartMarker = "/etc/upgrade_started";
constexpr const char* kNoRoom = "Unable to make room for upgrade_log on the flash: ";
constexpr const char* kSuccessNotLasting = "Unable to put the successful upgrade on the flash: ";
constexpr const char* kMarkerStays = "; /etc/upgrade_started stays";

// The destination is claimed before the reader writes it, so that the
// installer that runs is the one extracted. On false, reason says why.
bool ExtractToFreshFile(vexo::upgradeFile::UpgradeFile& package, uint32_t index, const char* path,
                        std::string& reason) {
    // An index the package lacks fails in the reader, with nothing created.
    if (index < package.InnerFileCount() &&
        !vexo::upgrader::utils::ClaimDestination(path, kExtractedMode)) {
        reason = std::string("Couldn't open extraction file ") + path +
                 ": error: " + std::strerror(errno);
        return false;
    }
    if (!package.ExtractFile(index, path)) {
        reason = package.ErrorMessage();
        return false;
    }
    return true;
}

// Makes the working place a directory of root's that nobody else can write
// (k19PlaceMode or stricter, whatever the umask): a directory of root's is
// narrowed, anything else there (a link, a file, another user's directory
// with all it holds) is removed and the directory made afresh. On false,
// reason says why.
bool CloseWorkingPlace(const std::string& path, std::string& reason) {
    const vexo::upgrader::utils::FileDescriptor parent(
        open(vexo::upgrader::utils::DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool removed = parent.IsOpen();
    // Examined again after a removal: what mkdir made, or what came meanwhile.
    for (int look = 0; look < 2 && removed; ++look) {
        const vexo::upgrader::utils::FileDescriptor dir(
            open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (dir.IsOpen() && fstat(dir.Get(), &st) == 0 && st.st_uid == geteuid()) {
            // The set-id and sticky bits go with the write bits of the others.
            if ((st.st_mode & 07777 & ~k19PlaceMode) == 0 ||
                fchmod(dir.Get(), st.st_mode & k19PlaceMode) == 0) {
                return true;
            }
            break;
        }
        removed = vexo::upgrader::utils::RemoveEntryAt(parent.Get(),
                                                       vexo::upgrader::utils::NameOf(path)) &&
                  (mkdir(path.c_str(), k19PlaceMode) == 0 || errno == EEXIST);
    }
    reason = "Couldn't prepare working place " + path + ": error: " + std::strerror(errno);
    return false;
}

// Where the start marker goes: it stays, and why is logged wherever it
// still can be, when the run cannot keep a promise of the success.
void KeepMarker(const std::string& why) {
    const std::string kept = why + kMarkerStays;
    vexo::upgrader::utils::SysLog(LOG_ERR, kept);
    LogToUpgradeLog(kept);
}

// A keyed router's counter, after a successful installation whose success
// line is on the flash and before the start marker goes, through the files
// that PrepareSecurityCounter wrote before the installer. Its line is put
// on the flash at once.
bool StoreCounter(uint64_t counter) {
    std::string reason;
    const bool stored = StoreSecurityCounter(counter, reason);
    if (stored) {
        LogToUpgradeLog("Security counter stored: " + std::to_string(counter));
    } else {
        KeepMarker("Unable to store security counter " + std::to_string(counter) + ": " + reason);
        DiscardSecurityCounter();
    }
    SyncWithLog();
    return stored;
}

// What a keyed router stores after a successful installation.
struct CounterToStore {
    bool store = false;
    uint64_t counter = 0;
};

// Extracts the installer and its database to fresh files and, when both are
// out, clears the way and runs the installer. After a failed extraction
// nothing extracted stays. After a successful installer the start marker
// goes once its success line is on the flash and the counter is stored.
void ExtractAndInstall(vexo::upgradeFile::UpgradeFile& package, const std::string& packagePath,
                       const WorkingPlace& place, bool compressed, const CounterToStore& counter) {
    std::string reason;
    if (!ExtractToFreshFile(package, kInstallerIndex, place.installer, reason) ||
        !ExtractToFreshFile(package, kDatabaseIndex, place.database, reason)) {
        (void)unlink(place.installer);
        (void)unlink(place.database);
        LogToUpgradeLog("Unable to extract files: " + reason);
        return;
    }

    (void)unlink(packagePath.c_str());
    SyncWithLog();
    std::string passedOver;
    if (RamdiskUsable(passedOver)) {
        (void)RunShellCommand(kUnmountRamdisk);
    }
    SyncWithLog();
    if (!compressed) {
        (void)RunShellCommand(kZlibRemount);
        LogToUpgradeLog("Remounted FS as zlib compression");
        // On the flash before the installer starts, like every line before it.
        SyncWithLog();
    }

    // An installer may fill the flash: what the run writes there after it
    // takes room made before it.
    if (!MakeRoomForLog(reason)) {
        LogToUpgradeLog(kNoRoom + reason);
    }
    if (counter.store && !PrepareSecurityCounter(counter.counter, reason)) {
        LogToUpgradeLog("Unable to make room for security counter " +
                        std::to_string(counter.counter) + ": " + reason);
    }
    const int status = RunShellCommand(std::string(place.installer) + " " + place.database);
    (void)unlink(place.installer);
    (void)unlink(place.database);
    SyncWithLog();
    if (status != 0) {
        DiscardSecurityCounter();
        LogToUpgradeLog("Unsuccessful firmware upgrade\n");
        return;
    }
    LogToUpgradeLog("Successful firmware upgrade\n");
    // A test variant's fault: the marker goes while the flash lacks the line.
    if constexpr (vexo::upgrader::utils::kSeededFault ==
                  vexo::upgrader::utils::SeededFault::MarkerEarly) {
        (void)unlink(kStartMarker);
    }
    // On the flash before the counter rises and the marker goes: no cut
    // leaves a router with neither the marker nor the success line.
    if (!SyncWithLog(reason)) {
        DiscardSecurityCounter();
        KeepMarker(kSuccessNotLasting + reason);
        return;
    }
    if (!counter.store || StoreCounter(counter.counter)) {
        (void)unlink(kStartMarker);
    }
}

// A router built with keys accepts only a package that one of them signed.
// True when the signature verifies, with counter the package's security
// counter; otherwise reason names the refusal.
bool SignatureAccepted(const vexo::upgradeFile::UpgradeFile& package,
                       const std::vector<vexo::upgradeFile::signature::PublicKey>& keys,
                       uint64_t& counter, std::string& reason) {
    namespace signature = vexo::upgradeFile::signature;
    signature::Trailer trailer;
    const signature::Verdict verdict =
        signature::CheckSignature(package.TakenSignatureData(), keys, trailer);
    reason = signature::Describe(verdict, trailer.keyId);
    counter = trailer.securityCounter;
    return verdict == signature::Verdict::Verified;
}

// A keyed router never installs a package whose security counter is below
// the highest it has installed; an equal one is a release installed again.
// True when counter may be installed; store then says whether the counter
// must be stored after the installation (a higher counter, or copies that
// do not both hold the router's). Otherwise reason names both numbers.
bool CounterAccepted(uint64_t counter, bool& store, std::string& reason) {
    bool whole = false;
    const uint64_t stored = ReadSecurityCounter(whole);
    if (counter < stored) {
        reason = vexo::upgradeFile::signature::CounterBelow(counter, stored);
        return false;
    }
    LogToUpgradeLog("Security counter of the package " + std::to_string(counter) +
                    ", of the router " + std::to_string(stored));
    store = !whole || counter > stored;
    return true;
}

}  // namespace

bool FindUpgradeFile(const std::string& directory, std::string& packagePath) {
    const vexo::upgrader::utils::Directory dir(opendir(directory.c_str()));
    if (!dir.IsOpen()) {
        return false;
    }
    const std::string prefix = kPackagePrefix;
    while (const dirent* entry = readdir(dir.Get())) {
        if (std::string(entry->d_name).compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // The whole name: a cut one would name another file, one that anybody
        // could have put there.
        const std::string path = directory + "/" + entry->d_name;
        // Uploads are regular files: a link is passed over, never followed.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size <= kMinimumPackageSize || st.st_size >= kPackageSizeLimit) {
            continue;
        }
        packagePath = path;
        return true;
    }
    return false;
}

RunEnding InstallUpgrade(bool is1889Origin, const vexo::upgrader::cleanup::CleanupBase& cleanup,
                         const std::vector<vexo::upgradeFile::signature::PublicKey>& keys) {
    std::string packagePath;
    std::string passedOver;
    const bool ramdisk = RamdiskUsable(passedOver);
    if (!ramdisk) {
        LogToUpgradeLog(std::string("Passing over ") + kRamdiskDirectory + ": " + passedOver);
    }
    if (!ramdisk || !FindUpgradeFile(kRamdiskDirectory, packagePath)) {
        LogToUpgradeLog("Unable to locate upgrade file in ramdisk");
        if (!FindUpgradeFile(kTmpDirectory, packagePath)) {
            LogToUpgradeLog("Unable to locate upgrade file");
            return RunEnding::Abort;
        }
    }

    vexo::upgradeFile::UpgradeFile package(packagePath);
    if (!keys.empty()) {
        package.TakeSignatureData();
    }
    if (!package.ParseFile()) {
        LogToUpgradeLog("Unable to parse file: " + package.ErrorMessage());
        return RunEnding::Abort;
    }
    // Refused like a package that fails its digests; nothing of it is used.
    std::string refusal;
    CounterToStore counter;
    if (!keys.empty() && (!SignatureAccepted(package, keys, counter.counter, refusal) ||
                          !CounterAccepted(counter.counter, counter.store, refusal))) {
        LogToUpgradeLog("Unable to parse file: " + refusal);
        return RunEnding::Abort;
    }

    const WorkingPlace& place = is1889Origin ? k1889Place : k19Place;
    std::string unready;
    const bool ready = is1889Origin || CloseWorkingPlace(place.directory, unready);
    if (ready) {
        (void)vexo::upgrader::utils::filesystem::EnableCompressionFlag(place.directory);
    }

    // The root filesystem writes uncompressed only while there is room for it.
    const bool compressed = cleanup.FreeSpace() < kRequiredFreeSpace;
    (void)RunShellCommand(compressed ? kZlibRemount : kUncompressedRemount);
    LogToUpgradeLog(compressed ? "Remounted FS as zlib compression"
                               : "Remounted FS as non compression");

    if (!ready) {
        LogToUpgradeLog("Unable to extract files: " + unready);
    } else {
        ExtractAndInstall(package, packagePath, place, compressed, counter);
    }
    return RunEnding::Installation;
}
