// Repairs made in place from the repair lists: directories, symbolic links
// and the permission bits of files whose content is right. An entry leaves
// its list only when a check confirms the repair.
//
// Every entry is reached through the no-follow walk and changed through a
// descriptor or under its parent directory's descriptor, so no repair
// writes through a link. An entry of another kind standing where a
// directory or link belongs is replaced: the new entry is made under a
// staging name beside it and exchanged with the old one, which is then
// removed, so the path names the old or the new entry at every moment.
// A directory taking the place of a link to a directory is first filled
// with what the manifest lists beneath it, from where the link leads (the
// way back from /bin -> usr/bin to a populated /bin): the programs the run
// still needs, /bin/sh among them, stay reachable through the exchange.
// Nothing whose parent lies on another file system than "/" is changed.
//
// With the root-filesystem extension a directory is made 0700, given its
// owner and then its whole mode, and a directory's mode is repaired with
// its owner first and the whole mode at once: a directory that should be
// 1777 is never world-writable without its sticky bit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "common/attributes.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/staged_file.h"
#include "manifest/statements.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

constexpr const char kDirPermColumns[] = "SELECT perm";
const std::string kDirPermFrom = std::string(" FROM ") + manifest::kDirsTable + " WHERE path = ?1;";
// What the manifest lists beneath a directory, in path order (a parent
// before what it holds); ?1 is the directory's path and a slash.
constexpr const char kDirsBelowColumns[] = "SELECT path, perm";
constexpr const char kBelow[] = " WHERE substr(path, 1, length(?1)) = ?1";
const std::string kDirsBelowFrom = std::string(" FROM ") + manifest::kDirsTable + kBelow +
                                   " ORDER BY path;";
const std::string kLinksBelowQuery = std::string("SELECT path, target FROM ") +
                                     manifest::kLinksTable + kBelow + ";";
const std::string kFilesBelowQuery = std::string("SELECT path FROM ") + manifest::kFilesTable +
                                     kBelow + ";";
const std::string kHardlinksBelowQuery = std::string("SELECT path FROM ") +
                                         manifest::kHardlinksTable + kBelow + ";";
const std::string kLinkTargetQuery = std::string("SELECT target FROM ") + manifest::kLinksTable +
                                     " WHERE path = ?1;";
const std::string kFilePermQuery = std::string("SELECT perm FROM ") + manifest::kFilesTable +
                                   " WHERE path = ?1;";

// A new link is made under its staging name (validator.h) beside the old
// entry and put in its place, so the path never lacks a link (it may be
// /bin/sh); so is a directory replacing an entry of another kind.

using utils::kOpenDirectoryFlags;
// What a directory is made with before its owner and whole mode are set.
constexpr mode_t kPrivateDirectoryMode = 0700;

enum class Lookup { kPrepareFailed, kNoRow, kNoColumn, kFound };

// One prepared lookup per walk over a list (manifest::Lookup), its first
// column read as an integer or text.
class RowLookup {
public:
    RowLookup(sqlite3* database, std::string text) : lookup(database, std::move(text)) {}

    // The first row of the query for path: its first column as an integer or text.
    Lookup Find(const std::string& path, int* number, std::string* text) {
        const int step = lookup.Find(path);
        if (step == manifest::Lookup::kNotPrepared) return Lookup::kPrepareFailed;
        if (step != SQLITE_ROW) return Lookup::kNoRow;
        if (sqlite3_data_count(Row()) < 1) return Lookup::kNoColumn;
        if (number) *number = sqlite3_column_int(Row(), 0);
        if (text) *text = manifest::Text(Row(), 0);
        return Lookup::kFound;
    }

    // The row the last Find stepped to.
    sqlite3_stmt* Row() const { return lookup.Row(); }

private:
    manifest::Lookup lookup;
};

bool HasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

enum class Entry { kSkip, kFail, kRepair };

// For the walks that take a prefix: whether the entry is left alone (outside
// the prefix, or no row), ends the walk (kFail) or is repaired with what its
// row gave.
Entry LookUpEntry(RowLookup& lookup, const std::string& path, const std::string& prefix,
                  int* number, std::string* text) {
    if (!prefix.empty() && !HasPrefix(path, prefix)) return Entry::kSkip;
    switch (lookup.Find(path, number, text)) {
        case Lookup::kPrepareFailed: return Entry::kFail;
        case Lookup::kNoRow: return Entry::kSkip;
        case Lookup::kNoColumn: LogToUpgradeLog("Not enough columns returned"); return Entry::kFail;
        case Lookup::kFound: break;
    }
    return Entry::kRepair;
}

// The entry's parent and lstat through a fresh walk (repairs change the
// directories, so no walk state is kept between entries).
bool Locate(const std::string& path, utils::path::Walker& walker, utils::path::Entry& entry,
            struct stat& st) {
    walker = utils::path::Walker();
    return walker.Open(path, entry, st);
}

// Opens the leaf for an attribute change: a directory or regular file, read-only.
utils::UniqueFd OpenLeaf(const utils::path::Entry& entry, bool directory) {
    if (!directory) return utils::path::OpenRegularAt(entry.parent, entry.leaf);
    return utils::UniqueFd(::openat(entry.parent, entry.leaf.c_str(), kOpenDirectoryFlags));
}

// chmod to exactly mode through fd, confirmed by fstat against the nine
// bits perm; report as VerifyPermissions. before and after are the fstat
// around the change.
bool SetAndVerifyPermissions(int fd, unsigned int mode, unsigned int perm, bool debug,
                             const std::string& path, struct stat& before, struct stat& after) {
    bool aclRemoved = false;
    if (fd < 0 || ::fstat(fd, &before) != 0 || !utils::RemoveAcls(fd, aclRemoved) ||
        ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        LogToUpgradeLog("Unable to repair permissions on " + path);
    }
    if (fd < 0 || ::fstat(fd, &after) != 0) {
        if (debug) LogToUpgradeLog("Unable to stat " + path);
        return false;
    }
    return utils::VerifyPermissionBits(static_cast<unsigned int>(after.st_mode), perm, debug);
}

std::optional<unsigned int> Optional(sqlite3_stmt* row, int column) {
    if (sqlite3_data_count(row) <= column || sqlite3_column_type(row, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return static_cast<unsigned int>(sqlite3_column_int64(row, column));
}

// The extension's columns (mode, uid, gid) that follow perm in row.
utils::OwnerMode OwnerModeAfter(sqlite3_stmt* row, int perm) {
    utils::OwnerMode attributes;
    attributes.mode = Optional(row, perm + 1);
    attributes.uid = Optional(row, perm + 2);
    attributes.gid = Optional(row, perm + 3);
    return attributes;
}

// The dirs row of a listed directory, for its repair: kFail when the lookup
// cannot be prepared, kSkip when the manifest has no row for it (it stays
// listed), kRepair with perm and the extension's columns otherwise. A row
// without the permission column is logged as noColumn and repaired with
// perm 0.
Entry LookUpDirectory(RowLookup& lookup, const std::string& path, const char* noColumn, int& perm,
                      utils::OwnerMode& attributes) {
    const Lookup found = lookup.Find(path, &perm, nullptr);
    if (found == Lookup::kPrepareFailed) return Entry::kFail;
    if (found == Lookup::kNoRow) return Entry::kSkip;
    if (found == Lookup::kNoColumn) LogToUpgradeLog(noColumn);
    attributes = OwnerModeAfter(lookup.Row(), 0);
    return Entry::kRepair;
}

// The repair of the compression flag when the directory cannot be opened:
// the lines the path-based operations give for it.
void LogCompressionUnreachable(const std::string& path) {
    LogToUpgradeLog("Unable to open file path: " + path);
    LogToUpgradeLog("Unable to set compression flag on " + path);
    LogToUpgradeLog("Unable to open file path: " + path);
}

}  // namespace

// The directory (or regular file) at path, opened for an attribute repair
// through a fresh walk: false when it lies beyond a mount point (logged),
// so that the caller passes it over; handle stays empty when nothing of
// that kind stands there.
bool Validator::OpenForRepair(const std::string& path, utils::path::Walker& walker, bool directory,
                              utils::path::Entry& entry, utils::UniqueFd& handle) const {
    struct stat st {};
    if (!Locate(path, walker, entry, st) || !entry.present ||
        !(directory ? S_ISDIR(entry.mode) : S_ISREG(entry.mode))) {
        return true;
    }
    if (AcrossMountBoundary(entry.parentDevice)) {
        LogAcrossMount(path);
        return false;
    }
    handle = OpenLeaf(entry, directory);
    return true;
}

bool Validator::RepairDirectories() {
    utils::path::Walker walker;
    return CreateMissingDirectories(walker) && RepairDirectoryPermissions(walker) &&
           RepairDirectoryCompression(walker);
}

bool Validator::CreateMissingDirectories(utils::path::Walker& walker) {
    RowLookup lookup(db, DirectoryRowQuery());
    for (auto it = directoriesToRepair.begin(); it != directoriesToRepair.end();) {
        const std::string& path = *it;
        int perm = 0;
        utils::OwnerMode attributes;
        const Entry row = LookUpDirectory(lookup, path, "Directory creation requires permissions",
                                          perm, attributes);
        if (row == Entry::kFail) return false;
        if (row == Entry::kSkip) {
            ++it;
            continue;
        }
        utils::path::Entry entry;
        struct stat st {};
        bool created = false;
        const bool located = Locate(path, walker, entry, st);
        if (located && AcrossMountBoundary(entry.parentDevice)) {
            LogAcrossMount(path);
            ++it;
            continue;
        }
        if (located) {
            if (!entry.present) {
                created = MakeDirectory(entry.parent, entry.leaf, static_cast<unsigned int>(perm),
                                        attributes);
            } else if (!S_ISDIR(entry.mode)) {
                created = ReplaceWithDirectory(entry, path, static_cast<unsigned int>(perm),
                                               attributes);
            } else {
                created = true;  // made meanwhile, by an earlier entry's repair
            }
        }
        it = Settle(directoriesToRepair, it, created, debug, "Created " + path,
                    "ERROR: Unable to create " + path);
    }
    return true;
}

bool Validator::RepairDirectoryPermissions(utils::path::Walker& walker) {
    RowLookup lookup(db, DirectoryRowQuery());
    for (auto it = directoriesWithIncorrectPermissions.begin();
         it != directoriesWithIncorrectPermissions.end();) {
        const std::string& path = *it;
        int perm = 0;
        utils::OwnerMode attributes;
        const Entry row = LookUpDirectory(lookup, path, "Correct permissions are required", perm,
                                          attributes);
        if (row == Entry::kFail) return false;
        if (row == Entry::kSkip) {
            ++it;
            continue;
        }
        const auto mode = static_cast<unsigned int>(perm);
        utils::path::Entry entry;
        utils::UniqueFd directory;
        if (!OpenForRepair(path, walker, true, entry, directory)) {
            ++it;
            continue;
        }
        // The owner goes first and the set-id and sticky bits come with the
        // permission bits, not after them.
        if (directory && (attributes.uid || attributes.gid) &&
            !utils::SetOwner(directory.get(), attributes)) {
            LogToUpgradeLog("Unable to set the owner of " + path);
        }
        struct stat before {
        }, after{};
        it = Settle(directoriesWithIncorrectPermissions, it,
                    SetAndVerifyPermissions(directory.get(), attributes.mode.value_or(mode), mode,
                                            debug, path, before, after),
                    debug, "Correctly repaired permissions on " + path,
                    "ERROR: Unable to set correct permissions for  " + path);
    }
    return true;
}

bool Validator::RepairDirectoryCompression(utils::path::Walker& walker) {
    for (auto it = directoriesWithNoCompression.begin();
         it != directoriesWithNoCompression.end();) {
        const std::string& path = *it;
        utils::path::Entry entry;
        utils::UniqueFd directory;
        if (!OpenForRepair(path, walker, true, entry, directory)) {
            ++it;
            continue;
        }
        // A file system that keeps no such flag wants none (logged once).
        if (directory && !FlagMatters(directory.get(), entry.device)) {
            it = directoriesWithNoCompression.erase(it);
            continue;
        }
        bool flagged = false;
        if (!directory) {
            LogCompressionUnreachable(path);
        } else {
            if (!utils::filesystem::EnableCompressionFlagOf(directory.get(), path)) {
                LogToUpgradeLog("Unable to set compression flag on " + path);
            }
            bool compressed = false;
            flagged = utils::ReadCompressionFlagOf(directory.get(), compressed) && compressed;
        }
        it = Settle(directoriesWithNoCompression, it, flagged, debug,
                    "Correctly enabled compression flag on " + path,
                    "ERROR: Unable to set compression flag for  " + path);
    }
    return true;
}

std::string Validator::DirectoryRowQuery() const {
    return kDirPermColumns + ExtensionColumns(EntryKind::kDirectory) + kDirPermFrom;
}

bool Validator::MakeDirectory(int parent, const std::string& leaf, unsigned int perm,
                              const utils::OwnerMode& attributes) {
    utils::path::Entry made;
    made.parent = parent;
    made.leaf = leaf;
    if (!extensions.rootfs) {
        if (::mkdirat(parent, leaf.c_str(), static_cast<mode_t>(perm)) != 0) return false;
        // The revalidation finds a directory whose ACL stayed.
        const utils::UniqueFd directory = OpenLeaf(made, true);
        if (directory) (void)utils::ClearInheritedAcls(directory.get(), perm);
        return true;
    }
    // Nobody else can use it until it has its owner and whole mode.
    if (::mkdirat(parent, leaf.c_str(), kPrivateDirectoryMode) != 0) return false;
    const utils::UniqueFd directory = OpenLeaf(made, true);
    // A directory left 0700 is found again by the next validation.
    if (directory) {
        bool aclRemoved = false;
        (void)utils::SetOwner(directory.get(), attributes);
        (void)utils::RemoveAcls(directory.get(), aclRemoved);
        (void)utils::SetWholeMode(directory.get(), attributes.mode.value_or(perm));
    }
    return true;
}

bool Validator::ReplaceWithDirectory(const utils::path::Entry& entry, const std::string& path,
                                     unsigned int perm, const utils::OwnerMode& attributes) {
    const std::string staging = utils::staged::StagingName(entry.leaf, kDirectoryStagingSuffix);
    if (!utils::path::RemoveEntry(entry.parent, staging) ||
        !MakeDirectory(entry.parent, staging, perm, attributes)) {
        return false;
    }
    if (S_ISLNK(entry.mode)) {
        utils::path::Entry made;
        made.parent = entry.parent;
        made.leaf = staging;
        const utils::UniqueFd directory = OpenLeaf(made, true);
        if (!directory || !FillFromLinkTarget(entry, path, directory.get())) {
            (void)utils::path::RemoveEntry(entry.parent, staging);
            LogToUpgradeLog("ERROR: Unable to fill " +
                            utils::staged::StagingPath(path, kDirectoryStagingSuffix) +
                            " before it replaces the link " + path);
            return false;
        }
    }
    bool replaced = false;
    if (!utils::path::ReplaceEntry(entry.parent, staging, entry.leaf, replaced)) {
        struct stat st {};
        const bool inPlace = ::fstatat(entry.parent, entry.leaf.c_str(), &st,
                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode);
        if (!inPlace) {
            (void)utils::path::RemoveEntry(entry.parent, staging);
            return false;
        }
        LogToUpgradeLog("Unable to remove the entry replaced by " + path + ", left as " +
                        utils::staged::StagingPath(path, kDirectoryStagingSuffix));
    }
    if (debug) LogToUpgradeLog("Replaced " + path + " by a directory");
    ++replacedKinds;
    return true;
}

namespace {

// Steps through rows of query for the directory prefix (path and a
// slash), calling each(row, relative path) for the rows strictly beneath
// it. False when the query could not be run to its end or each failed.
template <typename Each>
bool ForEachBelow(sqlite3* db, const std::string& query, const std::string& prefix, Each each) {
    utils::SqliteStmt statement;
    if (!manifest::PrepareLookup(db, query.c_str(), prefix, statement)) return false;
    const int step = manifest::EachRow(statement.get(), [&](sqlite3_stmt* row) {
        const std::string path = manifest::Text(row, 0);
        if (path.size() <= prefix.size() || !HasPrefix(path, prefix)) return true;
        return each(row, path.substr(prefix.size()));
    });
    return step == SQLITE_DONE;
}

}  // namespace

bool Validator::FillFromLinkTarget(const utils::path::Entry& entry, const std::string& path,
                                   int staging) {
    // Where the link leads, through real directories only; a link that
    // leads nowhere usable, or into the path itself, gives nothing to keep
    // and the directory goes in empty, as it would have been reached.
    std::string target, source;
    utils::UniqueFd from;
    struct stat fromSt {};
    if (!utils::path::ReadLinkAt(entry.parent, entry.leaf, target) ||
        !utils::path::JoinLinkTarget(path, target, source) || source == path ||
        HasPrefix(source, path + "/") || !utils::path::OpenDirectory(source, from) ||
        ::fstat(from.get(), &fromSt) != 0 ||
        AcrossMountBoundary(static_cast<unsigned long long>(fromSt.st_dev))) {
        return true;
    }
    // An entry that cannot be made here is left to its own repair. No flush
    // is needed before the exchange: the file system's journal commits these
    // names before the rename that makes them reachable.
    const std::string prefix = path + "/";
    unsigned int made = 0;
    const auto directories = [&](sqlite3_stmt* row, const std::string& relative) {
        utils::UniqueFd parent;
        std::string leaf;
        if (utils::path::OpenParentBelow(staging, relative, parent, leaf) &&
            MakeDirectory(parent.get(), leaf, static_cast<unsigned int>(sqlite3_column_int(row, 1)),
                          OwnerModeAfter(row, 1))) {
            ++made;
        }
        return true;
    };
    const auto links = [&](sqlite3_stmt* row, const std::string& relative) {
        utils::UniqueFd parent;
        std::string leaf;
        if (utils::path::OpenParentBelow(staging, relative, parent, leaf) &&
            ::symlinkat(manifest::Text(row, 1).c_str(), parent.get(), leaf.c_str()) == 0) {
            ++made;
        }
        return true;
    };
    // A file that exists where the link leads goes in as another name of
    // it (its replacement by the manifest's content follows with the file
    // repairs); a link there is copied as a link. What is not there stays
    // missing until the file repairs, as it was.
    const auto files = [&](sqlite3_stmt*, const std::string& relative) {
        utils::UniqueFd parent, sourceParent;
        std::string leaf, sourceLeaf;
        struct stat st {};
        if (!utils::path::OpenParentBelow(staging, relative, parent, leaf) ||
            !utils::path::OpenParentBelow(from.get(), relative, sourceParent, sourceLeaf) ||
            ::fstatat(sourceParent.get(), sourceLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != fromSt.st_dev) {
            return true;
        }
        std::string linkTarget;
        const bool staged =
            S_ISREG(st.st_mode)
                ? ::linkat(sourceParent.get(), sourceLeaf.c_str(), parent.get(), leaf.c_str(), 0) ==
                      0
                : S_ISLNK(st.st_mode) &&
                      utils::path::ReadLinkAt(sourceParent.get(), sourceLeaf, linkTarget) &&
                      ::symlinkat(linkTarget.c_str(), parent.get(), leaf.c_str()) == 0;
        if (staged) ++made;
        return true;
    };
    const bool filled =
        ForEachBelow(db,
                     kDirsBelowColumns + ExtensionColumns(EntryKind::kDirectory) + kDirsBelowFrom,
                     prefix, directories) &&
        ForEachBelow(db, kLinksBelowQuery, prefix, links) &&
        ForEachBelow(db, kFilesBelowQuery, prefix, files) &&
        (!extensions.hardlinks || ForEachBelow(db, kHardlinksBelowQuery, prefix, files));
    if (filled) {
        LogToUpgradeLog("Filled " + path + " with " + std::to_string(made) + " entries from " +
                        source + " before it replaces the link");
    }
    return filled;
}

bool Validator::RepairLinks(const std::string& prefix) {
    // Links that take the place of a directory go last: the links and files
    // they lead to (the shell behind /bin -> usr/bin) are in place by then.
    for (const bool directories : {false, true}) {
        RowLookup lookup(db, kLinkTargetQuery);
        utils::path::Walker walker;
        for (auto it = linksToRepair.begin(); it != linksToRepair.end();) {
            const std::string& path = *it;
            utils::path::Entry entry;
            struct stat st {};
            const bool located = Locate(path, walker, entry, st);
            const bool overDirectory = located && entry.present && S_ISDIR(entry.mode);
            if (located && overDirectory != directories) {
                ++it;
                continue;
            }
            if (!located && directories) {
                ++it;
                continue;
            }
            std::string target;
            const Entry row = LookUpEntry(lookup, path, prefix, nullptr, &target);
            if (row == Entry::kFail) return false;
            if (row == Entry::kSkip) {
                ++it;
                continue;
            }
            if (located && AcrossMountBoundary(entry.parentDevice)) {
                LogAcrossMount(path);
                ++it;
                continue;
            }
            const bool linked = located && ReplaceWithLink(entry, path, target);
            it = Settle(linksToRepair, it, linked, debug,
                        "Successfully linked  " + path + " to " + target,
                        "ERROR: Unable to create " + path);
        }
    }
    return true;
}

bool Validator::ReplaceWithLink(const utils::path::Entry& entry, const std::string& path,
                                const std::string& target) {
    if (entry.present && debug) LogToUpgradeLog("Must remove before recreating " + path);
    const std::string staging = utils::staged::StagingName(entry.leaf, kLinkStagingSuffix);
    if (!utils::path::RemoveEntry(entry.parent, staging) ||
        ::symlinkat(target.c_str(), entry.parent, staging.c_str()) != 0) {
        return false;
    }
    bool replaced = false;
    if (!utils::path::ReplaceEntry(entry.parent, staging, entry.leaf, replaced)) {
        if (!utils::VerifyLinkAt(entry.parent, entry.leaf, path, target, false)) {
            (void)utils::path::RemoveEntry(entry.parent, staging);
            return false;
        }
        LogToUpgradeLog("Unable to remove the entry replaced by " + path + ", left as " +
                        utils::staged::StagingPath(path, kLinkStagingSuffix));
    }
    if (entry.present && !S_ISLNK(entry.mode)) ++replacedKinds;
    return true;
}

bool Validator::RepairFilePermissions(const std::string& prefix) {
    RowLookup lookup(db, kFilePermQuery);
    utils::path::Walker walker;
    for (auto it = filesWithIncorrectPermissions.begin();
         it != filesWithIncorrectPermissions.end();) {
        const std::string& path = *it;
        int perm = 0;
        const Entry row = LookUpEntry(lookup, path, prefix, &perm, nullptr);
        if (row == Entry::kFail) return false;
        if (row == Entry::kSkip) {
            ++it;
            continue;
        }
        if (debug) LogToUpgradeLog("Attempting to write " + path);
        const auto mode = static_cast<unsigned int>(perm);
        utils::path::Entry entry;
        utils::UniqueFd file;
        if (!OpenForRepair(path, walker, false, entry, file)) {
            ++it;
            continue;
        }
        struct stat before {
        }, after{};
        const bool repaired = SetAndVerifyPermissions(file.get(), mode, mode, debug, path, before,
                                                      after);
        // Only the mode moved: the content this run already hashed is the same.
        if (repaired) digests.Refresh(before, after);
        it = Settle(filesWithIncorrectPermissions, it, repaired, debug,
                    "Repaired permissions on " + path, "Failed to repair permissions on " + path);
    }
    return true;
}

}  // namespace vorn::upgrader
