// The three validation passes: compare the live filesystem with the tables
// dirs, files and links and record every difference in the repair lists.
// Nothing on disk changes here.
#include <string>

#include "common/attributes.h"
#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/sha1.h"
#include "rootcheck/sql.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

constexpr const char kDirsQuery[] = "SELECT path, perm FROM dirs";
constexpr const char kFilesQuery[] = "SELECT path, perm, sha1sum, size FROM files";
constexpr const char kLinksQuery[] = "SELECT path, target FROM links";

constexpr const char kDuplicateDirectory[] = " already exists in directories to repair";
constexpr const char kDuplicateDirectoryPermissions[] =
    " already exists in directories with incorrect permissions";
constexpr const char kDuplicateNoCompression[] = " already exists in directories with no compression";
constexpr const char kDuplicateFile[] = " already exists in files to repair";
constexpr const char kDuplicateFilePermissions[] = " already exists in files with incorrect permissions";
constexpr const char kDuplicateLink[] = " already exists in links to repair";

}  // namespace

bool Validator::ValidateDirectories() {
    utils::SqliteStmt statement;
    if (!sql::PrepareSelect(db, kDirsQuery, "", statement)) return false;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = statement.get();
        if (sqlite3_data_count(row) < 2) {
            LogToUpgradeLog("Directory validation expects path and permissions");
            return false;
        }
        const std::string path = sql::Text(row, 0);
        const auto perm = static_cast<unsigned int>(sqlite3_column_int(row, 1));
        ++checkedCount;
        bool needsUpdate = false;
        if (!utils::DirectoryExists(path)) {
            if (debug) LogToUpgradeLog(path + " does not exist");
            InsertForRepair(directoriesToRepair, path, kDuplicateDirectory);
            InsertForRepair(directoriesWithNoCompression, path, kDuplicateNoCompression);
            needsUpdate = true;
        } else if (!utils::VerifyPermissions(path, perm, debug)) {
            if (debug) LogToUpgradeLog("Incorrect permissions for " + path);
            InsertForRepair(directoriesWithIncorrectPermissions, path,
                            kDuplicateDirectoryPermissions);
            needsUpdate = true;
        }
        bool compressed = false;
        if (utils::filesystem::CheckForCompressionFlag(path, compressed) && !compressed) {
            if (debug) LogToUpgradeLog("Compression flag not set for " + path);
            InsertForRepair(directoriesWithNoCompression, path, kDuplicateNoCompression);
            needsUpdate = true;
        }
        if (needsUpdate) ++requiredUpdateCount;
    }
    return step == SQLITE_DONE;
}

bool Validator::ValidateFiles() { return ValidateFiles(""); }

bool Validator::ValidateFiles(const std::string& prefix) {
    utils::SqliteStmt statement;
    if (!sql::PrepareSelect(db, kFilesQuery, prefix, statement)) return false;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = statement.get();
        if (sqlite3_data_count(row) < 4) {
            LogToUpgradeLog("Not enough columns returned");
            return false;
        }
        const std::string path = sql::Text(row, 0);
        const auto perm = static_cast<unsigned int>(sqlite3_column_int(row, 1));
        const std::string sha1sum = sql::Text(row, 2);
        const auto newSize = static_cast<unsigned int>(sqlite3_column_int(row, 3));
        unsigned int currentSize = 0;
        bool compressed = false;
        ++checkedCount;

        if (!utils::FileExists(path)) {
            if (debug) LogToUpgradeLog(path + " does not exist");
            ++requiredUpdateCount;
            InsertForRepair(filesToRepair, path, kDuplicateFile);
            spaceRequired += newSize;
            spaceRequiredForExtraction += newSize;
            if (debug) LogToUpgradeLog(path + " requires " + std::to_string(newSize) + " bytes.");
            continue;
        }

        const bool sizeDiffers = utils::FileSize(path, currentSize) && currentSize != newSize;
        const bool replace =
            sizeDiffers ||
            (utils::filesystem::CheckForCompressionFlag(path, compressed) && !compressed) ||
            !utils::sha1::VerifyFileHash(path, sha1sum, debug);
        if (!replace) {
            if (utils::VerifyPermissions(path, perm, debug)) continue;
            if (debug) LogToUpgradeLog(path + "has the incorrect permissions");
            ++requiredUpdateCount;
            InsertForRepair(filesWithIncorrectPermissions, path, kDuplicateFilePermissions);
            continue;
        }

        if (debug) {
            std::string reason;
            if (currentSize != newSize) {
                reason = " size differences " + std::to_string(currentSize) + " vs " +
                         std::to_string(newSize);
            } else if (!compressed) {
                reason = " no compression enabled";
            } else {
                reason = " hash differences";
            }
            LogToUpgradeLog(path + " must be replaced due to " + reason);
        }
        ++requiredUpdateCount;
        InsertForRepair(filesToRepair, path, kDuplicateFile);
        spaceRequiredForExtraction += newSize;
        if (currentSize == 0) {
            LogToUpgradeLog("Unable to find file size for " + path);
            spaceRequired += newSize;
            if (debug) LogToUpgradeLog(path + " requires " + std::to_string(newSize) + " bytes.");
        } else if (currentSize < newSize) {
            const unsigned int extra = newSize - currentSize;
            spaceRequired += extra;
            if (debug) {
                LogToUpgradeLog(path + " requires " + std::to_string(extra) + " extra bytes.");
            }
        }
    }
    if (step != SQLITE_DONE) return false;
    LogToUpgradeLog("Validated " + std::to_string(checkedCount) + " files, " +
                    std::to_string(requiredUpdateCount) + " require updates.\n" +
                    "Extra space required is " + std::to_string(spaceRequired) + "\n" +
                    "Extra space required for extraction is " +
                    std::to_string(spaceRequiredForExtraction));
    return true;
}

bool Validator::ValidateLinks() { return ValidateLinks(""); }

bool Validator::ValidateLinks(const std::string& prefix) {
    utils::SqliteStmt statement;
    if (!sql::PrepareSelect(db, kLinksQuery, prefix, statement)) return false;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = statement.get();
        if (sqlite3_data_count(row) < 2) {
            LogToUpgradeLog("Not enough columns returned");
            return false;
        }
        const std::string path = sql::Text(row, 0);
        const std::string target = sql::Text(row, 1);
        ++checkedCount;
        if (utils::LinkExists(path, debug)) {
            if (utils::VerifyLink(path, target, debug)) continue;
            if (debug) LogToUpgradeLog("Incorrect link target for " + path);
        } else if (debug) {
            LogToUpgradeLog("Attempting to create " + path);
        }
        ++requiredUpdateCount;
        InsertForRepair(linksToRepair, path, kDuplicateLink);
    }
    return step == SQLITE_DONE;
}

}  // namespace vorn::upgrader
