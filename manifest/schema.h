// The manifest database format shared by rootcheck (which reads it) and
// fwpack (which writes it): table and column names, and the optional
// root-filesystem extension. docs/manifest.md is the format's reference.
//
// The extension is in effect only when the marker row
// (manifestInfo.name = kRootfsMarkerName, value = kRootfsVersion) is there.
// Without it a database is read exactly as the base format says, whatever
// further columns or tables it holds.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace vorn::manifest {

// Base tables.
inline constexpr const char kDirsTable[] = "dirs";
inline constexpr const char kFilesTable[] = "files";
inline constexpr const char kLinksTable[] = "links";
// The largest size a files row holds (the device reads it as 32 bits).
inline constexpr std::uint64_t kLargestFileBytes = 0xffffffffull;

// Board tables: the boot images and which board takes which.
//   system(name TEXT, sha1sum TEXT, size INTEGER, file BLOB)
//   systemFile(id INTEGER PRIMARY KEY, name TEXT, sha1sum TEXT, file BLOB, size INTEGER)
//   fileType(id INTEGER PRIMARY KEY, type TEXT)
//   systemMap(systemFileID, file_type, mainboard_id, mainboard_rev, mainboard_mod,
//             subboard_id, subboard_rev, subboard_mod)
inline constexpr const char kSystemTable[] = "system";
inline constexpr const char kSystemFileTable[] = "systemFile";
inline constexpr const char kFileTypeTable[] = "fileType";
inline constexpr const char kSystemMapTable[] = "systemMap";
// The systemFile name that, with size 0 and no content, keeps the image the
// device has (the board file's word for it too).
inline constexpr const char kDoNotChange[] = "DoNotChange";

// Extension marker: one row of table manifestInfo(name TEXT PRIMARY KEY, value TEXT).
inline constexpr const char kInfoTable[] = "manifestInfo";
inline constexpr const char kRootfsMarkerName[] = "rootfs";
inline constexpr const char kRootfsVersion[] = "1";

// Extension columns on dirs, files and links (links take only the owner).
// NULL in a row means "not carried for this entry": the attribute is then
// neither compared nor changed.
//   mode  INTEGER  st_mode & 07777: the nine access bits plus set-user-ID,
//                  set-group-ID and sticky. perm still holds mode & 0777.
//   uid   INTEGER  numeric owner
//   gid   INTEGER  numeric group
inline constexpr const char kModeColumn[] = "mode";
inline constexpr const char kUidColumn[] = "uid";
inline constexpr const char kGidColumn[] = "gid";

// Extension tables.
//   nodes(path TEXT, kind TEXT, major INTEGER, minor INTEGER,
//         mode INTEGER, uid INTEGER, gid INTEGER)
//     device nodes and FIFOs; kind is one of kNodeKind*; major and minor
//     are 0 for a FIFO; mode is st_mode & 07777.
//   hardlinks(path TEXT, target TEXT)
//     path is a further name of the regular file target, which is a files
//     row; path itself has no files row. Content and attributes are the
//     target's.
//   xattrs(path TEXT, name TEXT, value BLOB)
//     extended attributes of the security. and user. namespaces for rows of
//     dirs, files and nodes. With the table present, the attributes of
//     those namespaces on such a path are exactly its rows: one the device
//     has and the table does not is removed.
//   mountPoints(path TEXT)
//     directories (each also a dirs row) that the device mounts a file
//     system on: only their existence is checked; their mode, owner and
//     contents belong to what is mounted there.
inline constexpr const char kNodesTable[] = "nodes";
inline constexpr const char kHardlinksTable[] = "hardlinks";
inline constexpr const char kXattrsTable[] = "xattrs";
inline constexpr const char kMountPointsTable[] = "mountPoints";

// What an earlier release shipped and this one no longer has, so that an
// upgrade removes it while it is still as shipped (docs/manifest.md).
//   dropped(path TEXT, kind TEXT, sha1sum TEXT, target TEXT)
//     kind is one of kDroppedKind* or kNodeKind*; sha1sum is the content
//     digest of a file (NULL otherwise), target the stored text of a link
//     (NULL otherwise). A path may have several rows, one for each form
//     earlier releases shipped; the device's entry is removed when it is
//     any one of them.
inline constexpr const char kDroppedTable[] = "dropped";
inline constexpr const char kDroppedKindDirectory[] = "directory";
inline constexpr const char kDroppedKindFile[] = "file";
inline constexpr const char kDroppedKindLink[] = "link";

inline constexpr const char kNodeKindChar[] = "char";
inline constexpr const char kNodeKindBlock[] = "block";
inline constexpr const char kNodeKindFifo[] = "fifo";

// The xattr namespaces the extension carries.
inline constexpr const char kSecurityXattrPrefix[] = "security.";
inline constexpr const char kUserXattrPrefix[] = "user.";

// What one database carries, found out once per run.
struct Extensions {
    bool rootfs = false;  // the marker row with kRootfsVersion
    bool dirMode = false, dirOwner = false;
    bool fileMode = false, fileOwner = false;
    bool linkOwner = false;
    bool nodes = false;
    bool hardlinks = false;
    bool xattrs = false;
    bool mountPoints = false;
    bool dropped = false;
};

// Reads the marker and the presence of each extension column and table.
// Without the marker every member stays false. False (extensions
// untouched) only when the database cannot be queried.
[[nodiscard]] bool DetectExtensions(sqlite3* db, Extensions& extensions);

// True when table exists (any type of schema object named so counts only
// when it is a table).
[[nodiscard]] bool TableExists(sqlite3* db, const char* table, bool& exists);

// True when table has the column (PRAGMA table_info).
[[nodiscard]] bool ColumnExists(sqlite3* db, const char* table, const char* column, bool& exists);

}  // namespace vorn::manifest
