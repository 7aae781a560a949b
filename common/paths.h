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

// The program's own mount table (read to flush every file system and to
// tell whether the boot volume is mounted).
inline constexpr const char kMountTable[] = "/proc/self/mountinfo";

// Where fwinstall looks for a package first (then in /tmp).
inline constexpr const char kRamdiskDir[] = "/tmp/ramdisk";

// The temporary files of the boot volume: the tree it is built from, its
// file system image, the UBI image and the description ubinize reads.
inline constexpr const char kBootBuildDir[] = "/tmp/boot";
inline constexpr const char kBootBuildKernel[] = "/tmp/boot/kernel";
inline constexpr const char kBootBuildFdt[] = "/tmp/boot/dtb";
inline constexpr const char kBootUbifsImage[] = "/tmp/boot.ubifs";
inline constexpr const char kBootUbiImage[] = "/tmp/boot.ubi";
inline constexpr const char kBootUbinizeConfig[] = "/tmp/boot.cfg";

// The bootloader image as written to flash: in two halves, or whole.
inline constexpr const char kBootloaderFirstHalf[] = "/tmp/bl_one";
inline constexpr const char kBootloaderSecondHalf[] = "/tmp/bl_two";
inline constexpr const char kBootloaderWhole[] = "/tmp/bl_single";

// Flash writes from memory go through these files, and read-backs (the
// NAND one then cut to the image's length) come back through these.
inline constexpr const char kNandWriteBuffer[] = "/tmp/nandBuffer";
inline constexpr const char kNorWriteBuffer[] = "/tmp/norBuffer";
inline constexpr const char kNorReadBack[] = "/tmp/tmpNORFile";
inline constexpr const char kNandReadBack[] = "/tmp/tmpNANDFile";
inline constexpr const char kNandReadBackCut[] = "/tmp/tmpNANDFile.concat";

// The configuration sector's copies: the one validated, the source of a
// move and the move's read-back.
inline constexpr const char kConfigValidationCopy[] = "/tmp/tmpConfigFile";
inline constexpr const char kConfigMoveSource[] = "/tmp/srcConfigFile";
inline constexpr const char kConfigMoveReadBack[] = "/tmp/validationConfigFile";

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
    kUpgradeLog,           kPersistentUpgradeLog, kValidatorProgram,
    kManifestDatabase,     kManifestJournal,      kManifestWal,
    kManifestShm,          kUpgradeStartedMarker, kWaitDuringStartupMarker,
    kRamdiskDir,           kBootBuildDir,         kBootUbifsImage,
    kBootUbiImage,         kBootUbinizeConfig,    kBootloaderFirstHalf,
    kBootloaderSecondHalf, kBootloaderWhole,      kNandWriteBuffer,
    kNorWriteBuffer,       kNorReadBack,          kNandReadBack,
    kNandReadBackCut,      kConfigValidationCopy, kConfigMoveSource,
    kConfigMoveReadBack,
};

// Where boot images are decoded to (followed by the image's name), and the
// start of an upgrade package's name in /tmp: a manifest row of that form
// would be taken for a package by the next upgrade.
inline constexpr const char kBootImageDir[] = "/tmp/";
inline constexpr const char kPackageNamesIn[] = "/tmp/ud";

}  // namespace vorn::upgrader::paths
