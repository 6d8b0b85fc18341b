// The process list from /proc: one entry per live process, named as Windows would name it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

#include "platform/process_list.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

// Reads a small /proc file whole; an empty result when the process vanished meanwhile.
std::string read_proc_file(const std::string& path, std::size_t limit) {
  posix::UniqueFd fd(
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() < limit) {
    ssize_t got = posix::retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (got <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(got));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The state letter of /proc/<pid>/stat, found after the last ')' (the name may hold one).
char process_state(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

class ProcLister final : public ProcessLister {
 public:
  Result<std::vector<ProcessEntry>> snapshot() const override {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::unexpected(posix::os_error("could not list processes", errno));
    std::vector<ProcessEntry> entries;
    int err = 0;
    for (;;) {
      // readdir reports failure only through errno, which the reads below also set.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        err = errno;
        break;
      }
      const char* name = entry->d_name;
      std::uint32_t pid = 0;
      const char* end = name + std::strlen(name);
      auto [ptr, ec] = std::from_chars(name, end, pid);
      if (ec != std::errc{} || ptr != end || pid == 0) continue;
      const std::string base = std::string("/proc/") + name;
      const std::string stat = read_proc_file(base + "/stat", 1024);
      if (stat.empty()) continue;  // gone since readdir
      const char state = process_state(stat);
      // A zombie has ended; it only waits for its parent to collect the status.
      if (state == 'Z' || state == 'X') continue;
      // argv[0] alone is needed; a long command line is cut, which keeps argv[0] when it is
      // shorter.
      const std::string cmdline = read_proc_file(base + "/cmdline", 4096);
      const std::string comm = read_proc_file(base + "/comm", 64);
      std::string image = image_name_from_cmdline(cmdline, comm);
      if (image.empty()) continue;
      entries.push_back(ProcessEntry{pid, std::move(image)});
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
