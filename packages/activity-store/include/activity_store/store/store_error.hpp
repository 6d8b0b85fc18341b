// The one error type of the activity store. Callers turn it into text() and report that.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/json.hpp"
#include "support/sync.hpp"

namespace activity_store {

class StoreError {
 public:
  enum class Kind {
    Database,         // "Database error: " + SQLite's message
    Serialization,    // "Serialization error: " + message [+ " at line L column C"]
    Io,               // "IO error: " + system text
    NotFound,         // "Activity not found: " + detail
    SessionNotFound,  // "Session not found: " + detail
    NotInitialized,   // "Database not initialized"
    InvalidData,      // "Invalid data: " + detail
  };

  static StoreError database(std::string message, int sqlite_code = 0);
  static StoreError serialization(const support::json::Error& error);
  static StoreError io(std::string system_text);
  static StoreError io(const std::error_code& ec);
  static StoreError not_found(std::string detail);
  static StoreError session_not_found(std::string detail);
  static StoreError not_initialized();
  static StoreError invalid_data(std::string detail);
  // "Invalid data: Lock poisoned: poisoned lock: another task failed inside".
  static StoreError poisoned(const support::PoisonError& error);

  Kind kind() const { return kind_; }
  // The text after the variant's prefix.
  const std::string& detail() const { return detail_; }
  // SQLite's result code for Database errors, else 0.
  int sqlite_code() const { return sqlite_code_; }

  std::string text() const;

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string detail, int sqlite_code = 0)
      : kind_(kind), detail_(std::move(detail)), sqlite_code_(sqlite_code) {}

  Kind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
};

// The system's text of an I/O error code (no category prefix, with the OS error number).
std::string io_error_text(const std::error_code& ec);

}  // namespace activity_store
