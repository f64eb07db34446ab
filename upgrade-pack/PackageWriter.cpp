/*
 * Builds a package in one pass: a header, then a header and the content of each inner file, then a
 * trailer when a key is given. The first header states the total size, so texts and sizes are
 * checked before any output is created. Each input is opened once to be sized and again to be
 * copied, and SizedSource carries what the first opening saw so that the second can be held to it.
 * The finished file is synced and only then named.
 */
#include "upgrade-pack/PackageWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include <openssl/md5.h>

#include "upgrade-pack/PackageSigner.h"
#include "upgrade-pack/Progress.h"
#include "upgrade-pack/ToolFiles.h"
#include "upgradeFile/PackageLayout.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Handles.h"

namespace vexo::upgradePack {

namespace {

namespace layout = upgradeFile::layout;
using upgrader::utils::FileDescriptor;
using upgrader::utils::OpenRegularFile;
using upgrader::utils::ReadAt;
using upgrader::utils::WriteAll;

using Header = std::array<uint8_t, layout::kHeaderSize>;

constexpr mode_t kPackageMode = 0666;  // under the umask, as any new file
// Sizes and the total are stored as 32-bit numbers, so 4294967295 is the largest either can state.
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

// What sizing learned of an input. The size is already in the headers when the copy begins, and
// device and inode tell whether the path still leads to the same file. source points into the
// caller's vector, which must outlive this.
struct SizedSource {
    const InnerFileSource* source;
    uint32_t size;
    dev_t device;
    ino_t inode;
};

// PutText copies without a bound, so this check is what keeps a value inside its field. A value
// may fill the field exactly, with no zero byte after it: in a 32-byte field, 32 bytes pass and 33
// are refused.
bool CheckText(const std::string& label, const std::string& value, layout::Field field,
               std::string& errorMessage) {
    if (value.find('\0') != std::string::npos) {
        errorMessage = label + " contains a NUL byte, which would end it early";
        return false;
    }
    if (value.size() > field.width) {
        std::ostringstream text;
        text << label << " \"" << value << "\" is " << value.size()
             << " bytes long; its field holds " << field.width;
        errorMessage = text.str();
        return false;
    }
    return true;
}

bool CheckFields(const HeaderFields& fields, const std::vector<InnerFileSource>& files,
                 std::string& errorMessage) {
    const struct {
        const char* label;
        const std::string& value;
        layout::Field field;
    } texts[] = {
        {"upgradeName", fields.upgradeName, layout::kUpgradeName},
        {"releaseName", fields.releaseName, layout::kReleaseName},
        {"fileDate", fields.fileDate, layout::kFileDate},
        {"extraText1", fields.extraText1, layout::kExtraText1},
        {"extraText2", fields.extraText2, layout::kExtraText2},
    };
    for (const auto& text : texts) {
        if (!CheckText(text.label, text.value, text.field, errorMessage)) {
            return false;
        }
    }
    if (files.empty()) {
        errorMessage = "a package needs at least one inner file";
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!CheckText("inner file " + std::to_string(i) + " name", files[i].name, layout::kName,
                       errorMessage)) {
            return false;
        }
    }
    return true;
}

std::string Describe(size_t index, const InnerFileSource& source) {
    return "inner file " + std::to_string(index) + " (" + source.name + ", " + source.path + ")";
}

// Sizes every input and checks that the chain they make ends where a reader
// will end it: after the last inner file, with a total that fits 32 bits.
bool SizeSources(const std::vector<InnerFileSource>& files, std::vector<SizedSource>& sized,
                 uint32_t& total, std::string& errorMessage) {
    uint64_t sum = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        FileDescriptor input;
        struct stat st {};
        if (!OpenRegularFile(files[i].path, Describe(i, files[i]), input, st, errorMessage)) {
            return false;
        }
        // Checked before the cast below, which would cut 4294967296 down to 0.
        if (static_cast<uint64_t>(st.st_size) > kMaxSize) {
            errorMessage = Describe(i, files[i]) + " is larger than an inner file can be (" +
                           std::to_string(kMaxSize) + " bytes)";
            return false;
        }
        sized.push_back({&files[i], static_cast<uint32_t>(st.st_size), st.st_dev, st.st_ino});
        sum += static_cast<uint64_t>(st.st_size);
    }
    if (sum > kMaxSize) {
        errorMessage = "the inner files hold " + std::to_string(sum) +
                       " bytes together; a package holds at most " + std::to_string(kMaxSize);
        return false;
    }
    // A reader keeps every content offset in 32 bits and refuses a package
    // whose inner file starts beyond them, even when the sizes fit.
    uint64_t contentOffset = layout::kHeaderSize;
    // Headers count towards these offsets but not towards the sum. Sizes 4294967290 and 5 add up
    // to exactly the limit, yet the second content would start beyond it. Only starts are checked,
    // so the last content may end past the limit.
    for (size_t i = 0; i < sized.size(); ++i) {
        contentOffset += layout::kHeaderSize;
        if (contentOffset > kMaxSize) {
            errorMessage = Describe(i, files[i]) + " would start at byte " +
                           std::to_string(contentOffset) +
                           "; a reader reaches content only up to " + std::to_string(kMaxSize);
            return false;
        }
        contentOffset += sized[i].size;
    }
    // A reader stops at the first inner file where the sizes reach the total,
    // so empty inner files at the end would never be seen.
    if (sized.size() > 1 && sized.back().size == 0) {
        errorMessage = Describe(sized.size() - 1, files.back()) +
                       " is empty and last: a reader ends the package before it";
        return false;
    }
    total = static_cast<uint32_t>(sum);
    return true;
}

// Writes no terminator: the rest of the field stays zero because both headers start zeroed. The
// value must have passed CheckText.
void PutText(Header& header, layout::Field field, const std::string& value) {
    std::memcpy(header.data() + field.offset, value.data(), value.size());
}

void SealDigest(Header& header, layout::Field digest, MD5_CTX& context) {
    MD5_Final(header.data() + digest.offset, &context);
}

// total counts the contents only, not the inner headers. The digest is taken last, because a
// digested field changed afterwards would no longer match it.
Header PackageHeader(const HeaderFields& fields, uint32_t total) {
    Header header{};
    std::copy(layout::kPackageIdentity.begin(), layout::kPackageIdentity.end(), header.begin());
    layout::PutBigEndian16(header.data() + layout::kVersion.offset, fields.version);
    PutText(header, layout::kUpgradeName, fields.upgradeName);
    PutText(header, layout::kReleaseName, fields.releaseName);
    PutText(header, layout::kFileDate, fields.fileDate);
    layout::PutBigEndian32(header.data() + layout::kUpgradeId.offset, fields.upgradeId);
    PutText(header, layout::kExtraText1, fields.extraText1);
    PutText(header, layout::kExtraText2, fields.extraText2);
    layout::PutBigEndian32(header.data() + layout::kExtraValue.offset, fields.extraValue);
    layout::PutBigEndian32(header.data() + layout::kFileSize.offset, total);
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, header.data(), layout::kDigestedHeaderBytes);
    SealDigest(header, layout::kHeaderMd5, context);
    return header;
}

// Leaves the digest field zero; AppendInnerFile fills it in once the content has been hashed.
Header InnerHeader(const InnerFileSource& source, uint32_t size) {
    Header header{};
    std::copy(layout::kInnerIdentity.begin(), layout::kInnerIdentity.end(), header.begin());
    layout::PutBigEndian32(header.data() + layout::kExtraValue1.offset, source.extraValue1);
    layout::PutBigEndian32(header.data() + layout::kExtraValue2.offset, source.extraValue2);
    layout::PutBigEndian32(header.data() + layout::kInnerFileSize.offset, size);
    PutText(header, layout::kName, source.name);
    return header;
}

// Appends one inner header and its content at `offset`; the digest over both
// is known only after the content, so it is written into the header last.
bool AppendInnerFile(int out, off_t offset, size_t index, const SizedSource& sized,
                     const std::string& output, std::vector<uint8_t>& buffer,
                     std::string& errorMessage, ProgressLine* progress, uint64_t& packed) {
    const InnerFileSource& source = *sized.source;
    FileDescriptor input;
    struct stat st {};
    if (!OpenRegularFile(source.path, Describe(index, source), input, st, errorMessage)) {
        return false;
    }
    // Sized as one file, read as another: what was checked is not what is packed.
    if (st.st_dev != sized.device || st.st_ino != sized.inode) {
        errorMessage = Describe(index, source) + " changed while it was being packed";
        return false;
    }
    Header header = InnerHeader(source, sized.size);
    if (!WriteAll(out, header.data(), header.size())) {
        errorMessage = SystemError("cannot write " + output, errno);
        return false;
    }
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, header.data(), layout::kDigestedHeaderBytes);
    uint64_t copied = 0;
    // n starts as a full buffer to enter the loop, and a read that fills less than the buffer ends
    // it. With a buffer of 4 bytes, a file of 10 is read as 4, 4, 2 and one of 8 as 4, 4, 0. The
    // buffer must not be empty, or the condition would go on holding.
    for (size_t n = buffer.size(); n == buffer.size();) {
        if (!ReadAt(input.Get(), buffer.data(), buffer.size(), -1, n)) {
            errorMessage = SystemError("cannot read " + Describe(index, source), errno);
            return false;
        }
        copied += n;
        // A file that has grown is left before its surplus is hashed or written, so one that keeps
        // growing cannot hold the loop; the check after the loop then refuses it.
        if (copied > sized.size) {
            break;
        }
        MD5_Update(&context, buffer.data(), n);
        if (!WriteAll(out, buffer.data(), n)) {
            errorMessage = SystemError("cannot write " + output, errno);
            return false;
        }
        // packed runs on across the inner files and leaves out headers, as the total given to
        // Start does, so the last content byte brings it to 100%.
        packed += n;
        if (progress != nullptr) {
            progress->Reached(packed);
        }
    }
    // Catches both directions: for a sized length of 10, a file cut to 7 gives 7 and a grown one
    // more than 10.
    if (copied != sized.size) {
        errorMessage = Describe(index, source) + " changed while it was being packed";
        return false;
    }
    SealDigest(header, layout::kFileMd5, context);
    if (!WriteAll(out, header.data() + layout::kFileMd5.offset, layout::kDigestSize,
                  offset + static_cast<off_t>(layout::kFileMd5.offset))) {
        errorMessage = SystemError("cannot write " + output, errno);
        return false;
    }
    return true;
}

}  // namespace

bool WritePackage(const std::string& output, const HeaderFields& fields,
                  const std::vector<InnerFileSource>& files, std::string& errorMessage,
                  const SigningKey* signingKey, const TrailerChoice& choice,
                  ProgressLine* progress) {
    std::vector<SizedSource> sized;
    uint32_t total = 0;
    if (!CheckFields(fields, files, errorMessage) ||
        !SizeSources(files, sized, total, errorMessage)) {
        return false;
    }

    // The package is assembled in an unnamed file of the output directory
    // (read back for a signature):
    // whatever ends the tool, even SIGKILL, no partial package is left.
    FileDescriptor directory;
    std::string name;
    // The file has no name until LinkIntoPlace, so an early return below needs no cleanup: it
    // vanishes with its last descriptor.
    FileDescriptor out = OpenUnnamedBeside(output, kPackageMode, directory, name);
    if (!out.IsOpen()) {
        errorMessage = SystemError("cannot create a package beside " + output, errno);
        return false;
    }

    const Header header = PackageHeader(fields, total);
    if (!WriteAll(out.Get(), header.data(), header.size())) {
        errorMessage = SystemError("cannot write " + output, errno);
        return false;
    }
    std::vector<uint8_t> buffer(kCopyBufferSize);
    // Where the next inner header goes. For contents of 100 and 50 bytes and a header size H it is
    // H, then 2H + 100, then 3H + 150, the end of the chain. It must grow by exactly what was
    // appended, or the next digest would land in the wrong place.
    off_t offset = layout::kHeaderSize;
    uint64_t packed = 0;
    if (progress != nullptr) {
        progress->Start(total);
    }
    for (size_t i = 0; i < sized.size(); ++i) {
        if (!AppendInnerFile(out.Get(), offset, i, sized[i], output, buffer, errorMessage, progress,
                             packed)) {
            return false;
        }
        offset += static_cast<off_t>(layout::kHeaderSize) + static_cast<off_t>(sized[i].size);
    }
    // The trailer is added before the sync, so it is on disk with the rest when the name appears.
    // Without a key, choice is not used.
    if (signingKey != nullptr && !AppendSignature(out.Get(), static_cast<uint64_t>(offset),
                                                  *signingKey, choice, errorMessage)) {
        errorMessage = output + ": " + errorMessage;
        return false;
    }
    // Synced before the name exists: in the other order a power cut could leave the name on a file
    // whose bytes never reached the disk.
    if (fsync(out.Get()) != 0) {
        errorMessage = SystemError("cannot write " + output, errno);
        return false;
    }
    if (!LinkIntoPlace(out.Get(), directory.Get(), name)) {
        errorMessage = SystemError("cannot create " + output, errno);
        return false;
    }
    if (!out.Close()) {
        errorMessage = SystemError("cannot write " + output, errno);
        return false;
    }
    return true;
}

}  // namespace vexo::upgradePack
