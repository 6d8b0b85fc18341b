/*
 * Answers the window's sync and cloud commands and deletes sessions locally or everywhere. The two
 * handler factories return functions that compare the command name, pull arguments out of the JSON
 * and turn results into JSON or an error text. Sync commands go to the job queue and return
 * without the job's outcome, while status queries, deletions and the upload commands give their
 * result directly. Deleting everywhere removes the cloud copies first and the local one last, so a
 * failure on the way leaves the local session in place for another try.
 */
#include "pacefold/sync_manager/sync_commands.hpp"

#include <pacefold/sync_manager/cloud_binding.hpp>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/cloud_session.hpp>
#include <pacefold/uploader/session_delete.hpp>
#include <pacefold/uploader/session_upload.hpp>
#include <support/json.hpp>
#include <support/log.hpp>

namespace pacefold::sync {

namespace {

using support::json::Value;

auto commands_logger() { return support::log::get(kSyncTarget); }

// A missing argument and one that isn't a string both come back as an empty string, so the
// handlers don't report a wrong type themselves.
std::string text_arg(const shell::Json& args, std::string_view key) {
  const Value* v = args.find(key);
  return v != nullptr && v->is_string() ? *v->as_string() : std::string();
}

// Gives a JSON array of lap numbers, which is empty when everything is synced.
FeatureResult unsynced_lap_numbers(const shell::AppHandle& app, const std::string& session_id) {
  auto db = sync_store(app);
  if (!db) return std::unexpected(db.error());
  auto laps = db->get_unsynced_laps(session_id);
  if (!laps) return std::unexpected(laps.error().text());
  Value out = Value::array();
  for (const auto& lap : *laps) out.push(Value(lap.lapNumber));
  return out;
}

// Commands without a result of their own answer with JSON null on success.
FeatureResult null_or(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Value();
}

}  // namespace

// Leaves the cloud alone. The event goes out only after the cascade succeeded, so listeners that
// reload on it find the session gone.
std::expected<void, std::string> delete_session_local(const shell::AppHandle& app,
                                                      std::string_view session_id) {
  auto db = sync_store(app);
  if (!db) return std::unexpected(db.error());
  if (auto deleted = db->delete_session_cascade(session_id); !deleted)
    return std::unexpected(deleted.error().text());
  (void)app.emit("sync-session-complete", Value(session_id));
  return {};
}

// Needs a signed-in user even when the session was never in the cloud. The order matters: the
// stored and retired cloud ids are known only through the local store, so the local rows must go
// last.
std::expected<void, std::string> delete_session_everywhere(const shell::AppHandle& app,
                                                           std::string_view session_id) {
  auto auth = app.try_state<AuthState>();
  auto token = auth ? auth->token() : std::nullopt;
  // Past this check auth is not null, since a token can only have come from it.
  if (!token) return std::unexpected(std::string(kDeleteNotSignedIn));
  const std::string api_base = auth->api_base();
  auto db = sync_store(app);
  if (!db) return std::unexpected(db.error());
  auto stored = db->get_session_cloud_id(session_id);
  if (!stored) return std::unexpected(stored.error().text());
  if (*stored) {
    auto valid = validate_cloud_session_id(**stored);
    if (!valid) {
      commands_logger()->warn("Ignoring invalid local cloud_id for session {} during delete: {}",
                              session_id, valid.error());
      // An unusable id can't name a cloud copy to delete, so it is cleared and the deletion goes
      // on with the retired ids.
      if (auto cleared = db->clear_session_cloud_id(session_id); !cleared)
        return std::unexpected(cleared.error().text());
    } else {
      // Only a confirmed removal (or a cloud that no longer has it, judged by its status) lets
      // the local copy go; any other failure keeps both.
      auto deleted = delete_cloud_session(sync_http_client(app, *token), api_base, *token, *valid);
      if (!deleted) return std::unexpected(deleted.error().text);
    }
  }
  // The copies it was bound to before and that may still be in the cloud go the same way.
  auto retired = db->retired_cloud_ids(session_id);
  if (!retired) return std::unexpected(retired.error().text());
  // Each id is forgotten right after its copy is gone. If the second of three fails, the first is
  // already off the list and the next attempt starts at the second; the local session is still
  // there because the function returns before deleting it.
  for (const auto& old : *retired) {
    auto deleted = delete_cloud_session(sync_http_client(app, *token), api_base, *token, old);
    if (!deleted) return std::unexpected(deleted.error().text);
    (void)db->forget_retired_cloud_id(session_id, old);
  }
  return delete_session_local(app, session_id);
}

// The handler captures nothing, so it can be copied and kept freely; the app handle comes in with
// each call.
FeatureHandler cloud_feature_handler() {
  return [](const shell::AppHandle& app, std::string_view command,
            const shell::Json& args) -> FeatureResult {
    if (command == "upload_session") {
      auto progress = upload_session_now(app, text_arg(args, "sessionId"));
      if (!progress) return std::unexpected(progress.error());
      // The progress is serialized to text and parsed back into a JSON value. The parse result is
      // dereferenced directly, so the text must be valid JSON.
      return *support::json::parse(upload_progress_json(*progress));
    }
    if (command == "upload_lmu_results_to_cloud") {
      // Either part may be absent; it is then passed on as JSON null.
      const Value* grid = args.find("grid");
      const Value* incidents = args.find("incidents");
      return null_or(upload_lmu_results(app, text_arg(args, "localSessionId"),
                                        grid ? *grid : Value(), incidents ? *incidents : Value()));
    }
    return std::unexpected(std::string(command) + " is not available in this build");
  };
}

FeatureHandler sync_feature_handler() {
  return [](const shell::AppHandle& app, std::string_view command,
            const shell::Json& args) -> FeatureResult {
    // Read up front for all commands; for get_sync_status it is simply unused.
    const std::string session_id = text_arg(args, "sessionId");
    if (command == "get_sync_status")
      return *support::json::parse(sync_status_json(read_sync_status(app)));
    if (command == "get_unsynced_lap_numbers") return unsynced_lap_numbers(app, session_id);
    if (command == "sync_session_to_cloud") {
      // Null here means the job was handed to the queue, not that the session is synced.
      queue_sync_job(app, SyncSession{session_id});
      return Value();
    }
    if (command == "sync_selected_laps_to_cloud") {
      SyncSelectedLaps job{session_id, {}};
      if (const Value* laps = args.find("lapNumbers"); laps && laps->is_array()) {
        // Elements that give no integer are skipped, so a list can shrink or end up empty.
        for (const auto& n : *laps->as_array())
          if (auto v = n.as_i64()) job.lap_numbers.push_back(static_cast<std::int32_t>(*v));
      }
      // Covers a missing list, a value that isn't an array and a list with no usable number, so no
      // empty job is queued.
      if (job.lap_numbers.empty()) return std::unexpected(std::string("No laps selected for sync"));
      queue_sync_job(app, std::move(job));
      return Value();
    }
    if (command == "delete_session_local") return null_or(delete_session_local(app, session_id));
    if (command == "delete_session_everywhere")
      return null_or(delete_session_everywhere(app, session_id));
    return std::unexpected("Unknown sync command: " + std::string(command));
  };
}

}  // namespace pacefold::sync
