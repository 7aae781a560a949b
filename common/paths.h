// Fixed paths, commands and sizes that more than one file of the programs
// uses. A value that one operation alone uses stays beside that operation.
#pragma once

namespace vorn::upgrader::paths {

inline constexpr const char kUpgradeLog[] = "/tmp/upgrade_log";
inline constexpr const char kPersistentUpgradeLog[] = "/var/log/upgrade_log";
inline constexpr const char kValidatorProgram[] = "/tmp/rootcheck";
inline constexpr const char kManifestDatabase[] = "/tmp/filesystem.db";
// SQLite's side files of the manifest database: the sealed read never looks
// at them, and fwinstall clears them before it writes the database.
inline constexpr const char kManifestJournal[] = "/tmp/filesystem.db-journal";
inline constexpr const char kManifestWal[] = "/tmp/filesystem.db-wal";
inline constexpr const char kManifestShm[] = "/tmp/filesystem.db-shm";
inline constexpr const char kUpgradeStartedMarker[] = "/etc/upgrade_started";
inline constexpr const char kWaitDuringStartupMarker[] = "/tmp/vyn-wait-during-startup";
inline constexpr const char kBoardIdentityDir[] = "/sys/kernel/vornfc/";
inline constexpr const char kReleaseFile[] = "/etc/vorn_version";
inline constexpr const char kProductProgram[] = "/usr/bin/vyn";

// Trees that belong to the running system: kernel file systems, and the
// boot volume, which only the boot image installs change. A manifest may
// name these directories themselves but nothing below them.
inline constexpr const char* kSystemOwnedTrees[] = {"/dev", "/proc", "/sys", "/boot"};

// What the programs themselves create, read or remove while an upgrade runs
// (the log, the validator and its database with SQLite's side files, the
// package folder, the markers, every temporary file of the boot volume,
// flash and configuration sector operations). No manifest row may name one
// of them or anything below it: putting a row there would let a manifest
// wipe the log or change a file under an operation that relies on it.
inline constexpr const char* kProgramOwnedPaths[] = {
    kUpgradeLog,
    kPersistentUpgradeLog,
    kValidatorProgram,
    kManifestDatabase,
    kManifestJournal,
    kManifestWal,
    kManifestShm,
    kUpgradeStartedMarker,
    kWaitDuringStartupMarker,
    "/tmp/ramdisk",
    "/tmp/boot",
    "/tmp/boot.ubifs",
    "/tmp/boot.ubi",
    "/tmp/boot.cfg",
    "/tmp/bl_one",
    "/tmp/bl_two",
    "/tmp/bl_single",
    "/tmp/nandBuffer",
    "/tmp/norBuffer",
    "/tmp/tmpNORFile",
    "/tmp/tmpNANDFile",
    "/tmp/tmpNANDFile.concat",
    "/tmp/tmpConfigFile",
    "/tmp/srcConfigFile",
    "/tmp/validationConfigFile",
};

// Where boot images are decoded to (followed by the image's name), and the
// start of an upgrade package's name in /tmp: a manifest row of that form
// would be taken for a package by the next upgrade.
inline constexpr const char kBootImageDir[] = "/tmp/";
inline constexpr const char kPackageNamesIn[] = "/tmp/ud";

}  // namespace vorn::upgrader::paths
