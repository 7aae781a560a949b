// The Validator: compares the live root filesystem with the manifest
// database, keeps the repair lists and the space figures, and repairs what
// differs. One object per run, created by FSValidator::Run on the database
// handle it opened; the handle is borrowed and never closed here.
//
// Where the members are defined:
//   validator.cpp   state, space figures, repair-list queries, Report
//   validate.cpp    ValidateDirectories, ValidateFiles, ValidateLinks
//   repair.cpp      RepairDirectories, RepairLinks, RepairFilePermissions
//   extract.cpp     ExtractFiles, UpdateFiles (and the blob decoding helper)
//   partitions.cpp  the partition image operations (flash layer)
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "rootcheck/digest_cache.h"

namespace vorn::upgrader {

// An ordered set of absolute paths: byte-wise ascending (std::string's <
// compares as unsigned char), no duplicates, so a parent directory always
// comes before everything beneath it.
using RepairList = std::set<std::string>;

// A file's path -> the path of its extracted, verified copy (path + ".tmp").
// Owned by the caller of ExtractFiles/UpdateFiles.
using UpdateMap = std::map<std::string, std::string>;

// The free-space test: available >= required * 1.2, computed in double
// precision so the product is neither truncated nor wrapped.
bool EnoughSpaceFor(unsigned int available, unsigned int required);

// What the repair lists still hold, by kind of entry: what still differs
// from the manifest after the repairs.
struct RemainingRepairs {
    std::size_t directories = 0, files = 0, links = 0;
};

class Validator {
public:
    Validator(sqlite3* db, bool debug);
    ~Validator();
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    // Measures the free space: exactly CheckFreeSpace().
    bool Init();
    // Does nothing: the driver closes the database itself.
    void Close();
    void Debug(bool debug);
    bool Debug() const;

    // spaceAvailable := free bytes of "/" (0 when they cannot be measured;
    // then "Unable to calculate free space" is logged and the result is false).
    bool CheckFreeSpace();
    unsigned int SpaceAvailable() const;
    unsigned int SpaceRequired() const;
    unsigned int SpaceRequiredForExtraction() const;
    bool EnoughSpaceAvailable() const;
    bool EnoughSpaceAvailableForExtraction() const;

    // directoriesToRepair or directoriesWithIncorrectPermissions non-empty
    // (directories only missing the compression flag do not count).
    bool DirsToRepair() const;
    // filesToRepair or filesWithIncorrectPermissions non-empty.
    bool FilesToRepair() const;
    bool LinksToRepair() const;
    // Number of entries in filesToRepair and filesWithIncorrectPermissions;
    // the driver's repair loops stop when a pass does not lower it.
    std::size_t FileEntriesToRepair() const;
    // Distinct entries still listed: directories (missing, wrong permissions,
    // or only without the compression flag the manifest asks for), files
    // (content or permissions), links.
    RemainingRepairs Remaining() const;
    // Empties every list but directoriesWithNoCompression; counters and space
    // figures are kept.
    void ClearRepairList();

    // The summary lines, one upgrade log line each.
    void Report() const;
    std::vector<std::string> ReportLines() const;

    // validate.cpp: fill the repair lists; true when the pass ran to its end.
    bool ValidateDirectories();
    bool ValidateFiles();
    bool ValidateFiles(const std::string& prefix);
    bool ValidateLinks();
    bool ValidateLinks(const std::string& prefix);

    // repair.cpp: consume the repair lists.
    bool RepairDirectories();
    bool RepairLinks();
    bool RepairLinks(const std::string& prefix);
    bool RepairFilePermissions();
    bool RepairFilePermissions(const std::string& prefix);

    // extract.cpp: decode listed files into path + ".tmp" and put them in place.
    bool ExtractFiles(UpdateMap& updates);
    bool ExtractFiles(const std::string& prefix, UpdateMap& updates);
    bool UpdateFiles(UpdateMap& updates);
    bool UpdateFiles(const std::string& prefix, UpdateMap& updates);

    // partitions.cpp (flash layer): raw partition images of table `system`
    // and image files written to flash. The bootloader phase uses
    // WriteNORFlashFromFile; the others complete the interface.
    bool ValidateNANDPartition(const std::string& partition, unsigned int offset,
                               const std::string& name, bool& mismatch);
    bool ValidateNORPartition(const std::string& partition, unsigned int offset,
                              const std::string& name, bool& mismatch);
    bool RepairNANDPartition(const std::string& partition, unsigned int offset,
                             unsigned int maximumSize, const std::string& name);
    bool RepairKernelPartition(const std::string& partition, unsigned int offset,
                               unsigned int maximumSize);
    bool RepairFDTPartition(const std::string& partition, unsigned int offset,
                            unsigned int maximumSize);
    bool WriteBootloader(const std::string& partition, unsigned int maximumSize);
    bool WriteSplitBootloader(const std::string& firstPartition, unsigned int firstSize,
                              const std::string& secondPartition, unsigned int secondSize);
    bool WriteSplitBootloaderToFiles(unsigned int firstSize, unsigned int secondSize);
    bool RepairNANDPartitionFromFile(const std::string& partition, unsigned int offset,
                                     unsigned int maximumSize, const std::string& imageFile);
    bool RepairKernelPartitionFromFile(const std::string& partition, unsigned int offset,
                                       unsigned int maximumSize, const std::string& imageFile);
    bool RepairFDTPartitionFromFile(const std::string& partition, unsigned int offset,
                                    unsigned int maximumSize, const std::string& imageFile);
    bool WriteNORFlashFromFile(const std::string& partition, unsigned int offset,
                               unsigned int maximumSize, const std::string& imageFile);

    // Read-only views of the repair lists, for reports and tests.
    const RepairList& DirectoriesToRepairList() const { return directoriesToRepair; }
    const RepairList& DirectoriesWithIncorrectPermissionsList() const {
        return directoriesWithIncorrectPermissions;
    }
    const RepairList& DirectoriesWithNoCompressionList() const {
        return directoriesWithNoCompression;
    }
    const RepairList& FilesToRepairList() const { return filesToRepair; }
    const RepairList& FilesWithIncorrectPermissionsList() const {
        return filesWithIncorrectPermissions;
    }
    const RepairList& LinksToRepairList() const { return linksToRepair; }
    unsigned int CheckedCount() const { return checkedCount; }
    unsigned int RequiredUpdateCount() const { return requiredUpdateCount; }

protected:
    // Inserts path into list; a duplicate is logged as path + duplicateText
    // (whatever debug says) and leaves the list as it was.
    void InsertForRepair(RepairList& list, const std::string& path, const char* duplicateText);

    bool debug;
    RepairList directoriesToRepair;
    RepairList directoriesWithIncorrectPermissions;
    RepairList directoriesWithNoCompression;
    RepairList filesToRepair;
    RepairList filesWithIncorrectPermissions;
    RepairList linksToRepair;
    // Counters and figures wrap modulo 2^32 and are never reset.
    unsigned int checkedCount = 0;
    unsigned int requiredUpdateCount = 0;
    unsigned int spaceAvailable = 0;
    unsigned int spaceRequired = 0;
    unsigned int spaceRequiredForExtraction = 0;
    sqlite3* db;
    // Digests of files this run hashed or wrote (see digest_cache.h).
    DigestCache digests;
};

}  // namespace vorn::upgrader
