// Staging files that root writes beside their final name and then puts in
// place (common/safe_path.h: ReplaceEntry): created at a directory
// descriptor reached by the no-follow walk, exclusively, after whatever was
// planted under the staging name has been removed, so no link is ever
// followed and no existing file is ever written through.
#pragma once

#include <string>

#include "common/handles.h"

namespace vorn::upgrader::utils::staged {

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
