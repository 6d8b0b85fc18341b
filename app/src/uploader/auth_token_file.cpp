/*
 * Keeps the session token in a file of its own beside the preferences file, where a missing file
 * stands for signed out. Writing no token removes the file; writing one creates the folder first
 * and then replaces the file.
 */
#include "pacefold/uploader/auth_token_file.hpp"

#include <cerrno>
#include <cstring>
#include <pacefold/preferences/preferences.hpp>
#include <support/file.hpp>
#include <system_error>

namespace pacefold {

namespace {

// A session token is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string error_text(const support::file::FileError& e) {
  // An os_code of 0 means there is no system error to describe, so the error's own text is used.
  return e.os_code != 0 ? os_text(e.os_code) : e.text;
}

}  // namespace

std::filesystem::path default_token_file() {
  return preferences_path().parent_path() / "auth-token";
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  auto text = support::file::read_regular_file(path, kMaxTokenFileBytes);
  // Every failed read gives no token, so a caller cannot tell a missing file from an unreadable
  // one.
  if (!text) return std::nullopt;
  support::file::keep_private(path);
  return std::move(*text);
}

std::expected<void, std::string> write_token_file(const std::filesystem::path& path,
                                                  const std::optional<std::string>& token) {
  if (!token) {
    if (auto removed = support::file::remove_file_if_present(path); !removed) {
      return std::unexpected(os_text(removed.error().os_code));
    }
    return {};
  }
  if (auto made = support::file::create_private_folders(path.parent_path()); !made) {
    return std::unexpected(error_text(made.error()));
  }
  auto saved = support::file::replace_private_file(path, *token);
  if (!saved) return std::unexpected(error_text(saved.error()));
  return {};
}

}  // namespace pacefold
