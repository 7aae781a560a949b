#include "rootcheck/dropped.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "common/handles.h"
#include "common/log.h"
#include "common/safe_path.h"
#include "common/sha1.h"
#include "manifest/schema.h"
#include "manifest/statements.h"

namespace vorn::upgrader {

namespace {

using utils::LogToUpgradeLog;

using utils::kOpenDirectoryFlags;
using utils::kOpenFileFlags;

struct DirCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// One form a release shipped the entry in.
struct Form {
    std::string kind, sha1sum, target;
};

std::string KindWord(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return manifest::kDroppedKindDirectory;
        case S_IFREG: return manifest::kDroppedKindFile;
        case S_IFLNK: return manifest::kDroppedKindLink;
        case S_IFCHR: return manifest::kNodeKindChar;
        case S_IFBLK: return manifest::kNodeKindBlock;
        case S_IFIFO: return manifest::kNodeKindFifo;
        case S_IFSOCK: return "socket";
        default: return "unknown";
    }
}

std::size_t Depth(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool ReadForms(sqlite3* db, std::map<std::string, std::vector<Form>>& forms) {
    utils::SqliteStmt statement;
    const std::string sql = std::string("SELECT path, kind, sha1sum, target FROM ") +
                            manifest::kDroppedTable;
    if (!manifest::Prepare(db, sql, statement)) return false;
    std::map<std::string, std::vector<Form>> read;
    const int step = manifest::EachRow(statement.get(), [&](sqlite3_stmt* row) {
        read[manifest::Text(row, 0)].push_back(
            Form{manifest::Text(row, 1), manifest::Text(row, 2), manifest::Text(row, 3)});
        return true;
    });
    if (step != SQLITE_DONE) return false;
    forms = std::move(read);
    return true;
}

class Examiner {
public:
    explicit Examiner(bool remove) : remove_(remove), rootDevice_(utils::path::RootDevice()) {}

    DroppedFinding Examine(const std::string& path, const std::vector<Form>& forms) {
        DroppedFinding finding;
        finding.path = path;
        utils::UniqueFd parent;
        std::string leaf;
        if (!utils::path::OpenParent(path, parent, leaf)) {
            // A directory on the way is missing, or is no directory (a link
            // included): nothing stands at the path as the walk sees it.
            const int error = errno;
            if (error != ENOENT && error != ENOTDIR && error != ELOOP) Unknown(finding, error);
            return finding;
        }
        struct stat st {};
        if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) Unknown(finding, errno);
            return finding;
        }
        finding.kind = KindWord(st.st_mode);
        if (static_cast<unsigned long long>(st.st_dev) != rootDevice_) {
            finding.state = DroppedFinding::kOtherFileSystem;
            return finding;
        }
        finding.state = Judge(parent.get(), leaf, path, st, forms, finding);
        if (finding.state == DroppedFinding::kAsShipped && remove_) {
            Remove(parent.get(), leaf, S_ISDIR(st.st_mode), finding);
        }
        if (finding.state == DroppedFinding::kAsShipped) gone_.insert(path);
        return finding;
    }

private:
    static void Unknown(DroppedFinding& finding, int error) {
        finding.state = DroppedFinding::kUnknown;
        finding.error = error;
    }

    DroppedFinding::State Judge(int parent, const std::string& leaf, const std::string& path,
                                const struct stat& st, const std::vector<Form>& forms,
                                DroppedFinding& finding) {
        const std::string kind = KindWord(st.st_mode);
        std::vector<const Form*> sameKind;
        for (const Form& form : forms) {
            if (form.kind == kind) sameKind.push_back(&form);
        }
        if (sameKind.empty()) return DroppedFinding::kChanged;
        if (S_ISREG(st.st_mode)) {
            const utils::UniqueFd fd(::openat(parent, leaf.c_str(), kOpenFileFlags));
            struct stat opened {};
            std::string digest;
            int error = fd ? 0 : errno;
            if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
                !utils::sha1::DigestOfDescriptor(fd.get(), digest, error)) {
                Unknown(finding, error ? error : EAGAIN);
                return DroppedFinding::kUnknown;
            }
            for (const Form* form : sameKind) {
                if (form->sha1sum == digest) return DroppedFinding::kAsShipped;
            }
            return DroppedFinding::kChanged;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (!utils::path::ReadLinkAt(parent, leaf, target)) {
                Unknown(finding, errno);
                return DroppedFinding::kUnknown;
            }
            for (const Form* form : sameKind) {
                if (form->target == target) return DroppedFinding::kAsShipped;
            }
            return DroppedFinding::kChanged;
        }
        if (S_ISDIR(st.st_mode)) return EmptyOnceListedGo(parent, leaf, path, finding);
        return DroppedFinding::kAsShipped;  // a node or FIFO: its kind is all a release shipped
    }

    // Its entries are gone, or are listed entries this pass removes.
    DroppedFinding::State EmptyOnceListedGo(int parent, const std::string& leaf,
                                            const std::string& path, DroppedFinding& finding) {
        const int fd = ::openat(parent, leaf.c_str(), kOpenDirectoryFlags);
        if (fd < 0) {
            Unknown(finding, errno);
            return DroppedFinding::kUnknown;
        }
        const UniqueDir directory(::fdopendir(fd));
        if (!directory) {
            Unknown(finding, errno);
            ::close(fd);
            return DroppedFinding::kUnknown;
        }
        errno = 0;
        while (const dirent* child = ::readdir(directory.get())) {
            const std::string name = child->d_name;
            if (name == "." || name == "..") continue;
            if (gone_.count(path + "/" + name) == 0) return DroppedFinding::kHoldsOthers;
        }
        if (errno != 0) {
            Unknown(finding, errno);
            return DroppedFinding::kUnknown;
        }
        return DroppedFinding::kAsShipped;
    }

    static void Remove(int parent, const std::string& leaf, bool directory,
                       DroppedFinding& finding) {
        if (::unlinkat(parent, leaf.c_str(), directory ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT)
            return;
        // Something came to stand in it since it was looked at.
        if (directory && (errno == ENOTEMPTY || errno == EEXIST)) {
            finding.state = DroppedFinding::kHoldsOthers;
            return;
        }
        Unknown(finding, errno);
    }

    bool remove_;
    unsigned long long rootDevice_;
    std::set<std::string> gone_;  // removed, or to be removed
};

void LogFinding(const DroppedFinding& finding) {
    const std::string path = utils::EscapeForLog(finding.path);
    switch (finding.state) {
        case DroppedFinding::kAbsent: return;
        case DroppedFinding::kAsShipped:
            LogToUpgradeLog("Removed " + path + ", which the release dropped");
            return;
        case DroppedFinding::kUnknown:
            LogToUpgradeLog("Unable to remove " + path +
                            ", which the release dropped: " + std::strerror(finding.error));
            return;
        default: LogToUpgradeLog("Kept " + path + ": " + KeptReason(finding.state)); return;
    }
}

}  // namespace

std::string KeptReason(DroppedFinding::State state) {
    switch (state) {
        case DroppedFinding::kChanged: return "changed since a release shipped it";
        case DroppedFinding::kHoldsOthers: return "a directory that holds entries that stay";
        case DroppedFinding::kOtherFileSystem: return "lies on another file system than /";
        default: return std::string();
    }
}

bool ExamineDroppedEntries(sqlite3* db, bool remove, std::vector<DroppedFinding>& findings) {
    manifest::Extensions extensions;
    if (!manifest::DetectExtensions(db, extensions)) return false;
    std::vector<DroppedFinding> found;
    if (!extensions.dropped) {
        findings = std::move(found);
        return true;
    }
    std::map<std::string, std::vector<Form>> forms;
    if (!ReadForms(db, forms)) return false;
    std::vector<const std::string*> order;
    for (const auto& entry : forms) order.push_back(&entry.first);
    // Deepest first: what a directory holds goes before the directory.
    std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
        return Depth(*a) > Depth(*b);
    });
    if (remove)
        LogToUpgradeLog("Removing what the release dropped: " + std::to_string(order.size()) +
                        " entries listed");
    Examiner examiner(remove);
    unsigned int removed = 0, kept = 0, failed = 0;
    for (const std::string* path : order) {
        DroppedFinding finding = examiner.Examine(*path, forms.at(*path));
        if (remove) LogFinding(finding);
        if (finding.state == DroppedFinding::kAbsent) continue;
        if (finding.state == DroppedFinding::kAsShipped) {
            ++removed;
        } else if (finding.state == DroppedFinding::kUnknown) {
            ++failed;
        } else {
            ++kept;
        }
        found.push_back(std::move(finding));
    }
    if (remove) {
        LogToUpgradeLog("Removed what the release dropped: " + std::to_string(removed) +
                        " removed, " + std::to_string(kept) + " kept, " + std::to_string(failed) +
                        " not removed");
    }
    findings = std::move(found);
    return true;
}

}  // namespace vorn::upgrader
