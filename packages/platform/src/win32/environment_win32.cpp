// Through the C runtime's wide calls: they keep its copy (which getenv reads) and the process's
// own block (which CreateProcess hands on) in step.
#include <cstdlib>

#include "platform/environment.hpp"
#include "win32/win32_util.hpp"

namespace platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const wchar_t* value = ::_wgetenv(win32::widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return win32::narrow(value);
}

void set_environment_variable(std::string_view name, std::string_view value) {
  ::_wputenv_s(win32::widen(name).c_str(), win32::widen(value).c_str());
}

void remove_environment_variable(std::string_view name) {
  ::_wputenv_s(win32::widen(name).c_str(), L"");
}

}  // namespace platform
