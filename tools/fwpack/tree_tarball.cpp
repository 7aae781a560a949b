// Reading a root filesystem tarball through libarchive: tar in any of its
// forms (ustar, GNU, pax with SCHILY.xattr or LIBARCHIVE.xattr records),
// plain or compressed with gzip, xz or zstd.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "common/handles.h"
#include "manifest/schema.h"
#include "tools/fwpack/support.h"
#include "tools/fwpack/tree.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::UniqueFd;

using manifest::kLargestFileBytes;
// Reads a tarball member by member into the same Tree a folder capture gives. CaptureTarball sets
// up libarchive and passes each header to TarballReader::Member, which normalises the name, skips
// what lies below mount points, reads content and attributes, and stores the entry under its path.
// The byPath index serves to replace repeated members, resolve hard links and find folders that no
// member describes. It holds positions in tree.entries, so these must not be reordered until
// FinishTree runs last. Content has to be read while its header is current, because the archive is
// read as a stream.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kArchiveBlock = 64 * 1024;
// The warning in AddImpliedFolders spells this value out as text, so the two must be changed
// together.
constexpr unsigned int kImpliedDirMode = 0755;

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

// Names are bytes and stay bytes. pax headers give them in UTF-8, which
// libarchive converts to the character set of the thread's locale; into a
// UTF-8 locale it also composes decomposed characters (NFC), so that a name
// would no longer be the folder's. Under the C locale the conversion fails
// for a name outside ASCII and libarchive keeps the header's bytes as they
// are, with a warning (kConversionWarning) that says nothing about the tree.
class ByteNames {
public:
    // uselocale changes the calling thread only, so other threads keep their character set. If the
    // locale cannot be created, nothing is switched.
    ByteNames() : locale_(::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0))) {
        if (locale_) previous_ = ::uselocale(locale_);
    }
    // The previous locale is put back before the new one is freed, since a locale still in use
    // must not be freed.
    ~ByteNames() {
        if (!locale_) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }
    // A copy would restore and free the same locale a second time.
    ByteNames(const ByteNames&) = delete;
    ByteNames& operator=(const ByteNames&) = delete;

private:
    locale_t locale_;
    locale_t previous_ = static_cast<locale_t>(0);
};

// Compared with the end of libarchive's message, so it depends on that library's exact wording. If
// the wording differs, such warnings are shown and counted like others.
constexpr const char kConversionWarning[] = " to current locale.";

bool IsConversionWarning(archive* reader) {
    const char* text = archive_error_string(reader);
    if (!text) return false;
    // sizeof counts the terminating zero byte, hence the 1 taken off.
    const std::size_t length = std::strlen(text), tail = sizeof(kConversionWarning) - 1;
    return length >= tail && std::strcmp(text + length - tail, kConversionWarning) == 0;
}

void WarnTree(Tree& tree, const std::string& text) {
    Warn(text);
    ++tree.warnings;
}

// "./etc//passwd/" -> "/etc/passwd"; "" for the tree's root. False for a
// name that climbs out of the tree.
bool DevicePath(const std::string& name, std::string& path) {
    std::string out;
    std::size_t start = 0;
    // For "./etc//passwd/" the parts are ".", "etc", "", "passwd" and "". Only the two real names
    // are appended, each with a leading slash, so the result never ends in one.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        // Refused wherever it stands, even in "usr/../etc". Resolving it by text alone could name
        // a different place if usr were a symbolic link.
        if (part == "..") return false;
        if (!part.empty() && part != ".") out += "/" + part;
        start = end + 1;
    }
    path = std::move(out);
    return true;
}

// "/etc/passwd" gives "/etc", and "/etc" gives "". The empty result is what ends the climb in
// AddImpliedFolders.
std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// State of one tarball capture. It borrows the options, the tree and the archive handle, which
// CaptureTarball owns and must keep alive.
struct TarballReader {
    const std::string& tarball;
    const CaptureOptions& options;
    Tree& tree;
    archive* reader;
    // Keyed by device path. While AddImpliedFolders runs, a value may also be kImplied, which must
    // not be used as an index.
    std::map<std::string, std::size_t> byPath;  // index into tree.entries
    unsigned long long spooled = 0;

    std::string Where(const std::string& name) const { return tarball + ": " + name; }

    // Reads the entry's content into the spool folder, or only for its digest.
    bool ReadContent(TreeEntry& entry, std::string& error) {
        UniqueFd out;
        if (!options.spoolDir.empty()) {
            // Spool files are named 0, 1, 2 and so on, never after the member, so folders and odd
            // bytes in member names do not matter on the host. A number is not used again when a
            // later member replaces the entry.
            entry.content = options.spoolDir + "/" + std::to_string(spooled++);
            // O_EXCL makes the open fail if the name exists, so the spool folder must not hold
            // numbered files from an earlier run.
            out.reset(::open(entry.content.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!out) {
                error = "cannot write " + entry.content + ": " + std::strerror(errno);
                return false;
            }
        }
        Digest sha1(EVP_sha1());
        std::vector<char> piece(kReadPiece);
        std::uint64_t total = 0;
        for (;;) {
            const la_ssize_t got = archive_read_data(reader, piece.data(), piece.size());
            if (got < 0) {
                error = "cannot read " + Where(entry.path) + ": " + archive_error_string(reader);
                return false;
            }
            if (got == 0) break;
            sha1.Update(piece.data(), static_cast<std::size_t>(got));
            total += static_cast<std::uint64_t>(got);
            // Without a spool folder no descriptor is open, and the data goes to the digest alone.
            if (out && !WriteAll(out.get(), piece.data(), static_cast<std::size_t>(got))) {
                error = "cannot write " + entry.content + ": " + std::strerror(errno);
                return false;
            }
        }
        // Checked before the entry is accepted, as otherwise its size could disagree with its
        // content and digest.
        if (total != entry.size) {
            error = Where(entry.path) + " holds " + std::to_string(total) +
                    " bytes where its header says " + std::to_string(entry.size);
            return false;
        }
        entry.sha1 = sha1.FinishHex();
        return true;
    }

    // Needs entry.kind and entry.path to be set: the kind decides whether attributes are kept, and
    // the warnings name the path.
    void Xattrs(archive_entry* e, TreeEntry& entry) {
        archive_entry_xattr_reset(e);
        const char* name = nullptr;
        const void* value = nullptr;
        std::size_t size = 0;
        // Each value is taken with its given length because it may contain zero bytes.
        while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
            // bsdtar gives each attribute twice, as LIBARCHIVE.xattr.NAME and
            // SCHILY.xattr.NAME; the entry has one attribute of a name, and
            // a later record of it replaces an earlier one.
            std::string text(static_cast<const char*>(value), size);
            auto same = std::find_if(entry.xattrs.begin(), entry.xattrs.end(),
                                     [name](const auto& x) { return x.first == name; });
            if (same != entry.xattrs.end()) {
                same->second = std::move(text);
            } else {
                entry.xattrs.emplace_back(name, std::move(text));
            }
        }
        if (entry.kind == TreeEntry::kLink) {
            for (const auto& x : entry.xattrs) {
                WarnTree(tree,
                         entry.path + ": extended attribute " + x.first +
                             " of a symbolic link cannot be carried by the manifest; left out");
            }
            // The folder reader leaves links without attributes as well, so both give the same
            // entry.
            entry.xattrs.clear();
        } else {
            KeepCarriedXattrs(entry.path, entry.xattrs, tree);
        }
        if (archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS |
                                           ARCHIVE_ENTRY_ACL_TYPE_DEFAULT |
                                           ARCHIVE_ENTRY_ACL_TYPE_NFS4) > 0) {
            WarnTree(tree, entry.path +
                               ": access control list cannot be carried by the manifest; left out");
        }
    }

    // With an access ACL that has a mask, the group bits of a file's mode
    // are the mask (as stat shows them and the tar header holds them);
    // libarchive gives them from the ACL's owning-group entry instead.
    static void GroupBitsFromMask(archive_entry* e, TreeEntry& entry) {
        // With no access ACL entries the mode stays as it is.
        if (archive_entry_acl_reset(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) <= 0) return;
        int type = 0, permset = 0, tag = 0, id = 0;
        const char* name = nullptr;
        while (archive_entry_acl_next(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type, &permset, &tag, &id,
                                      &name) == ARCHIVE_OK) {
            if (tag != ARCHIVE_ENTRY_ACL_MASK) continue;
            const unsigned int bits = (permset & ARCHIVE_ENTRY_ACL_READ ? 4u : 0u) |
                                      (permset & ARCHIVE_ENTRY_ACL_WRITE ? 2u : 0u) |
                                      (permset & ARCHIVE_ENTRY_ACL_EXECUTE ? 1u : 0u);
            // Only the group bits change: mode 0640 with a mask of rwx gives bits 7, so 0600 | 070
            // = 0670. Setuid, setgid and sticky bits are kept.
            entry.mode = (entry.mode & ~070u) | (bits << 3);
            return;
        }
    }

    // The replacing entry takes over the old slot, so the indexes held in byPath stay right.
    void Store(TreeEntry entry) {
        auto found = byPath.find(entry.path);
        if (found != byPath.end()) {
            // A later member of the same name replaces the earlier one, as
            // extracting the tarball would.
            tree.entries[found->second] = std::move(entry);
            return;
        }
        // Must precede the push: the size is then still the index the entry will get, and the path
        // has not yet been moved away.
        byPath.emplace(entry.path, tree.entries.size());
        tree.entries.push_back(std::move(entry));
    }

    // Sets only the kind and the group. Mode, owner, size and content come from the member read
    // first, once FinishTree settles the group.
    bool HardLink(archive_entry* e, TreeEntry& entry, std::string& error) {
        std::string target;
        // Link targets are normalised like member names, so that "./bin/a" finds the entry stored
        // as "/bin/a".
        if (!DevicePath(archive_entry_hardlink(e), target) || target.empty()) {
            error = Where(entry.path) + " is a hard link out of the tree";
            return false;
        }
        auto found = byPath.find(target);
        // The target must already have been read. It may itself be a hard link, since those are
        // stored as kFile until FinishTree runs.
        if (found == byPath.end() || tree.entries[found->second].kind != TreeEntry::kFile) {
            error = Where(entry.path) + " is a hard link to " + target +
                    (BelowMountPoint(target, options.mountPoints)
                         ? ", which lies below a mount point"
                         : ", which no earlier member names as a file");
            return false;
        }
        // This reference holds only until the next push to tree.entries, which may move the
        // entries. Store is called after it is last used.
        TreeEntry& first = tree.entries[found->second];
        // The target's index serves as the group number. If file a sits at 5, a link b to a puts
        // both in group 5, and a link c to b joins the same group.
        if (first.linkGroup < 0) first.linkGroup = static_cast<long long>(found->second);
        entry.kind = TreeEntry::kFile;
        entry.linkGroup = first.linkGroup;
        return true;
    }

    // True also covers members that are skipped; false ends the whole capture with error set.
    bool Member(archive_entry* e, std::string& error) {
        TreeEntry entry;
        const char* name = archive_entry_pathname(e);
        if (!name || !DevicePath(name, entry.path)) {
            error = Where(name ? name : "(no name)") + " names a path outside the tree";
            return false;
        }
        // The mount point's own folder is not below itself and is kept. The root has an empty path
        // and gets no entry, as in the folder reader.
        if (entry.path.empty() || BelowMountPoint(entry.path, options.mountPoints)) return true;
        entry.mode = static_cast<unsigned int>(archive_entry_perm(e)) & 07777;
        // Has to follow the assignment of the mode, whose group bits it rewrites.
        GroupBitsFromMask(e, entry);
        entry.uid = static_cast<std::uint32_t>(archive_entry_uid(e));
        entry.gid = static_cast<std::uint32_t>(archive_entry_gid(e));
        // Tested before the file type, because a hard link stands for content that an earlier
        // member brought; it has none to read here.
        if (archive_entry_hardlink(e)) {
            if (!HardLink(e, entry, error)) return false;
            Store(std::move(entry));
            return true;
        }
        switch (archive_entry_filetype(e)) {
            case AE_IFDIR: entry.kind = TreeEntry::kDir; break;
            case AE_IFREG:
                entry.kind = TreeEntry::kFile;
                // The limit is checked before reading, so an oversized file fails before a spool
                // file is created for it.
                if (archive_entry_size(e) < 0 ||
                    static_cast<std::uint64_t>(archive_entry_size(e)) > kLargestFileBytes) {
                    error = Where(entry.path) +
                            " is larger than 4294967295 bytes, which the manifest cannot describe";
                    return false;
                }
                entry.size = static_cast<std::uint64_t>(archive_entry_size(e));
                // Needs entry.size, which it compares with the bytes read, and must run before the
                // next header is requested.
                if (!ReadContent(entry, error)) return false;
                break;
            case AE_IFLNK:
                entry.kind = TreeEntry::kLink;
                // The folder reader records no mode for links, so the header's value is dropped to
                // match.
                entry.mode = 0;
                entry.target = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
                break;
            case AE_IFCHR:
            case AE_IFBLK:
                entry.kind = TreeEntry::kNode;
                entry.nodeKind = archive_entry_filetype(e) == AE_IFCHR ? manifest::kNodeKindChar
                                                                       : manifest::kNodeKindBlock;
                entry.major = static_cast<std::uint32_t>(archive_entry_rdevmajor(e));
                entry.minor = static_cast<std::uint32_t>(archive_entry_rdevminor(e));
                break;
            case AE_IFIFO:
                entry.kind = TreeEntry::kNode;
                entry.nodeKind = manifest::kNodeKindFifo;
                break;
            default:
                // Returns before Store, so the path does not enter byPath through this member.
                WarnTree(tree,
                         entry.path + ": " +
                             (archive_entry_filetype(e) == AE_IFSOCK ? "socket" : "special file") +
                             " cannot be carried by the manifest; left out");
                return true;
        }
        Xattrs(e, entry);
        Store(std::move(entry));
        return true;
    }

    // A folder the tarball names only through its contents is added; a
    // member below something that is not a folder is refused, as no tree
    // can hold it.
    bool AddImpliedFolders(std::string& error) {
        // Collected apart because adding to tree.entries inside the loop could move the entries it
        // is walking over.
        std::vector<std::string> missing;
        for (const TreeEntry& entry : tree.entries) {
            // Climbs from the nearest folder upwards: for /usr/lib/a.so it looks at /usr/lib, then
            // /usr.
            for (std::string dir = Parent(entry.path); !dir.empty(); dir = Parent(dir)) {
                auto found = byPath.find(dir);
                if (found != byPath.end()) {
                    // The marker is tested first because it is no valid index into tree.entries.
                    if (found->second != kImplied &&
                        tree.entries[found->second].kind != TreeEntry::kDir) {
                        error = Where(entry.path) + " lies below " + dir +
                                ", which the tarball holds as no folder";
                        return false;
                    }
                    // The climb can stop at a known folder: the folders above it are checked from
                    // its own entry, or were when it was marked as implied.
                    break;
                }
                // Marked at once, so that a thousand files in the same undescribed folder give one
                // entry and one warning.
                byPath.emplace(dir, kImplied);
                missing.push_back(dir);
            }
        }
        for (const std::string& dir : missing) {
            WarnTree(tree, dir + ": no member of the tarball describes this folder; stored as 0755 "
                                 "owned by 0:0");
            TreeEntry entry;
            entry.kind = TreeEntry::kDir;
            entry.path = dir;
            entry.mode = kImpliedDirMode;
            // Owner and group keep their default of 0. The entries land at the end, out of path
            // order, which FinishTree puts right.
            tree.entries.push_back(std::move(entry));
        }
        return true;
    }

    // The largest std::size_t value, which cannot be the position of a real entry.
    static constexpr std::size_t kImplied = static_cast<std::size_t>(-1);
};

}  // namespace

bool CaptureTarball(const std::string& path, const CaptureOptions& options, Tree& tree,
                    std::string& error) {
    // Must live through all header reads, since names are converted there. Being declared before
    // the reader, it is also destroyed after it.
    const ByteNames names;
    ArchiveReader reader(archive_read_new());
    // ARCHIVE_WARN: the filter runs as an outside program, which still works.
    if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader.get()) < ARCHIVE_WARN ||
        archive_read_support_filter_xz(reader.get()) < ARCHIVE_WARN ||
        archive_read_support_filter_zstd(reader.get()) < ARCHIVE_WARN) {
        error = "cannot set up the tarball reader";
        return false;
    }
    if (archive_read_open_filename(reader.get(), path.c_str(), kArchiveBlock) != ARCHIVE_OK) {
        error = "cannot read the tarball " + path + ": " + archive_error_string(reader.get());
        return false;
    }
    Tree found;
    TarballReader read{path, options, found, reader.get(), {}, 0};
    for (;;) {
        // The entry belongs to the reader and is reused by the next header call, so Member copies
        // what it keeps.
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(reader.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        // The header is still usable after a warning, so the member is read either way; only the
        // message is filtered.
        if (rc == ARCHIVE_WARN) {
            if (!IsConversionWarning(reader.get()))
                WarnTree(found, path + ": " + archive_error_string(reader.get()));
        } else if (rc != ARCHIVE_OK) {
            error = "cannot read the tarball " + path + ": " + archive_error_string(reader.get());
            return false;
        }
        if (!read.Member(e, error)) return false;
    }
    // Must come before FinishTree, whose sort would break the indexes in byPath, and which has to
    // sort the added folders too.
    if (!read.AddImpliedFolders(error)) return false;
    FinishTree(found, options);
    // Reached only on success, so a failed read leaves the caller's tree as it was.
    tree = std::move(found);
    return true;
}

}  // namespace vorn::fwpack
