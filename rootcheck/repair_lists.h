// What a validation of the tree found, as values: the repair lists with the
// questions the driver asks of them, and the space figures with the tests
// that judge them. The Validator fills and consumes both (validator.h);
// the driver and rootcheck --verify only read them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/attributes.h"

namespace vorn::upgrader {

// An ordered set of absolute paths: byte-wise ascending (std::string's <
// compares as unsigned char), no duplicates, so a parent directory always
// comes before everything beneath it.
using RepairList = std::set<std::string>;

// Ends one step of a walk over list: a confirmed repair leaves the list
// (done is a debug line), anything else stays listed and failed is logged.
// The iterator of the next entry.
RepairList::iterator Settle(RepairList& list, RepairList::iterator it, bool confirmed, bool debug,
                            const std::string& done, const std::string& failed);

// What the repair lists still hold, by kind of entry: what still differs
// from the manifest after the repairs.
struct RemainingRepairs {
    std::size_t directories = 0, files = 0, links = 0;
};

struct RepairLists {
    // The kinds of manifest entry the extension passes tell apart.
    enum class EntryKind { kDirectory, kFile, kLink, kNode };
    // What the manifest wants for an entry the extension listed, kept from
    // the validation for its repair.
    struct Wanted {
        EntryKind kind = EntryKind::kFile;
        utils::OwnerMode attributes;
        unsigned int nodeType = 0;  // S_IFCHR, S_IFBLK or S_IFIFO
        dev_t device = 0;
        std::string target;  // hard links: the files row it shares its inode with
    };

    // directoriesToRepair or directoriesWithIncorrectPermissions non-empty
    // (directories only missing the compression flag do not count).
    bool DirsToRepair() const;
    // filesToRepair or filesWithIncorrectPermissions non-empty.
    bool FilesToRepair() const;
    bool LinksToRepair() const;
    // One of the extension's lists non-empty.
    bool ExtensionToRepair() const;
    // Number of entries in filesToRepair and filesWithIncorrectPermissions;
    // the driver's repair loops stop when a pass does not lower it.
    std::size_t FileEntriesToRepair() const;
    // Distinct entries still listed: directories (missing, wrong permissions,
    // or only without the compression flag the manifest asks for), files
    // (content or permissions), links. The extension's findings count with
    // the entries they belong to.
    RemainingRepairs Remaining() const;
    // Empties every list but directoriesWithNoCompression, before the tree
    // is validated again.
    void ClearForRevalidation();

    RepairList directoriesToRepair;
    RepairList directoriesWithIncorrectPermissions;
    RepairList directoriesWithNoCompression;
    RepairList filesToRepair;
    RepairList filesWithIncorrectPermissions;
    RepairList linksToRepair;
    // Extension lists: entries of the right kind (and content) whose owner,
    // whole mode or xattrs differ; nodes missing or differing; hard links
    // that are not the same inode as their target.
    RepairList attributesToRepair;
    RepairList nodesToRepair;
    RepairList hardlinksToRepair;
    // files rows where validation found an entry of another kind; counted
    // as replaced once a regular file stands there.
    RepairList filesOfAnotherKind;
    // Staging entries an interrupted run left beside entries in place.
    RepairList leftoverStaging;
    // The extension's entries listed above -> what the manifest wants there.
    std::map<std::string, Wanted> wantedByPath;
};

// The space figures of a run, 64-bit byte counts so that files of several
// GiB neither wrap the requirement nor cap the free space. available: free
// bytes of "/" as last measured (0 when they could not be); required: what
// the replacements need beyond the files they replace; requiredForExtraction:
// the whole size of every file to extract beside its old one.
struct SpaceFigures {
    std::uint64_t available = 0;
    std::uint64_t required = 0;
    std::uint64_t requiredForExtraction = 0;
};

// The free-space test: available >= required * 1.2, computed in double
// precision so the product is neither truncated nor wrapped.
bool EnoughSpaceFor(std::uint64_t available, std::uint64_t required);
// The test applied to the figures: for the repairs, and for the extraction.
bool EnoughSpace(const SpaceFigures& space);
bool EnoughSpaceForExtraction(const SpaceFigures& space);

}  // namespace vorn::upgrader
