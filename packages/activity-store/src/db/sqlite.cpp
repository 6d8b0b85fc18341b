/*
 * Wraps SQLite's C handles in owning types whose failures come back as SqlError values inside
 * SqlResult. A Connection opens the database and prepares statements; a Statement is bound,
 * stepped and then read column by column; a Transaction borrows a Connection and rolls back on
 * destruction unless commit succeeded. Moving from an object nulls its pointer, so each handle is
 * released once. The column readers check the stored type before converting, because SQLite itself
 * would coerce a mismatched value silently.
 */
#include "activity_store/db/sqlite.hpp"

#include <sqlite3.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <limits>
#include <utility>

namespace activity_store::sql {

namespace {

// With no handle, as when an open fails for lack of memory, the text comes from the code alone.
// Otherwise sqlite3_errmsg describes the latest call on db, so call this before anything else uses
// that handle.
SqlError error_of(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqlError{rc, message != nullptr ? message : sqlite3_errstr(rc)};
}

// SQLite takes file names in UTF-8 everywhere (on Windows a path is UTF-16 inside).
std::string utf8_name(const std::filesystem::path& path) {
  // In C++20 u8string() yields char8_t elements, which do not convert to std::string directly, so
  // they are copied one by one.
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    // SQLITE_NULL lands here.
    default:
      return "Null";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old handle has to go before it is overwritten, or it would leak. With close_v2, a handle
    // that still has unfinalized statements stays alive until the last of them is finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqlResult<Connection> Connection::open(const std::filesystem::path& path,
                                       const OpenOptions& options) {
#ifndef _WIN32
  // A read-only open must not create a file, and ":memory:" or an empty path names no file to
  // create.
  if (!options.read_only && path != ":memory:" && !path.empty()) {
    // SQLite creates the database through the umask and gives its journal and WAL files the
    // database's own mode; made here first, all of them are the user's alone. (On Windows a new
    // file takes the access list of its folder in the user's profile.)
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes this fail for a file that already exists, which keeps its contents and mode. A
    // failure here is not reported; the SQLite open below decides the outcome.
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  }
#endif
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's lock on the connection, so two threads must not use one Connection, or
  // its statements, at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(utf8_name(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. The message is copied out before that handle is
    // closed, since it belongs to the handle; closing a null handle does nothing.
    SqlError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  Connection connection(db);
  // Later errors carry extended codes, with the primary code in the low byte. SQLITE_BUSY_SNAPSHOT
  // is 517, and 517 & 0xff gives 5, SQLITE_BUSY, so a plain comparison with SQLITE_BUSY would miss
  // it.
  sqlite3_extended_result_codes(db, 1);
  auto timeout = options.busy_timeout.count();
  // SQLite takes the timeout as an int of milliseconds. A longer wait is capped at 2147483647 ms,
  // about 24.8 days, rather than wrapping in the cast, and a negative one becomes 0, which means
  // no waiting.
  if (timeout > std::numeric_limits<int>::max()) timeout = std::numeric_limits<int>::max();
  if (timeout < 0) timeout = 0;
  sqlite3_busy_timeout(db, static_cast<int>(timeout));
  return connection;
}

// Runs the statements of the batch in order and stops at the first failure. Those before it keep
// their effect unless the batch runs inside a transaction that is rolled back.
SqlResult<void> Connection::exec(const std::string& batch) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, batch.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqlError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
    // SQLite allocated this text, so it is freed here, after SqlError has taken its copy.
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Compiles the first statement in sql; text after it is ignored because no tail pointer is
// requested. The explicit length means the view needs no terminating zero.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SqlError{SQLITE_TOOBIG, "statement too long"});
  }
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Text holding just blanks or comments compiles without error to a null statement, which is
  // turned into an error so that a returned Statement has something to step.
  if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt);
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE; a SELECT in between leaves the
// number as it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off while an explicit transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::filesystem::path Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

SqlError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// Copies the whole main database over the destination. An existing destination is accepted and,
// outside Windows, gets mode 0600 before SQLite writes into it.
SqlResult<void> Connection::backup_to(const std::filesystem::path& destination) const {
#ifndef _WIN32
  // A copy holds the same rows as the database, so it is the user's alone like the database.
  const int fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
#endif
  sqlite3* dest = nullptr;
  int rc =
      sqlite3_open_v2(utf8_name(destination).c_str(), &dest,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    SqlError error = error_of(dest, rc);
    sqlite3_close_v2(dest);
    return std::unexpected(std::move(error));
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db_, "main");
  if (backup == nullptr) {
    // A failed init leaves its error on the destination handle, not on the source.
    SqlError error = error_of(dest, sqlite3_errcode(dest));
    sqlite3_close_v2(dest);
    return std::unexpected(std::move(error));
  }
  // A page count of -1 copies everything in one call, so success is SQLITE_DONE rather than
  // SQLITE_OK.
  rc = sqlite3_backup_step(backup, -1);
  // The backup object must be finished on both outcomes and before dest is closed.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    SqlError error = error_of(dest, rc);
    // A step that ends with SQLITE_BUSY may leave no error on dest, whose message would then read
    // "not an error"; the text for rc is used instead.
    if (error.message.empty() || sqlite3_errcode(dest) == SQLITE_OK) {
      error.message = sqlite3_errstr(rc);
    }
    sqlite3_close_v2(dest);
    return std::unexpected(std::move(error));
  }
  rc = sqlite3_close_v2(dest);
  if (rc != SQLITE_OK) return std::unexpected(SqlError{rc, sqlite3_errstr(rc)});
  return {};
}

// ---------------------------------------------------------------------------------------------
// Statement
// ---------------------------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Finalizing comes first because stmt_ is about to be overwritten.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Turns the result of each bind into a SqlResult. Parameter indexes start at 1, and one outside
// the statement's range fails with SQLITE_RANGE.
SqlResult<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may die before the
// statement is stepped.
SqlResult<void> Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// True means a row is ready for the column readers, false that the statement has completed.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

// Steps to completion and discards the rows, so a statement that returns some still runs to its
// end.
SqlResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Makes the statement ready to run again with its bindings kept. SQLite repeats the error of a
// failed last step here, so an error does not mean that the reset itself failed.
SqlResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// Builds, for instance, "Invalid column type Text at index: 2, name: lap, expected Integer".
// Column indexes start at 0, unlike parameter indexes.
SqlError Statement::type_error(int column, std::string_view wanted) const {
  std::string message = "Invalid column type ";
  message += type_name(sqlite3_column_type(stmt_, column));
  message += " at index: ";
  message += std::to_string(column);
  message += ", name: ";
  const char* name = sqlite3_column_name(stmt_, column);
  message += name != nullptr ? name : "?";
  message += ", expected ";
  message += wanted;
  return SqlError{SQLITE_MISMATCH, std::move(message)};
}

SqlResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(type_error(column, "Text"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text, so that it describes the UTF-8 form just fetched.
  // Using it also keeps any zero bytes inside the value.
  int n = sqlite3_column_bytes(stmt_, column);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

// Here and in the other optional readers, NULL gives an empty optional, while a value of the wrong
// type is still an error.
SqlResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto t = text(column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// No conversion is attempted: a stored text "12" is refused although SQLite would read it as 12.
SqlResult<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(type_error(column, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

SqlResult<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto v = int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

SqlResult<std::int32_t> Statement::int32(int column) const {
  auto v = int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  // The check precedes the narrowing cast: 2147483647 passes, while 2147483648 gives SQLITE_RANGE
  // instead of wrapping.
  if (*v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(SqlError{
        SQLITE_RANGE,
        "Integer " + std::to_string(*v) + " out of range at index " + std::to_string(column)});
  }
  return static_cast<std::int32_t>(*v);
}

SqlResult<std::optional<std::int32_t>> Statement::optional_int32(int column) const {
  if (is_null(column)) return std::optional<std::int32_t>{};
  auto v = int32(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int32_t>(*v);
}

SqlResult<double> Statement::real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // Whole numbers may be stored as integers, so 90 is read as 90.0. Above 2^53 the nearest double
  // may differ from the stored integer.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  if (type != SQLITE_FLOAT) return std::unexpected(type_error(column, "Real"));
  return sqlite3_column_double(stmt_, column);
}

SqlResult<std::optional<double>> Statement::optional_real(int column) const {
  if (is_null(column)) return std::optional<double>{};
  auto v = real(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>(*v);
}

// ---------------------------------------------------------------------------------------------
// Transaction
// ---------------------------------------------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& connection, const char* begin_statement) {
  // The Transaction keeps a plain pointer to the connection, which must neither move nor be
  // destroyed while the transaction is active.
  auto begun = connection.exec(begin_statement);
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& o) noexcept
    : connection_(std::exchange(o.connection_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // A failed statement may already have ended the transaction; ROLLBACK then has nothing to do.
  if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  // Clearing the pointer makes a second rollback, including the one in the destructor, do nothing.
  connection_ = nullptr;
}

SqlResult<void> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected(SqlError{1, "transaction already finished"});
  auto committed = connection_->exec("COMMIT");
  if (!committed) {
    // A COMMIT refused as busy leaves the transaction open, so it is undone here. The COMMIT error
    // was copied beforehand and is what the caller receives.
    rollback();
    return committed;
  }
  connection_ = nullptr;
  return {};
}

}  // namespace activity_store::sql
