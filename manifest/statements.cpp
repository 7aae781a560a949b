#include "manifest/statements.h"

#include <syslog.h>

#include "common/log.h"

namespace vorn::manifest {

namespace utils = upgrader::utils;

bool Prepare(sqlite3* db, const std::string& text, utils::SqliteStmt& statement) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return false;
    }
    statement.reset(prepared);
    return true;
}

namespace {

bool BindText(utils::SqliteStmt& statement, const std::string& value) {
    if (sqlite3_bind_text(statement.get(), 1, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) == SQLITE_OK) {
        return true;
    }
    statement.reset();
    return false;
}

}  // namespace

bool PrepareSelect(sqlite3* db, const std::string& select, const std::string& prefix,
                   utils::SqliteStmt& statement) {
    if (prefix.empty()) return Prepare(db, select + ";", statement);
    return Prepare(db, select + " WHERE path LIKE ?1;", statement) &&
           BindText(statement, prefix + "%");
}

bool PrepareLookup(sqlite3* db, const char* query, const std::string& path,
                   utils::SqliteStmt& statement) {
    return Prepare(db, query, statement) && BindText(statement, path);
}

bool Lookup::Ready() {
    if (!statement_) return Prepare(db_, query_, statement_);
    return sqlite3_reset(statement_.get()), true;
}

int Lookup::Find(const std::string& key) {
    if (!Ready() || sqlite3_bind_text(statement_.get(), 1, key.data(), static_cast<int>(key.size()),
                                      SQLITE_TRANSIENT) != SQLITE_OK) {
        return kNotPrepared;
    }
    return sqlite3_step(statement_.get());
}

int Lookup::Find(sqlite3_int64 key) {
    if (!Ready() || sqlite3_bind_int64(statement_.get(), 1, key) != SQLITE_OK) return kNotPrepared;
    return sqlite3_step(statement_.get());
}

std::string SelectPaths(const std::vector<const char*>& tables, bool keepDuplicates) {
    std::string sql;
    for (const char* table : tables) {
        if (!sql.empty()) sql += keepDuplicates ? " UNION ALL " : " UNION ";
        sql += std::string("SELECT path FROM ") + table;
    }
    return sql;
}

void ReportShortRow(const RowShape& shape) {
    if (shape.log == RowShape::Log::kSystemLog) {
        syslog(LOG_DEBUG, "%s", shape.shortRow);
    } else {
        utils::LogToUpgradeLog(shape.shortRow);
    }
}

std::string Text(sqlite3_stmt* row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

std::optional<unsigned int> OptionalUnsigned(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    return static_cast<unsigned int>(sqlite3_column_int64(row, column));
}

utils::OwnerMode OwnerModeAt(sqlite3_stmt* row, int first) {
    utils::OwnerMode attributes;
    if (sqlite3_data_count(row) < first + 3) return attributes;
    attributes.mode = OptionalUnsigned(row, first);
    attributes.uid = OptionalUnsigned(row, first + 1);
    attributes.gid = OptionalUnsigned(row, first + 2);
    return attributes;
}

}  // namespace vorn::manifest
