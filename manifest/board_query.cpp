#include "manifest/board_query.h"

#include "common/log.h"
#include "manifest/schema.h"
#include "manifest/statements.h"

namespace vorn::manifest {

namespace utils = upgrader::utils;

namespace {

// "table.column = ?" and "(table.column = ? OR table.column IS NULL)".
std::string Equals(const std::string& column) { return column + " = ?"; }
std::string EqualsOrNull(const std::string& column) {
    return "(" + column + " = ? OR " + column + " IS NULL)";
}

// A board value as the integer it must hold: decimal digits with an optional
// leading minus, nothing else.
bool ParseBoardValue(const std::string& text, sqlite3_int64& value) {
    const std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (text.size() == start || text.size() - start > 18) return false;
    sqlite3_int64 parsed = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        parsed = parsed * 10 + (text[i] - '0');
    }
    value = start ? -parsed : parsed;
    return true;
}

}  // namespace

BoardQuery MatchingRowsQuery(const std::string& columns, const BoardMatch& board,
                             const std::string& typeWord) {
    const std::string map = std::string(kSystemMapTable) + ".";
    const std::string file = kSystemFileTable;
    const std::string type = kFileTypeTable;
    BoardQuery query;
    query.sql = "SELECT " + columns + " FROM " + kSystemMapTable + " JOIN " + file + " ON " + map +
                "systemFileID = " + file + ".id JOIN " + type + " ON " + map +
                "file_type = " + type + ".id WHERE " + Equals(map + "mainboard_id");
    query.boardValues.push_back(board.mainId);
    if (board.subboardPresent) {
        query.sql += " AND " + Equals(map + "subboard_id") + " AND " +
                     EqualsOrNull(map + "subboard_rev") + " AND " +
                     EqualsOrNull(map + "subboard_mod");
        query.boardValues.insert(query.boardValues.end(),
                                 {board.subId, board.subRev, board.subMod});
    } else {
        query.sql += " AND " + EqualsOrNull(map + "mainboard_rev") + " AND " +
                     EqualsOrNull(map + "mainboard_mod") + " AND (" + map + "subboard_id = 0 OR " +
                     map + "subboard_id IS NULL)";
        query.boardValues.insert(query.boardValues.end(), {board.mainRev, board.mainMod});
    }
    if (!typeWord.empty()) {
        query.sql += " AND " + Equals(type + ".type");
        query.typeWord = typeWord;
    }
    return query;
}

std::string QueryTextWithValues(const BoardQuery& query) {
    std::vector<std::string> values = query.boardValues;
    if (!query.typeWord.empty()) values.push_back("'" + query.typeWord + "'");
    std::string text;
    std::size_t next = 0;
    for (char c : query.sql) {
        if (c == '?' && next < values.size()) {
            text += utils::EscapeForLog(values[next++]);
        } else {
            text += c;
        }
    }
    return text;
}

bool PrepareBoardQuery(sqlite3* database, const BoardQuery& query, utils::SqliteStmt& statement,
                       int& resultCode) {
    std::vector<sqlite3_int64> numbers;
    for (const std::string& text : query.boardValues) {
        sqlite3_int64 number = 0;
        if (!ParseBoardValue(text, number)) {
            resultCode = kUnusableBoardValue;
            return false;
        }
        numbers.push_back(number);
    }
    utils::SqliteStmt owned;
    if (!Prepare(database, query.sql, owned)) {
        resultCode = sqlite3_errcode(database);
        return false;
    }
    if (!owned) {
        resultCode = SQLITE_ERROR;
        return false;
    }
    int index = 1;
    for (sqlite3_int64 number : numbers) {
        const int bound = sqlite3_bind_int64(owned.get(), index++, number);
        if (bound != SQLITE_OK) {
            resultCode = bound;
            return false;
        }
    }
    if (!query.typeWord.empty()) {
        const int bound = sqlite3_bind_text(owned.get(), index, query.typeWord.c_str(), -1,
                                            SQLITE_TRANSIENT);
        if (bound != SQLITE_OK) {
            resultCode = bound;
            return false;
        }
    }
    statement = std::move(owned);
    return true;
}

std::string BoardRowsQuery() {
    return std::string("SELECT m.mainboard_id, m.mainboard_rev, m.mainboard_mod, m.subboard_id, "
                       "m.subboard_rev, m.subboard_mod, t.type, f.name, f.size, f.sha1sum FROM ") +
           kSystemMapTable + " m JOIN " + kSystemFileTable + " f ON f.id = m.systemFileID JOIN " +
           kFileTypeTable + " t ON t.id = m.file_type ORDER BY m.rowid";
}

}  // namespace vorn::manifest
