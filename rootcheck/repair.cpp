// Repairs made in place from the repair lists: directories, symbolic links
// and the permission bits of files whose content is right. An entry leaves
// its list only when a check confirms the repair.
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "common/attributes.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "rootcheck/sql.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

constexpr const char kDirPermQuery[] = "SELECT perm FROM dirs WHERE path = ?1;";
constexpr const char kLinkTargetQuery[] = "SELECT target FROM links WHERE path = ?1;";
constexpr const char kFilePermQuery[] = "SELECT perm FROM files WHERE path = ?1;";

// The new link is made under this name beside the old entry and renamed over
// it, so the path never lacks a link (it may be /bin/sh).
constexpr const char kLinkStagingSuffix[] = ".tmplink";

enum class Lookup { kPrepareFailed, kNoRow, kNoColumn, kFound };

// The first row of query for path: its first column as an integer or text.
Lookup LookUp(sqlite3* db, const char* query, const std::string& path, int* number,
              std::string* text) {
    utils::SqliteStmt statement;
    if (!sql::PrepareLookup(db, query, path, statement)) return Lookup::kPrepareFailed;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return Lookup::kNoRow;
    if (sqlite3_data_count(statement.get()) < 1) return Lookup::kNoColumn;
    if (number) *number = sqlite3_column_int(statement.get(), 0);
    if (text) *text = sql::Text(statement.get(), 0);
    return Lookup::kFound;
}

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
Entry LookUpEntry(sqlite3* db, const char* query, const std::string& path,
                  const std::string& prefix, int* number, std::string* text) {
    if (!prefix.empty() && !HasPrefix(path, prefix)) return Entry::kSkip;
    switch (LookUp(db, query, path, number, text)) {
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

bool PathPresent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool Validator::RepairDirectories() {
    for (auto it = directoriesToRepair.begin(); it != directoriesToRepair.end();) {
        const std::string& path = *it;
        int perm = 0;
        const Lookup found = LookUp(db, kDirPermQuery, path, &perm, nullptr);
        if (found == Lookup::kPrepareFailed) return false;
        if (found == Lookup::kNoRow) {
            ++it;
            continue;
        }
        if (found == Lookup::kNoColumn) LogToUpgradeLog("Directory creation requires permissions");
        it = Settle(directoriesToRepair, it, ::mkdir(path.c_str(), static_cast<mode_t>(perm)) == 0,
                    debug, "Created " + path, "ERROR: Unable to create " + path);
    }

    for (auto it = directoriesWithIncorrectPermissions.begin();
         it != directoriesWithIncorrectPermissions.end();) {
        const std::string& path = *it;
        int perm = 0;
        const Lookup found = LookUp(db, kDirPermQuery, path, &perm, nullptr);
        if (found == Lookup::kPrepareFailed) return false;
        if (found == Lookup::kNoRow) {
            ++it;
            continue;
        }
        if (found == Lookup::kNoColumn) LogToUpgradeLog("Correct permissions are required");
        const auto mode = static_cast<unsigned int>(perm);
        if (!utils::SetPermissions(path, mode)) {
            LogToUpgradeLog("Unable to repair permissions on " + path);
        }
        it = Settle(directoriesWithIncorrectPermissions, it,
                    utils::VerifyPermissions(path, mode, debug), debug,
                    "Correctly repaired permissions on " + path,
                    "ERROR: Unable to set correct permissions for  " + path);
    }

    for (auto it = directoriesWithNoCompression.begin();
         it != directoriesWithNoCompression.end();) {
        const std::string& path = *it;
        if (!utils::filesystem::EnableCompressionFlag(path)) {
            LogToUpgradeLog("Unable to set compression flag on " + path);
        }
        bool compressed = false;
        const bool flagged =
            utils::filesystem::CheckForCompressionFlag(path, compressed) && compressed;
        it = Settle(directoriesWithNoCompression, it, flagged, debug,
                    "Correctly enabled compression flag on " + path,
                    "ERROR: Unable to set compression flag for  " + path);
    }
    return true;
}

bool Validator::RepairLinks() { return RepairLinks(""); }

bool Validator::RepairLinks(const std::string& prefix) {
    for (auto it = linksToRepair.begin(); it != linksToRepair.end();) {
        const std::string& path = *it;
        std::string target;
        const Entry entry = LookUpEntry(db, kLinkTargetQuery, path, prefix, nullptr, &target);
        if (entry == Entry::kFail) return false;
        if (entry == Entry::kSkip) {
            ++it;
            continue;
        }
        // Only a link or a regular file gives way to the new link; anything
        // else standing there (a directory, say) makes the repair fail.
        const bool replaceable = utils::LinkExists(path, debug) || utils::FileExists(path);
        if (replaceable && debug) LogToUpgradeLog("Must remove before recreating " + path);
        const std::string staging = path + kLinkStagingSuffix;
        bool linked = false;
        if (replaceable || !PathPresent(path)) {
            ::unlink(staging.c_str());
            linked = ::symlink(target.c_str(), staging.c_str()) == 0 &&
                     ::rename(staging.c_str(), path.c_str()) == 0;
            if (!linked) ::unlink(staging.c_str());
        }
        it = Settle(linksToRepair, it, linked, debug,
                    "Successfully linked  " + path + " to " + target,
                    "ERROR: Unable to create " + path);
    }
    return true;
}

bool Validator::RepairFilePermissions() { return RepairFilePermissions(""); }

bool Validator::RepairFilePermissions(const std::string& prefix) {
    for (auto it = filesWithIncorrectPermissions.begin();
         it != filesWithIncorrectPermissions.end();) {
        const std::string& path = *it;
        int perm = 0;
        const Entry entry = LookUpEntry(db, kFilePermQuery, path, prefix, &perm, nullptr);
        if (entry == Entry::kFail) return false;
        if (entry == Entry::kSkip) {
            ++it;
            continue;
        }
        if (debug) LogToUpgradeLog("Attempting to write " + path);
        const auto mode = static_cast<unsigned int>(perm);
        if (!utils::SetPermissions(path, mode)) {
            LogToUpgradeLog("Unable to repair permissions on " + path);
        }
        it = Settle(filesWithIncorrectPermissions, it, utils::VerifyPermissions(path, mode, debug),
                    debug, "Repaired permissions on " + path,
                    "Failed to repair permissions on " + path);
    }
    return true;
}

}  // namespace vorn::upgrader
