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

// Creates the staging file at an absolute path: its parent is opened
// through the no-follow walk, the file made there by CreateAnewAt with
// anew::kStagingFile (common/files.h: what stands at the name on the
// parent's file system is removed, the file is created exclusively,
// write-only, with mode less the umask and no inherited ACL), and the parent
// is handed back with the last component. False, outputs untouched and
// errno set, when the walk, the clearing or the creation failed. A staging
// file at a directory already open is made with CreateAnewAt directly.
[[nodiscard]] bool CreateExclusive(const std::string& path, unsigned int mode, UniqueFd& parent,
                                   std::string& leaf, UniqueFd& fd);

}  // namespace vorn::upgrader::utils::staged
