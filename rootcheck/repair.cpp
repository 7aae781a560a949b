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
// Nothing whose parent lies on another file system than "/" is changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "common/attributes.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "rootcheck/sql.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

constexpr const char kDirPermQuery[] = "SELECT perm FROM dirs WHERE path = ?1;";
constexpr const char kLinkTargetQuery[] = "SELECT target FROM links WHERE path = ?1;";
constexpr const char kFilePermQuery[] = "SELECT perm FROM files WHERE path = ?1;";

// The new link is made under this name beside the old entry and put in its
// place, so the path never lacks a link (it may be /bin/sh).
constexpr const char kLinkStagingSuffix[] = ".tmplink";
// A directory replacing an entry of another kind is made under this name.
constexpr const char kDirectoryStagingSuffix[] = ".tmpdir";

constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

enum class Lookup { kPrepareFailed, kNoRow, kNoColumn, kFound };

// One prepared lookup per walk over a list, reset and bound again for every
// entry.
class RowLookup {
public:
    RowLookup(sqlite3* db, const char* query) : db(db), query(query) {}

    // The first row of the query for path: its first column as an integer or text.
    Lookup Find(const std::string& path, int* number, std::string* text) {
        if (!statement) {
            if (!sql::PrepareLookup(db, query, path, statement)) return Lookup::kPrepareFailed;
        } else {
            sqlite3_reset(statement.get());
            if (sqlite3_bind_text(statement.get(), 1, path.data(), static_cast<int>(path.size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK) {
                return Lookup::kPrepareFailed;
            }
        }
        const int step = sqlite3_step(statement.get());
        if (step != SQLITE_ROW) return Lookup::kNoRow;
        if (sqlite3_data_count(statement.get()) < 1) return Lookup::kNoColumn;
        if (number) *number = sqlite3_column_int(statement.get(), 0);
        if (text) *text = sql::Text(statement.get(), 0);
        return Lookup::kFound;
    }

private:
    sqlite3* db;
    const char* query;
    utils::SqliteStmt statement;
};

bool HasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Ends one step of a walk: a confirmed repair leaves its list (done is a
// debug line), anything else stays listed and failed is logged.
RepairList::iterator Settle(RepairList& list, RepairList::iterator it, bool confirmed,
                            bool debug, const std::string& done, const std::string& failed) {
    if (!confirmed) {
        LogToUpgradeLog(failed);
        return std::next(it);
    }
    if (debug) LogToUpgradeLog(done);
    return list.erase(it);
}

enum class Entry { kSkip, kFail, kRepair };

// For the walks that take a prefix: whether the entry is left alone (outside
// the prefix, or no row), ends the walk (kFail) or is repaired with what its
// row gave.
Entry LookUpEntry(RowLookup& lookup, const std::string& path, const std::string& prefix,
                  int* number, std::string* text) {
    if (!prefix.empty() && !HasPrefix(path, prefix)) return Entry::kSkip;
    switch (lookup.Find(path, number, text)) {
        case Lookup::kPrepareFailed:
            return Entry::kFail;
        case Lookup::kNoRow:
            return Entry::kSkip;
        case Lookup::kNoColumn:
            LogToUpgradeLog("Not enough columns returned");
            return Entry::kFail;
        case Lookup::kFound:
            break;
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
    return utils::UniqueFd(::openat(entry.parent, entry.leaf.c_str(),
                                    directory ? kOpenDirectoryFlags : kOpenFileFlags));
}

// chmod to exactly mode through fd, confirmed by fstat; report as
// VerifyPermissions. before and after are the fstat around the change.
bool SetAndVerifyPermissions(int fd, unsigned int mode, bool debug, const std::string& path,
                             struct stat& before, struct stat& after) {
    if (fd < 0 || ::fstat(fd, &before) != 0 || ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        LogToUpgradeLog("Unable to repair permissions on " + path);
    }
    if (fd < 0 || ::fstat(fd, &after) != 0) {
        if (debug) LogToUpgradeLog("Unable to stat " + path);
        return false;
    }
    return utils::VerifyPermissionBits(static_cast<unsigned int>(after.st_mode), mode, debug);
}

// The repair of the compression flag when the directory cannot be opened:
// the lines the path-based operations give for it.
void LogCompressionUnreachable(const std::string& path) {
    LogToUpgradeLog("Unable to open file path: " + path);
    LogToUpgradeLog("Unable to set compression flag on " + path);
    LogToUpgradeLog("Unable to open file path: " + path);
}

}  // namespace

bool Validator::RepairDirectories() {
    RowLookup lookup(db, kDirPermQuery);
    utils::path::Walker walker;
    for (auto it = directoriesToRepair.begin(); it != directoriesToRepair.end();) {
        const std::string& path = *it;
        int perm = 0;
        const Lookup found = lookup.Find(path, &perm, nullptr);
        if (found == Lookup::kPrepareFailed) return false;
        if (found == Lookup::kNoRow) {
            ++it;
            continue;
        }
        if (found == Lookup::kNoColumn) LogToUpgradeLog("Directory creation requires permissions");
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
                created = ::mkdirat(entry.parent, entry.leaf.c_str(), static_cast<mode_t>(perm)) == 0;
            } else if (!S_ISDIR(entry.mode)) {
                created = ReplaceWithDirectory(entry, path, static_cast<unsigned int>(perm));
            } else {
                created = true;  // made meanwhile, by an earlier entry's repair
            }
        }
        it = Settle(directoriesToRepair, it, created, debug, "Created " + path,
                    "ERROR: Unable to create " + path);
    }

    for (auto it = directoriesWithIncorrectPermissions.begin();
         it != directoriesWithIncorrectPermissions.end();) {
        const std::string& path = *it;
        int perm = 0;
        const Lookup found = lookup.Find(path, &perm, nullptr);
        if (found == Lookup::kPrepareFailed) return false;
        if (found == Lookup::kNoRow) {
            ++it;
            continue;
        }
        if (found == Lookup::kNoColumn) LogToUpgradeLog("Correct permissions are required");
        const auto mode = static_cast<unsigned int>(perm);
        utils::path::Entry entry;
        struct stat st {};
        utils::UniqueFd directory;
        if (Locate(path, walker, entry, st) && entry.present && S_ISDIR(entry.mode)) {
            if (AcrossMountBoundary(entry.parentDevice)) {
                LogAcrossMount(path);
                ++it;
                continue;
            }
            directory = OpenLeaf(entry, true);
        }
        struct stat before {}, after {};
        it = Settle(directoriesWithIncorrectPermissions, it,
                    SetAndVerifyPermissions(directory.get(), mode, debug, path, before, after),
                    debug, "Correctly repaired permissions on " + path,
                    "ERROR: Unable to set correct permissions for  " + path);
    }

    for (auto it = directoriesWithNoCompression.begin();
         it != directoriesWithNoCompression.end();) {
        const std::string& path = *it;
        utils::path::Entry entry;
        struct stat st {};
        utils::UniqueFd directory;
        const bool located = Locate(path, walker, entry, st) && entry.present && S_ISDIR(entry.mode);
        if (located && AcrossMountBoundary(entry.parentDevice)) {
            LogAcrossMount(path);
            ++it;
            continue;
        }
        if (located) directory = OpenLeaf(entry, true);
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

bool Validator::ReplaceWithDirectory(const utils::path::Entry& entry, const std::string& path,
                                     unsigned int perm) {
    const std::string staging = entry.leaf + kDirectoryStagingSuffix;
    if (!utils::path::ClearStaging(entry.parent, staging) ||
        ::mkdirat(entry.parent, staging.c_str(), static_cast<mode_t>(perm)) != 0) {
        return false;
    }
    bool replaced = false;
    if (!utils::path::ReplaceEntry(entry.parent, staging, entry.leaf, replaced)) {
        struct stat st {};
        const bool inPlace = ::fstatat(entry.parent, entry.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode);
        if (!inPlace) {
            (void)utils::path::RemoveEntry(entry.parent, staging);
            return false;
        }
        LogToUpgradeLog("Unable to remove the entry replaced by " + path + ", left as " + path +
                        kDirectoryStagingSuffix);
    }
    if (debug) LogToUpgradeLog("Replaced " + path + " by a directory");
    ++replacedKinds;
    return true;
}

bool Validator::RepairLinks() { return RepairLinks(""); }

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
    const std::string staging = entry.leaf + kLinkStagingSuffix;
    if (!utils::path::ClearStaging(entry.parent, staging) ||
        ::symlinkat(target.c_str(), entry.parent, staging.c_str()) != 0) {
        return false;
    }
    bool replaced = false;
    if (!utils::path::ReplaceEntry(entry.parent, staging, entry.leaf, replaced)) {
        if (!utils::VerifyLinkAt(entry.parent, entry.leaf, path, target, false)) {
            (void)utils::path::RemoveEntry(entry.parent, staging);
            return false;
        }
        LogToUpgradeLog("Unable to remove the entry replaced by " + path + ", left as " + path +
                        kLinkStagingSuffix);
    }
    if (entry.present && !S_ISLNK(entry.mode)) ++replacedKinds;
    return true;
}

bool Validator::RepairFilePermissions() { return RepairFilePermissions(""); }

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
        struct stat st {};
        utils::UniqueFd file;
        if (Locate(path, walker, entry, st) && entry.present && S_ISREG(entry.mode)) {
            if (AcrossMountBoundary(entry.parentDevice)) {
                LogAcrossMount(path);
                ++it;
                continue;
            }
            file = OpenLeaf(entry, false);
        }
        struct stat before {}, after {};
        const bool repaired = SetAndVerifyPermissions(file.get(), mode, debug, path, before, after);
        // Only the mode moved: the content this run already hashed is the same.
        if (repaired) digests.Refresh(before, after);
        it = Settle(filesWithIncorrectPermissions, it, repaired, debug,
                    "Repaired permissions on " + path, "Failed to repair permissions on " + path);
    }
    return true;
}

}  // namespace vorn::upgrader
