// Owners for the C handles the programs use, so that every path out of an
// operation releases what it opened. Each owner has exactly one owner of the
// underlying descriptor or handle; move it to hand it on.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

#include <lzma.h>
#include <sqlite3.h>

namespace vorn::upgrader::utils {

// A file descriptor that is closed when the owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports whether close() succeeded; for writers that must
    // know that their data reached the file.
    [[nodiscard]] bool close();

private:
    int fd_ = -1;
};

struct SqliteDbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDbCloser>;

struct SqliteStmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalizer>;

struct SqliteBlobCloser {
    void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using SqliteBlob = std::unique_ptr<sqlite3_blob, SqliteBlobCloser>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// An lzma_stream that is always ended, whichever way the decoder stops.
class LzmaStream {
public:
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&stream_); }
    lzma_stream* get() { return &stream_; }
    lzma_stream* operator->() { return &stream_; }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace vorn::upgrader::utils
