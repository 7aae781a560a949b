// What earlier releases shipped and this one dropped (the manifest's dropped
// table): removed by the upgrade run while each entry is still what a
// release shipped, reported by rootcheck --verify. Nothing the table does
// not list is ever removed, no link is followed, nothing on another file
// system than / is touched, and a directory goes only once it is empty.
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

namespace vorn::upgrader {

struct DroppedFinding {
    enum State {
        kAbsent,           // nothing there (or only through a link): nothing to do
        kAsShipped,        // still what a release shipped: removed, or to be removed
        kChanged,          // of another kind, content or target than any release shipped: kept
        kHoldsOthers,      // a directory that holds entries the table does not list: kept
        kOtherFileSystem,  // lies on another file system than /: kept
        kUnknown,          // could not be examined or removed (error says why)
    } state = kAbsent;
    std::string path;
    std::string kind;  // what stands there: directory, file, link, char, block, fifo, socket
    int error = 0;
};

// The listed entries, deepest first, each examined through the no-follow
// walk. With remove, an entry found as shipped is removed at once (so its
// directory can follow), and every finding other than kAbsent is logged:
// one line per removal, per kept entry and per failure, between a first
// and a closing line. Without remove nothing changes, and a directory
// counts as empty when all it holds would be removed. False only when the
// table cannot be read; a manifest without the table has nothing listed.
[[nodiscard]] bool ExamineDroppedEntries(sqlite3* db, bool remove,
                                         std::vector<DroppedFinding>& findings);

// The sentence a kept entry is named with, in the log and in verify's report.
std::string KeptReason(DroppedFinding::State state);

}  // namespace vorn::upgrader
