// The application's own command table: 36 commands reached by plain name. Each decodes its
// camelCase arguments (the shell's exact texts for missing or mistyped ones), runs on the calling
// thread (get_app_logs, clear_app_logs, get_preferences, set_preference, get_detected_ac_dir) or as
// a task on the runtime, and answers its result or its error text.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <pacefold/recorder/recorder_store.hpp>
#include <shell/app.hpp>
#include <shell/invoke.hpp>
#include <string>
#include <string_view>

namespace pacefold {

// The 36 names in table order.
extern const std::array<std::string_view, 36> kAppCommands;

using FeatureResult = std::expected<shell::Json, std::string>;
// A subsystem's commands after decoding: the command name and its decoded arguments as an object
// with the wire keys (absent optional arguments are null). Called on a runtime thread.
using FeatureHandler = std::function<FeatureResult(
    const shell::AppHandle&, std::string_view command, const shell::Json& args)>;

struct AppCommandServices {
  // The activity store for the recorder's session commands (null: "Store not initialized").
  StoreProvider store;
  // Subsystems that have their own modules; empty: a stand-in answering a clear error.
  FeatureHandler cloud;      // validate_auth_session, exchange_cross_domain_token, uploads, ...
  FeatureHandler sync;       // sync_*, get_unsynced_lap_numbers, get_sync_status, delete_*
  FeatureHandler track_map;  // get_native_track_map, ..., force_resubmit_track_map
  FeatureHandler motec;      // import_motec
};

inline constexpr std::string_view kNotSignedIn = "Not signed in";

// The table as the shell's application command handler.
shell::InvokeHandler app_invoke_handler(AppCommandServices services = {});

}  // namespace pacefold
