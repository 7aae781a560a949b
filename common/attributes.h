// Permission bits, symbolic links and the inode compression flag
// (FS_COMPR_FL, read and written through FS_IOC_GETFLAGS/FS_IOC_SETFLAGS on a
// read-only descriptor). With report = true the reason for a false result
// goes to the upgrade log; with false nothing is logged.
#pragma once

#include <string>

namespace vorn::upgrader::utils {

// True when the nine access bits (links followed) equal mode. Set-id, sticky
// and type bits of the file are not compared; a mode with bits outside 0777
// never matches.
[[nodiscard]] bool VerifyPermissions(const std::string& path, unsigned int mode, bool report);

// True when the path itself is a symbolic link (a dangling one included).
[[nodiscard]] bool LinkExists(const std::string& path, bool report);

// True when the link's stored target (read into 128 bytes, not resolved)
// equals expectedTarget as text.
[[nodiscard]] bool VerifyLink(const std::string& linkPath, const std::string& expectedTarget,
                              bool report);

// Reads the compression flag of a file or directory. False, compressed
// untouched, when the path cannot be opened ("Unable to open file path : "
// to both logs) or the file system keeps no inode flags.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

}  // namespace vorn::upgrader::utils

namespace vorn::upgrader::utils::filesystem {

// As utils::CheckForCompressionFlag; an open failure is logged as
// "Unable to open file path: <path>" to the upgrade log only.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

// Sets (enable) or clears FS_COMPR_FL, writing every other bit back as read.
// False when the path cannot be opened or when the flag word cannot be read
// or written; a word that was not read is never written.
[[nodiscard]] bool ModifyCompressionFlag(const std::string& path, bool enable);

// True when the flag is already set (no write is issued) or could be set.
[[nodiscard]] bool EnableCompressionFlag(const std::string& path);

}  // namespace vorn::upgrader::utils::filesystem
