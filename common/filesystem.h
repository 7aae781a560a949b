// Copying and replacing files, and the compression report of a directory.
#pragma once

#include <string>

namespace vorn::upgrader::utils::filesystem {

// Copies the bytes of source to destination (created 0666 less umask or
// truncated) in pieces of 32768 bytes. Only bytes are copied: the
// destination keeps its own mode, owner and times. Logs nothing. After a
// failure the destination may hold part of the data.
[[nodiscard]] bool DuplicateFile(const std::string& source, const std::string& destination);

// Moves newFile over target with a single rename, so that target names either
// the old or the new file at every moment (the target is never removed
// first). False, nothing touched, when newFile is not an existing regular
// file; false too when the rename fails.
[[nodiscard]] bool ReplaceFile(const std::string& newFile, const std::string& target);

// Logs, for every entry below path (no links followed, one file system),
// "RunCompressCheck: <entry> - <type code>" and for regular files whether
// they carry the compression flag. Changes nothing. False only when the walk
// itself failed.
[[nodiscard]] bool CompressDirectory(const std::string& path);

// Logs "Compressed: <path>" or "UnCompressed: <path>"; false when the flag
// could not be read. Changes nothing.
[[nodiscard]] bool CompressFile(const std::string& path);

}  // namespace vorn::upgrader::utils::filesystem
