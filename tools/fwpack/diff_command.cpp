// fwpack diff: what the validator would change on a device whose root were
// the given tree. Paths are resolved as the device would resolve them, with
// links followed inside the tree (an absolute link target starts again at
// the tree's root), never into the host's own files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "common/handles.h"
#include "tools/fwpack/commands.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

namespace {

using upgrader::utils::SqliteDb;
using upgrader::utils::SqliteStmt;
using upgrader::utils::UniqueFd;

constexpr int kMaxLinkHops = 40;

std::deque<std::string> SplitPath(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The host path that a device path names inside root. With followLast the
// last component is followed too when it is a link (stat); without, it is
// left as it is (lstat). False when a link loops or cannot be read; a path
// that does not exist still resolves (the lookup then fails on it).
bool Resolve(const std::string& root, const std::string& devicePath, bool followLast, std::string& hostPath) {
    std::deque<std::string> pending = SplitPath(devicePath);
    std::vector<std::string> done;
    int hops = 0;
    auto join = [&](const std::vector<std::string>& parts) {
        std::string p = root;
        for (const std::string& part : parts) p += "/" + part;
        return p;
    };
    while (!pending.empty()) {
        std::string part = pending.front();
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(part);
        const bool last = pending.empty();
        if (last && !followLast) break;
        const std::string candidate = join(done);
        struct stat st{};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (++hops > kMaxLinkHops) return false;
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(candidate.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
        const std::string target(buffer.data(), static_cast<std::size_t>(n));
        done.pop_back();
        if (!target.empty() && target[0] == '/') done.clear();
        std::deque<std::string> parts = SplitPath(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    hostPath = join(done);
    return true;
}

bool Sha1OfFile(const std::string& path, std::string& digest) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    Digest sha1(EVP_sha1());
    std::vector<unsigned char> piece(64 * 1024);
    for (;;) {
        long long got = ReadUpTo(fd.get(), piece.data(), piece.size());
        if (got < 0) return false;
        if (got == 0) break;
        sha1.Update(piece.data(), static_cast<std::size_t>(got));
    }
    digest = sha1.FinishHex();
    return !digest.empty();
}

std::string Octal(unsigned int mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", mode);
    return text;
}

std::string Text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

struct Report {
    std::vector<std::string> directories, files, permissions, links;
};

bool Rows(sqlite3* db, const char* sql, SqliteStmt& stmt, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = std::string("the manifest cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    stmt.reset(raw);
    return true;
}

bool CompareDirectories(sqlite3* db, const std::string& root, Report& report, std::string& error) {
    SqliteStmt stmt;
    if (!Rows(db, "SELECT path, perm FROM dirs ORDER BY path", stmt, error)) return false;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const std::string path = Text(stmt.get(), 0);
        const unsigned int perm = static_cast<unsigned int>(sqlite3_column_int(stmt.get(), 1));
        std::string host;
        struct stat st{};
        if (!Resolve(root, path, true, host) || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            report.directories.push_back("create " + path + " (" + Octal(perm) + ")");
        } else if ((st.st_mode & 0777) != perm) {
            report.permissions.push_back(path + " " + Octal(st.st_mode & 0777) + " -> " + Octal(perm));
        }
    }
    return true;
}

bool CompareFiles(sqlite3* db, const std::string& root, Report& report, std::string& error) {
    SqliteStmt stmt;
    if (!Rows(db, "SELECT path, perm, sha1sum, size FROM files ORDER BY path", stmt, error)) return false;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const std::string path = Text(stmt.get(), 0);
        const unsigned int perm = static_cast<unsigned int>(sqlite3_column_int(stmt.get(), 1));
        const std::string sha1 = Text(stmt.get(), 2);
        const auto size = static_cast<unsigned int>(sqlite3_column_int64(stmt.get(), 3));
        std::string host, digest;
        struct stat st{};
        if (!Resolve(root, path, true, host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            report.files.push_back("add " + path + " (" + std::to_string(size) + " bytes)");
        } else if (static_cast<std::uint64_t>(st.st_size) != size) {
            report.files.push_back("replace " + path + " (size " + std::to_string(st.st_size) + " -> " +
                                   std::to_string(size) + ")");
        } else if (!Sha1OfFile(host, digest) || digest != sha1) {
            report.files.push_back("replace " + path + " (content differs)");
        } else if ((st.st_mode & 0777) != perm) {
            report.permissions.push_back(path + " " + Octal(st.st_mode & 0777) + " -> " + Octal(perm));
        }
    }
    return true;
}

bool CompareLinks(sqlite3* db, const std::string& root, Report& report, std::string& error) {
    SqliteStmt stmt;
    if (!Rows(db, "SELECT path, target FROM links ORDER BY path", stmt, error)) return false;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const std::string path = Text(stmt.get(), 0);
        const std::string target = Text(stmt.get(), 1);
        std::string host;
        struct stat st{};
        if (!Resolve(root, path, false, host) || ::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            report.links.push_back("create " + path + " -> " + target);
            continue;
        }
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(host.c_str(), buffer.data(), buffer.size());
        const std::string current = n >= 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
        if (current != target) report.links.push_back("retarget " + path + ": " + current + " -> " + target);
    }
    return true;
}

void PrintGroup(const char* title, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::printf("%s (%zu)\n", title, lines.size());
    for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
}

}  // namespace

int DiffCommand(const std::vector<std::string>& words) {
    Arguments args;
    std::string error;
    if (!ParseArguments(words, {}, {}, args, error)) return UsageError(error);
    if (args.positional.size() != 2) return UsageError("diff takes a root filesystem folder and a manifest");
    std::string root = args.positional[0];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(root + " is not a readable folder");

    sqlite3* raw = nullptr;
    const std::string manifest = args.positional[1];
    const int rc = sqlite3_open_v2(manifest.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) return Fail("cannot open " + manifest + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

    Report report;
    if (!CompareDirectories(db.get(), root, report, error) || !CompareFiles(db.get(), root, report, error) ||
        !CompareLinks(db.get(), root, report, error)) {
        return Fail(error);
    }
    PrintGroup("directories", report.directories);
    PrintGroup("files", report.files);
    PrintGroup("permissions", report.permissions);
    PrintGroup("links", report.links);
    const std::size_t total =
        report.directories.size() + report.files.size() + report.permissions.size() + report.links.size();
    std::printf("%zu changes\n", total);
    return kExitOk;
}

}  // namespace vorn::fwpack
