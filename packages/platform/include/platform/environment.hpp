// This process's environment variables (which the processes it starts inherit).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value; none when it is not set. Windows: the value as UTF-8.
std::optional<std::string> environment_variable(std::string_view name);

// Sets the variable for this process and the processes it starts from now on. Windows has no
// empty variables: an empty value removes the variable there.
void set_environment_variable(std::string_view name, std::string_view value);
void remove_environment_variable(std::string_view name);

// The separator of the entries of a search-path variable such as PATH (':' or ';').
inline constexpr char kPathListSeparator =
#ifdef _WIN32
    ';';
#else
    ':';
#endif

}  // namespace platform
