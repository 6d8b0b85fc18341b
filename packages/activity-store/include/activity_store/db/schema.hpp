// The schema of activities.db (version 4), shared byte for byte with the maker's sibling
// applications and the daemon: the creation batch, the column migration and the version stamp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "activity_store/db/sqlite.hpp"

namespace activity_store::db {

inline constexpr std::int32_t kSchemaVersion = 4;

// Five CREATE TABLE IF NOT EXISTS and 23 CREATE INDEX IF NOT EXISTS statements.
const std::string& schema_batch();
// Its two halves. Opening runs the column migration between them, because several indexes
// cover columns that tables of older builds gain only through the migration.
const std::string& table_batch();
const std::string& index_batch();
// Drops the five tables, children before their parent.
const std::string& drop_batch();

// One column that files written by older builds may lack.
struct MigratedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};
// The 27 columns the migration makes sure of, in the order they are checked.
std::span<const MigratedColumn> migrated_columns();

// True when one of the five tables lacks a column of its current definition: what a build of an
// older schema left. A file that only carries an older version stamp has none missing.
sql::SqlResult<bool> tables_show_older_schema(sql::Connection& connection);

// True when every table, index and migrated column is present (reads only).
sql::SqlResult<bool> schema_is_complete(sql::Connection& connection);

// Adds every missing column of migrated_columns(); stops at the first failure.
sql::SqlResult<void> migrate_columns(sql::Connection& connection);
// Adds one column when the table lacks it (exact, case-sensitive name match). Table, column and
// type come from the fixed list above, never from outside input.
sql::SqlResult<void> add_column_if_missing(sql::Connection& connection, std::string_view table,
                                           std::string_view column, std::string_view type);

// PRAGMA user_version; empty when it cannot be read.
std::expected<std::int32_t, sql::SqlError> read_schema_version(sql::Connection& connection);
// Sets user_version to kSchemaVersion.
sql::SqlResult<void> set_schema_version(sql::Connection& connection);

}  // namespace activity_store::db
