/*
 * Assembles the activity store plugin: its command table, permissions, set-up and shutdown. Set-up
 * opens the database, creates the coordinator table and holds a first detector election, then
 * starts a repeating heartbeat and, if asked, the daemon relay. The store and the coordinator
 * reach the rest of the plugin through slots in a shared state object. If opening fails, the slots
 * stay unfilled and the plugin loads all the same.
 */
#include "activity_store/plugin/activity_store_plugin.hpp"

#include <asio/awaitable.hpp>
#include <memory>
#include <shell/coro.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "activity_store/coordinator/coordinator.hpp"
#include "commands.hpp"
#include "daemon_relay.hpp"
#include "plugin_log.hpp"

namespace activity_store {
namespace {

using plugin_detail::logger;

constexpr const char* kCoordinatorTable =
    "CREATE TABLE IF NOT EXISTS coordinator (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");";

// Returns a reference to the clock in the options, or to the real one when none was given; the
// same clock serves the instance id and the coordinator.
const support::time::SystemClock& election_clock(const ActivityStorePluginOptions& options) {
  return options.election_clock != nullptr ? *options.election_clock
                                           : support::time::real_system_clock();
}

// Steps 2 to 6 of the set-up: the open store and the coordinator, with this process's first
// election already held.
struct OpenedStore {
  // Members are destroyed in reverse order, so the coordinator goes before the database it was
  // built from.
  std::shared_ptr<Database> database;
  std::shared_ptr<Coordinator> coordinator;
  bool is_detector = false;
};

DbResult<OpenedStore> open_store(AppKind kind, const ActivityStorePluginOptions& options) {
  auto opened = options.db_path ? open_activity_db_at(*options.db_path, source_of(kind), options.db)
                                : open_activity_db(source_of(kind), options.db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OpenedStore store;
  // The database is placed on the heap before the coordinator receives a reference to it, so
  // moving OpenedStore later does not change its address.
  store.database = std::make_shared<Database>(std::move(*opened));
  const support::time::SystemClock& clock = election_clock(options);
  store.coordinator =
      std::make_shared<Coordinator>(make_instance_id(kind, clock), *store.database, kind, clock);
  {
    // The block releases the lock before the election below, which works on the same database. The
    // table has to exist before that first election.
    auto guard = store.database->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto created = (*guard)->exec(kCoordinatorTable); !created) {
      return std::unexpected(StoreError::database(created.error().message, created.error().code));
    }
  }
  auto elected = store.coordinator->try_become_detector();
  if (!elected) {
    // Another process writing for longer than the busy timeout says nothing about the store:
    // it stays open and the heartbeat holds the election again.
    if (!is_busy(elected.error())) return std::unexpected(std::move(elected.error()));
    logger()->warn("Detector election deferred to the heartbeat: {}", elected.error().text());
    // Replaces the busy error with a plain "not elected", so the dereference below is valid.
    elected = false;
  }
  store.is_detector = *elected;
  return store;
}

// One pass of the heartbeat: renew the role while held, otherwise try to take it.
void heartbeat_pass(const CoordinatorSlot& slot) {
  slot.with_read([](Coordinator* coordinator) {
    // The slot holds no coordinator when opening the store failed; the pass then does nothing and
    // the loop goes on.
    if (coordinator == nullptr) return;
    if (coordinator->is_detector()) {
      if (auto beat = coordinator->detector_heartbeat(); !beat) {
        logger()->error("Heartbeat failed: {}", beat.error().text());
      }
      // A pass that began as detector does not also run an election. If the role was lost, the
      // next pass tries to take it back.
      return;
    }
    auto elected = coordinator->try_become_detector();
    if (!elected) {
      logger()->error("Failed to re-acquire detector role: {}", elected.error().text());
    } else if (*elected) {
      logger()->info("Acquired detector role on retry");
    }
  });
}

// Sleeps before the first pass because set-up has already held an election. The loop has no exit
// of its own, and the by-value slot keeps the slot object alive in the coroutine frame.
asio::awaitable<void> detector_heartbeat_task(shell::Runtime* runtime,
                                              std::shared_ptr<CoordinatorSlot> slot,
                                              std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await shell::sleep_for(*runtime, period);
    heartbeat_pass(*slot);
  }
}

// Failure to open the store is logged and not returned, so this reports success either way and
// commands can still be called without a store.
std::expected<void, std::string> setup(const shell::AppHandle& app, AppKind kind,
                                       const ActivityStorePluginOptions& options) {
  auto state = std::make_shared<ActivityStorePlugin>();
  state->app_kind = kind;

  auto opened = open_store(kind, options);
  if (opened) {
    logger()->info("Activity store initialized for {}, is_detector: {}", display_name(kind),
                   opened->is_detector ? "true" : "false");
    // Slots are filled before the heartbeat is spawned, so its first pass finds the coordinator.
    state->store->fill(std::move(opened->database));
    state->coordinator_slot->fill(std::move(opened->coordinator));
  } else {
    // What was built is dropped here; the coordinator gives back a role it took.
    logger()->error("Failed to initialize activity store: {}", opened.error().text());
  }

  shell::Runtime* runtime = &app.runtime();
  shell::co_spawn(*runtime,
                  [runtime, slot = state->coordinator_slot,
                   period = options.heartbeat_period]() -> asio::awaitable<void> {
                    co_await detector_heartbeat_task(runtime, slot, period);
                  });

  // The relay does not depend on the store having opened.
  if (options.start_daemon_client) plugin_detail::start_daemon_relay(app, options.daemon_client);

  // Comes last because it moves state away, and the slot is still copied from it above.
  app.manage_shared(std::move(state));
  return {};
}

}  // namespace

// The length is part of the type: a 46th name would not compile, while a removed one would leave
// an empty name at the end, for which permissions would be built too. Change the number together
// with the list.
const std::array<std::string_view, 45> kActivityStoreCommands = {
    "activity_is_initialized",
    "activity_is_detector",
    "activity_try_become_detector",
    "activity_release_detector",
    "activity_heartbeat",
    "activity_get_db_path",
    "activity_cleanup",
    "activity_get_db_stats",
    "sim_supports_feature",
    "sim_available_features",
    "sim_unavailable_features",
    "sim_display_name",
    "sim_from_string",
    "daemon_is_running",
    "daemon_get_status",
    "activity_start_session",
    "activity_end_session",
    "activity_get_session",
    "activity_list_sessions",
    "activity_list_sessions_with_counts",
    "activity_delete_session",
    "activity_add",
    "activity_add_batch",
    "activity_upsert",
    "activity_query",
    "activity_get_session_activities",
    "activity_get_stats",
    "activity_record_lap",
    "activity_get_laps",
    "activity_get_lap_stats",
    "activity_init_telemetry",
    "activity_push_telemetry",
    "activity_push_telemetry_batch",
    "activity_flush_lap_telemetry",
    "activity_end_telemetry",
    "activity_get_live_telemetry",
    "activity_get_session_telemetry_files",
    "activity_read_lap_telemetry",
    "activity_read_telemetry_time_range",
    "activity_read_telemetry_at_position",
    "activity_cleanup_telemetry",
    "activity_flush_active_telemetry",
    "daemon_spawn",
    "daemon_stop",
    "sim_get_all",
};

// Gives each listed command except the one skipped below an allow and a deny permission, and puts
// the allow one in the default set: 44 names make 88 permissions and 44 defaults.
shell::PluginPermissions activity_store_permissions() {
  shell::PluginPermissions table;
  for (std::string_view name : kActivityStoreCommands) {
    if (name == "activity_flush_active_telemetry") continue;
    table.permissions.push_back(shell::allow_permission(name));
    // Reads the identifier from the entry just added, so this must run before the deny permission
    // is appended.
    table.default_set.push_back(table.permissions.back().identifier);
    table.permissions.push_back(shell::deny_permission(name));
  }
  return table;
}

shell::Plugin activity_store_plugin(AppKind kind, ActivityStorePluginOptions options) {
  auto context = std::make_shared<plugin_detail::CommandContext>();
  // Read here because options is moved into the set-up closure further down.
  context->daemon = options.daemon;
  shell::Plugin plugin;
  plugin.name = std::string(kActivityStorePluginName);
  // The table is shared so that the handles closure can go on asking it for names after this
  // function returns.
  auto table = std::make_shared<shell::CommandTable>(plugin_detail::build_command_table(context));
  plugin.invoke = table->handler();
  plugin.handles = [table](std::string_view name) { return table->contains(name); };
  // The closure owns the options, which keeps them available whenever set-up is run.
  plugin.setup = [kind, options = std::move(options)](const shell::AppHandle& app) {
    return setup(app, kind, options);
  };
  plugin.permissions = activity_store_permissions();
  plugin.on_shutdown = [](const shell::AppHandle& app) { plugin_detail::stop_daemon_relay(app); };
  return plugin;
}

}  // namespace activity_store
