// How this module's failures become StoreError values.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "activity_store/db/sqlite.hpp"
#include "activity_store/store/store_error.hpp"
#include "support/sync.hpp"

namespace activity_store::db {

inline StoreError db_error(const sql::SqlError& e) {
  return StoreError::database(e.message, e.code);
}
// A failure raised by this layer rather than by SQLite.
inline StoreError db_error_text(std::string message) {
  return StoreError::database(std::move(message), 1);
}
inline StoreError io_error(const std::error_code& ec) { return StoreError::io(ec); }
inline StoreError invalid_data(std::string detail) {
  return StoreError::invalid_data(std::move(detail));
}
inline StoreError poisoned(const support::PoisonError& e) { return StoreError::poisoned(e); }

// A path as log lines and messages write it: between double quotes, backslashes doubled.
// UTF-8 on every system: on Windows path::string() is the ANSI code page, which cannot carry
// every user's folder name.
inline std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.u8string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace activity_store::db
