// Helpers shared by the query files: take the connection lock, prepare and bind in one step,
// run, collect rows. Every failure becomes the database error.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "activity_store/db/database.hpp"
#include "errors.hpp"

namespace activity_store::db {

using Guard = support::Mutex<sql::Connection>::Guard;

inline DbResult<Guard> lock_connection(const SharedConnection& connection) {
  auto guard = connection->lock();
  if (!guard) return std::unexpected(poisoned(guard.error()));
  return std::move(*guard);
}

template <class... A>
DbResult<sql::Statement> prepare_bound(sql::Connection& connection, std::string_view text,
                                       const A&... args) {
  auto stmt = connection.prepare(text);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound) {
    return std::unexpected(db_error(bound.error()));
  }
  return std::move(*stmt);
}

// Runs a statement that yields no rows; returns the number of rows it changed.
template <class... A>
DbResult<std::int64_t> execute(sql::Connection& connection, std::string_view text,
                               const A&... args) {
  auto stmt = prepare_bound(connection, text, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(db_error(r.error()));
  return connection.changes();
}

// Maps every row with `map` (which returns an expected); rows that cannot be mapped are skipped,
// but a failure of the statement itself ends the list with the error, so a partial list is never
// reported as the whole.
template <class T, class Map>
DbResult<std::vector<T>> collect_rows(sql::Statement& stmt, Map map) {
  std::vector<T> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return rows;
    auto mapped = map(stmt);
    if (mapped) rows.push_back(std::move(*mapped));
  }
}

// The first row mapped by `map`, or empty when there is none.
template <class T, class Map>
DbResult<std::optional<T>> first_row(sql::Statement& stmt, Map map) {
  auto row = stmt.step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<T>{};
  auto mapped = map(stmt);
  if (!mapped) return std::unexpected(db_error(mapped.error()));
  return std::optional<T>(std::move(*mapped));
}

// A statement that must yield one row with an integer (COUNT(*) and the like).
template <class... A>
DbResult<std::int64_t> query_count(sql::Connection& connection, std::string_view text,
                                   const A&... args) {
  auto stmt = prepare_bound(connection, text, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto value = first_row<std::int64_t>(*stmt, [](sql::Statement& s) { return s.int64(0); });
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(db_error_text("Query returned no rows"));
  return **value;
}

}  // namespace activity_store::db
