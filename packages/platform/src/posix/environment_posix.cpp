/*
 * Reads, sets and removes environment variables through the C library, copying each view into a
 * std::string because those calls need a terminating null.
 */
#include <cstdlib>

#include "platform/environment.hpp"

namespace platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Only an unset variable gives none; one set to empty text gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_variable(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void remove_environment_variable(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace platform
