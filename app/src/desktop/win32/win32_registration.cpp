// Launch at login and the URL schemes on Windows, for the current user: the "Run" key holds the
// command that starts Pacefold at login, and a scheme's class key under "Classes" names the
// command that opens its links.
#include <platform/process.hpp>
#include <platform/user_registry.hpp>

#include "pacefold/lib/backend.hpp"

namespace pacefold {

namespace {

std::expected<std::string, std::string> program_text(const Win32Registration& where) {
  std::filesystem::path program = where.program;
  if (program.empty()) {
    auto self = platform::current_executable();
    if (!self) return std::unexpected(self.error().text);
    program = std::move(*self);
  }
  const std::u8string utf8 = program.u8string();
  // A Windows path holds no quote, so quoting it whole is always exact.
  return "\"" + std::string(utf8.begin(), utf8.end()) + "\"";
}

class RegistryLaunchAtLogin final : public LaunchAtLogin {
 public:
  explicit RegistryLaunchAtLogin(Win32Registration where) : where_(std::move(where)) {}

  std::expected<void, std::string> enable() override {
    auto command = program_text(where_);
    if (!command) return std::unexpected(command.error());
    for (const auto& arg : where_.launch_args) *command += " " + win32_command_arg(arg);
    auto set = platform::user_registry::set_text(where_.run_key, where_.run_value, *command);
    if (!set) return std::unexpected(set.error().text);
    return {};
  }

  std::expected<void, std::string> disable() override {
    auto removed = platform::user_registry::remove_value(where_.run_key, where_.run_value);
    if (!removed) return std::unexpected(removed.error().text);
    return {};
  }

 private:
  Win32Registration where_;
};

class RegistryDeepLinks final : public DeepLinkRegistrar {
 public:
  explicit RegistryDeepLinks(Win32Registration where) : where_(std::move(where)) {}

  std::expected<void, std::string> register_all(const std::vector<std::string>& schemes) override {
    auto program = program_text(where_);
    if (!program) return std::unexpected(program.error());
    for (const auto& scheme : schemes) {
      const std::string key = where_.classes_key + "\\" + scheme;
      // The open command last: a scheme is usable only once its key is complete.
      const std::pair<std::string, std::pair<std::string, std::string>> values[] = {
          {key, {"", "URL:" + where_.display_name}},
          {key, {"URL Protocol", ""}},
          {key + "\\shell\\open\\command", {"", *program + " \"%1\""}},
      };
      for (const auto& [at, value] : values) {
        auto set = platform::user_registry::set_text(at, value.first, value.second);
        if (!set) return std::unexpected(set.error().text);
      }
    }
    return {};
  }

 private:
  Win32Registration where_;
};

}  // namespace

std::string win32_command_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a quote (the argument's own, or the closing one).
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::shared_ptr<LaunchAtLogin> win32_launch_at_login(Win32Registration where) {
  return std::make_shared<RegistryLaunchAtLogin>(std::move(where));
}

std::shared_ptr<DeepLinkRegistrar> win32_deep_links(Win32Registration where) {
  return std::make_shared<RegistryDeepLinks>(std::move(where));
}

}  // namespace pacefold
