// Replacing files: ExtractFiles decodes the listed files from the manifest
// into verified copies beside them (path + ".tmp"), UpdateFiles renames the
// copies into place.
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/sha1.h"
#include "common/xz.h"
#include "rootcheck/sql.h"
#include "rootcheck/validator.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

// The content itself is not selected: it is read from its row in pieces
// through an incremental blob handle, so a large file is never held whole.
// typeof(file) loads no content but still makes a table without the column
// fail to prepare, as a query that selected the content would.
constexpr const char kFilesQuery[] =
    "SELECT path, perm, sha1sum, size, rowid, typeof(file) FROM files";
// A table without rowids cannot be read incrementally; its content is then
// selected with the row.
constexpr const char kFilesWholeContentQuery[] =
    "SELECT path, perm, sha1sum, size, file FROM files";
constexpr const char kCopySuffix[] = ".tmp";
// Progress is logged, and the file systems flushed, every this many files.
constexpr unsigned int kExtractedBatch = 1000;

bool HasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Where a row's compressed content is read from: its blob through an
// incremental handle (rowid), or the column's value held in memory.
struct Content {
    sqlite3* db = nullptr;
    sqlite3_int64 rowid = 0;
    bool incremental = true;
    const void* data = nullptr;
    std::size_t length = 0;
};

// Opens the `file` blob of the row read-only; an empty handle when the row
// holds no blob (NULL), which then decodes as empty input and fails.
utils::SqliteBlob OpenContent(sqlite3* db, sqlite3_int64 rowid) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db, "main", "files", "file", rowid, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return utils::SqliteBlob();
    }
    return utils::SqliteBlob(blob);
}

// Decodes the row's content into path + ".tmp" (created with perm, the
// compression flag set before any content) and records the pair in updates.
// True when the content was decoded completely and the pair is new.
// written names the file that received the content: the copy, or the path
// itself when the copy's name was taken by a running program.
bool DecompressBlobToFile(const std::string& path, unsigned int perm, const Content& content,
                          bool debug, UpdateMap& updates, std::string& written) {
    const std::string copy = path + kCopySuffix;
    utils::xz::Destination destination;
    destination.path = copy;
    destination.busyFallback = path;
    destination.mode = perm;
    destination.reportBusy = debug;
    destination.compress = true;
    bool decoded = false;
    if (content.incremental) {
        const utils::SqliteBlob blob = OpenContent(content.db, content.rowid);
        decoded = utils::xz::DecodeBlobToFile(destination, blob.get(), written);
    } else {
        decoded = utils::xz::DecodeBufferToFile(destination, content.data, content.length, written);
    }
    if (!decoded) {
        // A partial copy is of no use and takes room the next files need.
        if (written == copy) ::unlink(copy.c_str());
        return false;
    }
    const auto [existing, added] = updates.emplace(path, copy);
    if (added) return true;
    LogToUpgradeLog(path + " already exists in map of files to update.\nExisting combo: " +
                    existing->first + "/" + existing->second);
    LogToUpgradeLog("Unexpected exit from decompression code");
    return false;
}

void LogExtracted(unsigned int count, std::size_t total) {
    LogToUpgradeLog("Extracted " + std::to_string(count) + " of " + std::to_string(total) +
                    " updated files");
}

}  // namespace

bool Validator::ExtractFiles(UpdateMap& updates) { return ExtractFiles("", updates); }

bool Validator::ExtractFiles(const std::string& prefix, UpdateMap& updates) {
    if (!CheckFreeSpace()) return false;
    utils::SqliteStmt statement;
    Content content;
    content.db = db;
    content.incremental = sql::PrepareSelect(db, kFilesQuery, prefix, statement);
    if (!content.incremental &&
        !sql::PrepareSelect(db, kFilesWholeContentQuery, prefix, statement)) {
        return false;
    }
    const std::size_t total = filesToRepair.size();
    unsigned int count = 0;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = statement.get();
        if (sqlite3_data_count(row) < 5) {
            LogToUpgradeLog("Not enough columns returned");
            return false;
        }
        const std::string path = sql::Text(row, 0);
        const auto perm = static_cast<unsigned int>(sqlite3_column_int(row, 1));
        const std::string sha1sum = sql::Text(row, 2);
        const auto size = static_cast<unsigned int>(sqlite3_column_int(row, 3));

        // Measured once at the start of the pass: the update that follows
        // frees the old files' space, and the next pass goes on from here.
        if (spaceAvailable <= size) break;
        const auto listed = filesToRepair.find(path);
        if (listed == filesToRepair.end()) continue;

        if (debug) LogToUpgradeLog("Attempting to write " + path);
        if (content.incremental) {
            content.rowid = sqlite3_column_int64(row, 4);
        } else {
            content.data = sqlite3_column_blob(row, 4);
            content.length = static_cast<std::size_t>(sqlite3_column_bytes(row, 4));
        }
        std::string written;
        if (!DecompressBlobToFile(path, perm, content, debug, updates, written)) {
            // The file stays listed for the next pass; the others go on.
            LogToUpgradeLog("Failed to write " + path);
            continue;
        }
        const std::string copy = updates[path];
        if (!utils::sha1::VerifyFileHash(copy, sha1sum, debug)) {
            LogToUpgradeLog("Failed to verify " + path);
            updates.erase(path);
            if (written == copy) ::unlink(copy.c_str());
            return false;
        }
        filesToRepair.erase(listed);
        ++count;
        if (count % kExtractedBatch == 0) {
            LogExtracted(count, total);
            ::sync();
        }
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) return false;
    statement.reset();
    if (count % kExtractedBatch != 0) LogExtracted(count, total);
    ::sync();
    return true;
}

bool Validator::UpdateFiles(UpdateMap& updates) { return UpdateFiles("", updates); }

bool Validator::UpdateFiles(const std::string& prefix, UpdateMap& updates) {
    LogToUpgradeLog("Starting to update required upgrade files");
    ::sync();
    for (auto it = updates.begin(); it != updates.end();) {
        if (!prefix.empty() && !HasPrefix(it->first, prefix)) {
            ++it;
            continue;
        }
        if (utils::FileExists(it->second)) {
            // One rename replaces the old file: the path names the old or the
            // new file at every moment, never nothing (it may be the shell or
            // the C library).
            ::rename(it->second.c_str(), it->first.c_str());
        } else {
            LogToUpgradeLog("Unable to find " + it->second);
        }
        it = updates.erase(it);
    }
    ::sync();
    LogToUpgradeLog("Finished updating required upgrade files");
    return true;
}

}  // namespace vorn::upgrader
