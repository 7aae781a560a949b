// Resolving manifest paths without following symbolic links. Every
// directory on the way is opened with openat(O_NOFOLLOW | O_DIRECTORY) from
// "/", so a link planted anywhere on a path is a failure (ELOOP or ENOTDIR),
// never a way to another file. Works on kernels without openat2.
#pragma once

#include <string>

#include "common/handles.h"

namespace vorn::upgrader::utils::path {

// Splits an absolute path into its parent directory, opened read-only
// through the no-follow walk, and its last component. The path must be
// absolute with no empty, "." or ".." component and no trailing slash ("/"
// itself has no parent). False, outputs untouched and errno set, when the
// path is malformed (EINVAL) or a directory on the way is missing (ENOENT),
// not a directory or a link (ENOTDIR, ELOOP).
[[nodiscard]] bool OpenParent(const std::string& path, UniqueFd& parent, std::string& leaf);

// Opens the directory path itself through the same walk; "/" is allowed.
[[nodiscard]] bool OpenDirectory(const std::string& path, UniqueFd& directory);

// True when path is absolute and normalised as OpenParent requires.
bool IsNormalisedAbsolute(const std::string& path);

}  // namespace vorn::upgrader::utils::path
