#include "upgrade-pack/PackageExtractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "upgrade-pack/PackageReport.h"
#include "upgrade-pack/Progress.h"
#include "upgrade-pack/ToolFiles.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Handles.h"

namespace vexo::upgradePack {

namespace {

using upgrader::utils::FileDescriptor;
using upgrader::utils::WriteAll;

constexpr mode_t kExtractedMode = 0755;  // under the umask, as the router's reader makes them

// Gathers the parse's chunks of the inner file and writes them out a block
// at a time. After a failed write it takes nothing more, and error holds
// errno.
class BlockWriter {
public:
    explicit BlockWriter(int fd) : fd_(fd) { block_.reserve(kCopyBufferSize); }

    bool Take(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const size_t n = std::min(count, kCopyBufferSize - block_.size());
            block_.insert(block_.end(), bytes, bytes + n);
            bytes += n;
            count -= n;
            if (block_.size() == kCopyBufferSize && !Flush()) {
                return false;
            }
        }
        return true;
    }
    bool Flush() {
        if (!WriteAll(fd_, block_.data(), block_.size())) {
            error = errno;
            return false;
        }
        block_.clear();
        return true;
    }

    int error = 0;

private:
    int fd_;
    std::vector<uint8_t> block_;
};

}  // namespace

bool ExtractInnerFile(const OpenInput& package, const std::string& packagePath, uint32_t index,
                      const std::string& destination, std::string& errorMessage,
                      ProgressLine* progress) {
    struct stat existing {};
    const bool replacing = stat(destination.c_str(), &existing) == 0;
    const mode_t mode = replacing ? existing.st_mode & 07777 : kExtractedMode;
    FileDescriptor directory;
    std::string name;
    FileDescriptor out = OpenUnnamedBeside(destination, mode, directory, name);
    if (!out.IsOpen() || (replacing && fchmod(out.Get(), mode) != 0)) {
        errorMessage = SystemError("cannot create a file beside " + destination, errno);
        return false;
    }

    // One read of the package: the content is written out as the parse
    // digests it, and named only once the whole package has passed, so no
    // change to the package between a check and a copy can slip in.
    BlockWriter writer(out.Get());
    upgradeFile::UpgradeFile reader(package.HeldName());
    reader.CopyWhileParsing(
        index, [&writer](const uint8_t* bytes, size_t count) { return writer.Take(bytes, count); });
    if (progress != nullptr) {
        progress->Start(static_cast<uint64_t>(package.st.st_size));
        reader.ReportReading([progress](uint64_t read) { progress->Reached(read); });
    }
    if (!reader.ParseFile()) {
        errorMessage = writer.error != 0 ? SystemError("cannot write " + destination, writer.error)
                                         : packagePath + ": " + ReaderFailure(reader);
        return false;
    }
    if (index >= reader.InnerFileCount()) {
        errorMessage = packagePath + " has no inner file " + std::to_string(index) +
                       ": its inner files are 0 to " + std::to_string(reader.InnerFileCount() - 1);
        return false;
    }
    if (!writer.Flush() || fsync(out.Get()) != 0) {
        errorMessage = SystemError("cannot write " + destination, errno);
        return false;
    }
    if (!LinkIntoPlace(out.Get(), directory.Get(), name)) {
        errorMessage = SystemError("cannot create " + destination, errno);
        return false;
    }
    if (!out.Close()) {
        errorMessage = SystemError("cannot write " + destination, errno);
        return false;
    }
    return true;
}

}  // namespace vexo::upgradePack
