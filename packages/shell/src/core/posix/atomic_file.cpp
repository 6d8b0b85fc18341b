/*
 * Replaces a file in one step: the text is written to a temporary sibling, flushed to disk and
 * renamed over the target, so a reader sees the old contents or the new ones, not a mix.
 */
#include "shell/xdg/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace shell::xdg {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
  // Same directory as the target, because rename cannot cross filesystems.
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal interrupted the write before any byte went out; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0 && ::fchmod(fd, 0644) == 0;
  // close may overwrite errno, so the earlier cause is kept for the message.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = ok ? errno : saved;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace shell::xdg
