// fwpack inspect: what a package or a manifest holds, checked by the same
// reader the device uses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "common/handles.h"
#include "manifest/schema.h"
#include "package/signature.h"
#include "package/upgrade_file.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
using upgrader::utils::UniqueFd;
namespace pkg = upgradeFile;

// A text field for the terminal: up to its first NUL, other bytes that are
// not printable shown as \xNN.
std::string Printable(const std::string& text) {
    std::string shown;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) break;
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            shown += esc;
        } else {
            shown.push_back(ch);
        }
    }
    return shown;
}

int InspectPackage(const std::string& path, std::uint64_t fileSize, const std::optional<std::string>& keys) {
    pkg::UpgradeFile reader(path);
    reader.SetLogSink([](const std::string&) {});
    bool parsed;
    {
        Progress progress("checking " + path, fileSize);
        reader.SetProgressSink([&progress](std::uint64_t bytes) { progress.Advance(bytes); });
        parsed = reader.ParseFile();
        if (parsed) progress.Complete();
    }
    const pkg::UpgradeFileInformation& h = reader.Header();

    std::printf("package %s, %llu bytes\n", path.c_str(), static_cast<unsigned long long>(fileSize));
    std::printf("  version            %u\n", static_cast<unsigned>(h.Version()));
    std::printf("  upgrade name       \"%s\"\n", Printable(h.UpgradeName()).c_str());
    std::printf("  release name       \"%s\"\n", Printable(h.ReleaseName()).c_str());
    std::printf("  file date          \"%s\"\n", Printable(h.FileDate()).c_str());
    std::printf("  upgrade ID         %u\n", static_cast<unsigned>(h.UpgradeID()));
    std::printf("  auxiliary texts    \"%s\" \"%s\"\n", Printable(h.AuxiliaryText1()).c_str(),
                Printable(h.AuxiliaryText2()).c_str());
    std::printf("  auxiliary word     %u\n", static_cast<unsigned>(h.AuxiliaryWord()));
    std::printf("  total content size %u\n", h.FileSize());
    std::printf("  header digest      %s\n", h.Valid() ? "ok" : "FAILED");
    std::printf("inner files\n");
    for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
        const pkg::InnerFileInformation& info = reader.Inner(i).Information();
        std::printf("  %zu  %-20s size %-10u at %-10llu digest ok\n", i,
                    ("\"" + Printable(info.Label()) + "\"").c_str(), info.FileSize(),
                    static_cast<unsigned long long>(reader.ContentOffset(i)));
    }
    if (!parsed) {
        std::printf("  %zu  %s\n", reader.InnerFileCount(), reader.ErrorMessage().c_str());
        std::printf("check: FAILED: %s\n", reader.ErrorMessage().c_str());
        return kExitFailure;
    }

    int status = kExitOk;
    if (keys) {
        pkg::SignatureCheck check = pkg::VerifySignature(reader, *keys);
        std::printf("signature: %s (%s)\n", pkg::SignatureStatusText(check.status), check.detail.c_str());
        if (check.status != pkg::SignatureStatus::kValid) status = kExitFailure;
    } else if (const pkg::SignatureEvidence* evidence = reader.Signature()) {
        std::printf("signature: present in inner file %u, not checked (give --keys DIR)\n", evidence->index);
    } else {
        std::printf("signature: none\n");
    }
    std::printf("check: ok\n");
    if (reader.InnerFileCount() < 4) {
        Warn("fwinstall needs inner files 2 (the validator) and 3 (the manifest); this package has " +
             std::to_string(reader.InnerFileCount()));
    }
    return status;
}

bool Query(sqlite3* db, const char* sql, SqliteStmt& stmt) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    stmt.reset(raw);
    return true;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

std::string Optional(sqlite3_stmt* stmt, int column) {
    return sqlite3_column_type(stmt, column) == SQLITE_NULL ? "*" : std::to_string(sqlite3_column_int64(stmt, column));
}

std::string OctalMode(long long mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04llo", mode);
    return text;
}

// Prints one titled group of the rows a query gives, each formatted by line.
template <typename Line>
bool PrintRows(sqlite3* db, const char* title, const std::string& sql, Line line) {
    SqliteStmt stmt;
    if (!Query(db, sql.c_str(), stmt)) return false;
    std::vector<std::string> lines;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) lines.push_back(line(stmt.get()));
    if (step != SQLITE_DONE) return false;
    if (lines.empty()) return true;
    std::printf("%s (%zu)\n", title, lines.size());
    for (const std::string& text : lines) std::printf("  %s\n", text.c_str());
    return true;
}

std::string Owner(sqlite3_stmt* s, int column) { return Optional(s, column) + ":" + Optional(s, column + 1); }

// The root-filesystem extension: the entries whose attributes go beyond the
// base format's (set-id and sticky bits, owners other than root, hard
// links, nodes, extended attributes) and the mount points.
bool PrintExtension(sqlite3* db, const manifest::Extensions& ext) {
    std::printf("  root-filesystem extension %s\n", manifest::kRootfsVersion);
    const std::string dirMode = ext.dirMode ? "mode" : "perm", fileMode = ext.fileMode ? "mode" : "perm";
    const char* const kOwner = "uid AS u, gid AS g";
    const char* const kNoOwner = "NULL AS u, NULL AS g";
    const std::string dirOwner = ext.dirOwner ? kOwner : kNoOwner;
    const std::string fileOwner = ext.fileOwner ? kOwner : kNoOwner;
    const std::string linkOwner = ext.linkOwner ? kOwner : kNoOwner;
    bool ok = PrintRows(db, "set-user-ID, set-group-ID or sticky",
                        "SELECT path, m FROM (SELECT path, " + dirMode + " AS m FROM dirs UNION ALL SELECT path, " +
                            fileMode + " FROM files" + (ext.nodes ? " UNION ALL SELECT path, mode FROM nodes" : "") +
                            ") WHERE m & 3584 ORDER BY path",
                        [](sqlite3_stmt* s) { return OctalMode(sqlite3_column_int64(s, 1)) + " " + ColumnText(s, 0); });
    ok = ok && PrintRows(db, "owners other than 0:0",
                         "SELECT path, u, g FROM (SELECT path, " + dirOwner + " FROM dirs UNION ALL SELECT path, " +
                             fileOwner + " FROM files UNION ALL SELECT path, " + linkOwner + " FROM links" +
                             (ext.nodes ? " UNION ALL SELECT path, uid, gid FROM nodes" : "") +
                             ") WHERE u IS NOT 0 OR g IS NOT 0 ORDER BY path",
                         [](sqlite3_stmt* s) { return Owner(s, 1) + " " + ColumnText(s, 0); });
    if (ext.hardlinks) {
        ok = ok && PrintRows(db, "hard links", "SELECT path, target FROM hardlinks ORDER BY path", [](sqlite3_stmt* s) {
                 return ColumnText(s, 0) + " = " + ColumnText(s, 1);
             });
    }
    if (ext.nodes) {
        ok = ok && PrintRows(db, "nodes", "SELECT path, kind, major, minor, mode, uid, gid FROM nodes ORDER BY path",
                             [](sqlite3_stmt* s) {
                                 const std::string kind = ColumnText(s, 1);
                                 const std::string number =
                                     kind == manifest::kNodeKindFifo ? "" : " " + Optional(s, 2) + "," + Optional(s, 3);
                                 return kind + number + " " +
                                        (sqlite3_column_type(s, 4) == SQLITE_NULL ? "*" : OctalMode(sqlite3_column_int64(s, 4))) +
                                        " " + Owner(s, 5) + " " + ColumnText(s, 0);
                             });
    }
    if (ext.xattrs) {
        ok = ok && PrintRows(db, "extended attributes", "SELECT path, name, length(value) FROM xattrs ORDER BY path, name",
                             [](sqlite3_stmt* s) {
                                 return ColumnText(s, 0) + " " + ColumnText(s, 1) + " (" +
                                        std::to_string(sqlite3_column_int64(s, 2)) + " bytes)";
                             });
    }
    if (ext.mountPoints) {
        ok = ok && PrintRows(db, "mount points", "SELECT path FROM mountPoints ORDER BY path",
                             [](sqlite3_stmt* s) { return ColumnText(s, 0); });
    }
    return ok;
}

int InspectManifest(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) return Fail("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

    SqliteStmt counts;
    if (!Query(db.get(),
               "SELECT (SELECT COUNT(*) FROM dirs), (SELECT COUNT(*) FROM files), "
               "(SELECT TOTAL(size) FROM files), (SELECT TOTAL(length(file)) FROM files), "
               "(SELECT COUNT(*) FROM links), (SELECT COUNT(*) FROM system), (SELECT COUNT(*) FROM systemFile)",
               counts) ||
        sqlite3_step(counts.get()) != SQLITE_ROW) {
        return Fail(path + " is not a manifest: " + sqlite3_errmsg(db.get()));
    }
    std::printf("manifest %s\n", path.c_str());
    std::printf("  directories  %lld\n", sqlite3_column_int64(counts.get(), 0));
    std::printf("  files        %lld (%.0f bytes, %.0f compressed)\n", sqlite3_column_int64(counts.get(), 1),
                sqlite3_column_double(counts.get(), 2), sqlite3_column_double(counts.get(), 3));
    std::printf("  links        %lld\n", sqlite3_column_int64(counts.get(), 4));
    std::printf("  partition images %lld, boot images %lld\n", sqlite3_column_int64(counts.get(), 5),
                sqlite3_column_int64(counts.get(), 6));
    manifest::Extensions ext;
    if (!manifest::DetectExtensions(db.get(), ext)) return Fail(path + " cannot be read: " + sqlite3_errmsg(db.get()));
    if (ext.rootfs && !PrintExtension(db.get(), ext)) {
        return Fail(path + " has unreadable extension tables: " + sqlite3_errmsg(db.get()));
    }

    SqliteStmt boards;
    if (!Query(db.get(),
               "SELECT m.mainboard_id, m.mainboard_rev, m.mainboard_mod, m.subboard_id, m.subboard_rev, "
               "m.subboard_mod, t.type, f.name, f.size, f.sha1sum FROM systemMap m "
               "JOIN systemFile f ON f.id = m.systemFileID JOIN fileType t ON t.id = m.file_type "
               "ORDER BY m.rowid",
               boards)) {
        return Fail(path + " has no board tables: " + sqlite3_errmsg(db.get()));
    }
    std::printf("boards\n");
    std::string previous;
    unsigned int rows = 0;
    while (sqlite3_step(boards.get()) == SQLITE_ROW) {
        ++rows;
        sqlite3_stmt* s = boards.get();
        const std::string board = "board " + std::to_string(sqlite3_column_int64(s, 0)) + " rev=" + Optional(s, 1) +
                                  " mod=" + Optional(s, 2) + " sub=" + Optional(s, 3) + " subrev=" + Optional(s, 4) +
                                  " submod=" + Optional(s, 5);
        if (board != previous) std::printf("  %s\n", board.c_str());
        previous = board;
        const std::string name = ColumnText(s, 7);
        if (name == "DoNotChange") {
            std::printf("    %-15s DoNotChange (the device keeps its own)\n", ColumnText(s, 6).c_str());
        } else {
            std::printf("    %-15s %s, %lld bytes, sha1 %s\n", ColumnText(s, 6).c_str(), name.c_str(),
                        sqlite3_column_int64(s, 8), ColumnText(s, 9).c_str());
        }
    }
    if (rows == 0) std::printf("  none: the validator will refuse this manifest on every board\n");
    return kExitOk;
}

}  // namespace

int InspectCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--keys"}, {}, args, error)) return UsageError(error);
    if (args.positional.size() != 1) return UsageError("inspect takes one file");
    const std::string path = args.positional[0];
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    unsigned char head[16] = {};
    const long long got = ReadUpTo(fd.get(), head, sizeof(head));
    fd.reset();
    if (got < 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    if (got == 16 && std::memcmp(head, "SQLite format 3", 16) == 0) return InspectManifest(path);
    // Anything else is judged as a package, so that a damaged one gets the
    // reader's own verdict.
    std::optional<std::string> keys;
    if (args.Has("--keys")) keys = args.Value("--keys");
    return InspectPackage(path, static_cast<std::uint64_t>(st.st_size), keys);
}

}  // namespace vorn::fwpack
