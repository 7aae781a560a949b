// The streaming .xz decoder against liblzma's one-shot decoder with the same
// settings (16 MiB memory limit, concatenated streams): the same verdict and,
// on success, the same bytes. Input reaches the decoder both from memory and
// from an SQLite blob, the two ways the device hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lzma.h>
#include <sqlite3.h>

#include "common/handles.h"
#include "common/xz.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace xz = vorn::upgrader::utils::xz;
using vorn::fuzz::MemoryFile;

// The one-shot decoder needs its whole output in memory; inputs that expand
// beyond this are left out of the comparison.
constexpr std::size_t kReferenceOutputLimit = 8u << 20;

enum class Reference { kDecoded, kFailed, kTooLarge };

Reference ReferenceDecode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    // Allocated once: clearing 8 MiB per input would dominate the run time.
    static std::vector<std::uint8_t> buffer(kReferenceOutputLimit);
    std::uint64_t memlimit = xz::kDecoderMemoryLimit;
    std::size_t inPos = 0;
    std::size_t outPos = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, LZMA_CONCATENATED, nullptr, data, &inPos, size,
                                                   buffer.data(), &outPos, buffer.size());
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(outPos));
    if (ret == LZMA_OK) return Reference::kDecoded;
    if (ret == LZMA_BUF_ERROR && outPos == kReferenceOutputLimit) return Reference::kTooLarge;
    return Reference::kFailed;
}

void Judge(bool decoded, Reference expected, const std::vector<std::uint8_t>& want, const MemoryFile& file) {
    if (decoded != (expected == Reference::kDecoded)) std::abort();
    if (decoded && file.Contents() != want) std::abort();
}

bool DecodeFromBlob(const std::uint8_t* data, std::size_t size, const xz::Destination& destination) {
    using vorn::upgrader::utils::SqliteDb;
    using vorn::upgrader::utils::SqliteStmt;
    static SqliteDb db = [] {
        sqlite3* raw = nullptr;
        if (sqlite3_open(":memory:", &raw) != SQLITE_OK ||
            sqlite3_exec(raw, "CREATE TABLE files(file BLOB)", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::abort();
        }
        return SqliteDb(raw);
    }();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_exec(db.get(), "DELETE FROM files", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db.get(), "INSERT INTO files(rowid, file) VALUES (1, ?)", -1, &raw, nullptr) != SQLITE_OK) {
        std::abort();
    }
    SqliteStmt insert(raw);
    if (sqlite3_bind_blob(insert.get(), 1, size ? data : reinterpret_cast<const void*>(""), static_cast<int>(size),
                          SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(insert.get()) != SQLITE_DONE) {
        std::abort();
    }
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.get(), "main", "files", "file", 1, 0, &blob) != SQLITE_OK) std::abort();
    std::string written;
    const bool decoded = xz::DecodeBlobToFile(destination, blob, written);
    sqlite3_blob_close(blob);
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file("decoded");
    std::vector<std::uint8_t> want;
    const Reference expected = ReferenceDecode(data, size, want);
    if (expected == Reference::kTooLarge) return 0;

    xz::Destination destination;
    destination.path = file.Path();

    file.Clear();
    std::string written;
    Judge(xz::DecodeBufferToFile(destination, data, size, written), expected, want, file);

    file.Clear();
    Judge(DecodeFromBlob(data, size, destination), expected, want, file);
    return 0;
}
