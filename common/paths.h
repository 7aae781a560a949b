// Fixed paths, commands and sizes that more than one file of the programs
// uses. A value that one operation alone uses stays beside that operation.
#pragma once

namespace vorn::upgrader::paths {

inline constexpr const char kUpgradeLog[] = "/tmp/upgrade_log";
inline constexpr const char kPersistentUpgradeLog[] = "/var/log/upgrade_log";
inline constexpr const char kValidatorProgram[] = "/tmp/rootcheck";
inline constexpr const char kManifestDatabase[] = "/tmp/filesystem.db";
inline constexpr const char kUpgradeStartedMarker[] = "/etc/upgrade_started";
inline constexpr const char kWaitDuringStartupMarker[] = "/tmp/vyn-wait-during-startup";
inline constexpr const char kBoardIdentityDir[] = "/sys/kernel/vornfc/";
inline constexpr const char kReleaseFile[] = "/etc/vorn_version";
inline constexpr const char kProductProgram[] = "/usr/bin/vyn";

}  // namespace vorn::upgrader::paths
