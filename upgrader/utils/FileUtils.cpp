#include "upgrader/utils/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/SysLog.h"

namespace vexo::upgrader::utils {

namespace {

constexpr uint32_t kWriteChunk = 1024;
constexpr mode_t kWriteMode = 0700;

using Traits = std::istream::traits_type;

// Reads the characters of one line into `line`; `terminated` tells whether a
// terminator closed it.
void ReadLineCharacters(std::istream& in, std::string& line, bool& terminated) {
    // Only NULs ahead of the line are dropped; one in the middle is kept as a character.
    // "\0\0ab\n" thus yields "ab".
    while (in.peek() == 0) {
        in.get();
    }
    line.clear();
    terminated = false;
    for (;;) {
        const Traits::int_type c = in.get();
        if (Traits::eq_int_type(c, Traits::eof())) {
            return;
        }
        const char ch = Traits::to_char_type(c);
        if (ch == '\n' || ch == '\r') {
            // Only the opposite character joins a terminator, so CR LF ends one line while LF LF
            // ends two, the second of them empty. The peek leaves a character that belongs to the
            // next line in the stream.
            const char pair = ch == '\n' ? '\r' : '\n';
            if (Traits::eq_int_type(in.peek(), Traits::to_int_type(pair))) {
                in.get();
            }
            terminated = true;
            return;
        }
        line.push_back(ch);
    }
}

bool Stat(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

}  // namespace

bool read_line(std::istream& in, std::string& line) {
    bool terminated = false;
    ReadLineCharacters(in, line, terminated);
    // The characters of the cut-off line are already consumed, so a later call cannot deliver
    // them.
    if (!terminated) {
        line.clear();
    }
    return terminated;
}

bool read_line_until_eof(std::istream& in, std::string& line) {
    bool terminated = false;
    ReadLineCharacters(in, line, terminated);
    // A terminated empty line gives true with an empty string; callers must use the result, not
    // the text, to detect the end.
    return terminated || !line.empty();
}

namespace {

constexpr const char* kUnableToOpenTempFile = "Unable to open temp file : ";

void LogWriteError(const std::string& path, int error) {
    std::ostringstream message;
    message << "Error writing to file \"" << path << "\": Error " << error;
    SysLog(LOG_ERR, message.str());
}

// Writes size bytes to fd, a file open for writing, in 1024-byte chunks and
// closes it.
bool WriteChunks(FileDescriptor fd, const std::string& path, const void* data, uint32_t size) {
    const char* bytes = static_cast<const char*>(data);
    uint32_t total = 0;
    // A short write is not retried: the next chunk starts 1024 bytes on.
    for (uint32_t offset = 0; offset < size; offset += std::min(kWriteChunk, size - offset)) {
        const ssize_t written =
            write(fd.Get(), bytes + offset, std::min(kWriteChunk, size - offset));
        if (written < 0) {
            LogWriteError(path, errno);
            return false;
        }
        total += static_cast<uint32_t>(written);
    }
    // A close that fails is a late failure of the writes (a full
    // filesystem, say): the file may not hold what they wrote.
    if (!fd.Close()) {
        LogWriteError(path, errno);
        return false;
    }
    if (total >= size) {
        return true;
    }
    std::ostringstream message;
    message << "Did not write enough data to the temp file - " << total << "/" << size << " bytes";
    SysLog(LOG_ERR, message.str());
    return false;
}

}  // namespace

bool WriteBufferToFile(const std::string& path, const void* data, uint32_t size) {
    FileDescriptor fd = OpenFixedName(path, O_WRONLY | O_CREAT | O_TRUNC, kWriteMode);
    if (!fd.IsOpen()) {
        SysLog(LOG_ERR, kUnableToOpenTempFile + path);
        return false;
    }
    return WriteChunks(std::move(fd), path, data, size);
}

bool WriteBufferToFreshFile(const std::string& path, const void* data, uint32_t size, mode_t mode) {
    FileDescriptor fd = TakeNameExclusively(path, mode);
    if (!fd.IsOpen()) {
        SysLog(LOG_ERR, kUnableToOpenTempFile + path);
        return false;
    }
    return WriteChunks(std::move(fd), path, data, size);
}

bool MountFreeSpace(const std::string& path, uint32_t& freeBytes) {
    sync();
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) {
        return false;
    }
    freeBytes = static_cast<uint32_t>(fs.f_bavail) * static_cast<uint32_t>(fs.f_bsize);
    return true;
}

bool SetPermissions(const std::string& path, mode_t mode) { return chmod(path.c_str(), mode) == 0; }

time_t FileModificationTime(const std::string& path) {
    struct stat st {};
    // A file stamped exactly at the epoch also gives 0, so 0 alone does not prove that the file is
    // missing.
    return Stat(path, st) ? st.st_mtime : 0;
}

bool FileSize(const std::string& path, uint32_t& size) {
    struct stat st {};
    // Both tests come before the assignment, so size keeps its old value on false.
    if (!Stat(path, st) || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<uint32_t>(st.st_size);
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return Stat(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return Stat(path, st) && S_ISDIR(st.st_mode);
}

}  // namespace vexo::upgrader::utils
