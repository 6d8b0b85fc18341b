#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;  // as the system shows it, e.g. "LMU.exe"; case kept
  // The process that started it, as Windows keeps it (it may have ended since); 0 where the
  // lister does not read it (POSIX).
  std::uint32_t parent_pid = 0;
  // Run by another user (POSIX: its /proc entry's owner is not this process's effective user).
  // Another user's process is never this user's game, whatever its name.
  bool other_user = false;
};

// A source of process-list snapshots. An error means "could not list", which callers must keep
// apart from an empty list ("nothing running").
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  virtual Result<std::vector<ProcessEntry>> snapshot() const = 0;
};

// The running system's list (POSIX: /proc; zombies are left out).
const ProcessLister& system_process_lister();
Result<std::vector<ProcessEntry>> list_processes();

// The image name Linux shows for a process: the last component of argv[0] (the first
// NUL-terminated field of /proc/<pid>/cmdline), split on both '/' and '\' so a Wine game shows
// as "LMU.exe"; `comm` when argv[0] is empty.
std::string image_name_from_cmdline(std::string_view cmdline, std::string_view comm);

// One row of `tasklist /FO CSV /NH` output, fields unquoted ("" inside quotes is one quote).
struct TasklistRow {
  std::vector<std::string> fields;
};

// Parses tasklist's CSV output: invalid UTF-8 is replaced by U+FFFD, lines end at "\n" with a
// trailing "\r" dropped, empty lines are skipped, commas inside quotes stay in their field.
std::vector<TasklistRow> parse_tasklist_csv(std::string_view output);

// Rows turned into entries: image name from field 0, pid from field 1 when it is a plain decimal.
std::vector<ProcessEntry> tasklist_entries(std::string_view output);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform
