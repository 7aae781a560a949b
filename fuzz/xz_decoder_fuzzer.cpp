// The bounded .xz decoder against liblzma's one-shot decoder with the same
// settings (16 MiB memory limit, concatenated streams): the same verdict and,
// on success, the same bytes; and the output limit exact to the byte (a limit
// of the content's length decodes it, one less stops with kTooLarge). Input
// reaches the decoder from memory and from an SQLite blob into a file, the
// ways the device hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <lzma.h>
#include <sqlite3.h>

#include "common/handles.h"
#include "common/xz.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace xz = vorn::upgrader::utils::xz;
using vorn::fuzz::MemoryFile;

// The largest output compared; the reference decodes one byte more to see
// that a content goes beyond it.
constexpr std::size_t kOutputLimit = 8u << 20;

enum class Reference { kDecoded, kFailed, kTooLarge };

Reference ReferenceDecode(const std::uint8_t* data, std::size_t size, std::string& out) {
    // Allocated once: clearing megabytes per input would dominate the run time.
    static std::vector<std::uint8_t> buffer(kOutputLimit + 1);
    std::uint64_t memlimit = xz::kDecoderMemoryLimit;
    std::size_t inPos = 0;
    std::size_t outPos = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, LZMA_CONCATENATED, nullptr, data,
                                                   &inPos, size, buffer.data(), &outPos,
                                                   buffer.size());
    if (outPos > kOutputLimit) return Reference::kTooLarge;
    out.assign(reinterpret_cast<const char*>(buffer.data()), outPos);
    return ret == LZMA_OK ? Reference::kDecoded : Reference::kFailed;
}

void Judge(bool decoded, const xz::Failure& failure, Reference expected) {
    if (decoded != (expected == Reference::kDecoded)) std::abort();
    if (decoded) return;
    const xz::FailureKind kind = expected == Reference::kTooLarge ? xz::FailureKind::kTooLarge
                                                                  : xz::FailureKind::kDecoder;
    if (failure.kind != kind) std::abort();
}

void CheckBuffer(const std::uint8_t* data, std::size_t size, std::uint64_t limit,
                 Reference expected, const std::string& want) {
    std::string out = "untouched";
    xz::Failure failure;
    const bool decoded = xz::DecodeToBuffer(data, size, limit, out, failure);
    Judge(decoded, failure, expected);
    if (decoded ? out != want : out != "untouched") std::abort();
}

sqlite3* BlobDatabase() {
    static vorn::upgrader::utils::SqliteDb db = [] {
        sqlite3* raw = nullptr;
        if (sqlite3_open(":memory:", &raw) != SQLITE_OK ||
            sqlite3_exec(raw, "CREATE TABLE files(file BLOB)", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
            std::abort();
        }
        return vorn::upgrader::utils::SqliteDb(raw);
    }();
    return db.get();
}

void CheckBlobToFile(const std::uint8_t* data, std::size_t size, Reference expected,
                     const std::string& want) {
    static MemoryFile file("decoded");
    sqlite3* db = BlobDatabase();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_exec(db, "DELETE FROM files", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO files(rowid, file) VALUES (1, ?)", -1, &raw, nullptr) !=
            SQLITE_OK) {
        std::abort();
    }
    vorn::upgrader::utils::SqliteStmt insert(raw);
    if (sqlite3_bind_blob(insert.get(), 1, size ? data : reinterpret_cast<const void*>(""),
                          static_cast<int>(size), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(insert.get()) != SQLITE_DONE) {
        std::abort();
    }
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db, "main", "files", "file", 1, 0, &blob) != SQLITE_OK) std::abort();
    file.Clear();
    vorn::upgrader::utils::UniqueFd fd(::open(file.Path().c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) std::abort();
    xz::Failure failure;
    const bool decoded = xz::DecodeToFd(fd.get(), xz::BlobInput(blob), kOutputLimit, nullptr,
                                        failure);
    sqlite3_blob_close(blob);
    Judge(decoded, failure, expected);
    if (decoded) {
        const std::vector<std::uint8_t> got = file.Contents();
        if (got.size() != want.size() ||
            (!got.empty() && std::memcmp(got.data(), want.data(), got.size()) != 0)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string want;
    const Reference expected = ReferenceDecode(data, size, want);

    CheckBuffer(data, size, kOutputLimit, expected, want);
    if (expected == Reference::kDecoded) {
        CheckBuffer(data, size, want.size(), expected, want);
        if (!want.empty()) CheckBuffer(data, size, want.size() - 1, Reference::kTooLarge, want);
    }
    CheckBlobToFile(data, size, expected, want);
    return 0;
}
