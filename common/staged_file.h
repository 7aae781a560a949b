// Staging files that root writes beside their final name and then puts in
// place (common/safe_path.h: ReplaceEntry): created at a directory
// descriptor reached by the no-follow walk, exclusively, after whatever was
// planted under the staging name has been removed, so no link is ever
// followed and no existing file is ever written through.
#pragma once

#include <cstddef>
#include <string>

#include "common/handles.h"

namespace vorn::upgrader::utils::staged {

// The longest name a directory entry may have.
inline constexpr std::size_t kMaxNameBytes = 255;

// The name of the staging entry for leaf, in leaf's own directory: leaf
// followed by suffix, or, when that would pass kMaxNameBytes, "." followed
// by the SHA-1 digest text of leaf and suffix. Either way the name is the
// same in every run (a later run clears what an interrupted one left) and
// ends in suffix.
std::string StagingName(const std::string& leaf, const char* suffix);

// The staging path for an absolute path: its directory and StagingName of
// its last component.
std::string StagingPath(const std::string& path, const char* suffix);

// Removes what stands at name in the directory parentFd (path::ClearStaging:
// a file, a link, a node, a directory on the same file system), then creates
// name there with O_CREAT | O_EXCL | O_NOFOLLOW, write-only, with mode less
// the umask. False, fd untouched and errno set, when the name could not be
// cleared or created.
[[nodiscard]] bool CreateExclusive(int parentFd, const std::string& name, unsigned int mode,
                                   UniqueFd& fd);

// The same for an absolute path: its parent is opened through the no-follow
// walk and handed back with the last component.
[[nodiscard]] bool CreateExclusive(const std::string& path, unsigned int mode, UniqueFd& parent,
                                   std::string& leaf, UniqueFd& fd);

}  // namespace vorn::upgrader::utils::staged
