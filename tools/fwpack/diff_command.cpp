// fwpack diff: what the validator would change on a device whose root were
// the given tree (a folder or a tarball). With a manifest of the base format
// paths are resolved as the device's base validator resolves them, with
// links followed inside the tree (an absolute link target starts again at
// the tree's root), never into the host's own files. With the
// root-filesystem extension nothing is followed: a link where the manifest
// has a directory is an entry of the wrong kind.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "common/handles.h"
#include "common/json.h"
#include "manifest/difference.h"
#include "manifest/open.h"
#include "manifest/schema.h"
#include "manifest/statements.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/support.h"
#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
using upgrader::utils::UniqueFd;

// Links one lookup may follow: the fortieth is still taken, the next makes Find answer that there
// is no entry, so links that point at each other cannot keep the walk going.
constexpr int kMaxLinkHops = 40;

// Cuts a path at its slashes and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives an
// empty list. "." and ".." come through as parts for Find to interpret. The result is a deque
// because Find takes parts off the front and puts a link's target back there.
std::deque<std::string> SplitPath(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        // With no slash left, the rest of the string is the last part; start then becomes size +
        // 1, which ends the loop.
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// why: the cause when the file cannot be read.
bool Sha1OfFile(const std::string& path, std::string& digest, std::string& why) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the digest is
    // not taken from whatever a link leads to on the host.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        why = std::strerror(errno);
        return false;
    }
    Digest sha1(EVP_sha1());
    // Read piece by piece, so memory use does not grow with the file.
    std::vector<unsigned char> piece(64 * 1024);
    for (;;) {
        long long got = ReadUpTo(fd.get(), piece.data(), piece.size());
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        sha1.Update(piece.data(), static_cast<std::size_t>(got));
    }
    // The caller's digest is assigned after the last step that can fail, so on false it keeps what
    // it held. An empty result counts as a failure, not as a digest to compare.
    const std::string hex = sha1.FinishHex();
    if (hex.empty()) {
        why = "no digest";
        return false;
    }
    digest = hex;
    return true;
}

// At least four octal digits: 0755 gives "0755", 04755 gives "4755" and 0 gives "0000". The
// largest 32-bit value needs eleven digits, which fits the buffer.
std::string Octal(unsigned int mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", mode);
    return text;
}

using manifest::Text;

// Copies by length, so a value with zero bytes inside stays whole. SQLite gives a null pointer
// both for NULL and for a zero-length blob, so the two come back as the same empty string; IsNull
// tells them apart.
std::string Blob(sqlite3_stmt* stmt, int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    return data ? std::string(static_cast<const char*>(data),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

// Needed before a number is read: SQLite turns NULL into 0, which would pass for mode 0000 or for
// root's uid.
bool IsNull(sqlite3_stmt* stmt, int column) {
    return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

// A null entry is allowed and reads as "nothing". A hard link reads as "file", being another name
// of one.
const char* KindName(const TreeEntry* e) {
    if (!e) return "nothing";
    switch (e->kind) {
        case TreeEntry::kDir: return "directory";
        case TreeEntry::kFile:
        case TreeEntry::kHardlink: return "file";
        case TreeEntry::kLink: return "link";
        case TreeEntry::kNode: return "node";
    }
    return "entry";
}

using manifest::Difference;
// An entry of the tree that the upgrade leaves where it is, with why.
using Kept = manifest::KeptEntry;

// A finding is held twice: as a line in its group for the text report and as a Difference in
// changes for the JSON one. Going through Add keeps the two in step; a line pushed straight into a
// group would be missing from the JSON report. Entries in kept are not changes, so Leftovers fills
// that list directly.
struct Report {
    std::vector<std::string> kinds, directories, files, permissions, owners, links, hardlinks,
        nodes, xattrs;
    std::vector<std::string> removed;  // what earlier releases shipped, dropped by this one
    // Files whose content could not be read: no change, but no match either.
    std::vector<std::string> notCompared;
    // Also holds the files that could not be compared, so it is not empty when there is one,
    // though the text report's total leaves them out.
    std::vector<Difference> changes;
    std::vector<Kept> kept;

    // A line of one group of the text report and its change (a tree holds
    // no boot images).
    void Add(std::vector<std::string>& group, std::string line, std::string path, std::string entry,
             std::string aspect, std::optional<std::string> expected,
             std::optional<std::string> actual, std::optional<std::string> detail) {
        // expected is the manifest's side and actual the tree's, and a side with nothing to show
        // is nullopt: a missing file has expected "file" and no actual, an attribute to be removed
        // has an actual and no expected.
        group.push_back(std::move(line));
        changes.push_back(Difference{std::move(path), std::move(entry), std::move(aspect),
                                     std::move(expected), std::move(actual), std::nullopt,
                                     std::move(detail)});
    }
};

// The words of the JSON report for the kinds KindName gives.
const char* EntryWord(const char* wanted) {
    // "hard link" is two words in the text report and one in the JSON; the other kinds pass
    // through unchanged.
    return std::strcmp(wanted, "hard link") == 0 ? "hardlink" : wanted;
}


// The tree as the device would show it, and the lookups of both formats.
class TreeView {
public:
    // The map points into tree.entries, so the tree must outlive the view and its entries must not
    // be added to or moved meanwhile. Should two entries share a path, emplace keeps the first.
    TreeView(const Tree& tree, bool followLinks) : follow_(followLinks) {
        for (const TreeEntry& e : tree.entries) byPath_.emplace(e.path, &e);
    }

    // The entry a device path names, following links in the path's
    // components (and in its last one with followLast) when the base
    // format's lookups do; null when there is none.
    const TreeEntry* Find(const std::string& path, bool followLast) const {
        // Nothing is resolved here: where /lib is a link, /lib/a is found only if the tree has an
        // entry of exactly that path.
        if (!follow_) return Exact(path);
        // pending holds the parts still to walk, done the path resolved so far. With /lib a link
        // to "usr/lib", looking up /lib/a pushes "lib", finds the link, pops it and puts "usr" and
        // "lib" in front of "a"; the walk ends at /usr/lib/a.
        std::deque<std::string> pending = SplitPath(path);
        std::vector<std::string> done;
        int hops = 0;
        while (!pending.empty()) {
            std::string part = pending.front();
            pending.pop_front();
            if (part == ".") continue;
            // At the root ".." stays at the root, so a target such as "../../etc" cannot leave the
            // tree. Earlier links are already resolved by now, so it steps up from where they led,
            // not from where they stand.
            if (part == "..") {
                if (!done.empty()) done.pop_back();
                continue;
            }
            done.push_back(part);
            // Callers that ask about the link itself stop here, with its name in done but its
            // target not followed.
            if (pending.empty() && !followLast) break;
            const TreeEntry* e = Exact(Join(done));
            // A missing component does not end the walk: the remaining parts are still added, and
            // the final lookup decides.
            if (!e || e->kind != TreeEntry::kLink) continue;
            if (++hops > kMaxLinkHops) return nullptr;
            // Dropping the link's own name makes a relative target start in the directory that
            // holds the link. An absolute one starts at the tree's root, so done is emptied as
            // well.
            done.pop_back();
            if (!e->target.empty() && e->target[0] == '/') done.clear();
            std::deque<std::string> parts = SplitPath(e->target);
            // The target goes in front because the rest of the path lies below what the link
            // names. Its parts are walked like the path's own, so links inside it are followed too
            // and count as hops.
            pending.insert(pending.begin(), parts.begin(), parts.end());
        }
        return Exact(Join(done));
    }

    // A hard-link entry stands for the file it is another name of.
    const TreeEntry* Inode(const TreeEntry* e) const {
        // One step, looked up without following links. The result is null for a null entry and for
        // a hard link whose target the tree does not have, so callers must check it.
        if (e && e->kind == TreeEntry::kHardlink) return Exact(e->target);
        return e;
    }

private:
    // Builds the form the map's keys have: "usr" and "lib" give "/usr/lib".
    static std::string Join(const std::vector<std::string>& parts) {
        std::string p;
        for (const std::string& part : parts) p += "/" + part;
        return p;
    }
    const TreeEntry* Exact(const std::string& path) const {
        auto it = byPath_.find(path);
        return it == byPath_.end() ? nullptr : it->second;
    }

    std::map<std::string, const TreeEntry*> byPath_;
    bool follow_;
};

// Runs sql and hands each row to take, which returns false to stop. False,
// error set, when the query cannot be prepared or a step fails: a table read
// only in part must not pass for one without differences.
template <typename Take>
bool ForEachRow(sqlite3* db, const std::string& sql, std::string& error, Take&& take) {
    // take gets the statement itself. Its column values last until the next step, so take must
    // copy what it wants to keep.
    SqliteStmt stmt;
    if (manifest::Prepare(db, sql, stmt)) {
        const int step = manifest::EachRow(stmt.get(), take);
        if (step == SQLITE_DONE) return true;
        // A row still at hand means that take asked to stop, which is no read error, so error
        // stays as it was. The callbacks in this file all return true, so for them false means
        // that the manifest could not be read.
        if (step == SQLITE_ROW) return false;
    }
    error = std::string("the manifest cannot be read: ") + sqlite3_errmsg(db);
    return false;
}

// Makes one pass per manifest table, looks its rows up in the view and adds what differs to the
// report. It walks the manifest and not the tree, so entries without a row go unseen here;
// Leftovers judges those. The extensions, view and report are held by reference and must outlive
// it.
class Comparison {
public:
    // withDigests: a file of another size is read too, for the digest the
    // JSON report gives.
    Comparison(sqlite3* db, const manifest::Extensions& ext, const TreeView& view, Report& report,
               bool withDigests)
        : db_(db), ext_(ext), view_(view), report_(report), withDigests_(withDigests) {}

    // MountPoints has to come first, since Directories and Xattrs consult the list it fills. The
    // first pass that fails ends the run and leaves the report partly filled; DiffCommand then
    // prints only the error.
    bool Run(std::string& error) {
        return MountPoints(error) && Directories(error) && Files(error) && Links(error) &&
               Nodes(error) && Hardlinks(error) && Xattrs(error);
    }

private:
    // Reports an entry that exists but is of the wrong kind. For a hard link the expected kind is
    // "file", the word KindName would use for one, while the record's entry word is still
    // "hardlink".
    void Kind(const std::string& path, const TreeEntry* found, const char* want) {
        const std::string wantedKind = std::strcmp(want, "hard link") == 0 ? "file" : want;
        report_.Add(report_.kinds, "replace " + path + " (" + KindName(found) + " -> " + want + ")",
                    path, EntryWord(want), manifest::kAspectKind, wantedKind,
                    std::string(KindName(found)), std::nullopt);
    }

    // The whole mode where the row carries it, else the permission bits.
    void Mode(sqlite3_stmt* s, int permColumn, int modeColumn, const std::string& path,
              const TreeEntry& e, const char* entry) {
        // With the whole mode the setuid, setgid and sticky bits count; otherwise just the nine
        // permission bits do. A file of mode 04755 matches a perm of 0755, but against a mode
        // column of 0755 it is reported as "4755 -> 0755".
        const bool whole = ext_.rootfs && modeColumn >= 0 && !IsNull(s, modeColumn);
        const unsigned int want = static_cast<unsigned int>(
            sqlite3_column_int(s, whole ? modeColumn : permColumn));
        const unsigned int have = whole ? e.mode : e.mode & 0777;
        if (have != want) {
            report_.Add(report_.permissions, path + " " + Octal(have) + " -> " + Octal(want), path,
                        entry, manifest::kAspectMode, Octal(want), Octal(have), std::nullopt);
        }
    }

    void Owner(sqlite3_stmt* s, int uidColumn, const std::string& path, const TreeEntry& e,
               const char* entry) {
        // The gid must be the column right after the uid. A NULL in either means that the manifest
        // states no owner, so nothing is compared.
        if (!ext_.rootfs || uidColumn < 0 || IsNull(s, uidColumn) || IsNull(s, uidColumn + 1))
            return;
        const auto uid = static_cast<std::uint32_t>(sqlite3_column_int64(s, uidColumn));
        const auto gid = static_cast<std::uint32_t>(sqlite3_column_int64(s, uidColumn + 1));
        if (uid != e.uid || gid != e.gid) {
            const std::string have = std::to_string(e.uid) + ":" + std::to_string(e.gid);
            const std::string want = std::to_string(uid) + ":" + std::to_string(gid);
            report_.Add(report_.owners, path + " " + have + " -> " + want, path, entry,
                        manifest::kAspectOwner, want, have, std::nullopt);
        }
    }

    // Gathers the manifest's own mount points for IsMountPoint. Without that table the list stays
    // empty and no path is exempt.
    bool MountPoints(std::string& error) {
        if (!ext_.mountPoints) return true;
        return ForEachRow(db_, std::string("SELECT path FROM ") + manifest::kMountPointsTable,
                          error, [&](sqlite3_stmt* s) {
                              mounts_.push_back(Text(s, 0));
                              return true;
                          });
    }

    // Matches whole paths: with /data listed, /data is a mount point and /data/x is not.
    bool IsMountPoint(const std::string& path) const {
        for (const std::string& m : mounts_) {
            if (m == path) return true;
        }
        return false;
    }

    bool Directories(std::string& error) {
        // Columns the manifest lacks are selected as NULL, because naming a missing column would
        // make the query fail. The indexes thus stay fixed, 2 for the mode and 3 and 4 for the
        // owner, and Mode and Owner skip what is NULL.
        const bool mode = ext_.dirMode, owner = ext_.dirOwner;
        const std::string sql = std::string("SELECT path, perm, ") + (mode ? "mode" : "NULL") +
                                ", " + (owner ? "uid, gid" : "NULL, NULL") + " FROM " +
                                manifest::kDirsTable + " ORDER BY path";
        return ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            const std::string path = Text(s, 0);
            // The last component is followed too, so for a base manifest a link that leads to a
            // directory satisfies the row.
            const TreeEntry* e = view_.Find(path, true);
            if (!e || e->kind != TreeEntry::kDir) {
                const unsigned int want = static_cast<unsigned int>(
                    sqlite3_column_int(s, ext_.rootfs && !IsNull(s, 2) ? 2 : 1));
                // Only with the root-filesystem extension is a wrong kind reported as such. For a
                // base manifest the path counts as missing, just as if nothing stood there.
                if (e && ext_.rootfs) {
                    Kind(path, e, "directory");
                } else {
                    report_.Add(report_.directories, "create " + path + " (" + Octal(want) + ")",
                                path, manifest::kEntryDirectory, manifest::kAspectMissing,
                                std::string("directory"), std::nullopt, "mode " + Octal(want));
                }
                return true;
            }
            if (IsMountPoint(path)) return true;  // mode and owner belong to what is mounted there
            Mode(s, 1, 2, path, *e, "directory");
            Owner(s, 3, path, *e, "directory");
            return true;
        });
    }

    bool Files(std::string& error) {
        // The checks run from cheap to costly: presence and kind, then size, then digest. A file
        // to be added or replaced gets one record and its mode and owner are not looked at. They
        // are compared when the content matches, and also when it could not be read, since they
        // come from the tree entry.
        const bool mode = ext_.fileMode, owner = ext_.fileOwner;
        const std::string sql = std::string("SELECT path, perm, sha1sum, size, ") +
                                (mode ? "mode" : "NULL") + ", " +
                                (owner ? "uid, gid" : "NULL, NULL") + " FROM " +
                                manifest::kFilesTable + " ORDER BY path";
        return ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            const std::string path = Text(s, 0);
            const std::string sha1 = Text(s, 2);
            const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
            // found is what stands at the path, e the file behind it. For a hard link, size,
            // digest, mode and owner are those of the file it names, while a wrong kind is
            // reported for the entry at the path.
            const TreeEntry* found = view_.Find(path, true);
            const TreeEntry* e = view_.Inode(found);
            if (!e || e->kind != TreeEntry::kFile) {
                if (found && ext_.rootfs) {
                    Kind(path, found, "file");
                } else {
                    report_.Add(report_.files,
                                "add " + path + " (" + std::to_string(size) + " bytes)", path,
                                manifest::kEntryFile, manifest::kAspectMissing, std::string("file"),
                                std::nullopt, std::to_string(size) + " bytes");
                }
                return true;
            }
            // A digest the entry already carries is used as it is; an empty one means the content
            // has to be read.
            std::string digest = e->sha1, why;
            if (e->size != size) {
                // A different size already proves different content, so the text report needs no
                // read. The JSON report wants the digest as well; if it cannot be had, the size
                // difference still stands and the record has no actual value.
                if (withDigests_ && digest.empty() && !Sha1OfFile(e->content, digest, why))
                    digest.clear();
                report_.Add(report_.files,
                            "replace " + path + " (size " + std::to_string(e->size) + " -> " +
                                std::to_string(size) + ")",
                            path, manifest::kEntryFile, manifest::kAspectContent, sha1,
                            digest.empty() ? std::nullopt : std::optional(digest),
                            "size " + std::to_string(e->size) + ", manifest " +
                                std::to_string(size));
                return true;
            }
            // Equal sizes prove nothing, so here the digest decides. An unreadable file does not
            // stop the run: it is noted as not checked, and DiffCommand later turns that into a
            // failing status.
            if (digest.empty() && !Sha1OfFile(e->content, digest, why)) {
                Warn("cannot read " + e->content + ": " + why + "; " + path +
                     " could not be compared");
                report_.Add(report_.notCompared, path + " (could not be compared: " + why + ")",
                            path, manifest::kEntryFile, manifest::kAspectNotChecked, sha1,
                            std::nullopt,
                            "could not be compared: cannot read " + e->content + ": " + why);
            } else if (digest != sha1) {
                report_.Add(report_.files, "replace " + path + " (content differs)", path,
                            manifest::kEntryFile, manifest::kAspectContent, sha1,
                            digest.empty() ? std::nullopt : std::optional(digest), std::nullopt);
                return true;
            }
            Mode(s, 1, 4, path, *e, "file");
            Owner(s, 5, path, *e, "file");
            return true;
        });
    }

    bool Links(std::string& error) {
        const std::string sql = std::string("SELECT path, target, ") +
                                (ext_.linkOwner ? "uid, gid" : "NULL, NULL") + " FROM " +
                                manifest::kLinksTable + " ORDER BY path";
        return ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            const std::string path = Text(s, 0);
            const std::string target = Text(s, 1);
            // The row describes the link itself, so the last component is not followed. For a base
            // manifest, links in the directories above it still are.
            const TreeEntry* e = view_.Find(path, false);
            if (!e || e->kind != TreeEntry::kLink) {
                if (e && ext_.rootfs) {
                    Kind(path, e, "link");
                } else {
                    report_.Add(report_.links, "create " + path + " -> " + target, path,
                                manifest::kEntryLink, manifest::kAspectMissing, std::string("link"),
                                std::nullopt, "target " + target);
                }
                return true;
            }
            // Targets are compared as text, so "lib" and "./lib" differ although they lead to the
            // same place. The row goes on to the owner afterwards, so one link can give two
            // records.
            if (e->target != target) {
                report_.Add(report_.links, "retarget " + path + ": " + e->target + " -> " + target,
                            path, manifest::kEntryLink, manifest::kAspectTarget, target, e->target,
                            std::nullopt);
            }
            Owner(s, 2, path, *e, "link");
            return true;
        });
    }

    // This text is both shown and compared, so it has to hold whatever tells two nodes apart. A
    // fifo has no device numbers, and values stored for them are left out so that they cannot
    // cause a difference.
    static std::string NodeText(const std::string& kind, std::uint32_t major, std::uint32_t minor) {
        if (kind == manifest::kNodeKindFifo) return kind;
        return kind + " " + std::to_string(major) + "," + std::to_string(minor);
    }

    bool Nodes(std::string& error) {
        if (!ext_.nodes) return true;
        const std::string sql = std::string(
                                    "SELECT path, kind, major, minor, mode, uid, gid FROM ") +
                                manifest::kNodesTable + " ORDER BY path";
        return ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            const std::string path = Text(s, 0);
            const std::string want =
                NodeText(Text(s, 1), static_cast<std::uint32_t>(sqlite3_column_int64(s, 2)),
                         static_cast<std::uint32_t>(sqlite3_column_int64(s, 3)));
            const TreeEntry* e = view_.Find(path, false);
            if (!e) {
                report_.Add(report_.nodes, "create " + path + " (" + want + ")", path,
                            manifest::kEntryNode, manifest::kAspectMissing, Text(s, 1),
                            std::nullopt, want);
                return true;
            }
            // Unlike the passes for directories, files and links, this one names a wrong kind
            // whether or not the root-filesystem extension is there.
            if (e->kind != TreeEntry::kNode) {
                Kind(path, e, "node");
                return true;
            }
            const std::string have = NodeText(e->nodeKind, e->major, e->minor);
            // The aspect is "content" when the kinds agree and just the numbers differ, such as
            // 1,3 against 1,5, and "kind" when, say, a fifo stands in a device's place. A node to
            // be replaced is not checked for mode or owner.
            if (have != want) {
                report_.Add(report_.nodes, "replace " + path + " (" + have + " -> " + want + ")",
                            path, manifest::kEntryNode,
                            e->nodeKind == Text(s, 1) ? "content" : "kind", want, have,
                            std::nullopt);
                return true;
            }
            // The mode is compared whole, without masking; a NULL leaves it unchecked.
            if (!IsNull(s, 4)) {
                const auto mode = static_cast<unsigned int>(sqlite3_column_int(s, 4));
                if (mode != e->mode) {
                    report_.Add(report_.permissions,
                                path + " " + Octal(e->mode) + " -> " + Octal(mode), path,
                                manifest::kEntryNode, manifest::kAspectMode, Octal(mode),
                                Octal(e->mode), std::nullopt);
                }
            }
            Owner(s, 5, path, *e, "node");
            return true;
        });
    }

    bool Hardlinks(std::string& error) {
        if (!ext_.hardlinks) return true;
        const std::string sql = std::string("SELECT path, target FROM ") +
                                manifest::kHardlinksTable + " ORDER BY path";
        return ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            const std::string path = Text(s, 0);
            const std::string target = Text(s, 1);
            const TreeEntry* e = view_.Find(path, false);
            const TreeEntry* inode = view_.Inode(e);
            const TreeEntry* want = view_.Inode(view_.Find(target, false));
            // Two names are one file when they lead to the same entry or to entries of one link
            // group. If the tree has /b as a hard link to /a, Inode gives the entry of /a for both
            // names and the pointers are equal. A negative group matches nothing, so two files
            // without a group do not pass for linked.
            const bool same = inode && want && inode->kind == TreeEntry::kFile &&
                              (inode == want ||
                               (inode->linkGroup >= 0 && inode->linkGroup == want->linkGroup));
            if (same) return true;
            // A directory, link or node at the path is a wrong kind. A file that is there but not
            // joined to the target is to be relinked, and an absent one linked.
            if (e && e->kind != TreeEntry::kFile && e->kind != TreeEntry::kHardlink) {
                Kind(path, e, "hard link");
            } else {
                report_.Add(report_.hardlinks, (e ? "relink " : "link ") + path + " -> " + target,
                            path, manifest::kEntryHardlink, e ? "target" : "missing",
                            e ? target : std::string("file"), std::nullopt,
                            e ? std::optional<std::string>("not the same inode as its target")
                              : std::optional<std::string>("another name of " + target));
            }
            return true;
        });
    }

    bool Xattrs(std::string& error) {
        if (!ext_.xattrs) return true;
        // The attributes of every path that has a dirs, files or nodes row:
        // with the table present those namespaces are exactly its rows.
        std::string current;
        std::map<std::string, std::string> want;
        // Compares the attributes gathered for current with the tree's, which must have exactly
        // those names and values. With a=1 wanted and a=2 and b=3 present, it reports a change of
        // a and the removal of b. The empty current before the first row makes it return at once.
        auto flush = [&] {
            if (current.empty() || IsMountPoint(current)) return;
            // A link at the path is not followed, while a hard link is judged by the attributes of
            // the file it names.
            const TreeEntry* e = view_.Inode(view_.Find(current, false));
            if (!e || e->kind == TreeEntry::kLink)
                return;  // reported as missing or of the wrong kind
            std::map<std::string, std::string> have(e->xattrs.begin(), e->xattrs.end());
            const char* entry = e->kind == TreeEntry::kDir    ? "directory"
                                : e->kind == TreeEntry::kNode ? "node"
                                                              : "file";
            for (const auto& [name, value] : want) {
                auto it = have.find(name);
                if (it == have.end()) {
                    report_.Add(report_.xattrs, current + ": add " + name, current, entry,
                                manifest::kAspectXattr,
                                name + "=" + upgrader::utils::json::HexValue(value), std::nullopt,
                                std::nullopt);
                } else if (it->second != value) {
                    report_.Add(report_.xattrs, current + ": change " + name, current, entry,
                                manifest::kAspectXattr,
                                name + "=" + upgrader::utils::json::HexValue(value),
                                name + "=" + upgrader::utils::json::HexValue(it->second),
                                std::nullopt);
                }
            }
            for (const auto& [name, value] : have) {
                if (!want.count(name)) {
                    report_.Add(report_.xattrs, current + ": remove " + name, current, entry,
                                manifest::kAspectXattr, std::nullopt,
                                name + "=" + upgrader::utils::json::HexValue(value), std::nullopt);
                }
            }
        };
        std::vector<const char*> tables{manifest::kDirsTable, manifest::kFilesTable};
        if (ext_.nodes) tables.push_back(manifest::kNodesTable);
        // The LEFT JOIN keeps a path without attributes as one row with a NULL name. Its want
        // stays empty, so attributes the tree has there are reported for removal; an inner join
        // would lose such paths. Sorting by path keeps the rows of one path together, which flush
        // depends on.
        const std::string sql = "SELECT p.path, x.name, x.value FROM (" +
                                manifest::SelectPaths(tables, false) + ") p LEFT JOIN " +
                                manifest::kXattrsTable +
                                " x ON x.path = p.path ORDER BY p.path, x.name";
        const bool read = ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            const std::string path = Text(s, 0);
            // A new path means the previous one is complete. flush reads current and want, so it
            // has to run before they are replaced.
            if (path != current) {
                flush();
                current = path;
                want.clear();
            }
            if (!IsNull(s, 1)) want[Text(s, 1)] = Blob(s, 2);
            return true;
        });
        // No further row follows the last path, so its flush is done here. After a failed read its
        // attributes may be incomplete, and they are not compared.
        if (read) flush();
        return read;
    }

    sqlite3* db_;
    const manifest::Extensions& ext_;
    const TreeView& view_;
    Report& report_;
    bool withDigests_;
    std::vector<std::string> mounts_;
};

// The reasons stored with kept entries. PrintText leaves the first one out of its lines, since the
// group's title already says it.
constexpr char kNotInManifest[] = "not in the manifest";
constexpr char kChangedSinceShipped[] = "changed since a release shipped it";
constexpr char kHoldsOthers[] = "a directory that holds entries that stay";

// Names a tree entry's kind in the words of the dropped table, so that Run can compare the two as
// strings. A hard link counts as a file, and a node gives its own node kind.
std::string DroppedKind(const TreeEntry& e) {
    switch (e.kind) {
        case TreeEntry::kDir: return manifest::kDroppedKindDirectory;
        case TreeEntry::kFile:
        case TreeEntry::kHardlink: return manifest::kDroppedKindFile;
        case TreeEntry::kLink: return manifest::kDroppedKindLink;
        case TreeEntry::kNode: return e.nodeKind;
    }
    return std::string();
}

// The tree's entries that the manifest has no row for: those its dropped
// table lists in the form the tree has them go with the upgrade (a directory
// once all it holds goes), the rest stay, as rootcheck decides.
class Leftovers {
public:
    Leftovers(sqlite3* db, const manifest::Extensions& ext, const Tree& tree, const TreeView& view,
              Report& report)
        : db_(db), ext_(ext), tree_(tree), view_(view), report_(report) {}

    bool Run(std::string& error) {
        // Both lists must be complete before an entry is judged: with listed paths missing,
        // entries the manifest does have would pass for leftovers.
        if (!ReadManifestPaths(error) || !ReadDropped(error)) return false;
        std::map<std::string, std::vector<std::string>> children;
        std::vector<const TreeEntry*> order;
        for (const TreeEntry& e : tree_.entries) {
            if (e.path == "/" || listed_.count(e.path) != 0) continue;
            order.push_back(&e);
        }
        // Entries that the manifest lists are recorded as children too. They are not candidates
        // and so do not get into gone, which keeps a directory that still holds one of them. The
        // parent of /etc/x is /etc, and that of /etc is "/".
        for (const TreeEntry& e : tree_.entries) {
            const auto slash = e.path.rfind('/');
            if (e.path != "/" && slash != std::string::npos) {
                children[slash == 0 ? "/" : e.path.substr(0, slash)].push_back(e.path);
            }
        }
        // Depth is the number of slashes: 2 for /a/b, 1 for /a.
        const auto depth = [](const TreeEntry* e) {
            return std::count(e->path.begin(), e->path.end(), '/');
        };
        // Deepest first, so that a directory's children are already judged when its own turn
        // comes. With the parent first, gone would not hold them yet and the directory would be
        // kept wrongly.
        std::stable_sort(order.begin(), order.end(), [&](const TreeEntry* a, const TreeEntry* b) {
            return depth(a) > depth(b);
        });
        std::set<std::string> gone;
        for (const TreeEntry* e : order) {
            const std::string kind = DroppedKind(*e);
            const char* entry = e->kind == TreeEntry::kDir    ? "directory"
                                : e->kind == TreeEntry::kLink ? "link"
                                : e->kind == TreeEntry::kNode ? "node"
                                                              : "file";
            const auto forms = dropped_.equal_range(e->path);
            // No dropped row for this path at all, so nothing says that it was shipped.
            if (forms.first == forms.second) {
                report_.kept.push_back({e->path, entry, kNotInManifest});
                continue;
            }
            const char* keptBecause = kChangedSinceShipped;
            bool asShipped = false;
            // A path may have several dropped rows, and one that matches is enough. If none has
            // the entry's kind, the reason stays that it changed since it was shipped.
            for (auto it = forms.first; it != forms.second && !asShipped; ++it) {
                if (it->second.kind != kind) continue;
                if (e->kind == TreeEntry::kDir) {
                    // A directory goes when its children all go, so an empty one goes at once. If
                    // it holds x, which goes, and y, which stays, it stays too, and so then does
                    // the directory above it.
                    asShipped = true;
                    for (const std::string& child : children[e->path])
                        asShipped = asShipped && gone.count(child);
                    if (!asShipped) keptBecause = kHoldsOthers;
                } else if (e->kind == TreeEntry::kLink) {
                    asShipped = it->second.target == e->target;
                } else if (e->kind == TreeEntry::kNode) {
                    // The kind already matched, and the dropped rows are read without device
                    // numbers, so the kind alone decides.
                    asShipped = true;
                } else {
                    // Digest may read the file, and does so again for each further file row of the
                    // path when the entry carries no digest.
                    asShipped = it->second.sha1sum == Digest(*e);
                }
            }
            if (!asShipped) {
                report_.kept.push_back({e->path, entry, keptBecause});
                continue;
            }
            // Recorded at once, because the directory above looks it up later in this same loop.
            gone.insert(e->path);
            report_.Add(report_.removed, e->path + " (" + kind + ")", e->path, entry,
                        manifest::kAspectExtra, std::nullopt, kind,
                        std::string(manifest::kDroppedDetail));
        }
        // The loop went by depth; the reports list these entries by path.
        std::sort(report_.removed.begin(), report_.removed.end());
        std::sort(report_.kept.begin(), report_.kept.end(),
                  [](const Kept& a, const Kept& b) { return a.path < b.path; });
        return true;
    }

private:
    // One shipped state of a path. The kind tells which other field counts: sha1sum for a file,
    // target for a link, neither for a directory or a node.
    struct Form {
        std::string kind, sha1sum, target;
    };

    // Another name of a file is judged by that file's content. A hard link whose target the tree
    // lacks gives an empty string.
    std::string Digest(const TreeEntry& e) const {
        const TreeEntry* inode = view_.Inode(&e);
        if (!inode) return std::string();
        std::string digest = inode->sha1;
        // Unreadable: no digest matches, so the entry is reported as kept.
        std::string why;
        if (digest.empty() && !Sha1OfFile(inode->content, digest, why)) digest.clear();
        return digest;
    }

    // Collects the paths that have a row of their own. The two optional tables are named only when
    // the manifest has them, since a query on a missing table cannot be prepared.
    bool ReadManifestPaths(std::string& error) {
        std::vector<const char*> tables{manifest::kDirsTable, manifest::kFilesTable,
                                        manifest::kLinksTable};
        if (ext_.nodes) tables.push_back(manifest::kNodesTable);
        if (ext_.hardlinks) tables.push_back(manifest::kHardlinksTable);
        return ForEachRow(db_, manifest::SelectPaths(tables, true), error, [&](sqlite3_stmt* s) {
            listed_.insert(Text(s, 0));
            return true;
        });
    }

    bool ReadDropped(std::string& error) {
        // Without the table dropped_ stays empty, and Run then keeps every leftover as not in the
        // manifest.
        if (!ext_.dropped) return true;
        const std::string sql = std::string("SELECT path, kind, sha1sum, target FROM ") +
                                manifest::kDroppedTable;
        return ForEachRow(db_, sql, error, [&](sqlite3_stmt* s) {
            dropped_.emplace(Text(s, 0), Form{Text(s, 1), Text(s, 2), Text(s, 3)});
            return true;
        });
    }

    sqlite3* db_;
    const manifest::Extensions& ext_;
    const Tree& tree_;
    const TreeView& view_;
    Report& report_;
    std::set<std::string> listed_;
    std::multimap<std::string, Form> dropped_;
};

// An empty group prints nothing, not even its title.
void PrintGroup(const char* title, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::printf("%s (%zu)\n", title, lines.size());
    for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
}

void PrintJson(const std::string& root, const std::string& manifestPath, Report& report) {
    namespace json = upgrader::utils::json;
    // The passes added their changes table by table; this brings them into path order. The sort is
    // stable, so the records of one path stay as they were found, the mode before the owner.
    std::stable_sort(report.changes.begin(), report.changes.end(),
                     [](const Difference& a, const Difference& b) { return a.path < b.path; });
    json::Writer w;
    manifest::BeginReport(w, "diff");
    // A file that could not be compared has a record in changes, so "matches" is false for it as
    // well: the tree is not said to match when part of it went unread.
    w.Key("tree")
        .String(root)
        .Key("manifest")
        .String(manifestPath)
        .Key("matches")
        .Bool(report.changes.empty())
        .Key("changes")
        .Number(static_cast<std::uint64_t>(report.changes.size()));
    manifest::WriteFindings(w, report.changes, report.kept);
    w.EndObject();
    const std::string text = w.Text();
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Reads the list before the tree is captured, since the capture needs it; Comparison reads the
// same table again for its own checks. Without the table the result is an empty list and success.
bool ManifestMountPoints(sqlite3* db, const manifest::Extensions& ext,
                         std::vector<std::string>& paths, std::string& error) {
    paths.clear();
    if (!ext.mountPoints) return true;
    return ForEachRow(
        db, std::string("SELECT path FROM ") + manifest::kMountPointsTable + " ORDER BY path",
        error, [&](sqlite3_stmt* s) {
            paths.push_back(Text(s, 0));
            return true;
        });
}

}  // namespace

// The text report: each group of changes, then the count.
void PrintText(Report& report) {
    std::sort(report.kinds.begin(), report.kinds.end());  // gathered table by table
    PrintGroup("entries of another kind", report.kinds);
    PrintGroup("directories", report.directories);
    PrintGroup("files", report.files);
    PrintGroup("permissions", report.permissions);
    PrintGroup("owners", report.owners);
    PrintGroup("links", report.links);
    PrintGroup("hard links", report.hardlinks);
    PrintGroup("nodes", report.nodes);
    PrintGroup("extended attributes", report.xattrs);
    PrintGroup("removed by the upgrade", report.removed);
    std::vector<std::string> kept;
    for (const Kept& k : report.kept)
        kept.push_back(k.detail == kNotInManifest ? k.path : k.path + " (" + k.detail + ")");
    PrintGroup("kept: not in the manifest", kept);
    PrintGroup("not compared", report.notCompared);
    // Kept entries and files not compared are no changes and stay out of this total; the latter
    // get a closing line of their own.
    const std::size_t total = report.kinds.size() + report.directories.size() +
                              report.files.size() + report.permissions.size() +
                              report.owners.size() + report.links.size() + report.hardlinks.size() +
                              report.nodes.size() + report.xattrs.size() + report.removed.size();
    std::printf("%zu changes\n", total);
    if (!report.notCompared.empty())
        std::printf("%zu files not compared\n", report.notCompared.size());
}

int DiffCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {"--mount-points"}, {"--json"}, args, error))
        return UsageError(error);
    const bool asJson = args.flags.count("--json") != 0;
    if (args.positional.size() != 2) {
        return UsageError("diff takes a root filesystem folder or tarball and a manifest");
    }
    // "rootfs/" becomes "rootfs"; the size test keeps "/" from becoming empty.
    std::string root = args.positional[0];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st {};
    // stat follows links, so the root may be named through one. What is neither a folder nor a
    // regular file is refused here, which lets the capture below choose between just two cases.
    if (::stat(root.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
        return Fail(root + " is not a readable folder or tarball");
    }

    const std::string manifestPath = args.positional[1];
    SqliteDb db;
    std::string problem;
    // The manifest is opened before the tree is captured because its mount points decide what the
    // capture reads.
    if (!manifest::OpenManifest(manifestPath, db, problem)) return Fail(problem);
    manifest::Extensions ext;
    if (!manifest::DetectExtensions(db.get(), ext)) {
        return Fail(manifestPath + " is not a manifest: " + sqlite3_errmsg(db.get()));
    }

    // The contents of the manifest's mount points are not compared, so the
    // tree's are not read either.
    CaptureOptions capture;
    // The option replaces the manifest's list for the capture instead of adding to it. A value
    // that does not parse is a usage error, while a manifest that cannot be read is a failure of
    // the work.
    if (args.Has("--mount-points")) {
        if (!ParseMountPoints(args.Value("--mount-points"), capture.mountPoints, error))
            return UsageError(error);
    } else if (!ManifestMountPoints(db.get(), ext, capture.mountPoints, error)) {
        return Fail(error);
    }
    Tree tree;
    if (S_ISREG(st.st_mode) ? !CaptureTarball(root, capture, tree, error)
                            : !CaptureFolder(root, capture, tree, error)) {
        return Fail(error);
    }

    Report report;
    // Links are followed only for a manifest without the root-filesystem extension. The view
    // points into tree, so tree must not change from here on.
    TreeView view(tree, !ext.rootfs);
    Comparison comparison(db.get(), ext, view, report, asJson);
    if (!comparison.Run(error)) return Fail(error);
    // A base manifest's paths may lead through the tree's links: which of
    // the tree's own paths it leaves out is no question it answers.
    Leftovers leftovers(db.get(), ext, tree, view, report);
    if (ext.rootfs && !leftovers.Run(error)) return Fail(error);
    // A report with files it could not compare is incomplete: it says so
    // in its status, as one that found every file readable does not.
    const int status = report.notCompared.empty() ? kExitOk : kExitFailure;
    if (!report.notCompared.empty()) {
        Warn(std::to_string(report.notCompared.size()) +
             " files could not be read and were not compared; the report is incomplete");
    }
    if (asJson) {
        PrintJson(root, manifestPath, report);
    } else {
        PrintText(report);
    }
    return status;
}

}  // namespace vorn::fwpack
