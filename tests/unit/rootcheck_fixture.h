// A temporary tree and a small manifest database for the Validator tests.
// Manifest paths are absolute paths inside the tree, so the Validator works
// on the test's own directory only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>
#include <sqlite3.h>

#include "common/attributes.h"
#include "common/sha1.h"
#include "tests/unit/upgrade_log_for_tests.h"

namespace vorn::test {

// The explicit length means bytes after an embedded NUL are hashed too. It is narrowed to unsigned
// int, so content must stay below 4 GiB.
inline std::string Sha1Of(const std::string& content) {
    std::string digest;
    upgrader::utils::sha1::GenerateSHA1HashFromBuffer(
        reinterpret_cast<const unsigned char*>(content.data()),
        static_cast<unsigned int>(content.size()), digest);
    return digest;
}

// One .xz stream of content (preset 0, CRC64).
inline std::string XzCompress(const std::string& content) {
    // The bound is the worst case for a single-call encode, so even empty or incompressible
    // content fits. The encoder treats written as the position to start at and advances it, hence
    // the start at 0.
    std::string out(lzma_stream_buffer_bound(content.size()), '\0');
    size_t written = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &written,
                                out.size()) != LZMA_OK) {
        throw std::runtime_error("xz encoding failed");
    }
    // Cuts the buffer from the bound to the real stream length; otherwise the unused NUL bytes
    // would become part of the blob.
    out.resize(written);
    return out;
}

// Owns one freshly made directory and removes it with all its content at the end of its life.
// Copying is disabled because two owners would remove the same tree.
class TempTree {
public:
    TempTree() {
        const char* base = ::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so it
        // needs a writable buffer, and pattern holds the real name afterwards.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-tree-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }

    // False on a file system that reports the compression flag but cannot
    // keep it (tmpfs): every file would then differ in its flag.
    bool CompressionFlagUsable() const {
        // Reads the flag, sets it and reads it back. The probe file is created and closed first,
        // and is unlinked before the result is returned.
        const std::string probe = Path(".flag-probe");
        { std::ofstream out(probe); }
        bool compressed = false;
        const bool readable = upgrader::utils::filesystem::CheckForCompressionFlag(probe,
                                                                                   compressed);
        (void)upgrader::utils::filesystem::EnableCompressionFlag(probe);
        // Reset so that a value left by the first read cannot pass for the result of the second.
        compressed = false;
        const bool kept = upgrader::utils::filesystem::CheckForCompressionFlag(probe, compressed) &&
                          compressed;
        ::unlink(probe.c_str());
        // A flag that cannot be read at all counts as usable: readable false gives true. With
        // readable true, the answer is whether the flag was still set on the second read.
        return !readable || kept;
    }
    ~TempTree() {
        // rm removes links themselves, not what they lead to. A failed removal is recorded as a
        // test failure rather than thrown, since an exception must not leave a destructor.
        const std::string command = "rm -rf '" + root_ + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The absolute path of rel ("a/b") inside the tree.
    std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
    const std::string& Root() const { return root_; }

    // Files and directories carry the compression flag where the file system
    // keeps it, so that only the differences a test makes show up.
    void WriteFile(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
        // The inner block closes the stream, so the content is on file before the mode and flag
        // are set. The mode is set by chmod because the umask filters the mode of a newly created
        // file.
        const std::string path = Path(rel);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
        }
        ::chmod(path.c_str(), mode);
        (void)upgrader::utils::filesystem::EnableCompressionFlag(path);
    }
    // The parent must exist already. mkdir applies the umask, so 0777 under umask 022 would give
    // 0755; the chmod afterwards sets the exact mode.
    void MakeDir(const std::string& rel, mode_t mode = 0755) const {
        const std::string path = Path(rel);
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        (void)upgrader::utils::filesystem::EnableCompressionFlag(path);
    }
    // A missing file reads as an empty string; use Exists to tell the two apart.
    std::string Read(const std::string& rel) const {
        std::ifstream in(Path(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Returns type and permission bits together, so S_ISDIR works on the result. A link is
    // described itself, and 0 means that lstat failed.
    mode_t Mode(const std::string& rel) const {
        struct stat st {};
        if (::lstat(Path(rel).c_str(), &st) != 0) return 0;
        return st.st_mode;
    }
    // A dangling link exists too, because lstat does not follow it.
    bool Exists(const std::string& rel) const {
        struct stat st {};
        return ::lstat(Path(rel).c_str(), &st) == 0;
    }
    std::string LinkTarget(const std::string& rel) const {
        char buffer[512];
        // readlink adds no terminator, so the string is built from the returned length. Targets
        // beyond 512 bytes come back cut.
        const ssize_t n = ::readlink(Path(rel).c_str(), buffer, sizeof buffer);
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }

private:
    std::string root_;
};

// An in-memory manifest with the three tables the Validator reads.
class Manifest {
public:
    Manifest() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite");
        // No column is unique, so a path can be added twice, and perm, size and file can be NULL
        // in rows inserted through Exec.
        Exec("CREATE TABLE dirs(path TEXT NOT NULL, perm INTEGER);"
             "CREATE TABLE files(path TEXT NOT NULL, perm INTEGER, sha1sum TEXT NOT NULL,"
             " size INTEGER, file BLOB);"
             "CREATE TABLE links(path TEXT NOT NULL, target TEXT NOT NULL);");
    }
    ~Manifest() { sqlite3_close(db_); }
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    // Borrowed by the caller: the connection closes with this object and takes the in-memory
    // tables with it, so a Validator using it must not outlive the Manifest.
    sqlite3* db() const { return db_; }

    void Exec(const std::string& sql) const {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The text is copied first because the buffer belongs to SQLite's allocator and is
            // freed before the throw.
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }
    void AddDir(const std::string& path, int perm) const {
        Insert("INSERT INTO dirs(path, perm) VALUES(?1, ?2);", {path}, {perm});
    }
    // The row for content: digest, size and .xz blob made from it.
    void AddFile(const std::string& path, int perm, const std::string& content) const {
        // The size column holds the uncompressed length: 300 for 300 times 'a', however small the
        // blob is.
        AddFileRow(path, perm, Sha1Of(content), static_cast<int>(content.size()),
                   XzCompress(content));
    }
    // Takes digest, size and blob separately, so a test can store a row whose parts do not agree.
    void AddFileRow(const std::string& path, int perm, const std::string& sha1, int size,
                    const std::string& blob) const {
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare leaves stmt null; the binds and the step then return an error code, and
        // the check at the end throws.
        sqlite3_prepare_v2(db_,
                           "INSERT INTO files(path, perm, sha1sum, size, file) "
                           "VALUES(?1, ?2, ?3, ?4, ?5);",
                           -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, perm);
        sqlite3_bind_text(stmt, 3, sha1.data(), static_cast<int>(sha1.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 4, size);
        // The length is explicit because compressed data contains NUL bytes.
        sqlite3_bind_blob(stmt, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        // Finalized before rc is checked, so the throw leaks no statement. sqlite3_close refuses
        // to close a connection that still has one.
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
    }
    void AddLink(const std::string& path, const std::string& target) const {
        Insert("INSERT INTO links(path, target) VALUES(?1, ?2);", {path, target}, {});
    }

private:
    // Texts take the first parameters and numbers the following ones, so the SQL must number its
    // placeholders in that order: for AddDir, ?1 is the path and ?2 the mode.
    void Insert(const char* sql, const std::vector<std::string>& texts,
                const std::vector<int>& numbers) const {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        // SQLite counts parameters from 1.
        int index = 1;
        for (const std::string& text : texts) {
            sqlite3_bind_text(stmt, index++, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
        }
        for (int number : numbers) sqlite3_bind_int(stmt, index++, number);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
    }

    sqlite3* db_ = nullptr;
};

// True when the messages logged so far contain message exactly.
inline bool Logged(const std::string& message) {
    // Compares whole messages; a prefix or a part of a line does not match.
    for (const std::string& line : UpgradeLogMessages()) {
        if (line == message) return true;
    }
    return false;
}

}  // namespace vorn::test
