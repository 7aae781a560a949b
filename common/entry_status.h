// The status of a directory entry (lstat: a link is examined, never followed)
// with, where the file system reports it, the inode's compression flag
// (FS_COMPR_FL): one statx call gives kind, mode, owner, size, times and
// the flag, where the flag would otherwise cost an open, an FS_IOC_GETFLAGS
// request and a close.
#pragma once

#include <sys/stat.h>

namespace vorn::upgrader::utils {

// What the status query says of the compression flag. kUnknown: the file
// system does not report it that way (or the kernel has no statx); ask
// FS_IOC_GETFLAGS on a descriptor, as before.
enum class CompressionFlag { kUnknown, kSet, kClear };

// lstat of leaf under directoryFd (AT_FDCWD and an absolute leaf work too),
// through statx where the kernel has it. st is filled as fstatat fills it.
// False, outputs untouched and errno set, when the entry cannot be examined.
[[nodiscard]] bool EntryStatusAt(int directoryFd, const char* leaf, struct stat& st,
                                 CompressionFlag& flag);

}  // namespace vorn::upgrader::utils
