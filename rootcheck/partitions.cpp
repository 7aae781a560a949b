// Raw partition images: checks against table `system` of the manifest, images
// from the database written to NAND or NOR (the bootloader whole, split over
// two partitions, or into files), and image files written to flash and read
// back.
#include "rootcheck/partitions.h"

#include <syslog.h>

#include <string>

#include "common/files.h"
#include "common/flash.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/sha1.h"
#include "manifest/open.h"
#include "manifest/schema.h"
#include "manifest/statements.h"

namespace vorn::upgrader {
namespace {

constexpr char kBootloaderName[] = "bootloader";
constexpr const char* kSplitFirstFile = paths::kBootloaderFirstHalf;
constexpr const char* kSplitSecondFile = paths::kBootloaderSecondHalf;
constexpr const char* kSingleFile = paths::kBootloaderWhole;

// The text goes to the system log exactly as written (no format is applied
// to it).
void SystemLog(int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); }

// The priority reaches only the system log; the upgrade log takes the bare text.
void BothLogs(int priority, const std::string& text) {
    SystemLog(priority, text);
    utils::LogToUpgradeLog(text);
}

// Prepares "SELECT <columns> FROM system WHERE name = ?" with the name bound.
bool PrepareSystemQuery(sqlite3* db, const char* columns, const std::string& name,
                        utils::SqliteStmt& statement) {
    const std::string sql = std::string("SELECT ") + columns + " FROM " + manifest::kSystemTable +
                            " WHERE name = ?";
    return manifest::PrepareLookup(db, sql.c_str(), name, statement);
}

// The first `system` row of a name as an image: its digest and its blob.
// The blob pointer stays valid while the statement is not stepped again.
struct ImageRow {
    std::string sha1sum;
    // The memory belongs to the SQLite statement, not to this struct. Null, with length 0, when
    // the column is NULL or an empty blob.
    const unsigned char* data = nullptr;
    unsigned int length = 0;
};

// kNoRow is kept apart from kFailed because the repair and write methods treat an image the
// manifest does not name as nothing to do and return true, while kFailed makes them return false.
enum class Lookup { kFailed, kNoRow, kFound };

Lookup LookupImage(sqlite3* db, const std::string& name, utils::SqliteStmt& statement,
                   ImageRow& row) {
    if (!PrepareSystemQuery(db, "sha1sum, file", name, statement)) return Lookup::kFailed;
    const manifest::WholeContent wholeImage(db);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return Lookup::kNoRow;
    if (sqlite3_data_count(statement.get()) < manifest::kSystemRow.columns) {
        manifest::ReportShortRow(manifest::kSystemRow);
        return Lookup::kFailed;
    }
    row.sha1sum = manifest::Text(statement.get(), 0);
    row.data = static_cast<const unsigned char*>(sqlite3_column_blob(statement.get(), 1));
    row.length = static_cast<unsigned int>(sqlite3_column_bytes(statement.get(), 1));
    return Lookup::kFound;
}

void ReportTooLarge() { SystemLog(LOG_DEBUG, "File is too large for partition"); }

void ReportBootloaderLength(bool debug, unsigned int length) {
    if (debug) {
        syslog(LOG_DEBUG, "Attempting to write bootloader with fileLength %d",
               static_cast<int>(length));
    }
}

// The bootloader row, refused (kFailed) when longer than maximum; the split
// writers give the 32-bit sum of their two sizes.
Lookup LookupBootloader(sqlite3* db, unsigned int maximum, bool debug, utils::SqliteStmt& statement,
                        ImageRow& row) {
    const Lookup found = LookupImage(db, kBootloaderName, statement, row);
    if (found != Lookup::kFound) return found;
    if (row.length > maximum) {
        ReportTooLarge();
        return Lookup::kFailed;
    }
    ReportBootloaderLength(debug, row.length);
    return Lookup::kFound;
}

// Writes the whole image at offset 0 and reads it back.
bool WriteWholeBootloader(const std::string& partition, const ImageRow& row) {
    // The read-back runs only after a successful write. It compares with the manifest's sha1sum,
    // not with a digest computed from the blob, so a blob that does not belong to its sha1sum
    // fails here too.
    if (utils::WriteBufferToNORPart(partition, 0, row.data, row.length) &&
        utils::sha1::ValidateNORPart(partition, 0, row.length, row.sha1sum)) {
        SystemLog(LOG_INFO, "Wrote bootloader to partition " + partition);
        return true;
    }
    SystemLog(LOG_ERR, "Failed to write bootloader to partition " + partition);
    return false;
}

bool BufferDigest(const unsigned char* data, unsigned int length, std::string& digest) {
    return utils::sha1::GenerateSHA1HashFromBuffer(data, length, digest);
}

// An unreadable image file gives size 0 and an empty digest; the callers go on
// with them and fail at the write or the read-back.
void ImageFileFigures(const std::string& imageFile, std::string& digest, unsigned int& size) {
    // The digest is taken from the file itself, so a later read-back shows that the flash equals
    // the file; it says nothing about the file matching the manifest.
    if (!utils::sha1::GenerateSHA1HashFromFile(imageFile, digest)) digest.clear();
    if (!utils::FileSize(imageFile, size)) size = 0;
}

// How the NAND and NOR partition checks differ.
struct PartitionCheckKind {
    // Returns true when the bytes read back have the expected digest; CheckPartitionImages inverts
    // it into mismatch.
    bool (*readBack)(const std::string& device, unsigned int offset, unsigned int length,
                     const std::string& expectedDigest);
    // A differing NAND partition is logged as an error and a NOR one as information. Only the log
    // differs: mismatch is set the same way for both.
    int mismatchPriority;
    const char* mismatchMessage;
};

constexpr PartitionCheckKind kNandCheck{utils::sha1::ValidateNANDPart, LOG_ERR,
                                        "NANDPartition hash does not match"};
constexpr PartitionCheckKind kNorCheck{utils::sha1::ValidateNORPart, LOG_INFO,
                                       "NORPartition hash does not match"};

// Reads back every `system` row of the name and compares it; mismatch tells
// the last row. False when the query cannot be run.
bool CheckPartitionImages(sqlite3* db, const std::string& partition, unsigned int offset,
                          const std::string& name, const PartitionCheckKind& kind,
                          unsigned int& checkedCount, bool& mismatch) {
    utils::SqliteStmt statement;
    if (!PrepareSystemQuery(db, "sha1sum, size", name, statement)) return false;
    const int step =
        manifest::EachRow(statement.get(), manifest::kSystemRow, [&](sqlite3_stmt* row) {
            ++checkedCount;
            const std::string sha1sum = manifest::Text(row, 0);
            const auto size = static_cast<unsigned int>(sqlite3_column_int(row, 1));
            mismatch = !kind.readBack(partition, offset, size, sha1sum);
            if (mismatch) SystemLog(kind.mismatchPriority, kind.mismatchMessage);
            return true;
        });
    // A step that fails is a query error, not the end of the rows.
    return step == SQLITE_DONE;
}

}  // namespace

bool ValidateNANDPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                           const std::string& name, bool& mismatch, unsigned int& checkedCount) {
    if (name.empty() || partition.empty()) {
        SystemLog(LOG_DEBUG, "NANDPartition must be specified");
        return false;
    }
    return CheckPartitionImages(db, partition, offset, name, kNandCheck, checkedCount, mismatch);
}

bool ValidateNORPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                          const std::string& name, bool& mismatch, unsigned int& checkedCount) {
    if (name.empty() || partition.empty()) return false;
    return CheckPartitionImages(db, partition, offset, name, kNorCheck, checkedCount, mismatch);
}

bool RepairNANDPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                         unsigned int maximumSize, const std::string& name) {
    utils::SqliteStmt statement;
    ImageRow row;
    const Lookup found = LookupImage(db, name, statement, row);
    if (found != Lookup::kFound) return found == Lookup::kNoRow;
    if (row.length > maximumSize) {
        ReportTooLarge();
        return false;
    }
    if (!utils::WriteBufferToNANDPart(partition, offset, row.data, row.length)) {
        SystemLog(LOG_DEBUG, "Failed to write " + name + " to " + partition);
        return false;
    }
    bool mismatch = true;
    unsigned int checked = 0;
    if (ValidateNANDPartition(db, partition, offset, name, mismatch, checked) && !mismatch) {
        SystemLog(LOG_DEBUG, "Replaced " + name + " on " + partition);
    } else {
        SystemLog(LOG_INFO, "Failed to validate " + name + " in " + partition);
    }
    return true;
}

bool RepairKernelPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                           unsigned int maximumSize) {
    return RepairNANDPartition(db, partition, offset, maximumSize, "kernel");
}

bool RepairFDTPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                        unsigned int maximumSize) {
    return RepairNANDPartition(db, partition, offset, maximumSize, "fdt");
}

bool WriteBootloader(sqlite3* db, const std::string& partition, unsigned int maximumSize,
                     bool debug) {
    utils::SqliteStmt statement;
    ImageRow row;
    const Lookup found = LookupBootloader(db, maximumSize, debug, statement, row);
    if (found != Lookup::kFound) return found == Lookup::kNoRow;
    return WriteWholeBootloader(partition, row);
}

bool WriteSplitBootloader(sqlite3* db, const std::string& firstPartition, unsigned int firstSize,
                          const std::string& secondPartition, unsigned int secondSize, bool debug) {
    utils::SqliteStmt statement;
    ImageRow row;
    const Lookup found = LookupBootloader(db, firstSize + secondSize, debug, statement, row);
    if (found != Lookup::kFound) return found == Lookup::kNoRow;
    if (row.length <= firstSize) return WriteWholeBootloader(firstPartition, row);

    const unsigned char* rest = row.data + firstSize;
    const unsigned int restLength = row.length - firstSize;
    if (!utils::WriteBufferToNORPart(firstPartition, 0, row.data, firstSize) ||
        !utils::WriteBufferToNORPart(secondPartition, 0, rest, restLength)) {
        return false;
    }
    std::string firstDigest;
    std::string secondDigest;
    (void)BufferDigest(row.data, firstSize, firstDigest);
    (void)BufferDigest(rest, restLength, secondDigest);
    return utils::sha1::ValidateNORPart(firstPartition, 0, firstSize, firstDigest) &&
           utils::sha1::ValidateNORPart(secondPartition, 0, restLength, secondDigest);
}

bool WriteSplitBootloaderToFiles(sqlite3* db, unsigned int firstSize, unsigned int secondSize,
                                 bool debug) {
    utils::SqliteStmt statement;
    ImageRow row;
    const Lookup found = LookupBootloader(db, firstSize + secondSize, debug, statement, row);
    if (found != Lookup::kFound) return found == Lookup::kNoRow;
    if (row.length > firstSize) {
        const bool written = utils::WriteBufferToFile(kSplitFirstFile, row.data, firstSize) &&
                             utils::WriteBufferToFile(kSplitSecondFile, row.data + firstSize,
                                                      row.length - firstSize);
        if (written) {
            SystemLog(LOG_INFO, "Wrote bootloader to files /tmp/bl_one & bl_two");
        } else {
            SystemLog(LOG_ERR, "Failed to write bootloader to files /tmp/bl_one & bl_two");
        }
        return written;
    }
    if (utils::WriteBufferToFile(kSingleFile, row.data, row.length)) {
        SystemLog(LOG_INFO, "Wrote bootloader to file /tmp/bl_single");
        return true;
    }
    SystemLog(LOG_ERR, "Failed to write bootloader to file /tmp/bl_single");
    return false;
}

bool RepairNANDPartitionFromFile(const std::string& partition, unsigned int offset,
                                 unsigned int maximumSize, const std::string& imageFile,
                                 bool debug) {
    std::string digest;
    unsigned int size = 0;
    ImageFileFigures(imageFile, digest, size);
    if (size > maximumSize) {
        ReportTooLarge();
        utils::LogToUpgradeLog("File is too large for nand partition");
        return false;
    }
    if (debug)
        utils::LogToUpgradeLog("Attempting to write nand with fileLength " + std::to_string(size));
    if (!utils::WriteFileToNANDPart(partition, offset, imageFile, size)) {
        BothLogs(LOG_DEBUG, "Failed to write " + imageFile + " to " + partition);
        return false;
    }
    // The result is the write's: a failed read-back is only reported.
    if (utils::sha1::ValidateNANDPart(partition, offset, size, digest)) {
        BothLogs(LOG_DEBUG, "Replaced " + imageFile + " on " + partition);
    } else {
        BothLogs(LOG_INFO, "Failed to validate " + imageFile + " in " + partition);
    }
    return true;
}

bool WriteNORFlashFromFile(const std::string& partition, unsigned int offset,
                           unsigned int maximumSize, const std::string& imageFile, bool debug) {
    utils::LogToUpgradeLog("Start bootloader write");
    std::string digest;
    unsigned int size = 0;
    ImageFileFigures(imageFile, digest, size);
    if (size > maximumSize) {
        BothLogs(LOG_DEBUG, "File is too large for partition");
        return false;
    }
    if (debug) {
        BothLogs(LOG_DEBUG,
                 "Attempting to write nor flash with fileLength " + std::to_string(size));
    }
    if (!utils::WriteFileToNORPart(partition, offset, imageFile, size)) {
        BothLogs(LOG_ERR, "Failed to write file to partition " + partition);
        return false;
    }
    if (!utils::sha1::ValidateNORPart(partition, offset, size, digest)) {
        BothLogs(LOG_ERR, "Failed to validate file, after write, to partition " + partition);
        return false;
    }
    BothLogs(LOG_INFO, "Wrote file to partition " + partition);
    return true;
}

}  // namespace vorn::upgrader
