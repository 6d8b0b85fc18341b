/*
 * Creates folders and writes files through POSIX descriptors, turning failures into errors that
 * carry the OS code. An OutputFile owns one descriptor, with -1 meaning closed or moved from:
 * create opens it, write sends bytes, and close or the destructor gives it up.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/output_file.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

Error failure(std::string_view what, const std::filesystem::path& path, int code) {
  return posix::os_error(std::string(what) + " " + posix::quoted(path.string()), code);
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string os_error_text(int os_code) { return std::strerror(os_code); }

Result<void> create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code != ENOENT) {
    // Any code but ENOENT is forgiven when the folder is already there. stat follows links, so a
    // link to a folder counts too.
    if (is_folder(folder)) return {};
    return std::unexpected(failure("cannot create folder", folder, code));
  }
  // A parent is missing: make it first, then try again.
  const std::filesystem::path parent = folder.parent_path();
  // Ends the recursion: "x" has an empty parent, and "/" is its own parent.
  if (parent.empty() || parent == folder) {
    return std::unexpected(failure("cannot create folder", folder, code));
  }
  // For a/b/c with only a present, this call makes a/b, and the mkdir below then makes c.
  if (auto made = create_folders(parent); !made) return made;
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  code = errno;
  // Someone else may have made it meanwhile. A trailing slash also ends here: the parent of "a/b/"
  // is "a/b", just made by the recursion.
  if (is_folder(folder)) return {};
  return std::unexpected(failure("cannot create folder", folder, code));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  // A close error is lost here, so a caller that needs it must call close() first.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failure("cannot create", path, errno));
  return OutputFile(fd);
}

Result<void> OutputFile::write(std::span<const char> bytes) {
  if (handle_ < 0) return std::unexpected(Error{ErrorKind::invalid_argument, "file is closed", 0});
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::os_error("cannot write file", errno));
    }
    // A zero return sets no errno, and looping on it might never end, so EIO is reported.
    if (n == 0) return std::unexpected(posix::os_error("cannot write file", EIO));
    // A write may be partial: if 4 of 10 bytes went out, the next round sends the other 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::close() {
  if (handle_ < 0) return {};
  // The handle is cleared before closing, so the destructor cannot close a number that has since
  // been reused.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // Linux closes the descriptor even when close reports an error; it is never retried.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(posix::os_error("cannot close file", errno));
  }
  return {};
}

}  // namespace platform
