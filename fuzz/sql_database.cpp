#include "fuzz/sql_database.h"

#include <cstring>
#include <string>

#include <sqlite3.h>

namespace vorn::fuzz {

namespace {

// The 15 characters and the closing NUL fill the array, and a database file carries that NUL too,
// so all 16 bytes are compared.
constexpr char kSqliteSignature[16] = "SQLite format 3";
// Bounds on what one input may make SQLite do: values, statements, steps.
constexpr int kMaxValueBytes = 1 << 20;
constexpr int kMaxStatements = 2000;
constexpr int kProgressSteps = 1000;
constexpr int kMaxProgressCalls = 2000;

// Only what makes tables and rows; no ATTACH (it would create files), no
// PRAGMA, nothing that reaches outside the in-memory database.
int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_VIEW:
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_TRANSACTION:
        case SQLITE_ALTER_TABLE:
        case SQLITE_REINDEX:
        case SQLITE_ANALYZE:
        case SQLITE_SAVEPOINT:
        case SQLITE_RECURSIVE: return SQLITE_OK;
        default: return SQLITE_DENY;
    }
}

int StopRunaway(void* calls) { return ++*static_cast<int*>(calls) > kMaxProgressCalls; }

void RunScript(sqlite3* db, const std::string& script) {
    int calls = 0;
    // `calls` lives in this frame, so the handler has to be removed before returning.
    sqlite3_progress_handler(db, kProgressSteps, StopRunaway, &calls);
    sqlite3_set_authorizer(db, Authorize, nullptr);
    const char* next = script.c_str();
    for (int n = 0; n < kMaxStatements && *next != '\0'; ++n) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db, next, -1, &stmt, &tail);
        if (rc == SQLITE_OK && stmt != nullptr) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
            }
        }
        sqlite3_finalize(stmt);
        if (tail == nullptr || tail == next) {
            // Unparseable: go on after the next statement separator.
            const char* semicolon = std::strchr(next, ';');
            if (semicolon == nullptr) break;
            tail = semicolon + 1;
        }
        next = tail;
    }
    sqlite3_set_authorizer(db, nullptr, nullptr);
    // The code under test gets its own budget.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

}  // namespace

bool BuildDatabase(const std::uint8_t* data, std::size_t size, upgrader::utils::SqliteDb& db) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(raw);
        return false;
    }
    upgrader::utils::SqliteDb opened(raw);
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, kMaxValueBytes);
    sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
    if (size >= sizeof(kSqliteSignature) &&
        std::memcmp(data, kSqliteSignature, sizeof(kSqliteSignature)) == 0) {
        auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(size));
        if (copy == nullptr) return false;
        std::memcpy(copy, data, size);
        // A file SQLite refuses leaves an empty database: still an input.
        (void)sqlite3_deserialize(raw, "main", copy, static_cast<sqlite3_int64>(size),
                                  static_cast<sqlite3_int64>(size),
                                  SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    } else {
        RunScript(raw, std::string(reinterpret_cast<const char*>(data), size));
    }
    db = std::move(opened);
    return true;
}

bool SerializeDatabase(sqlite3* db, std::vector<std::uint8_t>& bytes) {
    sqlite3_int64 size = 0;
    // With flags of 0 SQLite returns a separate copy, which has to be freed here.
    unsigned char* data = sqlite3_serialize(db, "main", &size, 0);
    if (data == nullptr) return false;
    bytes.assign(data, data + size);
    sqlite3_free(data);
    return true;
}

}  // namespace vorn::fuzz
