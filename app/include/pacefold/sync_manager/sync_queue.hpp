// The cloud sync queue: the jobs, the process-wide first-in-first-out queue with its status
// record, and the single worker that runs the jobs with retries, back-off and drops on the
// runtime's clock.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pacefold/recorder/recorder_services.hpp>
#include <shell/app.hpp>
#include <string>
#include <variant>
#include <vector>

namespace pacefold::sync {

struct UploadLap {
  std::string session_id;
  std::int32_t lap_number = 0;
  bool operator==(const UploadLap&) const = default;
};
struct UpdateSession {
  std::string session_id;
  bool operator==(const UpdateSession&) const = default;
};
struct SyncSession {
  std::string session_id;
  bool operator==(const SyncSession&) const = default;
};
struct SyncSelectedLaps {
  std::string session_id;
  std::vector<std::int32_t> lap_numbers;
  bool operator==(const SyncSelectedLaps&) const = default;
};
using SyncJob = std::variant<UploadLap, UpdateSession, SyncSession, SyncSelectedLaps>;

// `UploadLap { session_id: "s", lap_number: 3 }`
std::string job_log_form(const SyncJob& job);
const std::string& job_session_id(const SyncJob& job);

struct QueuedSyncJob {
  SyncJob job;
  std::uint32_t attempts = 0;
};

enum class SyncState { Idle, Syncing, Error, Offline };

struct SyncStatus {
  SyncState state = SyncState::Idle;
  std::uint64_t queue_size = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> current_job;
  // The sessions whose upload was given up for now and is still owed (retried on the worker's
  // timer, after a success, at the next start), and their laps not yet in the cloud.
  std::vector<std::string> owed_sessions;
  std::uint64_t owed_laps = 0;
  bool operator==(const SyncStatus&) const = default;
};

// {"state":…,"queueSize":…,"lastError":…,"currentJob":…} in that order, then "owedLaps" and
// "owedSessions" while some upload is owed.
std::string sync_status_json(const SyncStatus& status);

// A failed execution: the text the user sees and, for a cloud answer, its HTTP status, which
// alone decides whether the binding is stale or the failure terminal.
struct SyncFailure {
  std::string text;
  std::optional<int> http_status{};
  // A lap batch whose answer never came: the cloud copy may hold its laps already, so they are
  // not sent to it again (the session moves to a new copy instead).
  bool copy_uncertain = false;
  // The wait the cloud asked for with its answer (Retry-After).
  std::optional<std::chrono::seconds> retry_after{};
};

// Runs one job with the token and API base read when it was taken.
using SyncExecutor = std::function<asio::awaitable<std::expected<void, SyncFailure>>(
    const shell::AppHandle& app, std::string token, std::string api_base, SyncJob job)>;

// The cloud executor of the application (execute_sync_job).
SyncExecutor cloud_sync_executor();

// What the worker does after a failure.
bool is_stale_cloud_session(const SyncFailure& failure);
// The job that carries on after the session moved to a new cloud copy: every lap that was in the
// old copy goes to the new one with the laps the job asked for.
SyncJob job_after_new_copy(const SyncJob& job, const std::vector<std::int32_t>& were_synced);
bool is_terminal_sync_failure(const SyncFailure& failure);
// A failure that may pass by itself (no answer, a time-out, too many requests, a server error):
// a session given up after one is tried again on the worker's timer.
bool is_transient_sync_failure(const SyncFailure& failure);
// The wait a 429 or 503 asked for with Retry-After, within the back-off's cap.
std::optional<std::chrono::seconds> cloud_retry_after(const SyncFailure& failure);
// 2^min(failures, 7) s, at most 120 s; counted per session.
std::chrono::seconds sync_backoff(std::uint32_t consecutive_failures);

inline constexpr std::chrono::seconds kSyncBackoffCap{120};
// A session given up after a transient failure is tried again at least this often, so a cloud
// that comes back is found within a minute.
inline constexpr std::chrono::seconds kOwedRetryWaitCap{60};
inline constexpr std::uint32_t kMaxSyncAttempts = 5;
inline constexpr std::string_view kNotAuthenticatedText =
    "Not authenticated. Sign in again and retry sync.";

// The queue and the status, registered as the shell's managed state when the worker starts.
// Both locks are held only for a few steps without waiting; the queue lock comes first.
class SyncManagerState {
 public:
  std::mutex queue_m;
  std::deque<QueuedSyncJob> queue;
  // Under queue_m: the worker runs (it ends once it finds the queue empty).
  bool worker_active = false;
  std::mutex status_m;
  SyncStatus status;
  // Wakes the worker's empty-queue wait when a job arrives (set by the worker).
  std::function<void(const shell::AppHandle&)> wake;
};

// Appends the job and publishes the new queue length. A job queued before the worker starts
// waits in the queue (the state is registered then) and runs once the worker starts.
asio::awaitable<void> enqueue_sync_job(const shell::AppHandle& app, SyncJob job);
// The same from any thread: queueing never waits.
void queue_sync_job(const shell::AppHandle& app, SyncJob job);

// Sends "sync-status-changed" to every window.
void emit_sync_status(const shell::AppHandle& app, const SyncStatus& status);

// The current status (fresh when the worker has not started).
SyncStatus read_sync_status(const shell::AppHandle& app);

struct SyncWorkerOptions {
  SyncExecutor execute = cloud_sync_executor();
};

// Registers SyncManagerState unless a producer already did, and starts the worker on the
// runtime, at once when jobs are waiting. A second call does nothing and returns false.
bool start_sync_manager(const shell::AppHandle& app, SyncWorkerOptions options = {});

// The recorder's sink: queues its jobs in the sync queue.
std::shared_ptr<SyncJobSink> queue_sync_job_sink(const shell::AppHandle& app);

}  // namespace pacefold::sync
