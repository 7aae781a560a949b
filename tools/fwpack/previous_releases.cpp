/*
 * Gathers what earlier releases shipped into one set of forms, then sifts that set against the new
 * tree to find what is gone. For each earlier manifest, ReadDroppedEntries checks and opens it,
 * and PreviousManifest adds its rows to the shared set, where equal forms from several releases
 * collapse into one. Sifting starts only after the last manifest is read, because a mount point
 * recorded by one release also excludes paths shipped by another. The caller's list is replaced at
 * the very end, so a failure leaves it as it was.
 */
#include "tools/fwpack/previous_releases.h"

#include <set>
#include <tuple>
#include <unordered_map>

#include <sqlite3.h>

#include "common/handles.h"
#include "manifest/check.h"
#include "manifest/open.h"
#include "manifest/schema.h"
#include "manifest/statements.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;

using Form =
    std::tuple<std::string, std::string, std::string, std::string>;  // path, kind, sha1sum, target

using manifest::Text;

// Strictly below, by whole path components: "/data/x" is below "/data", but neither "/data" itself
// nor "/database" is, since the character after the prefix must be a slash. The root needs its own
// case because it already ends in that slash.
bool IsBelow(const std::string& path, const std::string& directory) {
    if (directory == "/") return path.size() > 1;
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

// Reads one earlier manifest's entries, each with what the release shipped.
class PreviousManifest {
public:
    PreviousManifest(sqlite3* db, const std::string& name) : db_(db), name_(name) {}

    // Adds to forms and mountPoints without clearing them, so results build up across manifests.
    // After a failure both may hold part of this manifest's rows.
    bool Read(std::set<Form>& forms, std::vector<std::string>& mountPoints, std::string& error) {
        manifest::Extensions ext;
        if (!manifest::DetectExtensions(db_, ext)) return Failed(error);
        std::unordered_map<std::string, std::string> digests;
        // Runs one query and hands each row to take, which reads columns by their position in the
        // SELECT list; the two must be changed together.
        const auto each = [&](const std::string& sql, auto&& take) {
            SqliteStmt stmt;
            if (!manifest::Prepare(db_, sql, stmt)) return Failed(error);
            const int step = manifest::EachRow(stmt.get(), [&](sqlite3_stmt* row) {
                take(row);
                return true;
            });
            return step == SQLITE_DONE || Failed(error);
        };
        // These three tables are read unconditionally, the later ones only if DetectExtensions
        // reported them. The chain stops at the first failure, so error keeps the message of the
        // query that failed.
        bool ok = each(std::string("SELECT path FROM ") + manifest::kDirsTable,
                       [&](sqlite3_stmt* s) {
                           forms.emplace(Text(s, 0), manifest::kDroppedKindDirectory, "", "");
                       }) &&
                  each(std::string("SELECT path, sha1sum FROM ") + manifest::kFilesTable,
                       [&](sqlite3_stmt* s) {
                           // Kept for the hardlink rows further down, which name a target but
                           // carry no digest; files must therefore be read before hardlinks.
                           digests[Text(s, 0)] = Text(s, 1);
                           forms.emplace(Text(s, 0), manifest::kDroppedKindFile, Text(s, 1), "");
                       }) &&
                  each(std::string("SELECT path, target FROM ") + manifest::kLinksTable,
                       [&](sqlite3_stmt* s) {
                           forms.emplace(Text(s, 0), manifest::kDroppedKindLink, "", Text(s, 1));
                       });
        if (ok && ext.nodes) {
            ok = each(std::string("SELECT path, kind FROM ") + manifest::kNodesTable,
                      [&](sqlite3_stmt* s) { forms.emplace(Text(s, 0), Text(s, 1), "", ""); });
        }
        if (ok && ext.mountPoints) {
            ok = each(std::string("SELECT path FROM ") + manifest::kMountPointsTable,
                      [&](sqlite3_stmt* s) { mountPoints.push_back(Text(s, 0)); });
        }
        // A further name of a file shipped that file's content.
        if (ok && ext.hardlinks) {
            ok = each(std::string("SELECT path, target FROM ") + manifest::kHardlinksTable,
                      [&](sqlite3_stmt* s) {
                          forms.emplace(Text(s, 0), manifest::kDroppedKindFile, digests[Text(s, 1)],
                                        "");
                      });
        }
        // What it recorded as dropped by itself was shipped by a release
        // before it: a device may still come from there.
        if (ok && ext.dropped) {
            ok = each(std::string("SELECT path, kind, sha1sum, target FROM ") +
                          manifest::kDroppedTable,
                      [&](sqlite3_stmt* s) {
                          forms.emplace(Text(s, 0), Text(s, 1), Text(s, 2), Text(s, 3));
                      });
        }
        return ok;
    }

private:
    bool Failed(std::string& error) const {
        error = "cannot read the earlier manifest " + name_ + ": " + sqlite3_errmsg(db_);
        return false;
    }

    // Borrowed: the caller's SqliteDb keeps the connection open while Read runs.
    sqlite3* db_;
    // A reference, so the string given to the constructor must outlive this object.
    const std::string& name_;
};

}  // namespace

bool ReadDroppedEntries(const std::vector<std::string>& previous, const Tree& tree,
                        const std::vector<std::string>& mountPoints,
                        std::vector<manifest::DroppedEntry>& dropped, std::string& error) {
    std::set<Form> forms;
    // The mount points of every release: what is mounted there is the device's.
    std::vector<std::string> mounts = mountPoints;
    std::vector<std::string> earlierMounts;
    for (const std::string& path : previous) {
        // A manifest this system would refuse is no sound account of what a
        // device holds.
        std::string problem;
        if (!manifest::CheckManifestFile(path, problem)) {
            error = "the earlier manifest " + path + " is not one a device accepts: " + problem;
            return false;
        }
        SqliteDb db;
        if (!manifest::OpenManifest(path, db, problem)) {
            error = "cannot open " + path + ": " + problem;
            return false;
        }
        if (!PreviousManifest(db.get(), path).Read(forms, earlierMounts, error)) return false;
    }
    // Serves two tests below: whether a path is still in the tree, and whether one of its parents
    // is now something other than a directory.
    std::unordered_map<std::string, TreeEntry::Kind> kept;
    for (const TreeEntry& e : tree.entries) kept.emplace(e.path, e.kind);
    mounts.insert(mounts.end(), tree.mountPoints.begin(), tree.mountPoints.end());
    mounts.insert(mounts.end(), earlierMounts.begin(), earlierMounts.end());
    std::vector<manifest::DroppedEntry> found;
    // The set orders by path first, then by kind, digest and target. A file shipped with two
    // different digests gives two neighbouring entries.
    for (const auto& [path, kind, sha1sum, target] : forms) {
        // Only the path counts here: one that stays in the tree with another kind or content is
        // not dropped.
        if (path == "/" || kept.count(path) != 0) continue;
        bool skip = false;
        for (const std::string& mount : mounts)
            skip = skip || path == mount || IsBelow(path, mount);
        // Climbs through the parents: for "/a/b/c" it looks up "/a/b", then "/a", and stops at the
        // leading slash. A parent absent from the tree does not end the climb, so if "/a" is now a
        // link, "/a/b/c" is still skipped.
        for (std::string::size_type slash = path.rfind('/');
             !skip && slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
            const auto parent = kept.find(path.substr(0, slash));
            skip = parent != kept.end() && parent->second != TreeEntry::kDir;
        }
        if (!skip) found.push_back(manifest::DroppedEntry{path, kind, sha1sum, target});
    }
    dropped = std::move(found);
    return true;
}

}  // namespace vorn::fwpack
