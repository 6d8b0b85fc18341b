/*
 * Ties a local session to its copy in the cloud and keeps that copy up to date. The helpers find
 * the activity store, the telemetry root and an HTTP client for an app handle, and the two larger
 * functions build on them. ensure_cloud_session returns the bound id, creating the cloud session
 * when there is none, while update_cloud_session works on an existing binding and does nothing
 * without one. Both validate the stored id before using it and clear one that fails, so a bad id
 * doesn't reach a request.
 */
#include "pacefold/sync_manager/cloud_binding.hpp"

#include <fmt/format.h>

#include <activity_store/plugin/state.hpp>
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <limits>
#include <pacefold/sync_manager/cloud_runtime.hpp>
#include <pacefold/track_map/ac_track_map.hpp>
#include <pacefold/track_map/width_track_map.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/car_settings.hpp>
#include <pacefold/uploader/cloud_session.hpp>
#include <pacefold/uploader/map_submission.hpp>
#include <pacefold/uploader/session_delete.hpp>
#include <pacefold/uploader/session_grid.hpp>
#include <pacefold/uploader/session_update.hpp>
#include <support/json.hpp>
#include <support/log.hpp>

namespace pacefold::sync {

namespace {

auto binding_logger() { return support::log::get(kSyncTarget); }

// A store error carries no HTTP status, which lets callers tell it from an answer given by the
// cloud.
CloudError store_failure(const activity_store::StoreError& e) { return CloudError{e.text(), {}}; }

// The view borrows the string's characters, so the optional passed in must outlive the result.
std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The session's car settings from its extended samples; nothing when they cannot be read.
std::optional<support::json::Value> session_car_settings(const activity_store::Database& db,
                                                         std::string_view session_id) {
  // Failing to find the root or read the file isn't reported: the session is then created or
  // updated without car settings.
  auto root = sync_telemetry_root(db);
  if (!root) return std::nullopt;
  auto extended = activity_store::read_extended_file(*root, session_id);
  if (!extended) return std::nullopt;
  return lap_car_settings_json(*extended);
}

}  // namespace

// A missing plugin and a store that can't be had give the same text, so callers can't tell the two
// apart.
std::expected<activity_store::Database, std::string> sync_store(const shell::AppHandle& app) {
  auto plugin = app.try_state<activity_store::ActivityStorePlugin>();
  if (!plugin) return std::unexpected(std::string(kStoreNotInitializedText));
  auto db = activity_store::get_store(*plugin);
  if (!db) return std::unexpected(std::string(kStoreNotInitializedText));
  return std::move(*db);
}

std::expected<std::filesystem::path, std::string> sync_telemetry_root(
    const activity_store::Database& db) {
  // A root function set in the telemetry options wins over the default telemetry root, so reads
  // here follow the same configuration as the store.
  const auto& configured = db.telemetry().options().root;
  auto root = configured ? configured() : activity_store::telemetry_root();
  if (!root) return std::unexpected(root.error().text());
  return *root;
}

// For requests not tied to a sign-in: the client shares the cloud runtime's own abandon flag.
// Without an AuthState the default options apply, and without a cloud runtime the flag from those
// options is left alone.
HttpClient sync_http_client(const shell::AppHandle& app) {
  auto auth = app.try_state<AuthState>();
  HttpOptions options = auth ? auth->settings().requests : HttpOptions{};
  if (auto cloud = cloud_runtime(app)) options.abandon = cloud->abandon_flag();
  return HttpClient(options);
}

HttpClient sync_http_client(const shell::AppHandle& app, std::string_view token) {
  auto auth = app.try_state<AuthState>();
  HttpOptions options = auth ? auth->settings().requests : HttpOptions{};
  // One flag per client, handed to both the runtime and the auth state, so either can stop this
  // client's requests without touching other clients. The runtime holds it weakly; the client's
  // options are what keep it alive. If the runtime is already shutting down, watch raises the flag
  // at once and the client starts out abandoned.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto cloud = cloud_runtime(app)) cloud->watch(flag);
  if (auth) auth->watch_token(token, flag);
  options.abandon = flag;
  return HttpClient(options);
}

const NativeMapSources& sync_map_sources() {
  // Built once on first use and kept until the program ends, so callers may hold the reference.
  // The lambdas capture nothing and only adapt argument types.
  static const NativeMapSources sources{
      .find_ac_track_map =
          [](const std::string& name, const std::optional<std::string>& internal_id,
             const std::optional<std::string>& config) {
            // The views point into this lambda's parameters, which last until the call returns.
            return find_ac_track_map(name, optional_view(internal_id), optional_view(config));
          },
      .build_track_map_from_width =
          [](std::span<const activity_store::TelemetrySample> samples, float track_length) {
            return build_track_map_from_width(samples, track_length);
          },
  };
  return sources;
}

std::string debug_optional_seconds(std::optional<double> value) {
  if (!value) return "None";
  std::string text = fmt::format("{}", *value);
  // A whole number prints without a fraction, so ".0" is added: 90 gives "Some(90.0)", 83.456
  // gives "Some(83.456)". Text with an exponent already reads as a floating value, and infinity or
  // NaN must not get a suffix.
  if (std::isfinite(*value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return "Some(" + text + ")";
}

// Returns the id that laps and maps should be sent under. The cloud is contacted only when no
// valid id is stored, so repeated calls for a bound session cost one store lookup and reuse the
// same copy.
CloudResult<std::string> ensure_cloud_session(const activity_store::Database& db,
                                              const HttpClient& client, std::string_view token,
                                              std::string_view api_base,
                                              std::string_view session_id) {
  auto stored = db.get_session_cloud_id(session_id);
  if (!stored) return std::unexpected(store_failure(stored.error()));
  if (*stored) {
    auto valid = validate_cloud_session_id(**stored);
    if (valid) return *valid;
    binding_logger()->warn("Clearing invalid local cloud_id for session {} before sync: {}",
                           session_id, valid.error());
    // If the bad id can't be cleared the call stops here, before a new cloud session is created.
    if (auto cleared = db.clear_session_cloud_id(session_id); !cleared)
      return std::unexpected(store_failure(cleared.error()));
  }
  auto session = db.get_session(session_id);
  if (!session) return std::unexpected(store_failure(session.error()));
  if (!*session) return std::unexpected(CloudError{"Session not found", {}});
  // The cloud session exists from here on, but nothing local points to it until the id is saved
  // below.
  auto created = create_cloud_session(client, api_base, token, **session,
                                      session_car_settings(db, session_id));
  if (!created) return std::unexpected(created.error());
  if (auto saved = db.set_session_cloud_id(session_id, *created); !saved) {
    // Left unbound, nothing would ever find it again: it goes now, while its id is known.
    if (auto deleted = delete_cloud_session(client, api_base, token, *created); !deleted) {
      binding_logger()->warn(
          "Failed to delete cloud session {} whose id could not be kept for session {}: {}",
          *created, session_id, deleted.error().text);
    } else {
      binding_logger()->warn("Deleted cloud session {}: its id could not be kept for session {}",
                             *created, session_id);
    }
    // The caller gets the store's error whether or not the cleanup worked, as the session is still
    // unbound either way.
    return std::unexpected(store_failure(saved.error()));
  }
  return *created;
}

// Sends the metadata first, then the maps for an ended session, then the grid. An unbound session
// counts as success, because creating the cloud copy is left to ensure_cloud_session. Only store
// errors, a missing session and a refused metadata update make it fail.
CloudResult<void> update_cloud_session(const shell::AppHandle& app, const HttpClient& client,
                                       std::string_view token, std::string_view api_base,
                                       std::string_view session_id) {
  auto log = binding_logger();
  auto db = sync_store(app);
  if (!db) return std::unexpected(CloudError{db.error(), {}});
  auto stored = db->get_session_cloud_id(session_id);
  if (!stored) return std::unexpected(store_failure(stored.error()));
  if (!*stored) {
    log->debug("UpdateSession for {} — no cloud_id yet, skipping", session_id);
    return {};
  }
  auto valid = validate_cloud_session_id(**stored);
  if (!valid) {
    log->warn("Clearing invalid local cloud_id for session {} before metadata update: {}",
              session_id, valid.error());
    // With the id cleared the session counts as unbound, so this update ends as a success with
    // nothing sent, and the next ensure_cloud_session creates a new copy.
    if (auto cleared = db->clear_session_cloud_id(session_id); !cleared)
      return std::unexpected(store_failure(cleared.error()));
    return {};
  }
  const std::string cloud_id = *valid;
  auto session = db->get_session(session_id);
  if (!session) return std::unexpected(store_failure(session.error()));
  if (!*session) return std::unexpected(CloudError{"Session not found", {}});
  auto laps = db->get_laps(session_id);
  if (!laps) return std::unexpected(store_failure(laps.error()));
  // Used for the log line at the end only, where the largest double stands for no valid lap and
  // prints as "None".
  const double best = best_valid_lap_time(*laps);

  auto input =
      session_update_input(**session, cloud_id, *laps, session_car_settings(*db, session_id));
  if (auto posted = post_session_update(client, api_base, token, input); !posted)
    return std::unexpected(posted.error());

  // Maps wait until the session has ended. The best lap is picked from all stored laps, not just
  // those sent in the current job.
  if ((*session)->endedAt) {
    std::optional<std::vector<activity_store::TelemetrySample>> best_samples;
    std::int32_t best_score = -1;
    auto root = sync_telemetry_root(*db);
    for (const auto& lap : *laps) {
      // Without a telemetry root no lap can be read; the submission below still runs, with no best
      // samples.
      if (!root) break;
      auto samples = activity_store::read_lap_telemetry_at(*root, session_id, lap.lapNumber);
      // A lap that can't be read or has no samples is passed over, so one bad file doesn't stop
      // the update.
      if (samples && !samples->empty())
        keep_best_map_lap((*session)->sim, *samples, best_samples, best_score);
    }
    submit_session_maps(client, api_base, token, **session, "session update", best_samples,
                        cloud_id, sync_map_sources());
  }
  // Comes after the metadata was accepted, and its outcome doesn't change the result of this
  // function.
  upload_generic_grid(client, app, token, api_base, session_id, cloud_id);
  log->info(
      "Updated cloud session {} (laps={}, best={})", cloud_id, laps->size(),
      debug_optional_seconds(best < std::numeric_limits<double>::max() ? std::optional<double>(best)
                                                                       : std::nullopt));
  return {};
}

}  // namespace pacefold::sync
