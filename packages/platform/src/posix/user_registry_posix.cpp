/*
 * Implements the user registry calls for systems without one: each ignores its arguments and
 * returns the same unsupported error.
 */
#include "platform/user_registry.hpp"

namespace platform::user_registry {

namespace {

Error no_registry() { return Error{ErrorKind::unsupported, "this system has no registry", 0}; }

}  // namespace

Result<void> set_text(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(no_registry());
}
// Fails rather than returning an empty optional, so callers can tell "no registry" from "no
// value".
Result<std::optional<std::string>> get_text(std::string_view, std::string_view) {
  return std::unexpected(no_registry());
}
Result<void> remove_value(std::string_view, std::string_view) {
  return std::unexpected(no_registry());
}
Result<void> remove_key(std::string_view) { return std::unexpected(no_registry()); }

}  // namespace platform::user_registry
