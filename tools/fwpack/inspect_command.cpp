// fwpack inspect: what a package or a manifest holds, checked by the same
// reader the device uses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "common/handles.h"
#include "common/json.h"
#include "manifest/board_query.h"
#include "manifest/difference.h"
#include "manifest/open.h"
#include "manifest/schema.h"
#include "manifest/statements.h"
#include "package/signature.h"
#include "package/upgrade_file.h"
#include "tools/fwpack/board_file.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
using upgrader::utils::UniqueFd;
namespace pkg = upgradeFile;
namespace json = upgrader::utils::json;

// The report header every --json document opens with, then what was inspected.
void BeginReport(json::Writer& w, const std::string& path, const char* type) {
    // Leaves the outermost object open: the caller adds its own keys and has to close it with a
    // last EndObject before Emit.
    manifest::BeginReport(w, "inspect");
    w.Key("file").String(path).Key("type").String(type);
}

// The document is written in one piece once it is complete, so a report that fails halfway puts no
// broken JSON on stdout. The length is passed along, so the output does not depend on a
// terminating NUL.
void Emit(const json::Writer& w) {
    const std::string text = w.Text();
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// A fixed-width text field up to its first NUL, as the JSON strings carry it.
std::string Field(const std::string& text) { return text.substr(0, text.find('\0')); }

// Two digits per byte, high half first, so 0x0f becomes "0f" and the text is always twice as long
// as the input. The unsigned type matters: a negative char would give an index below the table.
std::string Hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

// The signature states of docs/json.md.
const char* SignatureWord(pkg::SignatureStatus status) {
    // There is no default case, so that a compiler with switch warnings on can point out a new
    // status that has no word yet. The return after the switch covers a value outside the
    // enumeration.
    switch (status) {
        case pkg::SignatureStatus::kValid: return "valid";
        case pkg::SignatureStatus::kNotParsed: return "not-parsed";
        case pkg::SignatureStatus::kNoSignature: return "none";
        case pkg::SignatureStatus::kBadSignature: return "bad";
        case pkg::SignatureStatus::kNoKey: return "no-key";
    }
    return "not-parsed";
}

// A text field for the terminal: up to its first NUL, other bytes that are
// not printable shown as \xNN.
std::string Printable(const std::string& text) {
    // The quote and the backslash are escaped as well, because the report prints these fields
    // between quotes and uses the backslash for its own escapes. A quote comes out as \x22, and a
    // two-byte UTF-8 letter as two escapes, such as \xc3\xa9.
    std::string shown;
    for (char ch : text) {
        // Where char is signed, a byte such as 0xe9 would be negative, count as less than 0x20 and
        // be printed with its sign extended. The cast makes it 233, shown as \xe9.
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

// Below, with the manifest's own report.
void WarnAboutPackagedManifest(pkg::UpgradeFile& reader);

// Writes the report for a package that parsed and for one that did not; a failed parse is recorded
// under "check" and in the exit status, with the header and the inner files the reader holds still
// listed. The status turns to failure when the parse failed or when --keys was given and the
// signature is anything but valid.
int InspectPackageJson(const pkg::UpgradeFile& reader, bool parsed, const std::string& path,
                       std::uint64_t fileSize, const std::optional<std::string>& keys) {
    const pkg::UpgradeFileInformation& h = reader.Header();
    json::Writer w;
    BeginReport(w, path, "package");
    w.Key("size").Number(static_cast<std::uint64_t>(fileSize));
    w.Key("header")
        .BeginObject()
        .Key("version")
        .Number(static_cast<unsigned>(h.Version()))
        .Key("upgradeName")
        .String(Field(h.UpgradeName()))
        .Key("releaseName")
        .String(Field(h.ReleaseName()))
        .Key("fileDate")
        .String(Field(h.FileDate()))
        .Key("upgradeId")
        .Number(static_cast<unsigned>(h.UpgradeID()))
        .Key("auxiliaryText1")
        .String(Field(h.AuxiliaryText1()))
        .Key("auxiliaryText2")
        .String(Field(h.AuxiliaryText2()))
        .Key("auxiliaryWord")
        .Number(static_cast<unsigned>(h.AuxiliaryWord()))
        .Key("contentSize")
        .Number(h.FileSize())
        .Key("digestValid")
        .Bool(h.Valid())
        .EndObject();
    w.Key("innerFiles").BeginArray();
    for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
        const pkg::InnerFileInformation& info = reader.Inner(i).Information();
        w.BeginObject()
            .Key("index")
            .Number(static_cast<std::uint64_t>(i))
            .Key("label")
            .String(Field(info.Label()))
            .Key("size")
            .Number(info.FileSize())
            .Key("offset")
            .Number(static_cast<std::uint64_t>(reader.ContentOffset(i)))
            .Key("md5")
            .String(Hex(info.InnerDigest().data(), info.InnerDigest().size()))
            .Key("digestValid")
            .Bool(true)
            .EndObject();
    }
    w.EndArray();
    w.Key("check").BeginObject().Key("ok").Bool(parsed);
    if (parsed) {
        w.Key("error").Null();
    } else {
        w.Key("error").String(reader.ErrorMessage());
    }
    w.EndObject();

    int status = parsed ? kExitOk : kExitFailure;
    // These stay empty unless a branch below finds a value, and they are handed to the writer as
    // optionals, so that "no key file" stays distinct from an empty name.
    std::optional<std::string> state, detail, keyFile;
    std::optional<unsigned int> innerFile;
    // Where the signature sits is noted before the state is chosen, so "innerFile" is reported
    // whenever the reader has signature evidence, whatever the check then says.
    if (const pkg::SignatureEvidence* evidence = reader.Signature()) innerFile = evidence->index;
    // The order of the cases matters. A package that did not parse is not put to the signature
    // check at all; after that --keys decides whether a check is made. Without it the state only
    // tells whether a signature is there, "unchecked" or "none", and neither of them changes the
    // exit status.
    if (!parsed) {
        state = SignatureWord(pkg::SignatureStatus::kNotParsed);
    } else if (keys) {
        const pkg::SignatureCheck check = pkg::VerifySignature(reader, *keys);
        state = SignatureWord(check.status);
        detail = check.detail;
        if (!check.keyFile.empty()) keyFile = check.keyFile;
        // An unsigned package fails here too: giving --keys asks for a valid signature, so "none"
        // and "no-key" end in failure just as "bad" does.
        if (check.status != pkg::SignatureStatus::kValid) status = kExitFailure;
    } else {
        state = innerFile ? "unchecked" : SignatureWord(pkg::SignatureStatus::kNoSignature);
    }
    w.Key("signature").BeginObject().Key("state").String(state).Key("innerFile");
    if (innerFile) {
        w.Number(*innerFile);
    } else {
        w.Null();
    }
    w.Key("keyFile").String(keyFile).Key("detail").String(detail).EndObject();
    w.EndObject();
    Emit(w);
    // Inner files count from 0, so numbers 2 and 3 exist only when there are at least four. A
    // package with three has a validator but no manifest. This only warns and leaves the exit
    // status alone.
    if (parsed && reader.InnerFileCount() < 4) {
        Warn("fwinstall needs inner files 2 (the validator) and 3 (the manifest); this package "
             "has " +
             std::to_string(reader.InnerFileCount()));
    }
    return status;
}

// Parses the whole package first and reports afterwards, as text or through InspectPackageJson.
// Both forms have to reach the same exit status for the same package, so a change to the rules for
// parse errors, signatures or warnings belongs in both.
int InspectPackage(const std::string& path, std::uint64_t fileSize,
                   const std::optional<std::string>& keys, bool asJson) {
    pkg::UpgradeFile reader(path);
    // Drops the reader's log lines; the report gives its verdict through ErrorMessage instead.
    reader.SetLogSink([](const std::string&) {});
    bool parsed;
    {
        // The block ends the progress display before the first line of the report is printed.
        // Complete is called only after a successful parse, so a failed one is not shown as
        // finished.
        Progress progress("checking " + path, fileSize);
        reader.SetProgressSink([&progress](std::uint64_t bytes) { progress.Advance(bytes); });
        parsed = reader.ParseFile();
        if (parsed) progress.Complete();
    }
    if (asJson) {
        const int status = InspectPackageJson(reader, parsed, path, fileSize, keys);
        if (parsed) WarnAboutPackagedManifest(reader);
        return status;
    }
    const pkg::UpgradeFileInformation& h = reader.Header();

    std::printf("package %s, %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(fileSize));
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
        // The message takes the place of the next inner file. If the reader holds files 0 and 1,
        // the list shows those two and then number 2 with the reason, which the check line repeats
        // for anyone who looks only at the end.
        std::printf("  %zu  %s\n", reader.InnerFileCount(), reader.ErrorMessage().c_str());
        std::printf("check: FAILED: %s\n", reader.ErrorMessage().c_str());
        return kExitFailure;
    }

    int status = kExitOk;
    if (keys) {
        pkg::SignatureCheck check = pkg::VerifySignature(reader, *keys);
        std::printf("signature: %s (%s)\n", pkg::SignatureStatusText(check.status),
                    check.detail.c_str());
        if (check.status != pkg::SignatureStatus::kValid) status = kExitFailure;
    } else if (const pkg::SignatureEvidence* evidence = reader.Signature()) {
        std::printf("signature: present in inner file %u, not checked (give --keys DIR)\n",
                    evidence->index);
    } else {
        std::printf("signature: none\n");
    }
    std::printf("check: ok\n");
    if (reader.InnerFileCount() < 4) {
        Warn("fwinstall needs inner files 2 (the validator) and 3 (the manifest); this package "
             "has " +
             std::to_string(reader.InnerFileCount()));
    }
    // Pushes the buffered report out before the board warnings are given.
    std::fflush(stdout);
    WarnAboutPackagedManifest(reader);
    return status;
}

// NULL has to be tested for, since sqlite3_column_int64 would turn it into 0 and make an unset
// value look like a real zero. The star also goes into the keys by which the board rows are
// grouped, where it keeps a board with revision NULL apart from one with revision 0.
std::string Optional(sqlite3_stmt* stmt, int column) {
    return sqlite3_column_type(stmt, column) == SQLITE_NULL
               ? "*"
               : std::to_string(sqlite3_column_int64(stmt, column));
}

// Pads to four octal digits: 420 becomes "0644" and 2541 becomes "4755". A value too long for the
// buffer is cut by snprintf and not written past its end.
std::string OctalMode(long long mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04llo", mode);
    return text;
}

// Prints one titled group of the rows a query gives, each formatted by line.
template <typename Line>
bool PrintRows(sqlite3* db, const char* title, const std::string& sql, Line line) {
    // The lines are collected before anything is printed, because the title carries their number
    // and a group without rows is to leave no title. It also means that a query failing midway
    // prints none of its rows. False is returned for errors only, not for an empty result.
    SqliteStmt stmt;
    if (!manifest::Prepare(db, sql, stmt)) return false;
    std::vector<std::string> lines;
    const int step = manifest::EachRow(stmt.get(), [&](sqlite3_stmt* row) {
        lines.push_back(line(row));
        return true;
    });
    // The callback never asks to stop, so any result other than SQLITE_DONE means that the rows
    // were not read to their end.
    if (step != SQLITE_DONE) return false;
    if (lines.empty()) return true;
    std::printf("%s (%zu)\n", title, lines.size());
    for (const std::string& text : lines) std::printf("  %s\n", text.c_str());
    return true;
}

// Expects the group ID in the column right after the user ID. A user ID of 1000 with a NULL group
// ID gives "1000:*".
std::string Owner(sqlite3_stmt* s, int column) {
    return Optional(s, column) + ":" + Optional(s, column + 1);
}

// " FROM table".
std::string From(const char* table) { return std::string(" FROM ") + table; }

// The row counts and sizes the report opens with, in one row.
std::string CountsQuery() {
    // Both reports read this row by position, 0 to 6, so a new count belongs at the end or the
    // numbers there have to change as well. The sizes use TOTAL, which gives 0.0 for an empty
    // table where SUM gives NULL, and are therefore read as doubles. If one of the tables is
    // missing, the statement cannot be prepared, which is how InspectManifest finds a database
    // that is not a manifest.
    return "SELECT (SELECT COUNT(*)" + From(manifest::kDirsTable) + "), (SELECT COUNT(*)" +
           From(manifest::kFilesTable) + "), (SELECT TOTAL(size)" + From(manifest::kFilesTable) +
           "), (SELECT TOTAL(length(file))" + From(manifest::kFilesTable) + "), (SELECT COUNT(*)" +
           From(manifest::kLinksTable) + "), (SELECT COUNT(*)" + From(manifest::kSystemTable) +
           "), (SELECT COUNT(*)" + From(manifest::kSystemFileTable) + ")";
}

// How a column of an extension group goes into the JSON report.
enum class Column { kText, kInteger, kOctal };

// One description serves both reports: the text form uses title and line, the JSON form key and
// columns. Both depend on the column order of sql, so the three have to be changed together.
struct Group {
    const char* title;
    const char* key;
    std::string sql;  // empty: the table is not there (no rows)
    std::function<std::string(sqlite3_stmt*)> line;
    // The entry at index i names and types result column i. An entry more than the query has
    // columns would ask SQLite for a column that is not there.
    std::vector<std::pair<const char*, Column>> columns;
};

// The root-filesystem extension: the entries whose attributes go beyond the
// base format's (set-id and sticky bits, owners other than root, hard
// links, nodes, extended attributes) and the mount points.
std::vector<Group> ExtensionGroups(const manifest::Extensions& ext) {
    // The column that holds the mode has one name with the extension and another without it, for
    // directories and files separately. The query has to use the one that is there, or it cannot
    // be prepared and the report fails.
    const std::string dirMode = ext.dirMode ? "mode" : "perm",
                      fileMode = ext.fileMode ? "mode" : "perm";
    const char* const kOwner = "uid AS u, gid AS g";
    // Stands in for owner columns that a table lacks, so that all parts of the UNION have the same
    // number of columns.
    const char* const kNoOwner = "NULL AS u, NULL AS g";
    const std::string dirOwner = ext.dirOwner ? kOwner : kNoOwner;
    const std::string fileOwner = ext.fileOwner ? kOwner : kNoOwner;
    const std::string linkOwner = ext.linkOwner ? kOwner : kNoOwner;
    std::vector<Group> groups;
    // The mask 3584 is octal 7000, the bits above the nine permission bits. Mode 1777 (1023) gives
    // 512 and is listed, 0755 (493) gives 0 and is not, and a NULL mode drops out too. Only the
    // first SELECT needs the alias m, as a UNION takes its column names from there.
    groups.push_back(
        {"set-user-ID, set-group-ID or sticky",
         "setIdOrSticky",
         "SELECT path, m FROM (SELECT path, " + dirMode + " AS m" + From(manifest::kDirsTable) +
             " UNION ALL SELECT path, " + fileMode + From(manifest::kFilesTable) +
             (ext.nodes ? " UNION ALL SELECT path, mode" + From(manifest::kNodesTable) : "") +
             ") WHERE m & 3584 ORDER BY path",
         [](sqlite3_stmt* s) {
             return OctalMode(sqlite3_column_int64(s, 1)) + " " + manifest::Text(s, 0);
         },
         {{"path", Column::kText}, {"mode", Column::kOctal}}});
    // IS NOT compares NULL like a value, so an entry with no recorded owner passes the filter and
    // is shown as "*:*"; with <> it would vanish from the list. An entry 0:100 is listed because
    // either ID is enough, and 0:0 is left out.
    groups.push_back(
        {"owners other than 0:0",
         "owners",
         "SELECT path, u, g FROM (SELECT path, " + dirOwner + From(manifest::kDirsTable) +
             " UNION ALL SELECT path, " + fileOwner + From(manifest::kFilesTable) +
             " UNION ALL SELECT path, " + linkOwner + From(manifest::kLinksTable) +
             (ext.nodes ? " UNION ALL SELECT path, uid, gid" + From(manifest::kNodesTable) : "") +
             ") WHERE u IS NOT 0 OR g IS NOT 0 ORDER BY path",
         [](sqlite3_stmt* s) { return Owner(s, 1) + " " + manifest::Text(s, 0); },
         {{"path", Column::kText}, {"uid", Column::kInteger}, {"gid", Column::kInteger}}});
    // When the table is not there the query is left empty but the group is still added, so the
    // JSON report can write its key with an empty array.
    groups.push_back(
        {"hard links",
         "hardlinks",
         ext.hardlinks ? "SELECT path, target" + From(manifest::kHardlinksTable) + " ORDER BY path"
                       : "",
         [](sqlite3_stmt* s) { return manifest::Text(s, 0) + " = " + manifest::Text(s, 1); },
         {{"path", Column::kText}, {"target", Column::kText}}});
    groups.push_back({"nodes",
                      "nodes",
                      ext.nodes ? "SELECT path, kind, major, minor, mode, uid, gid" +
                                      From(manifest::kNodesTable) + " ORDER BY path"
                                : "",
                      [](sqlite3_stmt* s) {
                          const std::string kind = manifest::Text(s, 1);
                          // A FIFO has no device number, so the pair is left out for it. Other
                          // kinds get it with a leading space, as in " 5,1".
                          const std::string number = kind == manifest::kNodeKindFifo
                                                         ? ""
                                                         : " " + Optional(s, 2) + "," +
                                                               Optional(s, 3);
                          // A NULL mode is shown as a star; passed to OctalMode it would read as 0
                          // and look like a recorded mode 0000.
                          return kind + number + " " +
                                 (sqlite3_column_type(s, 4) == SQLITE_NULL
                                      ? "*"
                                      : OctalMode(sqlite3_column_int64(s, 4))) +
                                 " " + Owner(s, 5) + " " + manifest::Text(s, 0);
                      },
                      {{"path", Column::kText},
                       {"kind", Column::kText},
                       {"major", Column::kInteger},
                       {"minor", Column::kInteger},
                       {"mode", Column::kOctal},
                       {"uid", Column::kInteger},
                       {"gid", Column::kInteger}}});
    // Only the length of a value is selected, since values may be binary and do not belong in a
    // report. An entry with several attributes gives one row for each, sorted by name.
    groups.push_back(
        {"extended attributes",
         "xattrs",
         ext.xattrs ? "SELECT path, name, length(value)" + From(manifest::kXattrsTable) +
                          " ORDER BY path, name"
                    : "",
         [](sqlite3_stmt* s) {
             return manifest::Text(s, 0) + " " + manifest::Text(s, 1) + " (" +
                    std::to_string(sqlite3_column_int64(s, 2)) + " bytes)";
         },
         {{"path", Column::kText}, {"name", Column::kText}, {"size", Column::kInteger}}});
    groups.push_back({"mount points",
                      "mountPoints",
                      ext.mountPoints
                          ? "SELECT path" + From(manifest::kMountPointsTable) + " ORDER BY path"
                          : "",
                      [](sqlite3_stmt* s) { return manifest::Text(s, 0); },
                      {{"path", Column::kText}}});
    return groups;
}

bool PrintExtension(sqlite3* db, const manifest::Extensions& ext) {
    std::printf("  root-filesystem extension %s\n", manifest::kRootfsVersion);
    bool ok = true;
    for (const Group& group : ExtensionGroups(ext)) {
        // Once a group has failed, the && keeps the later ones from running, so the error that
        // InspectManifest then takes from the connection is the one of the failed group. Groups
        // printed before it stay in the output.
        if (!group.sql.empty()) ok = ok && PrintRows(db, group.title, group.sql, group.line);
    }
    return ok;
}

// NULL is tested first, whatever the kind, because SQLite would convert it to 0 or an empty text.
// Modes go out as strings, since a JSON number can neither be octal nor keep a leading zero.
void JsonColumn(json::Writer& w, sqlite3_stmt* s, int column, Column kind) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) {
        w.Null();
    } else if (kind == Column::kText) {
        w.String(manifest::Text(s, column));
    } else if (kind == Column::kOctal) {
        w.String(OctalMode(sqlite3_column_int64(s, column)));
    } else {
        w.Number(static_cast<std::int64_t>(sqlite3_column_int64(s, column)));
    }
}

// Every group gets its key, with an empty array if its table is missing or has no rows; the text
// report leaves such groups out. On false the writer is left with open arrays and objects, so the
// caller has to drop it.
bool JsonExtension(sqlite3* db, const manifest::Extensions& ext, json::Writer& w) {
    w.BeginObject().Key("version").String(manifest::kRootfsVersion);
    for (const Group& group : ExtensionGroups(ext)) {
        w.Key(group.key).BeginArray();
        if (!group.sql.empty()) {
            SqliteStmt stmt;
            if (!manifest::Prepare(db, group.sql, stmt)) return false;
            const int step = manifest::EachRow(stmt.get(), [&](sqlite3_stmt* row) {
                w.BeginObject();
                for (std::size_t i = 0; i < group.columns.size(); ++i) {
                    w.Key(group.columns[i].first);
                    JsonColumn(w, row, static_cast<int>(i), group.columns[i].second);
                }
                w.EndObject();
                return true;
            });
            if (step != SQLITE_DONE) return false;
        }
        w.EndArray();
    }
    w.EndObject();
    return true;
}


std::optional<long long> OptionalValue(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt, column);
}

// The warnings manifest gave for the boards of the board file, from the
// board tables it wrote them to. Tables that cannot be read give none: the
// report says what is wrong with them.
void WarnAboutBoards(sqlite3* db) {
    // Gathers the rows back into boards, with one row for each image of a board. This relies on
    // BoardRowsQuery giving the rows of a board one after another; rows of one board that were
    // apart would be judged as two boards with part of the images each.
    SqliteStmt rows;
    if (!manifest::Prepare(db, manifest::BoardRowsQuery(), rows)) return;
    std::vector<BoardVariant> boards;
    std::string previous;
    const int step = manifest::EachRow(rows.get(), [&](sqlite3_stmt* s) {
        std::string key;
        // The space after each value keeps neighbouring columns apart: 1 and 23 give "1 23 ", 12
        // and 3 give "12 3 ". Without it both would read "123" and two boards could be taken for
        // one.
        for (int column = 0; column < 6; ++column) key += Optional(s, column) + " ";
        if (boards.empty() || key != previous) {
            BoardVariant& board = boards.emplace_back();
            board.mainboardId = sqlite3_column_int64(s, 0);
            board.mainboardRev = OptionalValue(s, 1);
            board.mainboardMod = OptionalValue(s, 2);
            board.subboardId = OptionalValue(s, 3);
            board.subboardRev = OptionalValue(s, 4);
            board.subboardMod = OptionalValue(s, 5);
        }
        previous = key;
        boards.back().images.push_back(
            BoardImage{manifest::Text(s, 6), manifest::Text(s, 7), std::string()});
        return true;
    });
    // After a read error the last board may lack some of its images, and a warning drawn from half
    // a board could be wrong, so none is given.
    if (step != SQLITE_DONE) return;
    for (const BoardVariant& board : boards) {
        if (ErasesKeptEnvironment(board)) Warn(ErasedEnvironmentWarning(board));
    }
}

// The manifest a package carries, copied out of it to be read by SQLite,
// for the warnings about its boards. A package whose inner file 3 cannot be
// copied or is no manifest gives none.
void WarnAboutPackagedManifest(pkg::UpgradeFile& reader) {
    // The manifest is inner file 3, the fourth, so a shorter package has none to look at. The
    // caller has already warned about that.
    if (reader.InnerFileCount() < 4) return;
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp needs the six X at the very end and replaces them in place, so folder holds the real
    // name afterwards. An empty TMPDIR counts as unset; otherwise the folder would be made in the
    // root directory.
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fwpack-inspect-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return;
    const std::string copy = folder + "/manifest.db";
    if (reader.ExtractFile(3, copy)) {
        // The database is declared inside this block so that it is closed before the copy is
        // removed. The removal below runs whether or not the extraction worked, as a failed one
        // may leave part of a file, and the file has to go first because rmdir takes only an empty
        // folder.
        SqliteDb db;
        std::string problem;
        if (manifest::OpenManifest(copy, db, problem)) WarnAboutBoards(db.get());
    }
    (void)::unlink(copy.c_str());
    (void)::rmdir(folder.c_str());
}

// Expects counts to stand on its one row already, as InspectManifest leaves it after the step. The
// document is built in memory to its end, so each early return through Fail leaves stdout without
// any JSON.
int InspectManifestJson(sqlite3* db, const std::string& path, sqlite3_stmt* counts,
                        const manifest::Extensions& ext) {
    json::Writer w;
    BeginReport(w, path, "manifest");
    w.Key("summary")
        .BeginObject()
        .Key("directories")
        .Number(static_cast<std::int64_t>(sqlite3_column_int64(counts, 0)))
        .Key("files")
        .Number(static_cast<std::int64_t>(sqlite3_column_int64(counts, 1)))
        .Key("fileBytes")
        .Number(static_cast<std::int64_t>(sqlite3_column_double(counts, 2)))
        .Key("compressedBytes")
        .Number(static_cast<std::int64_t>(sqlite3_column_double(counts, 3)))
        .Key("links")
        .Number(static_cast<std::int64_t>(sqlite3_column_int64(counts, 4)))
        .Key("partitionImages")
        .Number(static_cast<std::int64_t>(sqlite3_column_int64(counts, 5)))
        .Key("bootImages")
        .Number(static_cast<std::int64_t>(sqlite3_column_int64(counts, 6)))
        .EndObject();
    // A manifest without the root-filesystem extension gets null here, which a reader can tell
    // from an extension that is present with empty groups.
    w.Key("extension");
    if (!ext.rootfs) {
        w.Null();
    } else if (!JsonExtension(db, ext, w)) {
        return Fail(path + " has unreadable extension tables: " + sqlite3_errmsg(db));
    }
    SqliteStmt boards;
    if (!manifest::Prepare(db, manifest::BoardRowsQuery(), boards))
        return Fail(path + " has no board tables: " + sqlite3_errmsg(db));
    w.Key("boards").BeginArray();
    // Rows are turned into nested arrays on the fly: a change of the six board columns closes the
    // board before and opens the next. The first row differs from the empty start value in any
    // case, as its key has at least the six spaces, and open keeps it from closing a board that
    // was never begun.
    std::string previous;
    bool open = false;
    const int step = manifest::EachRow(boards.get(), [&](sqlite3_stmt* s) {
        std::string board;
        for (int column = 0; column < 6; ++column) board += Optional(s, column) + " ";
        if (board != previous) {
            if (open) w.EndArray().EndObject();
            w.BeginObject();
            static constexpr const char* kColumns[] = {"mainboardId",  "mainboardRev",
                                                       "mainboardMod", "subboardId",
                                                       "subboardRev",  "subboardMod"};
            for (int column = 0; column < 6; ++column) {
                w.Key(kColumns[column]);
                JsonColumn(w, s, column, Column::kInteger);
            }
            w.Key("images").BeginArray();
            open = true;
        }
        previous = board;
        const std::string name = manifest::Text(s, 7);
        // The marker in place of an image name means that the device keeps what it has. There is
        // no image to have a digest then, so sha1sum is given as an empty optional and not as the
        // column's text.
        const bool keep = name == manifest::kDoNotChange;
        w.BeginObject()
            .Key("type")
            .String(manifest::Text(s, 6))
            .Key("name")
            .String(name)
            .Key("doNotChange")
            .Bool(keep)
            .Key("size")
            .Number(static_cast<std::int64_t>(sqlite3_column_int64(s, 8)))
            .Key("sha1sum")
            .String(keep ? std::optional<std::string>() : manifest::Text(s, 9))
            .EndObject();
        return true;
    });
    if (step != SQLITE_DONE)
        return Fail(path + " has unreadable board tables: " + sqlite3_errmsg(db));
    // The loop closes a board only when the next one starts, so the last is still open here. With
    // no rows at all there is none to close, and "boards" becomes an empty array.
    if (open) w.EndArray().EndObject();
    w.EndArray().EndObject();
    Emit(w);
    WarnAboutBoards(db);
    return kExitOk;
}

// Opens the database and gives the report as text or through InspectManifestJson. The text form
// prints as it reads, so an error in a later table comes after the parts already shown, while the
// JSON form prints nothing in that case. Both end with the board warnings, which do not change the
// exit status.
int InspectManifest(const std::string& path, bool asJson) {
    SqliteDb db;
    std::string problem;
    if (!manifest::OpenManifest(path, db, problem)) return Fail(problem);

    SqliteStmt counts;
    // The query consists of counts and totals alone and so gives exactly one row, even for empty
    // tables. The statement stays on that row while the values are read from it further down.
    if (!manifest::Prepare(db.get(), CountsQuery(), counts) ||
        sqlite3_step(counts.get()) != SQLITE_ROW) {
        return Fail(path + " is not a manifest: " + sqlite3_errmsg(db.get()));
    }
    if (asJson) {
        manifest::Extensions ext;
        if (!manifest::DetectExtensions(db.get(), ext))
            return Fail(path + " cannot be read: " + sqlite3_errmsg(db.get()));
        return InspectManifestJson(db.get(), path, counts.get(), ext);
    }
    std::printf("manifest %s\n", path.c_str());
    std::printf("  directories  %lld\n", sqlite3_column_int64(counts.get(), 0));
    std::printf("  files        %lld (%.0f bytes, %.0f compressed)\n",
                sqlite3_column_int64(counts.get(), 1), sqlite3_column_double(counts.get(), 2),
                sqlite3_column_double(counts.get(), 3));
    std::printf("  links        %lld\n", sqlite3_column_int64(counts.get(), 4));
    std::printf("  partition images %lld, boot images %lld\n",
                sqlite3_column_int64(counts.get(), 5), sqlite3_column_int64(counts.get(), 6));
    manifest::Extensions ext;
    if (!manifest::DetectExtensions(db.get(), ext))
        return Fail(path + " cannot be read: " + sqlite3_errmsg(db.get()));
    // A manifest in the base format skips this part without an error; only extension tables that
    // are present and cannot be read make the command fail.
    if (ext.rootfs && !PrintExtension(db.get(), ext)) {
        return Fail(path + " has unreadable extension tables: " + sqlite3_errmsg(db.get()));
    }

    SqliteStmt boards;
    if (!manifest::Prepare(db.get(), manifest::BoardRowsQuery(), boards)) {
        return Fail(path + " has no board tables: " + sqlite3_errmsg(db.get()));
    }
    std::printf("boards\n");
    std::string previous;
    unsigned int rows = 0;
    // The heading text doubles as the grouping key: it is printed when it differs from the row
    // before, so three images of one board give one heading and three lines. A board that matches
    // any revision shows up as "rev=*", for instance.
    const int step = manifest::EachRow(boards.get(), [&](sqlite3_stmt* s) {
        ++rows;
        const std::string board = "board " + std::to_string(sqlite3_column_int64(s, 0)) +
                                  " rev=" + Optional(s, 1) + " mod=" + Optional(s, 2) +
                                  " sub=" + Optional(s, 3) + " subrev=" + Optional(s, 4) +
                                  " submod=" + Optional(s, 5);
        if (board != previous) std::printf("  %s\n", board.c_str());
        previous = board;
        const std::string name = manifest::Text(s, 7);
        if (name == manifest::kDoNotChange) {
            std::printf("    %-15s DoNotChange (the device keeps its own)\n",
                        manifest::Text(s, 6).c_str());
        } else {
            std::printf("    %-15s %s, %lld bytes, sha1 %s\n", manifest::Text(s, 6).c_str(),
                        name.c_str(), sqlite3_column_int64(s, 8), manifest::Text(s, 9).c_str());
        }
        return true;
    });
    if (step != SQLITE_DONE) {
        // The rows read so far are pushed out before the error is reported, so that the message
        // follows them.
        std::fflush(stdout);
        return Fail(path + " has unreadable board tables: " + sqlite3_errmsg(db.get()));
    }
    // Still a readable manifest, so the command says this and succeeds. The JSON report shows the
    // same case as an empty "boards" array.
    if (rows == 0) std::printf("  none: the validator will refuse this manifest on every board\n");
    std::fflush(stdout);
    WarnAboutBoards(db.get());
    return kExitOk;
}

// The package identity at its start, or the first inner file header where
// it belongs (a package whose identity alone is damaged).
bool BeginsAsPackage(int fd) {
    // pread takes its own offset and leaves the file position alone, so this works before or after
    // the ordinary read of the head. A file too short for either place gives a smaller count, and
    // the comparison is then skipped; an empty file is simply no package.
    unsigned char identity[sizeof(pkg::kPackageIdentity)] = {};
    unsigned char inner[sizeof(pkg::kInnerFileIdentity)] = {};
    return (::pread(fd, identity, sizeof(identity), 0) == static_cast<ssize_t>(sizeof(identity)) &&
            std::memcmp(identity, pkg::kPackageIdentity, sizeof(identity)) == 0) ||
           (::pread(fd, inner, sizeof(inner), pkg::kHeaderSize) ==
                static_cast<ssize_t>(sizeof(inner)) &&
            std::memcmp(inner, pkg::kInnerFileIdentity, sizeof(inner)) == 0);
}

}  // namespace

// Decides from the content, not from the file name, which of the two reports to give. Both tests
// run on one open descriptor, which is closed before the report begins, since the report functions
// are given the path and open the file themselves. A wrong command line ends in UsageError, a file
// that cannot be used in Fail.
int InspectCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--keys"}, {"--json"}, args, error)) return UsageError(error);
    const bool asJson = args.flags.count("--json") != 0;
    if (args.positional.size() != 1) return UsageError("inspect takes one file");
    const std::string path = args.positional[0];
    // Without waiting for a writer, should a FIFO stand there.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // fstat asks about the file that was opened, so the type and size belong to the same file as
    // the bytes read below, even if the path is replaced in between.
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return Fail("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
    unsigned char head[16] = {};
    const long long got = ReadUpTo(fd.get(), head, sizeof(head));
    const bool asPackage = BeginsAsPackage(fd.get());
    fd.reset();
    if (got < 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    // The 16 bytes are the 15 characters and the NUL that ends the literal, which is part of
    // SQLite's file signature. A file shorter than that is never taken for a database, even if its
    // bytes match as far as they go.
    if (got == 16 && std::memcmp(head, "SQLite format 3", 16) == 0)
        return InspectManifest(path, asJson);
    if (!asPackage) {
        return Fail(
            path + " (" + std::to_string(st.st_size) +
            " bytes) is neither an upgrade package (it does not begin with the package identity "
            "55 DE AD BE EF 55) nor a manifest database (it does not begin with \"SQLite format "
            "3\")");
    }
    // Whatever begins as a package does is judged as one, so that a damaged
    // one gets the reader's own verdict.
    std::optional<std::string> keys;
    // Left without a value when the option is missing, which InspectPackage takes as "do not check
    // the signature"; with a value, anything but a valid signature makes the command fail.
    if (args.Has("--keys")) keys = args.Value("--keys");
    return InspectPackage(path, static_cast<std::uint64_t>(st.st_size), keys, asJson);
}

}  // namespace vorn::fwpack
