#include "upgrade-pack/PackageExtractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <openssl/md5.h>

#include "upgrade-pack/ToolFiles.h"
#include "upgradeFile/PackageLayout.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Handles.h"

namespace vexo::upgradePack {

namespace {

namespace layout = upgradeFile::layout;
using upgrader::utils::FileDescriptor;
using upgrader::utils::ReadAt;
using upgrader::utils::WriteAll;

constexpr mode_t kExtractedMode = 0755;  // under the umask, as the router's reader makes them

}  // namespace

bool ExtractInnerFile(const upgradeFile::UpgradeFile& reader, const OpenInput& package,
                      const std::string& packagePath, uint32_t index,
                      const std::string& destination, std::string& errorMessage) {
    if (index >= reader.InnerFileCount()) {
        errorMessage = packagePath + " has no inner file " + std::to_string(index) +
                       ": its inner files are 0 to " + std::to_string(reader.InnerFileCount() - 1);
        return false;
    }
    const upgradeFile::InnerFileInformation& inner = reader.InnerFileAt(index).Information();
    const uint64_t offset = reader.ContentOffset(index);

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

    // The digest over the inner header and the content, taken again from the
    // bytes copied: what is extracted is what the parse verified.
    const std::string changed =
        packagePath + " changed after it was verified, in inner file " + std::to_string(index);
    std::vector<uint8_t> buffer(kCopyBufferSize);
    size_t got = 0;
    if (!ReadAt(package.file.Get(), buffer.data(), layout::kHeaderSize,
                static_cast<off_t>(offset - layout::kHeaderSize), got)) {
        errorMessage = SystemError("cannot read " + packagePath, errno);
        return false;
    }
    if (got != layout::kHeaderSize) {
        errorMessage = changed;
        return false;
    }
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, buffer.data(), layout::kDigestedHeaderBytes);
    for (uint64_t done = 0; done < inner.FileSize();) {
        const size_t count =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), inner.FileSize() - done));
        if (!ReadAt(package.file.Get(), buffer.data(), count, static_cast<off_t>(offset + done),
                    got)) {
            errorMessage = SystemError("cannot read " + packagePath, errno);
            return false;
        }
        if (got != count) {
            errorMessage = changed;
            return false;
        }
        if (!WriteAll(out.Get(), buffer.data(), count)) {
            errorMessage = SystemError("cannot write " + destination, errno);
            return false;
        }
        MD5_Update(&context, buffer.data(), count);
        done += count;
    }
    upgradeFile::InnerFileInformation::Digest digest{};
    MD5_Final(digest.data(), &context);
    if (digest != inner.FileMd5()) {
        errorMessage = changed;
        return false;
    }
    if (fsync(out.Get()) != 0) {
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
