#include "manifest/check.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/handles.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/safe_path.h"
#include "manifest/open.h"
#include "manifest/statements.h"

namespace vorn::manifest {

namespace {

using upgrader::utils::EscapeForLog;
using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
namespace paths = upgrader::paths;

// A longer value is cut in the log line; the row is still named by its start.
constexpr std::size_t kShownValueBytes = 200;

constexpr sqlite3_int64 kMaxPerm = 0777;
constexpr sqlite3_int64 kMaxMode = 07777;
constexpr auto kMaxSize = static_cast<sqlite3_int64>(kLargestFileBytes);
// (uid_t)-1 means "leave unchanged" to chown, so it is no owner.
constexpr sqlite3_int64 kMaxOwner = 0xFFFFFFFE;
constexpr sqlite3_int64 kMaxDeviceNumber = 0xFFFFFFFF;
constexpr std::size_t kDigestLength = 40;
// The kernel's own limit on what a symbolic link stores.
constexpr std::size_t kMaxLinkTarget = 4095;

// One value for each table whose rows name an entry. Xattrs and mount points have none because
// they refer to entries named elsewhere.
enum class Kind { kDir, kFile, kLink, kNode, kHardlink };

// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// kind is added.
const char* TableOf(Kind kind) {
    switch (kind) {
        case Kind::kDir: return kDirsTable;
        case Kind::kFile: return kFilesTable;
        case Kind::kLink: return kLinksTable;
        case Kind::kNode: return kNodesTable;
        case Kind::kHardlink: return kHardlinksTable;
    }
    return "";
}

// The cut is made before escaping, so the limit counts the bytes of the value and not those of the
// log text. A value of 201 bytes shows its first 200, with the dots outside the closing quote.
std::string Shown(const std::string& value) {
    if (value.size() <= kShownValueBytes) return "\"" + EscapeForLog(value) + "\"";
    return "\"" + EscapeForLog(value.substr(0, kShownValueBytes)) + "\"...";
}

// The column's bytes when it holds text (NUL bytes included).
bool ReadText(sqlite3_stmt* row, int column, std::string& text) {
    // The type is asked before the text is fetched, because sqlite3_column_text converts other
    // types and the type is undefined after that. An integer 5 is therefore refused and not read
    // as "5".
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return false;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    // Asked after the text was fetched, so it is the length of the UTF-8 form. Using it in place
    // of the terminator keeps embedded NUL bytes for the callers to find.
    const int length = sqlite3_column_bytes(row, column);
    text.assign(bytes ? bytes : "", bytes ? static_cast<std::size_t>(length) : 0);
    return true;
}

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20. The cast keeps non-ASCII names acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// The rule a text value breaks ("" when none): what names something on the
// device must be text without NUL bytes or control characters.
std::string TextRule(sqlite3_stmt* row, int column, const char* name, std::string& text) {
    if (!ReadText(row, column, text)) return std::string(name) + " is not text";
    // NUL is also below 0x20, so it has to be tested before the control characters to get its own
    // message.
    if (text.find('\0') != std::string::npos) return std::string(name) + " holds a NUL byte";
    if (HasControlCharacter(text)) return std::string(name) + " holds a control character";
    return std::string();
}

// Both bounds are inclusive and nothing is converted: a value stored as text or as a real fails,
// and so does NULL. Callers with an optional column test for NULL first.
bool IsInteger(sqlite3_stmt* row, int column, sqlite3_int64 low, sqlite3_int64 high) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return false;
    const sqlite3_int64 value = sqlite3_column_int64(row, column);
    return value >= low && value <= high;
}

bool IsNull(sqlite3_stmt* row, int column) {
    return sqlite3_column_type(row, column) == SQLITE_NULL;
}

// Upper-case digits are refused as well, so a digest has just one accepted spelling.
bool IsDigestText(sqlite3_stmt* row, int column) {
    std::string digest;
    if (!ReadText(row, column, digest) || digest.size() != kDigestLength) return false;
    for (const char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The directory is given without a trailing slash. The slash test keeps siblings apart: "/a/bc" is
// not below "/a/b", and "/a/b" is not below itself. The length test comes first so that the index
// stays inside the path.
bool IsBelow(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

// compare() clamps to the length of the text, so a text shorter than the start gives false and no
// exception.
bool StartsWith(const std::string& text, const char* start) {
    return text.compare(0, std::strlen(start), start) == 0;
}

// Which columns of a table the query reads, and where each landed.
struct Columns {
    std::vector<std::string> names;
    // The returned index is also the column's number in the result row, because Select lists the
    // names in the order they were added. Path has to be added first, since TakeEntryPath reads
    // column 0.
    int Add(const std::string& expression) {
        names.push_back(expression);
        return static_cast<int>(names.size()) - 1;
    }
    // The names go into the SQL unquoted so that an expression such as typeof(file) works. They
    // must come from constants, not from the manifest's contents.
    std::string Select(const char* table) const {
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + names[i];
        return sql + " FROM \"" + table + "\";";
    }
};

// The optional attribute columns of a dirs, files or links row.
struct AttributeColumns {
    // -1 means the query does not read that column, and AttributeRule then skips its rule.
    int perm = -1, mode = -1, uid = -1, gid = -1;
};

class ManifestChecker {
public:
    ManifestChecker(sqlite3* db, const Extensions& extensions) : db_(db), extensions_(extensions) {}

    bool Check(std::string& problem) {
        const bool sound = CheckMarker() && ReadBootImageNames() && CheckBoardTexts() &&
                           CheckDirs() && CheckFiles() && CheckLinks() && CheckNodes() &&
                           CheckHardlinks() && CheckParents() && CheckXattrs() &&
                           CheckMountPoints() && CheckDropped();
        if (!sound) problem = problem_;
        return sound;
    }

private:
    using RowCheck = std::function<bool(sqlite3_stmt*, unsigned long)>;

    // Returns false so that a check can record the problem and stop in one return statement.
    bool Reject(const std::string& what) {
        problem_ = kRejected + what;
        return false;
    }

    // The row name is normally the shown path. A path that is not text cannot be shown, so the
    // callers pass the row's number instead.
    bool RejectRow(const char* table, const std::string& rowName, const std::string& rule) {
        return Reject(std::string(table) + " row " + rowName + ": " + rule);
    }

    bool QueryFailed(const char* table) {
        return Reject(std::string("cannot read table ") + table + ": " +
                      EscapeForLog(sqlite3_errmsg(db_)));
    }

    bool EachRow(const char* table, const std::string& sql, const RowCheck& check) {
        SqliteStmt statement;
        if (!Prepare(db_, sql, statement)) return QueryFailed(table);
        unsigned long number = 0;
        const int step = manifest::EachRow(statement.get(),
                                           [&](sqlite3_stmt* row) { return check(row, ++number); });
        if (step == SQLITE_ROW) return false;
        // SQLite refuses the value before it holds it.
        if (step == SQLITE_TOOBIG) {
            return RejectRow(table, std::to_string(number + 1),
                             "a value is longer than " + std::to_string(kMaxValueBytes) + " bytes");
        }
        return step == SQLITE_DONE || QueryFailed(table);
    }

    // An unknown version of the extension is not read as a base manifest:
    // whoever made it meant its rows to be carried.
    bool CheckMarker() {
        bool hasTable = false;
        if (!TableExists(db_, kInfoTable, hasTable)) return QueryFailed(kInfoTable);
        if (!hasTable) return true;
        SqliteStmt statement;
        if (!Prepare(db_, std::string("SELECT value FROM ") + kInfoTable + " WHERE name = ?1;",
                     statement)) {
            return QueryFailed(kInfoTable);
        }
        sqlite3_bind_text(statement.get(), 1, kRootfsMarkerName, -1, SQLITE_STATIC);
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_DONE) return true;
        if (step != SQLITE_ROW) return QueryFailed(kInfoTable);
        std::string version;
        const std::string rowName = Shown(kRootfsMarkerName);
        if (!ReadText(statement.get(), 0, version)) {
            return RejectRow(kInfoTable, rowName, "the version is not text");
        }
        if (version != kRootfsVersion) {
            return RejectRow(kInfoTable, rowName,
                             "version " + Shown(version) +
                                 " is not one this system reads (it reads " + kRootfsVersion + ")");
        }
        return true;
    }

    // Boot images are decoded to /tmp/<name> and removed again: a row there
    // would be overwritten and deleted by the run.
    bool ReadBootImageNames() {
        bool hasTable = false;
        if (!TableExists(db_, kSystemFileTable, hasTable)) return QueryFailed(kSystemFileTable);
        if (!hasTable) return true;
        return EachRow(kSystemFileTable, std::string("SELECT name FROM ") + kSystemFileTable + ";",
                       [this](sqlite3_stmt* row, unsigned long) {
                           std::string name;
                           if (ReadText(row, 0, name))
                               bootImagePaths_.insert(paths::kBootImageDir + name);
                           return true;
                       });
    }

    // The board tables' texts are read whole by the boot image selection,
    // where the content beside them may be large: each must be within the
    // value bound here, where SQLite refuses a longer one before holding it.
    bool CheckBoardTexts() {
        static const char* const kTexts[][2] = {
            {kSystemFileTable, "name, sha1sum"},
            {kSystemTable, "name, sha1sum"},
            {kFileTypeTable, "type"},
        };
        for (const auto& texts : kTexts) {
            bool hasTable = false;
            if (!TableExists(db_, texts[0], hasTable)) return QueryFailed(texts[0]);
            const std::string sql = std::string("SELECT ") + texts[1] + " FROM " + texts[0] + ";";
            if (hasTable &&
                !EachRow(texts[0], sql, [](sqlite3_stmt*, unsigned long) { return true; })) {
                return false;
            }
        }
        return true;
    }

    // The rule the path of a row breaks, "" when it keeps them all.
    std::string PathRule(const std::string& path) const {
        if (!upgrader::utils::path::IsNormalisedAbsolute(path)) {
            return "path is not absolute and normalised (no empty, \".\" or \"..\" component, no "
                   "trailing slash)";
        }
        for (const char* tree : paths::kSystemOwnedTrees) {
            if (IsBelow(path, tree)) {
                return std::string("path is below ") + tree +
                       ", which belongs to the running system";
            }
        }
        for (const char* own : paths::kProgramOwnedPaths) {
            if (path == own || IsBelow(path, own)) {
                return std::string("path is ") + (path == own ? "" : "below ") + own +
                       ", which the upgrade itself uses";
            }
        }
        if (StartsWith(path, paths::kPackageNamesIn)) {
            return "path would be taken for an upgrade package by the next upgrade";
        }
        if (bootImagePaths_.count(path) != 0) return "path is where a boot image is decoded";
        return std::string();
    }

    // Reads and judges the path of a row of a table that names an entry,
    // and records it for the duplicate and parent checks.
    bool TakeEntryPath(sqlite3_stmt* row, unsigned long number, Kind kind, std::string& path) {
        const char* table = TableOf(kind);
        if (!ReadText(row, 0, path)) {
            return RejectRow(table, std::to_string(number), "path is not text");
        }
        const std::string rowName = Shown(path);
        if (path.find('\0') != std::string::npos)
            return RejectRow(table, rowName, "path holds a NUL byte");
        if (HasControlCharacter(path))
            return RejectRow(table, rowName, "path holds a control character");
        const std::string rule = PathRule(path);
        if (!rule.empty()) return RejectRow(table, rowName, rule);
        if (path == "/" && kind != Kind::kDir)
            return RejectRow(table, rowName, "\"/\" can only be a dirs row");
        const auto inserted = kinds_.emplace(path, kind);
        if (!inserted.second) {
            return RejectRow(table, rowName,
                             std::string("path is also a ") + TableOf(inserted.first->second) +
                                 " row");
        }
        entries_.push_back(&inserted.first->first);
        return true;
    }

    // Optional columns are queried only where the extensions report them, since naming an absent
    // column would make the prepare fail. The perm column is added by the callers because links
    // have none.
    void AddAttributeColumns(Columns& columns, AttributeColumns& at, bool mode, bool owner) const {
        if (mode) at.mode = columns.Add(kModeColumn);
        if (owner) {
            at.uid = columns.Add(kUidColumn);
            at.gid = columns.Add(kGidColumn);
        }
    }

    // perm (when the table has it), mode, uid and gid of one row. A NULL
    // perm is read as 0, as every integer column of the base tables is.
    std::string AttributeRule(sqlite3_stmt* row, const AttributeColumns& at) const {
        if (at.perm >= 0 && !IsNull(row, at.perm) && !IsInteger(row, at.perm, 0, kMaxPerm)) {
            return "perm is not an integer from 0 to 0777";
        }
        if (at.mode >= 0 && !IsNull(row, at.mode)) {
            if (!IsInteger(row, at.mode, 0, kMaxMode))
                return "mode is not an integer from 0 to 07777";
            if (at.perm >= 0 &&
                sqlite3_column_int64(row, at.perm) != (sqlite3_column_int64(row, at.mode) & 0777)) {
                return "perm is not mode & 0777";
            }
        }
        if (at.uid >= 0 && !IsNull(row, at.uid) && !IsInteger(row, at.uid, 0, kMaxOwner)) {
            return "uid is not an integer from 0 to 4294967294";
        }
        if (at.gid >= 0 && !IsNull(row, at.gid) && !IsInteger(row, at.gid, 0, kMaxOwner)) {
            return "gid is not an integer from 0 to 4294967294";
        }
        return std::string();
    }

    bool CheckDirs() {
        Columns columns;
        columns.Add("path");
        AttributeColumns at;
        at.perm = columns.Add("perm");
        AddAttributeColumns(columns, at, extensions_.dirMode, extensions_.dirOwner);
        return EachRow(kDirsTable, columns.Select(kDirsTable),
                       [&](sqlite3_stmt* row, unsigned long number) {
                           std::string path;
                           if (!TakeEntryPath(row, number, Kind::kDir, path)) return false;
                           const std::string rule = AttributeRule(row, at);
                           return rule.empty() || RejectRow(kDirsTable, Shown(path), rule);
                       });
    }

    bool CheckFiles() {
        Columns columns;
        columns.Add("path");
        AttributeColumns at;
        at.perm = columns.Add("perm");
        const int digest = columns.Add("sha1sum");
        const int size = columns.Add("size");
        // typeof() lets SQLite answer from the record header without
        // reading the compressed contents.
        const int blobType = columns.Add("typeof(file)");
        AddAttributeColumns(columns, at, extensions_.fileMode, extensions_.fileOwner);
        return EachRow(
            kFilesTable, columns.Select(kFilesTable), [&](sqlite3_stmt* row, unsigned long number) {
                std::string path;
                if (!TakeEntryPath(row, number, Kind::kFile, path)) return false;
                std::string rule = AttributeRule(row, at);
                if (rule.empty() && !IsDigestText(row, digest)) {
                    rule = "sha1sum is not 40 lower-case hexadecimal characters as text";
                }
                // A NULL size is read as 0: the content must then be empty.
                if (rule.empty() && !IsNull(row, size) && !IsInteger(row, size, 0, kMaxSize)) {
                    rule = "size is not an integer from 0 to 4294967295";
                }
                if (rule.empty()) {
                    std::string type;
                    if (!ReadText(row, blobType, type) || (type != "blob" && type != "null")) {
                        rule = "file is not a blob";
                    }
                }
                return rule.empty() || RejectRow(kFilesTable, Shown(path), rule);
            });
    }

    bool CheckLinks() {
        Columns columns;
        columns.Add("path");
        const int target = columns.Add("target");
        AttributeColumns at;
        AddAttributeColumns(columns, at, false, extensions_.linkOwner);
        return EachRow(kLinksTable, columns.Select(kLinksTable),
                       [&](sqlite3_stmt* row, unsigned long number) {
                           std::string path;
                           if (!TakeEntryPath(row, number, Kind::kLink, path)) return false;
                           std::string text;
                           std::string rule = TextRule(row, target, "target", text);
                           if (rule.empty() && text.empty()) rule = "target is empty";
                           if (rule.empty() && text.size() > kMaxLinkTarget) {
                               rule = "target is longer than " + std::to_string(kMaxLinkTarget) +
                                      " bytes";
                           }
                           if (rule.empty()) rule = AttributeRule(row, at);
                           return rule.empty() || RejectRow(kLinksTable, Shown(path), rule);
                       });
    }

    bool CheckNodes() {
        if (!extensions_.nodes) return true;
        const std::string sql = std::string(
                                    "SELECT path, kind, major, minor, mode, uid, gid FROM ") +
                                kNodesTable + ";";
        AttributeColumns at;
        at.mode = 4;
        at.uid = 5;
        at.gid = 6;
        return EachRow(kNodesTable, sql, [&](sqlite3_stmt* row, unsigned long number) {
            std::string path;
            if (!TakeEntryPath(row, number, Kind::kNode, path)) return false;
            std::string kind;
            std::string rule;
            if (!ReadText(row, 1, kind) ||
                (kind != kNodeKindChar && kind != kNodeKindBlock && kind != kNodeKindFifo)) {
                rule = "kind is not one of \"char\", \"block\", \"fifo\"";
            } else if (!IsInteger(row, 2, 0, kMaxDeviceNumber) ||
                       !IsInteger(row, 3, 0, kMaxDeviceNumber)) {
                rule = "major and minor are not integers from 0 to 4294967295";
            } else {
                rule = AttributeRule(row, at);
            }
            return rule.empty() || RejectRow(kNodesTable, Shown(path), rule);
        });
    }

    bool CheckHardlinks() {
        if (!extensions_.hardlinks) return true;
        const std::string sql = std::string("SELECT path, target FROM ") + kHardlinksTable + ";";
        return EachRow(kHardlinksTable, sql, [&](sqlite3_stmt* row, unsigned long number) {
            std::string path;
            if (!TakeEntryPath(row, number, Kind::kHardlink, path)) return false;
            std::string target;
            if (!ReadText(row, 1, target))
                return RejectRow(kHardlinksTable, Shown(path), "target is not text");
            const auto found = kinds_.find(target);
            if (found == kinds_.end() || found->second != Kind::kFile) {
                return RejectRow(kHardlinksTable, Shown(path),
                                 "target " + Shown(target) + " is not a files row");
            }
            return true;
        });
    }

    // Nothing can be created below a file, node or link: the no-follow walk
    // refuses a link on the way, and a file is no directory.
    bool CheckParents() {
        for (const std::string* entry : entries_) {
            const std::string& path = *entry;
            std::string::size_type slash = path.rfind('/');
            while (slash != std::string::npos && slash > 0) {
                const auto found = kinds_.find(path.substr(0, slash));
                if (found != kinds_.end() && found->second != Kind::kDir) {
                    return RejectRow(TableOf(kinds_.at(path)), Shown(path),
                                     std::string("path is below the ") + TableOf(found->second) +
                                         " row " + Shown(found->first));
                }
                slash = path.rfind('/', slash - 1);
            }
        }
        return true;
    }

    bool CheckXattrs() {
        if (!extensions_.xattrs) return true;
        const std::string sql = std::string("SELECT path, name, typeof(value) FROM ") +
                                kXattrsTable + ";";
        std::unordered_set<std::string> seen;
        return EachRow(kXattrsTable, sql, [&](sqlite3_stmt* row, unsigned long number) {
            std::string path;
            if (!ReadText(row, 0, path))
                return RejectRow(kXattrsTable, std::to_string(number), "path is not text");
            const std::string rowName = Shown(path);
            const auto found = kinds_.find(path);
            if (found == kinds_.end() || found->second == Kind::kLink ||
                found->second == Kind::kHardlink) {
                return RejectRow(kXattrsTable, rowName, "path is not a dirs, files or nodes row");
            }
            std::string name;
            const std::string rule = TextRule(row, 1, "name", name);
            if (!rule.empty()) return RejectRow(kXattrsTable, rowName, rule);
            const bool security = StartsWith(name, kSecurityXattrPrefix) &&
                                  name.size() > std::strlen(kSecurityXattrPrefix);
            const bool user = StartsWith(name, kUserXattrPrefix) &&
                              name.size() > std::strlen(kUserXattrPrefix);
            if (!security && !user) {
                return RejectRow(kXattrsTable, rowName,
                                 "name " + Shown(name) +
                                     " is not in the security. or user. namespace");
            }
            std::string type;
            if (!ReadText(row, 2, type) || (type != "blob" && type != "null")) {
                return RejectRow(kXattrsTable, rowName,
                                 "value of " + Shown(name) + " is not a blob");
            }
            if (!seen.insert(path + '\0' + name).second) {
                return RejectRow(kXattrsTable, rowName,
                                 "attribute " + Shown(name) + " is given twice");
            }
            return true;
        });
    }

    bool CheckMountPoints() {
        if (!extensions_.mountPoints) return true;
        const std::string sql = std::string("SELECT path FROM ") + kMountPointsTable + ";";
        return EachRow(kMountPointsTable, sql, [&](sqlite3_stmt* row, unsigned long number) {
            std::string path;
            if (!ReadText(row, 0, path)) {
                return RejectRow(kMountPointsTable, std::to_string(number), "path is not text");
            }
            const auto found = kinds_.find(path);
            if (found == kinds_.end() || found->second != Kind::kDir) {
                return RejectRow(kMountPointsTable, Shown(path), "path is not a dirs row");
            }
            mountPoints_.push_back(path);
            return true;
        });
    }

    // The rule the kind and form of a dropped row break, "" when none.
    static std::string DroppedFormRule(sqlite3_stmt* row) {
        std::string kind;
        if (!ReadText(row, 1, kind)) return "kind is not text";
        std::string target;
        if (kind == kDroppedKindFile) {
            if (!IsDigestText(row, 2))
                return "sha1sum is not 40 lower-case hexadecimal characters as text";
            if (!IsNull(row, 3)) return "a file has no target";
        } else if (kind == kDroppedKindLink) {
            const std::string rule = TextRule(row, 3, "target", target);
            if (!rule.empty()) return rule;
            if (target.empty()) return "target is empty";
            if (!IsNull(row, 2)) return "a link has no sha1sum";
        } else if (kind == kDroppedKindDirectory || kind == kNodeKindChar ||
                   kind == kNodeKindBlock || kind == kNodeKindFifo) {
            if (!IsNull(row, 2) || !IsNull(row, 3))
                return "only a file has a sha1sum and only a link a target";
        } else {
            return "kind is not one of \"directory\", \"file\", \"link\", \"char\", \"block\", "
                   "\"fifo\"";
        }
        return std::string();
    }

    // What a release dropped is removed from the device: it must never be
    // an entry the manifest keeps, hold one, lie behind one that is no
    // directory, or lie on what the device mounts.
    bool CheckDropped() {
        if (!extensions_.dropped) return true;
        const std::string sql = std::string("SELECT path, kind, sha1sum, target FROM ") +
                                kDroppedTable + ";";
        std::unordered_set<std::string> dropped;
        const bool rowsSound =
            EachRow(kDroppedTable, sql, [&](sqlite3_stmt* row, unsigned long number) {
                std::string path;
                if (!ReadText(row, 0, path))
                    return RejectRow(kDroppedTable, std::to_string(number), "path is not text");
                const std::string rowName = Shown(path);
                if (path.find('\0') != std::string::npos)
                    return RejectRow(kDroppedTable, rowName, "path holds a NUL byte");
                if (HasControlCharacter(path))
                    return RejectRow(kDroppedTable, rowName, "path holds a control character");
                std::string rule = PathRule(path);
                if (rule.empty() && path == "/") rule = "\"/\" is never dropped";
                if (!rule.empty()) return RejectRow(kDroppedTable, rowName, rule);
                const auto kept = kinds_.find(path);
                if (kept != kinds_.end()) {
                    return RejectRow(kDroppedTable, rowName,
                                     std::string("path is also a ") + TableOf(kept->second) +
                                         " row");
                }
                for (const std::string& mount : mountPoints_) {
                    if (IsBelow(path, mount))
                        return RejectRow(kDroppedTable, rowName,
                                         "path is below the mount point " + Shown(mount));
                }
                for (std::string::size_type slash = path.rfind('/');
                     slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
                    const auto found = kinds_.find(path.substr(0, slash));
                    if (found != kinds_.end() && found->second != Kind::kDir) {
                        return RejectRow(kDroppedTable, rowName,
                                         std::string("path is below the ") +
                                             TableOf(found->second) + " row " +
                                             Shown(found->first));
                    }
                }
                rule = DroppedFormRule(row);
                if (!rule.empty()) return RejectRow(kDroppedTable, rowName, rule);
                dropped.insert(path);
                return true;
            });
        if (!rowsSound) return false;
        for (const std::string* entry : entries_) {
            const std::string& path = *entry;
            for (std::string::size_type slash = path.rfind('/');
                 slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
                const std::string parent = path.substr(0, slash);
                if (dropped.count(parent) != 0) {
                    return RejectRow(TableOf(kinds_.at(path)), Shown(path),
                                     "path is below the dropped row " + Shown(parent));
                }
            }
        }
        return true;
    }

    sqlite3* db_;
    const Extensions& extensions_;
    std::string problem_;
    std::unordered_map<std::string, Kind> kinds_;
    // The keys of kinds_ (which stay where they are) in the order read, for
    // the parent check: the paths are held once.
    std::vector<const std::string*> entries_;
    std::unordered_set<std::string> bootImagePaths_;
    std::vector<std::string> mountPoints_;
};

}  // namespace

// The extensions must describe this database: a flag set for an absent column or table makes its
// query fail, and the manifest is rejected. The problem text is written only on rejection.
bool CheckManifest(sqlite3* db, const Extensions& extensions, std::string& problem) {
    ManifestChecker checker(db, extensions);
    return checker.Check(problem);
}

bool CheckManifestDatabase(sqlite3* db, std::string& problem) {
    Extensions extensions;
    if (!DetectExtensions(db, extensions)) {
        problem = std::string(kRejected) +
                  "cannot read its tables: " + EscapeForLog(sqlite3_errmsg(db));
        return false;
    }
    return CheckManifest(db, extensions, problem);
}

bool CheckManifestFile(const std::string& path, std::string& problem) {
    SqliteDb db;
    std::string found;
    if (!OpenManifest(path, db, found)) {
        problem = found.compare(0, std::strlen(kRejected), kRejected) == 0 ? found
                                                                           : kRejected + found;
        return false;
    }
    return CheckManifestDatabase(db.get(), problem);
}

}  // namespace vorn::manifest
