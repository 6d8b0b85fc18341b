#include "pacefold/uploader/auth_token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  return e.os_code != 0 ? os_text(e.os_code) : e.text;
}

}  // namespace

std::filesystem::path default_token_file() {
  return preferences_path().parent_path() / "auth-token";
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  auto text = support::file::read_regular_file(path, kMaxTokenFileBytes);
  if (!text) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)::chmod(path.c_str(), 0600);
  }
  return std::move(*text);
}

std::expected<void, std::string> write_token_file(const std::filesystem::path& path,
                                                  const std::optional<std::string>& token) {
  if (!token) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
    return {};
  }
  if (auto made = support::file::create_private_folders(path.parent_path()); !made) {
    return std::unexpected(error_text(made.error()));
  }
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  auto opened = support::file::open_private_for_write(temp);
  if (!opened) return std::unexpected(error_text(opened.error()));
  const int fd = *opened;
  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_text(code));
  };
  std::size_t done = 0;
  while (done < token->size()) {
    const ssize_t n = ::write(fd, token->data() + done, token->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_text(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_text(code));
  }
  return {};
}

}  // namespace pacefold
