// The process list from /proc: one entry per live process, named as Windows would name it.
//
// The scan runs every few seconds for the life of the application, so it is kept to the fewest
// system calls: files are opened relative to one /proc handle and read into stack buffers, and a
// process normally costs one stat of its folder (its owner) and one file (its cmdline). Only a
// process without an argv[0] (a kernel thread, or one that has ended: the kernel drops a process's
// memory, and with it the command line, before it turns into a zombie) has its stat file read, for
// its state and its name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/process_list.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

// argv[0] alone is needed; a longer command line is cut, which keeps argv[0] when it is shorter.
constexpr std::size_t kCmdlineLimit = 4096;
// The line holds the name (at most 64 bytes) and the state well before this.
constexpr std::size_t kStatLimit = 1024;
constexpr std::size_t kCommLimit = 64;

// Reads the start of /proc/<pid>/<file> into `buf`: until the buffer is full, the file ends, or
// the bytes so far hold `last` (the end of what is needed, so the extra read that would only see
// the end of the file is saved). Empty when the process vanished meanwhile.
std::string_view read_proc_file(int proc_fd, std::string_view pid, std::string_view file,
                                std::span<char> buf, char last) {
  std::array<char, 48> path;
  if (pid.size() + 1 + file.size() + 1 > path.size()) return {};
  char* p = std::copy(pid.begin(), pid.end(), path.data());
  *p++ = '/';
  p = std::copy(file.begin(), file.end(), p);
  *p = '\0';
  posix::UniqueFd fd(posix::retry_eintr(
      [&] { return ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
  if (!fd) return {};
  std::size_t size = 0;
  while (size < buf.size()) {
    const ssize_t got =
        posix::retry_eintr([&] { return ::read(fd.get(), buf.data() + size, buf.size() - size); });
    if (got <= 0) break;
    const std::string_view chunk(buf.data() + size, static_cast<std::size_t>(got));
    size += static_cast<std::size_t>(got);
    if (chunk.find(last) != std::string_view::npos) break;
  }
  return {buf.data(), size};
}

// "<pid> (<name>) <state> ...": the name may itself hold ')' and spaces, so it runs to the last
// ')'. The state is '?' and the name empty when the line is cut short.
struct StatLine {
  char state = '?';
  std::string_view name;
  bool has_name = false;
};

StatLine parse_stat(std::string_view stat) {
  StatLine line;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return line;
  if (close + 2 < stat.size()) line.state = stat[close + 2];
  const auto open = stat.find('(');
  if (open != std::string_view::npos && open < close) {
    line.name = stat.substr(open + 1, close - open - 1);
    line.has_name = true;
  }
  return line;
}

class ProcLister final : public ProcessLister {
 public:
  Result<std::vector<ProcessEntry>> snapshot() const override {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::unexpected(posix::os_error("could not list processes", errno));
    const int proc_fd = ::dirfd(dir);
    std::vector<ProcessEntry> entries;
    entries.reserve(256);
    std::array<char, kCmdlineLimit> cmdline_buf;
    std::array<char, kStatLimit> stat_buf;
    std::array<char, kCommLimit> comm_buf;
    const uid_t me = ::geteuid();
    int err = 0;
    for (;;) {
      // readdir reports failure only through errno, which the reads below also set.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        err = errno;
        break;
      }
      const std::string_view name(entry->d_name);
      std::uint32_t pid = 0;
      auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc{} || ptr != name.data() + name.size() || pid == 0) continue;
      // The folder belongs to the process's effective user: one stat, no file opened.
      struct stat owner {};
      if (::fstatat(proc_fd, entry->d_name, &owner, 0) != 0) continue;  // gone since readdir
      const bool other_user = owner.st_uid != me;

      const std::string_view cmdline = read_proc_file(proc_fd, name, "cmdline", cmdline_buf, '\0');
      std::string image = image_name_from_cmdline(cmdline, {});
      if (image.empty()) {
        const std::string_view stat = read_proc_file(proc_fd, name, "stat", stat_buf, '\n');
        if (stat.empty()) continue;  // gone since readdir
        const StatLine line = parse_stat(stat);
        // A zombie has ended; it only waits for its parent to collect the status.
        if (line.state == 'Z' || line.state == 'X') continue;
        // The name in stat is the one /proc/<pid>/comm shows, less the newline.
        const std::string_view comm =
            line.has_name ? line.name : read_proc_file(proc_fd, name, "comm", comm_buf, '\n');
        image = image_name_from_cmdline(cmdline, comm);
        if (image.empty()) continue;
      }
      entries.push_back(ProcessEntry{pid, std::move(image), 0, other_user});
    }
    ::closedir(dir);
    if (err != 0) return std::unexpected(posix::os_error("could not list processes", err));
    return entries;
  }
};

}  // namespace

const ProcessLister& system_process_lister() {
  static const ProcLister lister;
  return lister;
}

}  // namespace platform
