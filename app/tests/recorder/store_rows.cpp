/*
 * Runs one statement over a read-only SQLite connection and flattens each result row into a single
 * string, releasing the statement and the connection before it returns.
 */
#include "recorder/store_rows.hpp"

#include <sqlite3.h>

#include <utility>

namespace rec_test {

std::vector<std::string> rows_of(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  // SQLite takes file names as UTF-8 on every system.
  const auto name8 = db.u8string();
  const std::string name(name8.begin(), name8.end());
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it is closed here too;
    // closing null does nothing.
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) row += "|";
        const auto* text = sqlite3_column_text(stmt, c);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(std::move(row));
    }
  }
  // After a failed prepare the statement is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

}  // namespace rec_test
