// Removal of what release line 1.8 left on the device.
#pragma once

#include <array>
#include <cstddef>

namespace vorn::upgrader::utils {

inline constexpr std::size_t kLegacyFileCount = 449;
inline constexpr std::size_t kLegacyDirectoryCommandCount = 30;

// Absolute paths of the legacy files, each removed with one unlink.
extern const std::array<const char*, kLegacyFileCount> kLegacyFiles;
// Fixed "rm -rf <dir>" commands, run through the shell in this order.
extern const std::array<const char*, kLegacyDirectoryCommandCount> kLegacyDirectoryCommands;

// Logs "Removing unused 1.8 files", unlinks every legacy file (results
// ignored: missing paths and directories are skipped), logs "Removing unused
// 1.8 dirs", runs the directory commands (statuses ignored). Always true.
bool Post1_9UpgradeCleanup();

}  // namespace vorn::upgrader::utils
