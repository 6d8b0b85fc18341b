/*
 * Builds store errors and turns them into messages. Named factories pair a kind with a detail
 * text, and text() later puts the prefix for that kind in front. Errors from other layers are
 * reduced to their text on the way in, so the original objects need not be kept.
 */
#include "activity_store/store/store_error.hpp"

namespace activity_store {

// The one factory that passes on an SQLite code.
StoreError StoreError::database(std::string message, int sqlite_code) {
  return StoreError(Kind::Database, std::move(message), sqlite_code);
}
StoreError StoreError::serialization(const support::json::Error& error) {
  return StoreError(Kind::Serialization, error.text());
}
StoreError StoreError::io(std::string system_text) {
  return StoreError(Kind::Io, std::move(system_text));
}
StoreError StoreError::io(const std::error_code& ec) { return io(io_error_text(ec)); }
StoreError StoreError::not_found(std::string detail) {
  return StoreError(Kind::NotFound, std::move(detail));
}
StoreError StoreError::session_not_found(std::string detail) {
  return StoreError(Kind::SessionNotFound, std::move(detail));
}
StoreError StoreError::not_initialized() { return StoreError(Kind::NotInitialized, {}); }
StoreError StoreError::invalid_data(std::string detail) {
  return StoreError(Kind::InvalidData, std::move(detail));
}
// A poisoned lock has no kind of its own and is reported as invalid data.
StoreError StoreError::poisoned(const support::PoisonError& error) {
  return invalid_data(error.text());
}

std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Database:
      return "Database error: " + detail_;
    case Kind::Serialization:
      return "Serialization error: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::NotFound:
      return "Activity not found: " + detail_;
    case Kind::SessionNotFound:
      return "Session not found: " + detail_;
    case Kind::NotInitialized:
      return "Database not initialized";
    case Kind::InvalidData:
      return "Invalid data: " + detail_;
  }
  // Reached only if kind_ holds a value outside the cases above.
  return detail_;
}

std::string io_error_text(const std::error_code& ec) {
  // The number is added only for operating system and generic codes: on Linux, code 2 gives "No
  // such file or directory (os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

}  // namespace activity_store
