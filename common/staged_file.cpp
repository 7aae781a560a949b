/*
 * Derives the name of a temporary entry and creates the entry itself. CreateExclusive uses its
 * path as given, so the staging name has to be worked out beforehand.
 */
#include "common/staged_file.h"

#include "common/files.h"
#include "common/safe_path.h"
#include "common/sha1.h"

namespace vorn::upgrader::utils::staged {

// With the suffix ".new", a leaf of 251 bytes gives 255 and is kept; one of 252 becomes ".", 40
// hex digits and the suffix, 45 bytes.
std::string StagingName(const std::string& leaf, const char* suffix) {
    const std::string plain = leaf + suffix;
    if (plain.size() <= kMaxNameBytes) return plain;
    std::string digest;
    (void)sha1::GenerateSHA1HashFromBuffer(reinterpret_cast<const unsigned char*>(leaf.data()),
                                           static_cast<unsigned int>(leaf.size()), digest);
    return "." + digest + suffix;
}

std::string StagingPath(const std::string& path, const char* suffix) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return StagingName(path, suffix);
    return path.substr(0, slash + 1) + StagingName(path.substr(slash + 1), suffix);
}

bool CreateExclusive(const std::string& path, unsigned int mode, UniqueFd& parent,
                     std::string& leaf, UniqueFd& fd) {
    UniqueFd directory;
    std::string name;
    UniqueFd created;
    if (!path::OpenParent(path, directory, name) ||
        !CreateAnewAt(directory.get(), name, mode, anew::kStagingFile, created)) {
        return false;
    }
    // Handed over only after both steps succeeded, which keeps the caller's outputs untouched on
    // failure.
    parent = std::move(directory);
    leaf = std::move(name);
    fd = std::move(created);
    return true;
}

}  // namespace vorn::upgrader::utils::staged
