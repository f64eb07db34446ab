// Whole-file operations: the per-file compression attribute, and copying and
// replacing files.
#pragma once

#include <string>

namespace vexo::upgrader::utils::filesystem {

// True when the path could be opened read-only and its attribute word read;
// compressed then holds the compression bit (FS_COMPR_FL). On false it is
// left unchanged and the reason is in the upgrade log.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

// The same for a file already open as fd: a refused query gives false, with
// the reason in the upgrade log, and compressed unchanged.
[[nodiscard]] bool ReadCompressionFlag(int fd, const std::string& path, bool& compressed);

// Sets (compress) or clears the compression bit, keeping every other bit.
// True when the attribute word was read and written back; on false the
// reason is in the upgrade log.
[[nodiscard]] bool ModifyCompressionFlag(const std::string& path, bool compress);

// True when the compression bit is set afterwards; a bit already set is not
// written again.
[[nodiscard]] bool EnableCompressionFlag(const std::string& path);

// Logs "Compressed: " or "UnCompressed: " with the path; changes nothing.
// False when the bit could not be read.
[[nodiscard]] bool CompressFile(const std::string& path);

// Logs every entry below the directory (links not followed, other
// filesystems not entered) and reports each regular file as CompressFile
// does. False only when the directory cannot be walked.
[[nodiscard]] bool CompressDirectory(const std::string& path);

// Replaces the destination by a byte-for-byte copy of the source's current
// size: a complete new file, fsynced and renamed over it, its directory
// fsynced, so that the destination is at every moment the old file or the
// whole copy (an existing file's mode is kept; a link there is replaced,
// never followed). The source is a fixed name: only root's regular file is
// read. True when every byte is copied and on the storage; on false the
// destination is as it was.
[[nodiscard]] bool DuplicateFile(const std::string& source, const std::string& destination);

// Renames the source (an existing regular file) over the target. False when
// the source is no regular file or the rename fails; the target is then left
// as it was.
[[nodiscard]] bool ReplaceFile(const std::string& source, const std::string& target);

}  // namespace vexo::upgrader::utils::filesystem
