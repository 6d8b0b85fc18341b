/*
 * Finds out whether the daemon runs, which process it is, where its program lies and where its log
 * goes. Nothing is remembered between calls: each question is put afresh to the lock file, the
 * process list or the file system. Running is judged by the lock alone while the pid comes from a
 * search by name, so daemon_status can report one without the other. The lock and the log share
 * one data folder, and the options can replace that folder and the process list.
 */
#include "activity_store/plugin/daemon_supervisor.hpp"

#include <cstdlib>
#include <fstream>
#include <platform/known_folders.hpp>
#include <platform/process.hpp>
#include <system_error>

#include "activity_store/telemetry_file/layout.hpp"

namespace activity_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutable = "ledgerd.exe";
constexpr std::string_view kBareName = "ledgerd";
constexpr std::string_view kLockName = "ledgerd.lock";
constexpr std::string_view kLogName = "ledgerd.log";
// Set by the build tooling of a development checkout to a package's source folder.
constexpr const char* kDevSourceVariable = "PF_PACKAGE_SOURCE_DIR";

#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

// A folder from the options is used as it stands, without the maker's folder added; only the
// roaming folder gets that. None when the system cannot name the roaming folder.
std::optional<fs::path> data_folder(const DaemonSupervisorOptions& options) {
  if (options.data_folder) return *options.data_folder;
  auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
  if (!roaming) return std::nullopt;
  return *roaming / maker_folder_name();
}

// Uses the error-code form so that a failed look-up does not throw out of the candidate search.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// For a package at /src/p this adds /src/p/target/debug/ledgerd.exe and then the release one, so a
// debug build is preferred.
void add_build_folders(std::vector<fs::path>& out, const fs::path& package) {
  for (const char* profile : {"debug", "release"}) {
    out.push_back(package / "target" / profile / std::string(kExecutable));
  }
}

}  // namespace

void write_json(support::json::Writer& w, const DaemonStatus& status) {
  w.begin_object();
  w.field("running", status.running);
  w.field("pid", status.pid);
  w.field("executablePath", status.executablePath);
  w.field("logPath", status.logPath);
  w.end_object();
}

std::optional<fs::path> daemon_log_path(const DaemonSupervisorOptions& options) {
  auto folder = data_folder(options);
  if (!folder) return std::nullopt;
  return *folder / std::string(kLogName);
}

bool daemon_lock_check(const DaemonSupervisorOptions& options) {
  auto folder = data_folder(options);
  // Without a data folder the lock is looked for in the working directory, the same fallback the
  // spawn command uses for the log.
  const fs::path lock = folder ? *folder / std::string(kLockName) : fs::path(".") / kLockName;
  return platform::file_is_locked(lock);
}

std::optional<std::uint32_t> daemon_pid_lookup(const DaemonSupervisorOptions& options) {
  const platform::ProcessLister& lister =
      options.processes != nullptr ? *options.processes : platform::system_process_lister();
  auto processes = lister.snapshot();
  // A failed snapshot looks the same to the caller as no daemon found.
  if (!processes) return std::nullopt;
  for (const platform::ProcessEntry& entry : *processes) {
    // The whole image name must match one of the two spellings exactly, letter case included; the
    // first match in the snapshot's order wins.
    if (entry.image_name == kExecutable || entry.image_name == kBareName) return entry.pid;
  }
  return std::nullopt;
}

// The order of the list is the order of preference: beside the running program first, then, in
// development builds, the source checkout. Entries are only proposed here; find_daemon_executable
// checks that they exist.
std::vector<fs::path> daemon_executable_candidates(const DaemonSupervisorOptions& options) {
  std::vector<fs::path> out;
  if (auto self = platform::current_executable(); self && self->has_parent_path()) {
    out.push_back(self->parent_path() / std::string(kExecutable));
    out.push_back(self->parent_path() / std::string(kBareName));
  }
  // A release build never runs a daemon out of a source checkout or a relative folder.
  if (!kDevelopmentBuild || !options.development_candidates) return out;
#ifdef PF_ACTIVITY_STORE_SOURCE_DIR
  add_build_folders(out, fs::path(PF_ACTIVITY_STORE_SOURCE_DIR));
#endif
  for (const char* profile : {"debug", "release"}) {
    const fs::path folder = fs::path("../../packages/activity-store/target") / profile;
    out.push_back(folder / std::string(kExecutable));
    out.push_back(folder / std::string(kBareName));
  }
  if (const char* dev = std::getenv(kDevSourceVariable); dev != nullptr && *dev != '\0') {
    const fs::path package(dev);
    // Goes from a package's folder to its sibling: /src/packages/foo leads up to /src and then to
    // /src/packages/activity-store. A value with fewer than two levels above it, such as a bare
    // foo, is skipped.
    if (package.has_parent_path() && package.parent_path().has_parent_path()) {
      add_build_folders(out, package.parent_path().parent_path() / "packages" / "activity-store");
    }
  }
  return out;
}

std::optional<fs::path> find_daemon_executable(const DaemonSupervisorOptions& options) {
  for (const fs::path& candidate : daemon_executable_candidates(options)) {
    if (!path_exists(candidate)) continue;
    if (candidate.is_relative()) {
      std::error_code ec;
      // A relative hit is made absolute so that it no longer depends on the working directory; if
      // that fails the relative path is still returned.
      fs::path canonical = fs::canonical(candidate, ec);
      return ec ? candidate : canonical;
    }
    return candidate;
  }
  // The search path is the last resort, tried only when no candidate exists.
  return platform::find_on_path(kBareName);
}

std::expected<void, std::string> rotate_daemon_log(const fs::path& log) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  // A missing log sets the error code and counts as success, since there is nothing to rotate. So
  // does a log even one byte short of the limit.
  if (ec || size < kDaemonLogRotateBytes) return {};
  fs::path rotated = log;
  // Gives ledgerd.log.1 from ledgerd.log. One old log is kept: the previous one is removed first
  // to make way for the rename.
  rotated.replace_extension("log.1");
  fs::remove(rotated, ec);  // a failure shows in the rename
  fs::rename(log, rotated, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

DaemonStatus daemon_status(const DaemonSupervisorOptions& options) {
  DaemonStatus status;
  status.running = daemon_lock_check(options);
  status.pid = daemon_pid_lookup(options);
  if (auto exe = find_daemon_executable(options)) {
    status.executablePath = platform::utf8_lossy(exe->string());
  }
  if (auto log = daemon_log_path(options)) status.logPath = platform::utf8_lossy(log->string());
  return status;
}

}  // namespace activity_store
