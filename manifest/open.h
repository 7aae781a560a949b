// The one way a manifest database is opened for reading (rootcheck, its
// --verify, fwpack inspect and diff): sealed, so that the signed file and
// nothing beside it decides what is read.
//
//   - immutable=1, read only: no rollback journal, WAL or shared-memory
//     file is looked at, created or replayed, so a side file planted next
//     to the manifest cannot roll its pages back or forward;
//   - the file must be a regular file with the header of rollback-journal
//     mode (a WAL-mode file would be read differently by a reader that does
//     look at its -wal);
//   - only plain tables: a view, trigger or virtual table (or a table with
//     generated columns) anywhere in the schema refuses the file, so every
//     pass sees the very rows the whole-manifest check saw;
//   - trusted_schema off, the defensive configuration, no extension
//     loading, no views or triggers at all on the connection;
//   - no value longer than kMaxValueBytes is ever materialised: SQLite
//     refuses it (SQLITE_TOOBIG) before allocating. Content blobs are read
//     incrementally or inside a WholeContent scope.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/handles.h"

namespace vorn::manifest {

// The longest text or blob value the connection hands out (a path may be
// far longer than PATH_MAX and still be installed; the kernel's own limit on
// an xattr value is the same 64 KiB).
inline constexpr int kMaxValueBytes = 65536;

// The start of the one line that refuses a manifest before anything changes.
inline constexpr const char kRejected[] = "Manifest rejected before any change: ";

// Opens path sealed as above. False, db untouched, with problem set to one
// line: starting with kRejected when the file breaks one of the rules, or
// "cannot open PATH: REASON" when SQLite cannot read it at all. Outside
// values in problem are escaped.
[[nodiscard]] bool OpenManifest(const std::string& path, upgrader::utils::SqliteDb& db,
                                std::string& problem);

// Lifts the value bound while whole content blobs (boot images, contents of
// a table without rowids) are fetched into memory; restores it on leaving.
class WholeContent {
public:
    explicit WholeContent(sqlite3* db);
    ~WholeContent();
    WholeContent(const WholeContent&) = delete;
    WholeContent& operator=(const WholeContent&) = delete;

private:
    sqlite3* db_;
    int previous_;
};

}  // namespace vorn::manifest
