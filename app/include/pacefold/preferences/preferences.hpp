// The user's settings: one small JSON file, preferences.json, loaded afresh by every reader (no
// cached copy) and rewritten whole by the writers, which one process-wide lock serialises.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <support/json.hpp>

namespace pacefold {

// Members in file and answer key order.
struct Preferences {
  std::string closeBehavior = "tray";
  bool autoUpload = true;
  bool autostart = true;
  std::uint16_t viewerPort = 4061;
  std::optional<std::string> acInstallDir;
  bool hideEmptySessions = true;
  bool recordReplays = false;
  bool localApiEnabled = false;
  bool experimentalSimAutoDetect = false;
  std::uint16_t fh6DataOutPort = 5300;

  bool operator==(const Preferences&) const = default;
};

void write_json(support::json::Writer& w, const Preferences& p);
// The ten keys in order, as a command answer.
support::json::Value to_json_value(const Preferences& p);
// The file's text: two-space indent, one key per line, no line break after the closing brace.
std::string format_preferences_file(const Preferences& p);
// The record a file text holds, or nothing when the text is not a valid preferences file.
std::optional<Preferences> parse_preferences_file(std::string_view text);

// <roaming application data>/pacefold/preferences.json ("." when that folder is unknown); the
// pacefold folder is created on every resolution, failures ignored.
std::filesystem::path preferences_path();

// The defaults when the file is missing, unreadable or invalid. Never fails.
Preferences load_preferences();
Preferences load_preferences_from(const std::filesystem::path& path);

// Called between the flushed temporary file and the rename (tests stop the writer there).
using BeforeRenameHook = std::function<void()>;

// Writes the whole record to a temporary file beside the target, flushes it to disk and renames
// it over the target, so a crash leaves either the old or the new file. The error is the
// system's description of the failure.
std::expected<void, std::string> save_preferences(const Preferences& p);
std::expected<void, std::string> save_preferences_to(const std::filesystem::path& path,
                                                     const Preferences& p,
                                                     const BeforeRenameHook& before_rename = {});

bool auto_upload_enabled();
std::optional<std::string> ac_install_dir_preference();
std::uint16_t fh6_data_out_port_preference();

// What a change of a setting does beyond the file.
struct PreferenceEffects {
  // Called with the new "autostart" value before the save, whatever the save's outcome.
  std::function<void(bool)> apply_autostart;
  // Called with the new "localApiEnabled" value after a successful save.
  std::function<void(bool)> start_local_api;
};

inline constexpr std::string_view kFh6PortNotNumber = "FH6 Data Out port must be a number";
inline constexpr std::string_view kFh6PortRange = "FH6 Data Out port must be between 1 and 65535";
inline constexpr std::string_view kViewerPortNotNumber = "Viewer port must be a number";
inline constexpr std::string_view kViewerPortRange = "Viewer port must be between 1 and 65535";

// Loads, changes one key, saves, returns the new record. Errors: "Unknown preference key: <key>",
// the two port texts of each port, or the save's error.
std::expected<Preferences, std::string> update_preference(std::string_view key,
                                                          const support::json::Value& value,
                                                          const PreferenceEffects& effects = {});
std::expected<Preferences, std::string> update_preference_at(const std::filesystem::path& path,
                                                             std::string_view key,
                                                             const support::json::Value& value,
                                                             const PreferenceEffects& effects = {});

// Loads, sets recordReplays to false and saves, under the same lock as update_preference.
std::expected<void, std::string> disable_record_replays();

}  // namespace pacefold
