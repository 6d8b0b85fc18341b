// A thin RAII layer over the sqlite3 C API: one connection, prepared statements with numbered
// parameters, typed column reads, and a transaction that rolls back unless committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace activity_store::sql {

// A failure reported by SQLite (code and message) or by this layer itself (code SQLITE_ERROR or
// SQLITE_MISMATCH with its own message).
struct SqlError {
  int code = 1;
  std::string message;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

class Statement;

struct OpenOptions {
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{5000};
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (read-write, creating the file unless read_only) without SQLite's own per-connection
  // mutex: the owner serialises every use. Extended result codes are on.
  static SqlResult<Connection> open(const std::filesystem::path& path, const OpenOptions& options);

  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements, one after the other, in autocommit mode unless a transaction is
  // open.
  SqlResult<void> exec(const std::string& batch);
  SqlResult<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // Copies the committed state of the main database to `destination` with SQLite's online backup
  // (so rows still in the write-ahead log are included). The destination is overwritten.
  SqlResult<void> backup_to(const std::filesystem::path& destination) const;

  SqlError last_error() const;
  // The file of the main database.
  std::filesystem::path filename() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlResult<void> bind_null(int index);
  SqlResult<void> bind(int index, std::string_view text);
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, std::int32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  SqlResult<void> bind(int index, bool flag) {
    return bind(index, static_cast<std::int64_t>(flag ? 1 : 0));
  }
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // Binds each argument in turn to ?1, ?2, ...
  template <class... A>
  SqlResult<void> bind_all(const A&... args) {
    int index = 0;
    SqlResult<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // True when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps to completion, ignoring any rows.
  SqlResult<void> run();
  SqlResult<void> reset();

  int column_count() const;
  bool is_null(int column) const;
  // Column reads that check the stored type: text only from TEXT, integers only from INTEGER,
  // reals from INTEGER or REAL. A NULL fails the required forms and yields an empty optional.
  SqlResult<std::string> text(int column) const;
  SqlResult<std::optional<std::string>> optional_text(int column) const;
  SqlResult<std::int64_t> int64(int column) const;
  SqlResult<std::optional<std::int64_t>> optional_int64(int column) const;
  SqlResult<std::int32_t> int32(int column) const;
  SqlResult<std::optional<std::int32_t>> optional_int32(int column) const;
  SqlResult<double> real(int column) const;
  SqlResult<std::optional<double>> optional_real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlResult<void> check_bind(int rc) const;
  SqlError type_error(int column, std::string_view wanted) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// An explicit transaction: begun with the given statement ("BEGIN DEFERRED", "BEGIN IMMEDIATE"),
// rolled back on destruction unless commit() succeeded.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& connection, const char* begin_statement);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back before the error is returned.
  SqlResult<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace activity_store::sql
