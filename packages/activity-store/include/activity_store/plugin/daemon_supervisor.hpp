// Finding, starting, watching and stopping the maker's daemon ledgerd. No state is kept: every
// call derives the daemon's state from its lock file, the process list and the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_list.hpp"
#include "support/json.hpp"

namespace activity_store {

inline constexpr std::uintmax_t kDaemonLogRotateBytes = 5'242'880;

struct DaemonStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> executablePath;
  std::optional<std::string> logPath;
  bool operator==(const DaemonStatus&) const = default;
};
void write_json(support::json::Writer& w, const DaemonStatus& status);

struct DaemonSupervisorOptions {
  // Folder of "ledgerd.lock" and "ledgerd.log"; default: roaming app data / maker folder.
  std::optional<std::filesystem::path> data_folder{};
  // Where the daemon's process id is looked up; null: the system's process list. Must outlive the
  // application.
  const platform::ProcessLister* processes = nullptr;
  // Development builds only: also look in the package's build output folders.
  bool development_candidates = true;
};

// data folder / "ledgerd.log"; none when the folder cannot be resolved.
std::optional<std::filesystem::path> daemon_log_path(const DaemonSupervisorOptions& options);
// True when some process holds a lock on "ledgerd.lock".
bool daemon_lock_check(const DaemonSupervisorOptions& options);
// The process id of the first process listed as "ledgerd.exe" or "ledgerd".
std::optional<std::uint32_t> daemon_pid_lookup(const DaemonSupervisorOptions& options);
// Next to our executable, then (development builds) the package's build folders, then PATH.
std::optional<std::filesystem::path> find_daemon_executable(const DaemonSupervisorOptions& options);
// The candidates in search order, before the PATH search (for diagnostics and tests).
std::vector<std::filesystem::path> daemon_executable_candidates(
    const DaemonSupervisorOptions& options);

// Rotates a log of kDaemonLogRotateBytes or more to "<name>.1" (one generation kept) and opens
// nothing; an error text is what the WARN line quotes.
std::expected<void, std::string> rotate_daemon_log(const std::filesystem::path& log);

DaemonStatus daemon_status(const DaemonSupervisorOptions& options);

}  // namespace activity_store
