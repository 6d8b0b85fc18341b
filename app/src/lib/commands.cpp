/*
 * Builds the handler for the commands that a page can invoke. Each command is entered in one table
 * with a body that reads its arguments, if it has any, calls a feature and answers with JSON or a
 * reject text. The helpers choose where a body runs: feature uses the table's async path,
 * cloud_async and cloud_feature move the body to the cloud runtime, and the awaiting pair start
 * coroutines. Feature commands share one path, in which decode_args turns the arguments into a
 * JSON object that a FeatureHandler receives together with the command name.
 */
#include "pacefold/lib/commands.hpp"

#include <pacefold/logs/app_log.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <pacefold/recorder/recorder_commands.hpp>
#include <pacefold/sync_manager/cloud_runtime.hpp>
#include <pacefold/sync_manager/sync_commands.hpp>
#include <pacefold/track_map/track_map_commands.hpp>
#include <pacefold/uploader/auth_commands.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/sign_in_link.hpp>
#include <pacefold/uploader/vehicle_lookup.hpp>
#include <shell/commands.hpp>
#include <shell/coro.hpp>

#include "pacefold/lib/recorder_wiring.hpp"
#include "pacefold/lib/services.hpp"
#include "pacefold/lib/single_instance.hpp"
#include "pacefold/lib/windows.hpp"
#include "pacefold/motec_import/motec_import.hpp"

namespace pacefold {

// The names match those registered in app_invoke_handler, so the two have to change together. The
// count is part of the type: a name too many does not compile, but a name too few would quietly
// leave an empty entry at the end.
const std::array<std::string_view, 36> kAppCommands = {
    "get_app_logs",
    "clear_app_logs",
    "get_preferences",
    "set_preference",
    "set_ac_install_dir",
    "get_detected_ac_dir",
    "open_local_viewer",
    "open_live_debug",
    "get_recorder_status",
    "get_current_session",
    "list_recorded_sessions",
    "get_session_laps",
    "set_auth_token",
    "clear_auth_token",
    "get_auth_status",
    "set_auth_api_base",
    "validate_auth_session",
    "exchange_cross_domain_token",
    "begin_sign_in",
    "claim_sign_in_link",
    "sync_session_to_cloud",
    "sync_selected_laps_to_cloud",
    "get_unsynced_lap_numbers",
    "get_sync_status",
    "delete_session_local",
    "delete_session_everywhere",
    "load_vehicle_lookup",
    "upload_session",
    "upload_lmu_results_to_cloud",
    "get_native_track_map",
    "get_track_map_from_telemetry",
    "get_live_track_map_preview",
    "debug_track_map",
    "diagnose_track_map",
    "force_resubmit_track_map",
    "import_motec",
};

namespace {

using shell::Invoke;
using shell::InvokeResult;
using shell::Json;

InvokeResult answer(const FeatureResult& r) {
  if (!r) return shell::reject_text(r.error());
  return *r;
}

// One argument of a feature command, decoded with the shell's texts, kept as JSON.
enum class ArgType { Text, OptText, Int32List, OptLapList, Float32, Any };
// key is only a view, and the specs are kept inside the table's command bodies, so it must point
// to text that lives as long as the table. The string literals used below do.
struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Walks the specs in order, writes each decoded value under its key as JSON text and parses that
// text at the end, so a handler sees the declared keys and no others. The first argument that
// fails ends the walk and its error is returned. An optional argument without a value keeps its
// key: an absent lapFilter gives {"lapFilter":null}.
std::expected<Json, std::string> decode_args(const Invoke& call,
                                             const std::vector<ArgSpec>& specs) {
  auto args = call.args();
  std::string text;
  support::json::Writer w(text);
  w.begin_object();
  for (const auto& spec : specs) {
    w.key(spec.key);
    switch (spec.type) {
      case ArgType::Text: {
        auto v = args.required<std::string>(spec.key);
        if (!v) return std::unexpected(v.error());
        w.value(*v);
        break;
      }
      case ArgType::OptText: {
        auto v = args.optional<std::string>(spec.key);
        if (!v) return std::unexpected(v.error());
        if (*v) {
          w.value(**v);
        } else {
          // The key has been written by now, so a missing value still needs something after it.
          w.null_value();
        }
        break;
      }
      case ArgType::Int32List: {
        auto v = args.required<std::vector<std::int32_t>>(spec.key);
        if (!v) return std::unexpected(v.error());
        w.begin_array();
        for (auto n : *v) w.value(n);
        w.end_array();
        break;
      }
      case ArgType::OptLapList: {
        auto v = args.optional<std::vector<std::uint16_t>>(spec.key);
        if (!v) return std::unexpected(v.error());
        // An empty list and no list stay different for the handler: the first is written as [],
        // the second as null.
        if (*v) {
          w.begin_array();
          for (auto n : **v) w.value(n);
          w.end_array();
        } else {
          w.null_value();
        }
        break;
      }
      case ArgType::Float32: {
        auto v = args.required<float>(spec.key);
        if (!v) return std::unexpected(v.error());
        w.value(*v);
        break;
      }
      case ArgType::Any: {
        auto v = args.required<Json>(spec.key);
        if (!v) return std::unexpected(v.error());
        w.value(*v);
        break;
      }
    }
  }
  w.end_object();
  return *support::json::parse(text);
}

// Without a managed AuthState the answer is false, not an error.
bool signed_in(const shell::AppHandle& app) {
  auto auth = app.try_state<AuthState>();
  return auth && get_auth_status(*auth);
}

// Registers a command whose body only decodes its arguments and hands them on. The name goes to
// the handler as well, because one handler serves several commands and has to tell them apart:
// get_sync_status and delete_session_local both arrive at s.sync.
void feature(shell::CommandTable& table, std::string name, std::vector<ArgSpec> specs,
             FeatureHandler handler) {
  table.async(name, [name, specs = std::move(specs), handler](Invoke& call) -> InvokeResult {
    auto args = decode_args(call, specs);
    if (!args) return shell::reject_text(args.error());
    return answer(handler(call.app, name, *args));
  });
}

// A command whose body talks to the cloud runs on the cloud runtime: a cloud that does not answer
// then holds none of the threads that the recorder and the other commands run on.
void cloud_async(shell::CommandTable& table, std::string name, shell::CommandTable::SyncBody body) {
  table.task(name, [body = std::move(body)](Invoke& call) {
    // The job runs after this function may have returned, so the call moves into shared ownership.
    // Both the job and the path for a failed start need its responder.
    auto owned = std::make_shared<Invoke>(std::move(call));
    auto cloud = sync::cloud_runtime(owned->app);
    // Without a cloud runtime the application's own runtime takes the job.
    shell::Runtime& runtime = cloud ? cloud->runtime() : owned->app.runtime();
    const bool started = runtime.spawn([owned, body] {
      InvokeResult result;
      // An exception from the body is turned into a reject text here, so that it neither escapes
      // into the runtime nor leaves the page waiting for an answer.
      try {
        result = body(*owned);
      } catch (const std::exception& e) {
        result = shell::reject_text(shell::command_failed_text(owned->command, e.what()));
      } catch (...) {
        result =
            shell::reject_text(shell::command_failed_text(owned->command, "unknown exception"));
      }
      owned->responder.respond(std::move(result));
    });
    // A job that was not started cannot answer, so the call is answered from here.
    if (!started) owned->responder.reject_text("the application is shutting down");
  });
}

// Decodes and hands over just as feature does, but as a cloud_async body, so the decoding also
// happens in the spawned job and not on the thread that took the call.
void cloud_feature(shell::CommandTable& table, std::string name, std::vector<ArgSpec> specs,
                   FeatureHandler handler) {
  cloud_async(table, name, [name, specs = std::move(specs), handler](Invoke& call) -> InvokeResult {
    auto args = decode_args(call, specs);
    if (!args) return shell::reject_text(args.error());
    return answer(handler(call.app, name, *args));
  });
}

// The effects a preference change can set off, given to update_preference by set_preference and
// set_ac_install_dir. app is captured by value, so they do not hang on the caller's reference.
PreferenceEffects effects_for(const shell::AppHandle& app) {
  return {.apply_autostart = [app](bool on) { apply_autostart(app, on); },
          .start_local_api = [app](bool on) { start_local_api(app, on); }};
}

// A command body that awaits: answered from the coroutine (on the cloud runtime when `cloud`).
void awaiting(shell::CommandTable& table, std::string name,
              std::function<asio::awaitable<InvokeResult>(Invoke&)> body, bool cloud = false) {
  table.task(name, [body, cloud](Invoke& call) {
    // The coroutine uses the call across its suspensions, long after this function has returned,
    // so it shares ownership of it.
    auto owned = std::make_shared<Invoke>(std::move(call));
    auto& runtime = cloud ? sync::cloud_work_runtime(owned->app) : owned->app.runtime();
    // The responder leaves the call here. A body given to awaiting must therefore answer through
    // its return value and not through call.responder.
    shell::respond_with(
        runtime, std::move(owned->responder), owned->command,
        [owned, body]() -> asio::awaitable<InvokeResult> { co_return co_await body(*owned); });
  });
}

// The same for a body that answers JSON text, which goes to a page as it stands.
void awaiting_text(shell::CommandTable& table, std::string name,
                   std::function<asio::awaitable<TextCommandResult>(Invoke&)> body) {
  table.task(name, [body](Invoke& call) {
    auto owned = std::make_shared<Invoke>(std::move(call));
    // Shared because either of two places may answer: the coroutine once it has run, or the last
    // line of this function when it could not be started.
    auto responder = std::make_shared<shell::Responder>(std::move(owned->responder));
    auto started =
        shell::co_spawn(owned->app.runtime(), [owned, body, responder]() -> asio::awaitable<void> {
          // Only a placeholder until the body returns. When the body throws, failure is set and
          // this empty error is not read.
          TextCommandResult result = std::unexpected(std::string());
          std::optional<std::string> failure;
          try {
            result = co_await body(*owned);
          } catch (const std::exception& e) {
            failure = shell::command_failed_text(owned->command, e.what());
          } catch (...) {
            failure = shell::command_failed_text(owned->command, "unknown exception");
          }
          // The answer is given after the try block, so an exception thrown while answering is not
          // taken for a failure of the body and answered a second time.
          if (failure) {
            responder->reject_text(std::move(*failure));
          } else if (result) {
            responder->resolve_json_text(std::move(*result));
          } else {
            responder->reject_text(std::move(result.error()));
          }
        });
    if (!started) responder->reject_text("the application is shutting down");
  });
}

// The configured store, else the activity-store plug-in's store of the calling application.
StoreProvider store_for(const StoreProvider& configured, const shell::AppHandle& app) {
  // The application is known only from a call, so the fallback is looked up for each call and not
  // when the table is built.
  return configured ? configured : activity_store_provider(app);
}

InvokeResult from_command(const CommandResult& r) {
  if (!r) return shell::reject_text(r.error());
  return *r;
}

}  // namespace

// Fills in the feature handlers that the caller left empty, then builds the table; a handler that
// was set is kept. This has to come first, because the command bodies copy the handlers when they
// are registered. An empty s.store is not replaced here: the recorder commands resolve it through
// store_for, and the default track map handler receives it as it is.
shell::InvokeHandler app_invoke_handler(AppCommandServices s) {
  if (!s.cloud) s.cloud = sync::cloud_feature_handler();
  if (!s.sync) s.sync = sync::sync_feature_handler();
  if (!s.track_map) s.track_map = track_map_feature_handler(s.store);
  if (!s.motec) s.motec = motec::motec_import_handler();

  shell::CommandTable t;

  // In-app log ring.
  t.sync("get_app_logs", [](Invoke&) -> InvokeResult { return app_logs_json(); });
  t.sync("clear_app_logs", [](Invoke&) -> InvokeResult {
    clear_app_logs();
    return Json();
  });

  // Preferences.
  t.sync("get_preferences",
         [](Invoke&) -> InvokeResult { return to_json_value(load_preferences()); });
  t.sync("set_preference", [](Invoke& call) -> InvokeResult {
    auto args = call.args();
    auto key = args.required<std::string>("key");
    if (!key) return shell::reject_text(key.error());
    // Taken as plain JSON because preferences differ in type. Whether the value fits the key is
    // left to update_preference, whose error text goes to the page.
    auto value = args.required<Json>("value");
    if (!value) return shell::reject_text(value.error());
    auto updated = update_preference(*key, *value, effects_for(call.app));
    if (!updated) return shell::reject_text(updated.error());
    return to_json_value(*updated);
  });
  // A task, since the answer comes later, from the callback of apply_ac_install_dir. The
  // preference is updated first, so a path that update_preference refuses does not reach the
  // adapter.
  t.task("set_ac_install_dir", [](Invoke& call) {
    auto path = call.args().required<std::string>("path");
    if (!path) return call.responder.reject_text(path.error());
    auto updated = update_preference("acInstallDir", Json(*path), effects_for(call.app));
    if (!updated) return call.responder.reject_text(updated.error());
    // The adapter gets the folder as given; the file keeps it trimmed.
    auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
    // The callback owns all it needs, as call is only a reference: the responder is shared with it
    // and the answer is built now. The page thus gets the preferences as this update left them,
    // even if another change comes before the callback runs.
    apply_ac_install_dir(call.app, *path, [responder, answer = to_json_value(*updated)] {
      responder->resolve(answer);
    });
  });
  t.sync("get_detected_ac_dir", [](Invoke&) -> InvokeResult {
    // A stored folder wins over the search and is returned as stored. When there is none and the
    // search finds nothing either, the command resolves with an empty value and does not reject.
    if (auto dir = load_preferences().acInstallDir) return Json(*dir);
    if (auto found = find_ac_install_dir()) return Json(found->string());
    return Json();
  });

  // Windows.
  t.async("open_local_viewer", [](Invoke& call) -> InvokeResult {
    // Leaving out the session is allowed: open_viewer_window then gets an empty optional. Only an
    // argument that cannot be decoded is rejected here.
    auto id = call.args().optional<std::string>("sessionId");
    if (!id) return shell::reject_text(id.error());
    auto label = open_viewer_window(call.app, *id);
    if (!label) return shell::reject_text(label.error());
    return Json(*label);
  });
  t.async("open_live_debug", [](Invoke& call) -> InvokeResult {
    auto label = open_live_debug(call.app);
    if (!label) return shell::reject_text(label.error());
    return Json(*label);
  });

  // Recorder.
  awaiting(t, "get_recorder_status", [](Invoke& call) -> asio::awaitable<InvokeResult> {
    co_return from_command(co_await get_recorder_status(call.app.try_state<RecorderState>()));
  });
  awaiting(t, "get_current_session",
           [store = s.store](Invoke& call) -> asio::awaitable<InvokeResult> {
             co_return from_command(co_await get_current_session(
                 call.app.try_state<RecorderState>(), store_for(store, call.app)));
           });
  awaiting_text(t, "list_recorded_sessions",
                [store = s.store](Invoke& call) -> asio::awaitable<TextCommandResult> {
                  // The limit is passed on as given, negative or absent included; this layer sets
                  // neither a default nor a range.
                  auto limit = call.args().optional<std::int32_t>("limit");
                  if (!limit) co_return std::unexpected(std::move(limit.error()));
                  co_return co_await list_recorded_sessions_text(store_for(store, call.app),
                                                                 *limit);
                });
  awaiting(t, "get_session_laps", [store = s.store](Invoke& call) -> asio::awaitable<InvokeResult> {
    auto id = call.args().required<std::string>("sessionId");
    if (!id) co_return shell::reject_text(id.error());
    co_return from_command(co_await get_session_laps(store_for(store, call.app), *id));
  });

  // Sign-in state and the cloud's sign-in endpoints.
  t.async("set_auth_token", [](Invoke& call) -> InvokeResult {
    auto token = call.args().required<std::string>("token");
    if (!token) return shell::reject_text(token.error());
    // With no AuthState there is nowhere to keep the token; the command still resolves.
    if (auto auth = call.app.try_state<AuthState>()) set_auth_token(*auth, std::move(*token));
    return Json();
  });
  t.async("clear_auth_token", [](Invoke& call) -> InvokeResult {
    if (auto auth = call.app.try_state<AuthState>()) clear_auth_token(*auth);
    return Json();
  });
  t.async("get_auth_status",
          [](Invoke& call) -> InvokeResult { return Json(signed_in(call.app)); });
  t.async("set_auth_api_base", [](Invoke& call) -> InvokeResult {
    auto base = call.args().required<std::string>("apiBase");
    if (!base) return shell::reject_text(base.error());
    auto auth = call.app.try_state<AuthState>();
    // Unlike the two token commands above, this one rejects when the state is missing.
    if (!auth) return shell::reject_text("Auth state not initialized");
    if (auto done = set_auth_api_base(*auth, *base); !done) return shell::reject_text(done.error());
    return Json();
  });
  cloud_async(t, "validate_auth_session", [](Invoke& call) -> InvokeResult {
    auto args = call.args();
    // Without a token the back end's own is checked: the page does not keep one.
    auto token = args.optional<std::string>("token");
    if (!token) return shell::reject_text(token.error());
    auto base = args.optional<std::string>("apiBase");
    if (!base) return shell::reject_text(base.error());
    auto auth = call.app.try_state<AuthState>();
    if (!auth) return shell::reject_text("Auth state not initialized");
    // A token sent by the page goes before the one held by AuthState. Having neither is answered
    // with kNotSignedIn, before validate_auth_session is called.
    std::optional<std::string> held = *token ? *token : auth->token();
    if (!held) return shell::reject_text(std::string(kNotSignedIn));
    auto session = validate_auth_session(*auth, *held, *base);
    if (!session) return shell::reject_text(session.error());
    // The table answers with Json values, so the struct is written as JSON text and read back into
    // one.
    return *support::json::parse(support::json::to_json(*session));
  });
  cloud_async(t, "exchange_cross_domain_token", [](Invoke& call) -> InvokeResult {
    auto args = call.args();
    auto url = args.required<std::string>("exchangeUrl");
    if (!url) return shell::reject_text(url.error());
    auto token = args.required<std::string>("token");
    if (!token) return shell::reject_text(token.error());
    auto auth = call.app.try_state<AuthState>();
    if (!auth) return shell::reject_text("Auth state not initialized");
    auto response = exchange_cross_domain_token(*auth, *url, *token);
    if (!response) return shell::reject_text(response.error());
    return *support::json::parse(support::json::to_json(*response));
  });
  // The sign-in started in this run and the callback links that may end it.
  t.async("begin_sign_in", [](Invoke& call) -> InvokeResult {
    // Both sign-in commands call manage before try_state, so neither needs the other to have set
    // up the state first.
    call.app.manage<PendingSignIn>();
    auto pending = call.app.try_state<PendingSignIn>();
    if (!pending) return shell::reject_text("Sign-in state not initialized");
    return Json(pending->begin());
  });
  t.async("claim_sign_in_link", [](Invoke& call) -> InvokeResult {
    auto url = call.args().required<std::string>("url");
    if (!url) return shell::reject_text(url.error());
    call.app.manage<PendingSignIn>();
    auto pending = call.app.try_state<PendingSignIn>();
    if (!pending) return shell::reject_text("Sign-in state not initialized");
    auto token = pending->claim(*url);
    // A link that claim refuses is logged and resolved with an empty value, not rejected, so the
    // page has to look at the value to see whether it got a token. The link passes through
    // log_safe_arg on its way to the log.
    if (!token) {
      uploader_log()->warn("Ignored sign-in link {}: {}", log_safe_arg(*url), token.error());
      return Json();
    }
    return Json(*token);
  });
  using A = ArgType;

  // Cloud sync.
  feature(t, "sync_session_to_cloud", {{"sessionId", A::Text}}, s.sync);
  // Registered by hand and not through feature, because an empty selection is refused before the
  // handler runs: lapNumbers [] is rejected, [3] goes on. find needs no null check, as decode_args
  // has written a key for each spec or has failed.
  t.async("sync_selected_laps_to_cloud", [sync = s.sync](Invoke& call) -> InvokeResult {
    auto args = decode_args(call, {{"sessionId", A::Text}, {"lapNumbers", A::Int32List}});
    if (!args) return shell::reject_text(args.error());
    if (args->find("lapNumbers")->size() == 0) {
      return shell::reject_text("No laps selected for sync");
    }
    return answer(sync(call.app, "sync_selected_laps_to_cloud", *args));
  });
  feature(t, "get_unsynced_lap_numbers", {{"sessionId", A::Text}}, s.sync);
  // Without specs the handler still gets an object, an empty one.
  feature(t, "get_sync_status", {}, s.sync);
  feature(t, "delete_session_local", {{"sessionId", A::Text}}, s.sync);
  cloud_feature(t, "delete_session_everywhere", {{"sessionId", A::Text}}, s.sync);
  // The trailing true starts this coroutine on the runtime from cloud_work_runtime instead of the
  // application's own.
  awaiting(
      t, "load_vehicle_lookup",
      [](Invoke& call) -> asio::awaitable<InvokeResult> {
        auto entries = co_await load_vehicle_lookup(call.app);
        if (!entries) co_return shell::reject_text(entries.error());
        co_return Json(*entries);
      },
      true);
  cloud_feature(t, "upload_session", {{"sessionId", A::Text}}, s.cloud);
  // grid and incidents may have any JSON shape, so judging their content is left to the handler.
  cloud_feature(t, "upload_lmu_results_to_cloud",
                {{"localSessionId", A::Text}, {"grid", A::Any}, {"incidents", A::Any}}, s.cloud);

  // Track maps.
  feature(t, "get_native_track_map",
          {{"sim", A::Text},
           {"trackName", A::Text},
           {"trackInternalId", A::OptText},
           {"trackConfig", A::OptText}},
          s.track_map);
  feature(t, "get_track_map_from_telemetry", {{"sessionId", A::Text}, {"trackLength", A::Float32}},
          s.track_map);
  // Not a plain feature command, because the recorder's status has to be awaited and added to the
  // request. With laps 2 and 3 chosen the handler sees lapFilter [2,3] next to a recorder entry
  // that holds sessionId and trackName.
  awaiting(t, "get_live_track_map_preview",
           [track_map = s.track_map](Invoke& call) -> asio::awaitable<InvokeResult> {
             auto args = decode_args(call, {{"lapFilter", A::OptLapList}});
             if (!args) co_return shell::reject_text(args.error());
             // The status is copied and let go before the body takes the activity store.
             Json request = *args;
             if (auto recorder = call.app.try_state<RecorderState>()) {
               RecorderStatus status;
               {
                 // The inner braces end the guard, and with it the read access, before any JSON is
                 // built. status is a full copy, so nothing below touches the shared value.
                 auto guard = co_await recorder->status.read();
                 status = *guard;
               }
               Json copied = Json::object();
               // Both keys are written even when they have no value. A handler can so tell a
               // recorder without a session, an object with empty fields, from no recorder at all,
               // where the whole entry is empty.
               copied.set("sessionId", status.sessionId ? Json(*status.sessionId) : Json());
               copied.set("trackName", status.trackName ? Json(*status.trackName) : Json());
               request.set("recorder", std::move(copied));
             } else {
               request.set("recorder", Json());
             }
             // The handler is an ordinary call and is not awaited, so it holds the runtime's
             // thread until it returns.
             co_return answer(track_map(call.app, "get_live_track_map_preview", request));
           });
  feature(t, "debug_track_map", {{"trackName", A::Text}, {"trackConfig", A::OptText}}, s.track_map);
  cloud_feature(t, "diagnose_track_map", {{"sessionId", A::Text}}, s.track_map);
  cloud_feature(t, "force_resubmit_track_map", {{"sessionId", A::Text}}, s.track_map);

  // MoTeC.
  feature(t, "import_motec", {{"ldPath", A::Text}, {"ldxPath", A::OptText}}, s.motec);

  // The bodies registered above hold their own copies of the handlers and the store, so s may go
  // when this function returns.
  return t.handler();
}

}  // namespace pacefold
