// Staging files that root writes beside their final name and renames into
// place: created at a directory descriptor reached by the no-follow walk,
// exclusively, after removing whatever was planted under the staging name,
// so no link is ever followed and no existing file is ever written through.
// Attributes are then set on the descriptor, before the rename, so the final
// name never shows the new content with wrong attributes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/handles.h"

namespace vorn::upgrader::utils::staged {

// Removes what stands at name in the directory parentFd (a file or a link
// of any kind; not a directory), then creates name there with
// O_CREAT | O_EXCL | O_NOFOLLOW, write-only, with mode less the umask.
// False, fd untouched and errno set, when the name is a directory or the
// creation fails.
[[nodiscard]] bool CreateExclusive(int parentFd, const std::string& name, unsigned int mode,
                                   UniqueFd& fd);

// The same for an absolute path: its parent is opened through the no-follow
// walk (common/safe_path.h) and handed back with the last component.
[[nodiscard]] bool CreateExclusive(const std::string& path, unsigned int mode, UniqueFd& parent,
                                   std::string& leaf, UniqueFd& fd);

// Sets the compression flag (FS_COMPR_FL) on the descriptor's inode, every
// other flag bit written back as read. False when the file system keeps no
// inode flags.
[[nodiscard]] bool EnableCompressionFlag(int fd);

// fchown with the owner and group given (an absent one is left as it is).
[[nodiscard]] bool SetOwner(int fd, std::optional<unsigned int> uid,
                            std::optional<unsigned int> gid);

// fchmod with the whole mode (mode & 07777: set-id and sticky bits too).
// A chown clears set-id bits, so this comes after SetOwner.
[[nodiscard]] bool SetMode(int fd, unsigned int mode);

struct Xattr {
    std::string name;
    std::string value;
};

// Makes the security.* and user.* attributes of the descriptor's inode
// exactly xattrs: the ones it has beyond them are removed, then each one is
// set, security.capability last (a chown or a write clears it). failedName
// receives the attribute that could not be removed or set.
[[nodiscard]] bool SetExactXattrs(int fd, const std::vector<Xattr>& xattrs,
                                  std::string& failedName);

// Renames name to target within one directory (replacing a file or a link
// standing at target, never following it).
[[nodiscard]] bool RenameInPlace(int parentFd, const std::string& name,
                                 const std::string& target);

}  // namespace vorn::upgrader::utils::staged
