// The current user's registry (Win32: below HKEY_CURRENT_USER), where Windows records the
// programs that start at login and the program that opens each URL scheme. A key is a path of
// parts joined by "\"; the empty value name is the key's default value; texts are UTF-8. The
// POSIX backend has no registry and answers `unsupported`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::user_registry {

// Stores a text value (REG_SZ), creating the key and its parents when missing.
Result<void> set_text(std::string_view key, std::string_view name, std::string_view value);
// The text value, or none when the key or the value does not exist.
Result<std::optional<std::string>> get_text(std::string_view key, std::string_view name);
// Removes a value; a missing key or value is not an error.
Result<void> remove_value(std::string_view key, std::string_view name);
// Removes a key with everything below it; a missing key is not an error.
Result<void> remove_key(std::string_view key);

}  // namespace platform::user_registry
