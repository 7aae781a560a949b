// The three validation passes: compare the live filesystem with the tables
// dirs, files and links and record every difference in the repair lists.
// Nothing on disk changes here. Every path is examined through the no-follow
// walk: an entry is what lstat says it is, and a link standing where a
// directory belongs is an entry of another kind, never a way elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/attributes.h"
#include "common/buffered_reader.h"
#include "common/entry_status.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "common/staged_file.h"
#include "manifest/statements.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

constexpr const char kDirsColumns[] = "SELECT path, perm";
// The column where the extension's columns follow a dirs or links row's
// base ones.
constexpr int kDirsExtension = 2;
constexpr int kLinksExtension = 2;
constexpr const char kFilesColumns[] = "SELECT path, perm, sha1sum, size";
constexpr const char kLinksColumns[] = "SELECT path, target";
const std::string kDirsFrom = std::string(" FROM ") + manifest::kDirsTable;
const std::string kFilesFrom = std::string(" FROM ") + manifest::kFilesTable;
constexpr const char kFileRowid[] = ", rowid";
const std::string kFileByRowid = std::string(" FROM ") + manifest::kFilesTable +
                                 " WHERE rowid = ?1;";
const std::string kLinksFrom = std::string(" FROM ") + manifest::kLinksTable;

constexpr const char kDuplicateDirectory[] = " already exists in directories to repair";
constexpr const char kDuplicateDirectoryPermissions[] =
    " already exists in directories with incorrect permissions";
constexpr const char kDuplicateNoCompression[] =
    " already exists in directories with no compression";
constexpr const char kDuplicateFile[] = " already exists in files to repair";
constexpr const char kDuplicateFilePermissions[] =
    " already exists in files with incorrect permissions";
constexpr const char kDuplicateLink[] = " already exists in links to repair";

using utils::kOpenDirectoryFlags;

// path through the walk; "/" itself is examined directly (it has no parent).
bool Examine(utils::path::Walker& walker, const std::string& path, utils::path::Entry& entry,
             struct stat& st) {
    if (path != "/") return walker.Open(path, entry, st);
    if (!utils::EntryStatusAt(AT_FDCWD, "/", st, entry.compression)) return false;
    entry.parent = AT_FDCWD;
    entry.leaf = "/";
    entry.present = true;
    entry.mode = static_cast<unsigned int>(st.st_mode);
    entry.device = entry.parentDevice = static_cast<unsigned long long>(st.st_dev);
    return true;
}

// The compression flag of the entry: from its status query where the file
// system reported it there, otherwise asked on fd.
bool CompressionFlagOf(const utils::path::Entry& entry, int fd, bool& compressed) {
    if (entry.compression == utils::CompressionFlag::kUnknown) {
        return utils::ReadCompressionFlagOf(fd, compressed);
    }
    compressed = entry.compression == utils::CompressionFlag::kSet;
    return true;
}

// Digest text of what fd reads, with the messages GenerateSHA1HashFromFile
// gives for a read error.
bool DigestOf(int fd, const std::string& path, std::string& digest) {
    int error = 0;
    if (utils::sha1::DigestOfDescriptor(fd, digest, error)) return true;
    LogToUpgradeLog("Unable to read \"" + path + "\": Error " + std::to_string(error));
    return false;
}

}  // namespace

// VerifyFileHash through the descriptor already open, taking a digest this
// run already has for the same identity instead of reading the file again.
bool Validator::VerifyContent(int fd, int openError, const struct stat& st, const std::string& path,
                              const std::string& expected) {
    std::string computed;
    if (!digests.Lookup(st, computed)) {
        if (fd < 0) {
            LogToUpgradeLog("Unable to open \"" + path + "\": Error " + std::to_string(openError));
            if (debug) LogToUpgradeLog("Unable to generate hash for " + path);
            return false;
        }
        if (!DigestOf(fd, path, computed)) {
            if (debug) LogToUpgradeLog("Unable to generate hash for " + path);
            return false;
        }
        digests.Remember(st, computed);
    }
    if (computed == expected) return true;
    if (debug) {
        LogToUpgradeLog("Hash mismatch for " + path);
        LogToUpgradeLog("  Expected: " + expected);
        LogToUpgradeLog("  Local: " + computed);
    }
    return false;
}

bool Validator::ValidateDirectories() {
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db,
                                 kDirsColumns + ExtensionColumns(EntryKind::kDirectory) + kDirsFrom,
                                 "", statement)) {
        return false;
    }
    utils::path::Walker walker;
    const timespec passStart = DigestCache::PassStart();
    const int step = manifest::EachRow(statement.get(), manifest::kDirsRow, [&](sqlite3_stmt* row) {
        return ValidateDirectoryRow(row, walker, passStart);
    });
    return step == SQLITE_DONE;
}

bool Validator::ValidateDirectoryRow(sqlite3_stmt* row, utils::path::Walker& walker,
                                     const timespec& passStart) {
    const std::string path = manifest::Text(row, 0);
    const auto perm = static_cast<unsigned int>(sqlite3_column_int(row, 1));
    ++checkedCount;
    utils::path::Entry entry;
    struct stat st {};
    const bool examined = Examine(walker, path, entry, st);
    const bool isDirectory = examined && entry.present && S_ISDIR(entry.mode);
    bool needsUpdate = false;
    bool compressed = false;
    if (!isDirectory) {
        if (debug) LogToUpgradeLog(path + " does not exist");
        InsertForRepair(directoriesToRepair, path, kDuplicateDirectory);
        // Where "/" is known to keep no flag, none is wanted; otherwise the
        // repair finds out once the directory exists.
        if (CompressionFlagKept()) {
            InsertForRepair(directoriesWithNoCompression, path, kDuplicateNoCompression);
        }
        // Only the flag query of a missing path reports its failure, as it
        // always has; an entry of another kind is not asked.
        if (!(examined && entry.present)) {
            (void)utils::filesystem::CheckForCompressionFlag(path, compressed);
        }
        ++requiredUpdateCount;
        return true;
    }
    NoteLeftoverStaging(entry, path, kDirectoryStagingSuffix);
    // What is mounted there owns its mode, owner and flags.
    if (IsMountPoint(path, entry.mode, entry.device, entry.parentDevice)) return true;
    // Found right by an earlier pass at this very identity: its flag and
    // xattrs are as they were then (digest_cache.h).
    const bool knownRight = digests.KnownRight(st, path);
    if (!utils::VerifyPermissionBits(entry.mode, perm, debug)) {
        if (debug) LogToUpgradeLog("Incorrect permissions for " + path);
        InsertForRepair(directoriesWithIncorrectPermissions, path, kDuplicateDirectoryPermissions);
        needsUpdate = true;
    }
    const utils::UniqueFd directory(
        knownRight ? -1 : ::openat(entry.parent, entry.leaf.c_str(), kOpenDirectoryFlags));
    if (!knownRight && !directory) LogToUpgradeLog("Unable to open file path: " + path);
    if (directory && CompressionFlagOf(entry, directory.get(), compressed) && !compressed &&
        FlagMatters(directory.get(), entry.device)) {
        if (debug) LogToUpgradeLog("Compression flag not set for " + path);
        InsertForRepair(directoriesWithNoCompression, path, kDuplicateNoCompression);
        needsUpdate = true;
    }
    if (needsUpdate) ++requiredUpdateCount;
    const bool attributesRight = CompareEntryAttributes(path, EntryKind::kDirectory,
                                                        directory.get(), st, row, kDirsExtension,
                                                        knownRight);
    if (!needsUpdate && attributesRight && (knownRight || directory)) {
        digests.RememberRight(st, path, passStart);
    }
    return true;
}

Validator::FileAttributeSource Validator::FileAttributeSourceFor(const std::string& prefix) const {
    if (!extensions.rootfs || !(extensions.fileMode || extensions.fileOwner)) {
        return FileAttributeSource::kRow;
    }
    if (fileAttributesKept) return FileAttributeSource::kKept;
    return prefix.empty() ? FileAttributeSource::kCollect : FileAttributeSource::kRow;
}

bool Validator::KeptFileAttributes(sqlite3_int64 rowid, utils::OwnerMode& attributes) {
    const auto found = std::lower_bound(fileAttributes.begin(), fileAttributes.end(), rowid,
                                        [](const FileAttributes& kept, sqlite3_int64 id) {
                                            return kept.rowid < id;
                                        });
    if (found != fileAttributes.end() && found->rowid == rowid) {
        attributes = found->attributes;
        return true;
    }
    // Not seen by the pass that kept them: read from the row itself.
    if (!fileAttributesLookup) {
        // ExtensionColumns gives ", mode, uid, gid" (NULL for what is absent).
        fileAttributesLookup.emplace(db, "SELECT " + ExtensionColumns(EntryKind::kFile).substr(2) +
                                             kFileByRowid);
    }
    if (fileAttributesLookup->Find(rowid) != SQLITE_ROW) return false;
    attributes = manifest::OwnerModeAt(fileAttributesLookup->Row(), 0);
    return true;
}

// The columns of kFilesColumns; what a pass selects more follows them.
constexpr int kFileBaseColumns = manifest::kFilesRow.columns;

void Validator::ListAbsentFile(const std::string& path, bool present, unsigned int newSize) {
    if (present) filesOfAnotherKind.insert(path);
    if (debug) LogToUpgradeLog(path + " does not exist");
    ++requiredUpdateCount;
    InsertForRepair(filesToRepair, path, kDuplicateFile);
    space.required += newSize;
    space.requiredForExtraction += newSize;
    if (debug) LogToUpgradeLog(path + " requires " + std::to_string(newSize) + " bytes.");
}

bool Validator::FileAttributesRight(const std::string& path, FileAttributeSource source, int fd,
                                    const struct stat& st, sqlite3_stmt* row, int rowidColumn,
                                    const std::vector<FileAttributes>& collected, bool knownRight,
                                    bool& right) {
    if (source == FileAttributeSource::kRow) {
        right = CompareEntryAttributes(path, EntryKind::kFile, fd, st, row, kFileBaseColumns,
                                       knownRight);
        return true;
    }
    utils::OwnerMode attributes;
    if (source == FileAttributeSource::kCollect) {
        attributes = collected.back().attributes;
    } else if (!KeptFileAttributes(sqlite3_column_int64(row, rowidColumn), attributes)) {
        return false;
    }
    right = CompareEntryAttributes(path, EntryKind::kFile, fd, st, attributes, knownRight);
    return true;
}

void Validator::ListFileToReplace(const std::string& path, std::uint64_t currentSize,
                                  unsigned int newSize, bool otherNames, bool lacksFlag) {
    if (debug) {
        std::string reason;
        if (currentSize != newSize) {
            reason = " size differences " + std::to_string(currentSize) + " vs " +
                     std::to_string(newSize);
        } else if (otherNames) {
            reason = " names of its inode that the manifest does not give";
        } else if (lacksFlag) {
            reason = " no compression enabled";
        } else {
            reason = " hash differences";
        }
        LogToUpgradeLog(path + " must be replaced due to " + reason);
    }
    ++requiredUpdateCount;
    InsertForRepair(filesToRepair, path, kDuplicateFile);
    space.requiredForExtraction += newSize;
    if (currentSize == 0) {
        LogToUpgradeLog("Unable to find file size for " + path);
        space.required += newSize;
        if (debug) LogToUpgradeLog(path + " requires " + std::to_string(newSize) + " bytes.");
    } else if (currentSize < newSize) {
        const std::uint64_t extraBytes = newSize - currentSize;
        space.required += extraBytes;
        if (debug) {
            LogToUpgradeLog(path + " requires " + std::to_string(extraBytes) + " extra bytes.");
        }
    }
}

void Validator::KeepFileAttributes(std::vector<FileAttributes>& collected) {
    // A plain scan comes in rowid order; sorted all the same, as the
    // lookup needs it.
    std::sort(collected.begin(), collected.end(),
              [](const FileAttributes& a, const FileAttributes& b) { return a.rowid < b.rowid; });
    fileAttributes = std::move(collected);
    fileAttributesKept = true;
}

void Validator::LogFilesValidated() const {
    LogToUpgradeLog("Validated " + std::to_string(checkedCount) + " files, " +
                    std::to_string(requiredUpdateCount) + " require updates.\n" +
                    "Extra space required is " + std::to_string(space.required) + "\n" +
                    "Extra space required for extraction is " +
                    std::to_string(space.requiredForExtraction));
}

bool Validator::ValidateFiles(const std::string& prefix) {
    utils::SqliteStmt statement;
    FilesPass pass;
    pass.source = FileAttributeSourceFor(prefix);
    const std::string columns = pass.source == FileAttributeSource::kKept
                                    ? kFileRowid
                                    : ExtensionColumns(EntryKind::kFile) +
                                          (pass.source == FileAttributeSource::kCollect ? kFileRowid
                                                                                        : "");
    // The rowid follows the extension's columns when both are selected.
    pass.rowidColumn = pass.source == FileAttributeSource::kKept ? kFileBaseColumns
                                                                 : kFileBaseColumns + 3;
    if (!manifest::PrepareSelect(db, kFilesColumns + columns + kFilesFrom, prefix, statement)) {
        return false;
    }
    pass.passStart = DigestCache::PassStart();
    const int step = manifest::EachRow(statement.get(), manifest::kFilesRow,
                                       [&](sqlite3_stmt* row) {
                                           return ValidateFileRow(row, pass);
                                       });
    if (step != SQLITE_DONE) return false;
    if (pass.source == FileAttributeSource::kCollect) KeepFileAttributes(pass.collected);
    LogFilesValidated();
    return true;
}

bool Validator::ValidateFileRow(sqlite3_stmt* row, FilesPass& pass) {
    FilesRowBase file;
    file.path = manifest::Text(row, 0);
    file.perm = static_cast<unsigned int>(sqlite3_column_int(row, 1));
    file.sha1sum = manifest::Text(row, 2);
    file.size = static_cast<unsigned int>(sqlite3_column_int(row, 3));
    ++checkedCount;
    if (pass.source == FileAttributeSource::kCollect) {
        if (sqlite3_data_count(row) <= pass.rowidColumn) {
            manifest::ReportShortRow(manifest::kFilesRow);
            return false;
        }
        pass.collected.push_back({sqlite3_column_int64(row, pass.rowidColumn),
                                  manifest::OwnerModeAt(row, kFileBaseColumns)});
    }
    return CompareFile(file, row, pass);
}

bool Validator::CompareFile(const FilesRowBase& wanted, sqlite3_stmt* row, FilesPass& pass) {
    const std::string& path = wanted.path;
    const unsigned int newSize = wanted.size;
    std::uint64_t currentSize = 0;
    bool compressed = false;
    utils::path::Entry entry;
    struct stat st {};
    const bool regular = Examine(pass.walker, path, entry, st) && entry.present &&
                         S_ISREG(entry.mode);
    if (!regular) {
        ListAbsentFile(path, entry.present, newSize);
        return true;
    }
    NoteLeftoverStaging(entry, path, kCopySuffix, true);

    // Found right by an earlier pass at this very identity: content,
    // flag and xattrs are as they were then (digest_cache.h), and the
    // file need not be opened. Otherwise one open serves the flag query
    // and the digest.
    std::string knownDigest;
    const bool knownRight = digests.KnownRight(st, path) && digests.Lookup(st, knownDigest);
    const utils::UniqueFd file = knownRight ? utils::UniqueFd()
                                            : utils::path::OpenRegularAt(entry.parent, entry.leaf);
    const int openError = file ? 0 : errno;
    const bool sizeKnown = st.st_size >= 0;
    if (sizeKnown) currentSize = static_cast<std::uint64_t>(st.st_size);
    const bool sizeDiffers = sizeKnown && currentSize != newSize;
    if (!knownRight && !file && !sizeDiffers) {
        LogToUpgradeLog("Unable to open file path: " + path);
    }
    const bool otherNames = HasNamesBeyondItsGroup(path, st);
    // A missing flag counts only where the file system keeps the flag.
    bool lacksFlag = false;
    if (!sizeDiffers && !otherNames && file && CompressionFlagOf(entry, file.get(), compressed) &&
        !compressed) {
        lacksFlag = FlagMatters(entry.parent, entry.device);
    }
    const bool replace = sizeDiffers || otherNames || lacksFlag ||
                         !VerifyContent(file.get(), openError, st, path, wanted.sha1sum);
    if (replace) {
        ListFileToReplace(path, currentSize, newSize, otherNames, lacksFlag);
        return true;
    }
    // Owner, mode and xattrs only count once the content is right.
    bool attributesRight = true;
    if (!FileAttributesRight(path, pass.source, file.get(), st, row, pass.rowidColumn,
                             pass.collected, knownRight, attributesRight)) {
        return false;
    }
    if (utils::VerifyPermissionBits(entry.mode, wanted.perm, debug)) {
        // Only what this pass read (or already knew) counts as found.
        if (attributesRight && (file || knownRight)) {
            digests.RememberRight(st, path, pass.passStart);
        }
        return true;
    }
    if (debug) LogToUpgradeLog(path + "has the incorrect permissions");
    ++requiredUpdateCount;
    InsertForRepair(filesWithIncorrectPermissions, path, kDuplicateFilePermissions);
    return true;
}

bool Validator::ValidateLinks(const std::string& prefix) {
    utils::SqliteStmt statement;
    if (!manifest::PrepareSelect(db,
                                 kLinksColumns + ExtensionColumns(EntryKind::kLink) + kLinksFrom,
                                 prefix, statement)) {
        return false;
    }
    utils::path::Walker walker;
    const int step =
        manifest::EachRow(statement.get(), manifest::kLinksRow, [&](sqlite3_stmt* row) {
            const std::string path = manifest::Text(row, 0);
            const std::string target = manifest::Text(row, 1);
            ++checkedCount;
            utils::path::Entry entry;
            struct stat st {};
            const bool examined = Examine(walker, path, entry, st) && entry.present;
            if (!examined && debug) LogToUpgradeLog("Unable to lstat " + path);
            if (examined && !S_ISLNK(entry.mode) && debug) {
                LogToUpgradeLog("Link " + path + " has mode " + std::to_string(entry.mode));
            }
            if (examined && S_ISLNK(entry.mode)) {
                NoteLeftoverStaging(entry, path, kLinkStagingSuffix);
                CompareEntryAttributes(path, EntryKind::kLink, -1, st, row, kLinksExtension);
                if (utils::VerifyLinkAt(entry.parent, entry.leaf, path, target, debug)) return true;
                if (debug) LogToUpgradeLog("Incorrect link target for " + path);
            } else if (debug) {
                LogToUpgradeLog("Attempting to create " + path);
            }
            ++requiredUpdateCount;
            InsertForRepair(linksToRepair, path, kDuplicateLink);
            return true;
        });
    return step == SQLITE_DONE;
}

}  // namespace vorn::upgrader

namespace vorn::upgrader {

void Validator::NoteLeftoverStaging(const utils::path::Entry& entry, const std::string& path,
                                    const char* suffix, bool onlyDirectory) {
    // "/" has no name of its own to stage beside.
    if (path == "/" || entry.leaf.empty()) return;
    const std::string leaf = utils::staged::StagingName(entry.leaf, suffix);
    struct stat st {};
    if (::fstatat(entry.parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (onlyDirectory && !S_ISDIR(st.st_mode)) return;
    const std::string leftover = utils::staged::StagingPath(path, suffix);
    // A name the manifest gives is an entry of the release, not a leftover.
    if (IsManifestPath(leftover)) return;
    leftoverStaging.insert(leftover);
    ++requiredUpdateCount;
}

bool Validator::IsManifestPath(const std::string& path) {
    if (!manifestPathLookup) {
        std::vector<const char*> tables{manifest::kDirsTable, manifest::kFilesTable,
                                        manifest::kLinksTable};
        if (extensions.rootfs && extensions.nodes) tables.push_back(manifest::kNodesTable);
        if (extensions.rootfs && extensions.hardlinks) tables.push_back(manifest::kHardlinksTable);
        manifestPathLookup.emplace(db, "SELECT 1 FROM (" + manifest::SelectPaths(tables, true) +
                                           ") WHERE path = ?1");
    }
    // When the manifest cannot be asked, the entry is left where it is.
    return manifestPathLookup->Find(path) != SQLITE_DONE;
}

void Validator::RemoveLeftoverStaging() {
    for (const std::string& path : leftoverStaging) {
        utils::path::Walker walker;
        utils::path::Entry entry;
        struct stat st {};
        if (!walker.Open(path, entry, st) || !entry.present) continue;
        if (AcrossMountBoundary(entry.parentDevice)) {
            LogAcrossMount(path);
            continue;
        }
        if (utils::path::RemoveEntry(entry.parent, entry.leaf)) {
            LogToUpgradeLog("Removed " + path + ", left by an interrupted run");
        } else {
            LogToUpgradeLog("ERROR: Unable to remove " + path + ", left by an interrupted run");
        }
    }
    leftoverStaging.clear();
}

}  // namespace vorn::upgrader
