#include "pacefold/sync_manager/sync_queue.hpp"

#include <activity_store/plugin/state.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <pacefold/lib/services.hpp>
#include <pacefold/sync_manager/cloud_binding.hpp>
#include <pacefold/sync_manager/cloud_runtime.hpp>
#include <pacefold/uploader/session_delete.hpp>
#include <shell/coro.hpp>
#include <support/json.hpp>
#include <support/log.hpp>
#include <support/text.hpp>

namespace pacefold::sync {

namespace {

auto sync_queue_logger() { return support::log::get("pacefold_lib::sync_manager"); }

std::string_view sync_state_word(SyncState s) {
  switch (s) {
    case SyncState::Idle:
      return "idle";
    case SyncState::Syncing:
      return "syncing";
    case SyncState::Error:
      return "error";
    case SyncState::Offline:
      return "offline";
  }
  return "idle";
}

// The first n Unicode scalar values of a UTF-8 text (a cut never splits a sequence).
std::string sync_job_text_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string sync_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool sync_text_has(const std::string& l, std::string_view part) {
  return l.find(part) != std::string::npos;
}

void emit_sync_session_error(const shell::AppHandle& app, const std::string& session_id,
                             const std::string& error) {
  std::string out;
  support::json::Writer w(out);
  w.begin_object().key("sessionId").value(session_id).key("error").value(error).end_object();
  if (auto payload = support::json::parse(out)) (void)app.emit("sync-session-error", *payload);
}

// The binding the failure showed to be stale (or no longer to be trusted) is given up in one
// transaction: the old copy is retired until a new one is complete, every lap becomes unsynced,
// so the next run creates a new cloud session and sends every lap to it. The laps that were in
// the old copy, or nothing when there was no binding.
std::optional<std::vector<std::int32_t>> clear_stale_cloud_session(const shell::AppHandle& app,
                                                                   const std::string& session_id) {
  auto plugin = app.try_state<activity_store::ActivityStorePlugin>();
  if (!plugin) return std::nullopt;
  auto db = activity_store::get_store(*plugin);
  if (!db) return std::nullopt;
  auto log = sync_queue_logger();
  auto cloud_id = db->get_session_cloud_id(session_id);
  if (!cloud_id) {
    log->warn("Failed to inspect cloud session id for {} after sync error: {}", session_id,
              cloud_id.error().text());
    return std::nullopt;
  }
  if (!*cloud_id) return std::nullopt;
  log->warn("Clearing stale cloud session {} for local session {}; the next retry will recreate it",
            **cloud_id, session_id);
  auto synced = db->retire_session_cloud_copy(session_id);
  if (!synced) {
    log->warn("Failed to clear stale cloud session for {}: {}", session_id, synced.error().text());
    return std::nullopt;
  }
  return std::move(*synced);
}

activity_store::Database* plain_store(const shell::AppHandle& app,
                                      std::optional<activity_store::Database>& slot) {
  auto plugin = app.try_state<activity_store::ActivityStorePlugin>();
  if (!plugin) return nullptr;
  auto db = activity_store::get_store(*plugin);
  if (!db) return nullptr;
  slot.emplace(std::move(*db));
  return &*slot;
}

// Kinds whose job stands for the whole session's upload (the recorder's and the session
// command's): asked again at the next start until one completes.
bool wants_whole_session(const SyncJob& job) {
  return std::holds_alternative<UploadLap>(job) || std::holds_alternative<SyncSession>(job);
}

// Holds no application handle: the state that owns it is the application's, and the handle
// comes with each wake-up.
struct SyncWorker {
  using TimePoint = shell::Clock::time_point;

  // Weak: the state owns the worker through its wake function.
  std::weak_ptr<SyncManagerState> state_w;
  std::weak_ptr<SyncWorker> self;
  // Where the worker runs; the application's runtime only when this one is gone.
  std::weak_ptr<CloudRuntime> cloud;
  SyncExecutor execute;

  // A session's failures since its last success and when its next attempt may run: one
  // session's back-off never holds another session's jobs. Only the running worker touches it.
  struct SessionBackoff {
    std::uint32_t failures = 0;
    std::optional<TimePoint> not_before;
    // Set by the cloud's own Retry-After: a success elsewhere does not bring it forward.
    bool asked_by_cloud = false;
  };
  std::map<std::string, SessionBackoff> backoff;
  // The cloud asked this client to wait (Retry-After): nothing is sent before then.
  std::optional<TimePoint> hold_until;

  // Jobs whose attempts were spent: the session stays owed. Queued again at once after any job
  // succeeds, and (failures that pass with time) on the worker's timer, one attempt a turn.
  struct Owed {
    SyncJob job;
    bool transient = false;
  };
  std::vector<Owed> parked;
  // The sessions shown as owed: from a give-up until a job of theirs succeeds.
  std::vector<std::string> owed_ids;

  void publish_owed(const shell::AppHandle& app, SyncManagerState& state) {
    std::uint64_t laps = 0;
    std::optional<activity_store::Database> slot;
    if (auto* db = plain_store(app, slot)) {
      for (const auto& id : owed_ids)
        if (auto unsynced = db->get_unsynced_laps(id)) laps += unsynced->size();
    }
    std::lock_guard lock(state.status_m);
    if (state.status.owed_sessions == owed_ids && state.status.owed_laps == laps) return;
    state.status.owed_sessions = owed_ids;
    state.status.owed_laps = laps;
    emit_sync_status(app, state.status);
  }
  // Under the state's queue_m: the deadline of the one wake-up timer armed.
  std::optional<TimePoint> armed_until;

  // Once per run of the application: the whole-session uploads an earlier run left owed.
  bool pending_asked = false;  // guarded by the state's queue_m
  void ask_pending(const shell::AppHandle& app) {
    auto state = state_w.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->queue_m);
      if (pending_asked) return;
    }
    std::optional<activity_store::Database> slot;
    auto* db = plain_store(app, slot);
    if (db == nullptr) return;
    auto pending = db->pending_cloud_syncs();
    if (!pending) return;
    {
      std::lock_guard lock(state->queue_m);
      if (pending_asked) return;
      pending_asked = true;
    }
    for (const auto& id : *pending) queue_sync_job(app, SyncSession{id});
  }

  static bool queued(SyncManagerState& state, const SyncJob& job) {
    return std::any_of(state.queue.begin(), state.queue.end(),
                       [&](const QueuedSyncJob& e) { return e.job == job; });
  }

  void park(SyncManagerState& state, SyncJob job, bool transient) {
    if (wants_whole_session(job) || std::holds_alternative<UpdateSession>(job))
      job = SyncSession{job_session_id(job)};
    {
      // The same work waits in the queue already: it carries the session on.
      std::lock_guard lock(state.queue_m);
      if (queued(state, job)) return;
    }
    auto it =
        std::find_if(parked.begin(), parked.end(), [&](const Owed& o) { return o.job == job; });
    if (it != parked.end()) {
      it->transient = transient;
      return;
    }
    parked.push_back(Owed{std::move(job), transient});
  }

  // Moves the parked jobs to the queue with `attempts` already counted.
  void unpark(SyncManagerState& state, std::uint32_t attempts) {
    if (parked.empty()) return;
    std::lock_guard lock(state.queue_m);
    for (auto& owed : parked)
      if (!queued(state, owed.job))
        state.queue.push_back(QueuedSyncJob{std::move(owed.job), attempts});
    parked.clear();
  }

  bool session_ready(const std::string& session_id, TimePoint now) const {
    auto it = backoff.find(session_id);
    return it == backoff.end() || !it->second.not_before || *it->second.not_before <= now;
  }

  // The owed jobs whose session's wait has passed go back to the queue for one attempt.
  void unpark_due(SyncManagerState& state, TimePoint now) {
    std::vector<Owed> keep;
    std::vector<QueuedSyncJob> due;
    for (auto& owed : parked) {
      if (owed.transient && session_ready(job_session_id(owed.job), now))
        due.push_back(QueuedSyncJob{std::move(owed.job), kMaxSyncAttempts - 1});
      else
        keep.push_back(std::move(owed));
    }
    parked = std::move(keep);
    if (due.empty()) return;
    std::lock_guard lock(state.queue_m);
    for (auto& entry : due)
      if (!queued(state, entry.job)) state.queue.push_back(std::move(entry));
  }

  // The earliest moment something waits for: a queued job's session back-off, an owed session's
  // next turn, the cloud's hold. Under the state's queue_m.
  std::optional<TimePoint> next_deadline(const SyncManagerState& state) const {
    std::optional<TimePoint> next;
    auto consider = [&](const std::string& session_id) {
      auto it = backoff.find(session_id);
      if (it == backoff.end() || !it->second.not_before) return;
      if (!next || *it->second.not_before < *next) next = it->second.not_before;
    };
    for (const auto& entry : state.queue) consider(job_session_id(entry.job));
    for (const auto& owed : parked)
      if (owed.transient) consider(job_session_id(owed.job));
    if (hold_until && (!state.queue.empty() || !parked.empty()) && (!next || *hold_until > *next))
      next = hold_until;
    return next;
  }

  // One timer at a time, for the earliest deadline; under the state's queue_m.
  void arm(const shell::AppHandle& app, shell::Runtime& runtime, TimePoint deadline) {
    if (armed_until && *armed_until <= deadline) return;
    armed_until = deadline;
    const auto delay = deadline - runtime.clock().now();
    std::weak_ptr<SyncWorker> weak = self;
    // Runs on this runtime, which outlives its timers.
    shell::Runtime* on = &runtime;
    (void)runtime.spawn_after(
        delay > shell::Clock::duration::zero() ? delay : shell::Clock::duration::zero(),
        [weak, app, deadline, on] {
          auto worker = weak.lock();
          if (!worker) return;
          if (auto state = worker->state_w.lock()) {
            std::lock_guard lock(state->queue_m);
            if (worker->armed_until == deadline) worker->armed_until.reset();
          }
          worker->wake_on(app, on);
        });
  }

  void wake(const shell::AppHandle& app);
  // `on`: the runtime to run on, when the caller runs on it (a timer of its own); otherwise the
  // cloud runtime.
  void wake_on(const shell::AppHandle& app, shell::Runtime* on);

  // The cloud answers again: every session's own wait ends (not one the cloud asked for) and
  // what was given up is tried afresh.
  void after_cloud_answered(SyncManagerState& state) {
    for (auto& [id, bo] : backoff)
      if (!bo.asked_by_cloud) bo.not_before.reset();
    unpark(state, 0);
  }

  // After a success: a session whose current copy now holds every lap has its retired copies
  // deleted from the cloud, and a completed whole-session job is no longer owed.
  static void after_success(const shell::AppHandle& app, const SyncJob& job,
                            const std::string& token, const std::string& api_base) {
    if (std::holds_alternative<UpdateSession>(job)) return;
    std::optional<activity_store::Database> slot;
    auto* db = plain_store(app, slot);
    if (db == nullptr) return;
    const std::string& session_id = job_session_id(job);
    auto unsynced = db->get_unsynced_laps(session_id);
    if (!unsynced || !unsynced->empty()) return;
    if (std::holds_alternative<SyncSession>(job))
      (void)db->set_cloud_sync_pending(session_id, false);
    auto retired = db->retired_cloud_ids(session_id);
    if (!retired || retired->empty()) return;
    auto current = db->get_session_cloud_id(session_id);
    if (!current || !*current) return;
    const HttpClient client = sync_http_client(app, token);
    for (const auto& old : *retired) {
      if (old == **current) {
        (void)db->forget_retired_cloud_id(session_id, old);
        continue;
      }
      auto deleted = delete_cloud_session(client, api_base, token, old);
      if (!deleted) {
        sync_queue_logger()->warn("Failed to delete replaced cloud session {} of session {}: {}",
                                  old, session_id, deleted.error().text);
        continue;
      }
      (void)db->forget_retired_cloud_id(session_id, old);
    }
  }

  static std::size_t queue_length(SyncManagerState& state) {
    std::lock_guard lock(state.queue_m);
    return state.queue.size();
  }

  template <class F>
  static void update_status(const shell::AppHandle& app, SyncManagerState& state, F&& change) {
    std::lock_guard lock(state.status_m);
    change(state.status);
    emit_sync_status(app, state.status);
  }

  // Runs while a queued job may run; ends (instead of polling) once none may, with one timer
  // armed for the earliest wait when something waits, and enqueue_sync_job starts it again.
  // `runtime` is the one it runs on, which outlives it.
  asio::awaitable<void> run(shell::AppHandle app, shell::Runtime& runtime) {
    // The caller that woke the worker returns before any job work starts, also when it runs on
    // this runtime's own threads.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto state = state_w.lock();
    if (!state) co_return;
    auto log = sync_queue_logger();
    ask_pending(app);
    for (;;) {
      const TimePoint now = runtime.clock().now();
      if (hold_until && *hold_until <= now) hold_until.reset();
      unpark_due(*state, now);
      std::optional<QueuedSyncJob> entry;
      {
        std::lock_guard lock(state->queue_m);
        auto ready = state->queue.end();
        if (!hold_until) {
          ready = std::find_if(state->queue.begin(), state->queue.end(), [&](const auto& e) {
            return session_ready(job_session_id(e.job), now);
          });
        }
        if (ready == state->queue.end()) {
          state->worker_active = false;
          if (state->queue.empty()) {
            std::lock_guard status_lock(state->status_m);
            if (state->status.state == SyncState::Syncing) {
              state->status.state = SyncState::Idle;
              state->status.current_job.reset();
              emit_sync_status(app, state->status);
            }
          }
          if (auto deadline = next_deadline(*state)) arm(app, runtime, *deadline);
          co_return;
        }
        entry = std::move(*ready);
        state->queue.erase(ready);
      }
      if (wants_whole_session(entry->job)) {
        std::optional<activity_store::Database> slot;
        if (auto* db = plain_store(app, slot))
          (void)db->set_cloud_sync_pending(job_session_id(entry->job), true);
      }
      const std::string job_text = sync_job_text_prefix(job_log_form(entry->job), 80);
      auto auth = app.try_state<AuthState>();
      std::string token = auth ? auth->token().value_or(std::string()) : std::string();
      if (token.empty()) {
        log->warn("Sync skipped: not authenticated");
        {
          std::lock_guard lock(state->queue_m);
          state->queue.push_back(*entry);
          std::lock_guard status_lock(state->status_m);
          state->status.state = SyncState::Offline;
          state->status.last_error = std::string(kNotAuthenticatedText);
          state->status.current_job = job_text;
          state->status.queue_size = state->queue.size();
          emit_sync_status(app, state->status);
        }
        co_await shell::sleep_for(runtime, std::chrono::seconds(30));
        continue;
      }
      std::string api_base = auth->api_base();
      const std::string token_copy = token;
      const std::string api_base_copy = api_base;
      const std::string session_id = job_session_id(entry->job);
      const std::size_t waiting = queue_length(*state);
      update_status(app, *state, [&](SyncStatus& s) {
        s.state = SyncState::Syncing;
        s.current_job = job_text;
        s.queue_size = waiting;
      });
      auto result = co_await execute(app, std::move(token), std::move(api_base), entry->job);
      if (result) {
        backoff.erase(session_id);
        std::erase(owed_ids, session_id);
        after_success(app, entry->job, token_copy, api_base_copy);
        after_cloud_answered(*state);
        const std::size_t left = queue_length(*state);
        update_status(app, *state, [&](SyncStatus& s) {
          s.last_error.reset();
          s.queue_size = left;
        });
        publish_owed(app, *state);
        continue;
      }
      const SyncFailure& failure = result.error();
      if (auth->token() != std::optional<std::string>(token_copy)) {
        // Signed out (or another user) while it ran: its requests were stopped, which is no
        // failure of the job. It waits, attempts unchanged, for the next sign-in.
        log->info("Sync job stopped by sign-out: {}", job_text);
        if (failure.copy_uncertain) {
          if (auto were_synced = clear_stale_cloud_session(app, session_id))
            entry->job = job_after_new_copy(entry->job, *were_synced);
        }
        std::lock_guard lock(state->queue_m);
        state->queue.push_front(*entry);
        continue;
      }
      SessionBackoff& bo = backoff[session_id];
      ++bo.failures;
      ++entry->attempts;
      log->warn("Sync job failed (attempt {} of {}): {}", entry->attempts, kMaxSyncAttempts,
                failure.text);
      const std::size_t left = queue_length(*state) + 1;
      update_status(app, *state, [&](SyncStatus& s) {
        s.state = SyncState::Error;
        s.last_error = failure.text;
        s.queue_size = left;
      });
      emit_sync_session_error(app, session_id, failure.text);
      if (is_stale_cloud_session(failure) || failure.copy_uncertain) {
        if (auto were_synced = clear_stale_cloud_session(app, session_id))
          entry->job = job_after_new_copy(entry->job, *were_synced);
      }
      if (is_terminal_sync_failure(failure)) {
        log->error("Dropping sync job after terminal error: {}", failure.text);
        continue;
      }
      const TimePoint failed_at = runtime.clock().now();
      const auto asked = cloud_retry_after(failure);
      bo.asked_by_cloud = asked.has_value();
      if (asked) hold_until = failed_at + *asked;
      if (entry->attempts < kMaxSyncAttempts) {
        bo.not_before = failed_at + asked.value_or(sync_backoff(bo.failures));
        std::lock_guard lock(state->queue_m);
        state->queue.push_back(*entry);
        continue;
      }
      log->error("Dropping sync job after {} failed attempts, last error: {}", entry->attempts,
                 failure.text);
      // Still owed: the session keeps its pending mark, and its next turn comes on the timer.
      bo.not_before =
          failed_at + asked.value_or(std::min(sync_backoff(bo.failures), kOwedRetryWaitCap));
      park(*state, std::move(entry->job), is_transient_sync_failure(failure));
      if (std::find(owed_ids.begin(), owed_ids.end(), session_id) == owed_ids.end())
        owed_ids.push_back(session_id);
      publish_owed(app, *state);
    }
  }
};

void SyncWorker::wake(const shell::AppHandle& app) { wake_on(app, nullptr); }

void SyncWorker::wake_on(const shell::AppHandle& app, shell::Runtime* on) {
  auto worker = self.lock();
  if (!worker) return;
  {
    auto state = state_w.lock();
    if (!state) return;
    std::lock_guard lock(state->queue_m);
    if (state->worker_active) return;
    state->worker_active = true;
  }
  std::shared_ptr<CloudRuntime> cloud_rt;
  if (on == nullptr) cloud_rt = cloud.lock();
  shell::Runtime& runtime = on != nullptr ? *on : cloud_rt ? cloud_rt->runtime() : app.runtime();
  const bool spawned =
      shell::co_spawn(runtime, [worker, app, &runtime]() { return worker->run(app, runtime); });
  if (!spawned) {
    if (auto state = state_w.lock()) {
      std::lock_guard lock(state->queue_m);
      state->worker_active = false;
    }
  }
}

// The worker behind a state; held by the wake function the state carries.
void wake_sync_worker(const shell::AppHandle& app, const std::shared_ptr<SyncWorker>& worker) {
  worker->wake(app);
}

// The registered state, registered here when no one has yet (a producer may queue before the
// worker starts; its job then waits for it).
std::shared_ptr<SyncManagerState> sync_manager_state(const shell::AppHandle& app) {
  if (auto state = app.try_state<SyncManagerState>()) return state;
  (void)app.manage_shared(std::make_shared<SyncManagerState>());
  return app.try_state<SyncManagerState>();
}

template <class... F>
struct SyncOverloads : F... {
  using F::operator()...;
};

}  // namespace

const std::string& job_session_id(const SyncJob& job) {
  return std::visit([](const auto& j) -> const std::string& { return j.session_id; }, job);
}

std::string job_log_form(const SyncJob& job) {
  using support::text::debug_quoted;
  return std::visit(SyncOverloads{
                        [](const UploadLap& j) {
                          return "UploadLap { session_id: " + debug_quoted(j.session_id) +
                                 ", lap_number: " + std::to_string(j.lap_number) + " }";
                        },
                        [](const UpdateSession& j) {
                          return "UpdateSession { session_id: " + debug_quoted(j.session_id) + " }";
                        },
                        [](const SyncSession& j) {
                          return "SyncSession { session_id: " + debug_quoted(j.session_id) + " }";
                        },
                        [](const SyncSelectedLaps& j) {
                          std::string laps = "[";
                          for (std::size_t i = 0; i < j.lap_numbers.size(); ++i) {
                            if (i) laps += ", ";
                            laps += std::to_string(j.lap_numbers[i]);
                          }
                          laps += "]";
                          return "SyncSelectedLaps { session_id: " + debug_quoted(j.session_id) +
                                 ", lap_numbers: " + laps + " }";
                        },
                    },
                    job);
}

std::string sync_status_json(const SyncStatus& status) {
  std::string out;
  support::json::Writer w(out);
  w.begin_object().key("state").value(sync_state_word(status.state));
  w.key("queueSize").value(status.queue_size);
  w.key("lastError");
  status.last_error ? w.value(*status.last_error) : w.null_value();
  w.key("currentJob");
  status.current_job ? w.value(*status.current_job) : w.null_value();
  if (!status.owed_sessions.empty()) {
    w.key("owedLaps").value(status.owed_laps);
    w.key("owedSessions").begin_array();
    for (const auto& id : status.owed_sessions) w.value(id);
    w.end_array();
  }
  w.end_object();
  return out;
}

SyncJob job_after_new_copy(const SyncJob& job, const std::vector<std::int32_t>& were_synced) {
  const std::string& session_id = job_session_id(job);
  std::vector<std::int32_t> laps;
  if (const auto* lap = std::get_if<UploadLap>(&job)) {
    laps.push_back(lap->lap_number);
  } else if (const auto* selected = std::get_if<SyncSelectedLaps>(&job)) {
    laps = selected->lap_numbers;
  } else {
    return SyncSession{session_id};
  }
  for (std::int32_t n : were_synced)
    if (std::find(laps.begin(), laps.end(), n) == laps.end()) laps.push_back(n);
  return SyncSelectedLaps{session_id, std::move(laps)};
}

bool is_stale_cloud_session(const SyncFailure& failure) {
  if (failure.http_status == 404) return true;
  const std::string l = sync_lowered(failure.text);
  return sync_text_has(l, "not_found") || sync_text_has(l, "session not found") ||
         (sync_text_has(l, "cloud session") && sync_text_has(l, "not found"));
}

bool is_terminal_sync_failure(const SyncFailure& failure) {
  if (failure.http_status == 401 || failure.http_status == 403) return true;
  const std::string l = sync_lowered(failure.text);
  for (std::string_view mark : {"unauthorized", "forbidden", "not authenticated", "quota exceeded",
                                "cloud lap limit", "reached your"})
    if (sync_text_has(l, mark)) return true;
  return false;
}

bool is_transient_sync_failure(const SyncFailure& failure) {
  if (failure.http_status) {
    const int s = *failure.http_status;
    return s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599);
  }
  // No answer came: the network or the service was away.
  return failure.text.find("HTTP error: ") != std::string::npos ||
         failure.text.starts_with("UpdateSession request failed: ");
}

std::optional<std::chrono::seconds> cloud_retry_after(const SyncFailure& failure) {
  if (!failure.retry_after || !failure.http_status) return std::nullopt;
  if (*failure.http_status != 429 && *failure.http_status != 503) return std::nullopt;
  return std::min(*failure.retry_after, kSyncBackoffCap);
}

std::chrono::seconds sync_backoff(std::uint32_t consecutive_failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(consecutive_failures, 7);
  return std::min(std::chrono::seconds(std::int64_t{1} << exponent), kSyncBackoffCap);
}

void emit_sync_status(const shell::AppHandle& app, const SyncStatus& status) {
  if (auto payload = support::json::parse(sync_status_json(status)))
    (void)app.emit("sync-status-changed", *payload);
}

SyncStatus read_sync_status(const shell::AppHandle& app) {
  auto state = app.try_state<SyncManagerState>();
  if (!state) return {};
  std::lock_guard lock(state->status_m);
  return state->status;
}

asio::awaitable<void> enqueue_sync_job(const shell::AppHandle& app, SyncJob job) {
  queue_sync_job(app, std::move(job));
  co_return;
}

void queue_sync_job(const shell::AppHandle& app, SyncJob job) {
  auto state = sync_manager_state(app);
  if (!state) {
    sync_queue_logger()->error("Sync job dropped, the sync queue cannot be registered: {}",
                               job_log_form(job));
    return;
  }
  sync_queue_logger()->info("Queueing sync job: {}", job_log_form(job));
  std::function<void(const shell::AppHandle&)> wake;
  {
    std::lock_guard lock(state->queue_m);
    state->queue.push_back(QueuedSyncJob{std::move(job), 0});
    std::lock_guard status_lock(state->status_m);
    state->status.queue_size = state->queue.size();
    emit_sync_status(app, state->status);
    wake = state->wake;
  }
  if (wake) wake(app);
}

bool start_sync_manager(const shell::AppHandle& app, SyncWorkerOptions options) {
  auto state = sync_manager_state(app);
  if (!state) return false;
  auto worker = std::make_shared<SyncWorker>();
  worker->state_w = state;
  worker->self = worker;
  worker->cloud = start_cloud_runtime(app);
  worker->execute = std::move(options.execute);
  bool waiting = false;
  {
    std::lock_guard lock(state->queue_m);
    if (state->wake) return false;
    state->wake = [worker](const shell::AppHandle& from) { wake_sync_worker(from, worker); };
    waiting = !state->queue.empty();
  }
  sync_queue_logger()->info("Sync manager started");
  // Jobs queued before the start run now.
  if (waiting) wake_sync_worker(app, worker);
  // Uploads asked for in an earlier run and never completed are asked again (now when the store
  // is open, else when the worker first runs with it open).
  worker->ask_pending(app);
  return true;
}

namespace {

class QueueSyncJobSink final : public SyncJobSink {
 public:
  explicit QueueSyncJobSink(shell::AppHandle app) : app_(std::move(app)) {}
  asio::awaitable<void> enqueue(pacefold::SyncJob job) override {
    // A named job, not a temporary in the co_await (GCC 12 destroys such temporaries twice).
    SyncJob converted = UpdateSession{};
    if (auto* lap = std::get_if<pacefold::UploadLap>(&job))
      converted = UploadLap{lap->session_id, lap->lap_number};
    else if (auto* session = std::get_if<pacefold::SyncSession>(&job))
      converted = SyncSession{session->session_id};
    else
      co_return;
    co_await enqueue_sync_job(app_, std::move(converted));
  }

 private:
  shell::AppHandle app_;
};

}  // namespace

std::shared_ptr<SyncJobSink> queue_sync_job_sink(const shell::AppHandle& app) {
  return std::make_shared<QueueSyncJobSink>(app);
}

}  // namespace pacefold::sync
