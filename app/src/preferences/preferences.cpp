/*
 * Loads, checks, changes and saves the program's preferences, kept as one small JSON file. Loading
 * is forgiving as a whole but strict inside: parse_preferences_file refuses the file on one bad
 * value, and load_preferences_from then gives the defaults. A change runs as load, edit one field,
 * save, with writer_mutex held throughout, so two changes in this process cannot overwrite each
 * other. Before a save, a file that cannot be read is renamed aside. No settings are cached, so
 * each getter reads the file again.
 */
#include "pacefold/preferences/preferences.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <platform/known_folders.hpp>
#include <support/file.hpp>
#include <support/log.hpp>
#include <support/text.hpp>

namespace pacefold {

namespace json = support::json;

namespace {

// Far above any preferences file this program writes; a larger one is not ours.
constexpr std::size_t kMaxPreferencesFileBytes = 1u << 20;

// Every writer loads, changes one field and saves; overlapping writers must not lose a change.
std::mutex& writer_mutex() {
  // Built at first use, so it is ready whatever the order of static initialisation. It is not
  // recursive: code that holds it must not call update_preference or disable_record_replays.
  static std::mutex m;
  return m;
}

// Joins the system's message and the number, as in "No such file or directory (os error 2)" for
// ENOENT on Linux.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A port as stored in the file: an integer token from 0 to 65535.
std::optional<std::uint16_t> file_port(const json::Value& v) {
  // Port 0 passes here, unlike in port_setting, so a file that holds 0 still loads although a
  // change to 0 is refused.
  if (v.kind() != json::Kind::UInt) return std::nullopt;
  auto n = v.as_u64();
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// A non-negative integer token (no decimal point, no exponent), whatever its size.
std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
  if (v.kind() != json::Kind::UInt) return std::nullopt;
  return v.as_u64();
}

// Checks a port given in a settings change and answers with the caller's own messages: the text
// "80" gives not_number, since it is no integer token, while 0 and 65536 give range.
std::expected<std::uint16_t, std::string> port_setting(const json::Value& v,
                                                       std::string_view not_number,
                                                       std::string_view range) {
  auto n = non_negative_integer(v);
  if (!n) return std::unexpected(std::string(not_number));
  if (*n < 1 || *n > 65535) return std::unexpected(std::string(range));
  return static_cast<std::uint16_t>(*n);
}

// A value that is not a boolean is replaced by the given fallback instead of being refused.
bool bool_or(const json::Value& v, bool otherwise) {
  auto b = v.as_bool();
  return b ? *b : otherwise;
}

}  // namespace

void write_json(json::Writer& w, const Preferences& p) {
  w.begin_object();
  w.key("closeBehavior").value(p.closeBehavior);
  w.key("autoUpload").value(p.autoUpload);
  w.key("autostart").value(p.autostart);
  w.key("viewerPort").value(p.viewerPort);
  w.key("acInstallDir");
  // An unset folder is written as null, not left out; parse_preferences_file reads null back as
  // unset.
  if (p.acInstallDir) {
    w.value(*p.acInstallDir);
  } else {
    w.null_value();
  }
  w.key("hideEmptySessions").value(p.hideEmptySessions);
  w.key("recordReplays").value(p.recordReplays);
  w.key("localApiEnabled").value(p.localApiEnabled);
  w.key("experimentalSimAutoDetect").value(p.experimentalSimAutoDetect);
  w.key("fh6DataOutPort").value(p.fh6DataOutPort);
  w.end_object();
}

json::Value to_json_value(const Preferences& p) {
  // Parsed objects keep their member order; built ones would sort the keys.
  return *json::parse(json::to_json(p));
}

// Lays the file out by hand, one member to a line with a two-space indent, in the same key order
// as write_json. A new preference has to be added in both functions and in the key table and
// switch of parse_preferences_file, or it is lost between save and load. The text ends at the
// closing brace, without a newline.
std::string format_preferences_file(const Preferences& p) {
  auto value = [](auto v) { return json::to_json(v); };
  std::string out = "{\n";
  auto member = [&](std::string_view key, const std::string& text, bool last) {
    out += "  ";
    json::append_string(out, key);
    out += ": ";
    out += text;
    // JSON allows no comma after the final member, so exactly the last call must pass true.
    out += last ? "\n" : ",\n";
  };
  member("closeBehavior", value(p.closeBehavior), false);
  member("autoUpload", value(p.autoUpload), false);
  member("autostart", value(p.autostart), false);
  member("viewerPort", value(p.viewerPort), false);
  member("acInstallDir", p.acInstallDir ? value(*p.acInstallDir) : std::string("null"), false);
  member("hideEmptySessions", value(p.hideEmptySessions), false);
  member("recordReplays", value(p.recordReplays), false);
  member("localApiEnabled", value(p.localApiEnabled), false);
  member("experimentalSimAutoDetect", value(p.experimentalSimAutoDetect), false);
  member("fh6DataOutPort", value(p.fh6DataOutPort), true);
  out += "}";
  return out;
}

// Gives a complete set of preferences or nothing: one known key with a wrong type or an
// out-of-range port refuses the whole text, so a caller never sees half-read settings.
std::optional<Preferences> parse_preferences_file(std::string_view text) {
  if (!support::text::is_valid_utf8(text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const auto* members = parsed->as_object();
  if (members == nullptr) return std::nullopt;

  // Starts from the defaults of Preferences, which stay in place for an optional key that is
  // absent.
  Preferences p;
  bool seen[10] = {};
  // The position in this table carries meaning: it selects the case in the switch below, and the
  // first four keys are the required ones. Reordering the table means changing both places.
  static constexpr std::string_view kKeys[10] = {
      "closeBehavior", "autoUpload",      "autostart",
      "viewerPort",    "acInstallDir",    "hideEmptySessions",
      "recordReplays", "localApiEnabled", "experimentalSimAutoDetect",
      "fh6DataOutPort"};
  for (const auto& m : *members) {
    std::size_t index = 10;
    for (std::size_t i = 0; i < 10; ++i) {
      if (m.key == kKeys[i]) index = i;
    }
    if (index == 10) continue;  // unknown keys are skipped, whatever their value
    // A known key given twice refuses the file, since either value could be the intended one;
    // repeated unknown keys were already skipped above.
    if (seen[index]) return std::nullopt;
    seen[index] = true;
    const json::Value& v = m.value;
    auto boolean = [&](bool& out) {
      auto b = v.as_bool();
      if (!b) return false;
      out = *b;
      return true;
    };
    auto port = [&](std::uint16_t& out) {
      auto n = file_port(v);
      if (!n) return false;
      out = *n;
      return true;
    };
    bool ok = true;
    switch (index) {
      case 0:
        if (const auto* s = v.as_string()) {
          p.closeBehavior = *s;
        } else {
          ok = false;
        }
        break;
      case 1:
        ok = boolean(p.autoUpload);
        break;
      case 2:
        ok = boolean(p.autostart);
        break;
      case 3:
        ok = port(p.viewerPort);
        break;
      case 4:
        if (v.is_null()) {
          p.acInstallDir.reset();
        } else if (const auto* s = v.as_string()) {
          p.acInstallDir = *s;
        } else {
          ok = false;
        }
        break;
      case 5:
        ok = boolean(p.hideEmptySessions);
        break;
      case 6:
        ok = boolean(p.recordReplays);
        break;
      case 7:
        ok = boolean(p.localApiEnabled);
        break;
      case 8:
        ok = boolean(p.experimentalSimAutoDetect);
        break;
      case 9:
        ok = port(p.fh6DataOutPort);
        break;
    }
    if (!ok) return std::nullopt;
  }
  // Indexes 0 to 3 (closeBehavior, autoUpload, autostart, viewerPort) must be present, the other
  // six may be missing. A file holding just {"autoUpload":true} is therefore refused.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return std::nullopt;
  }
  return p;
}

// Asking for the path also tries to create its folder. The result of that is ignored, so a path
// comes back even if creation failed, and without a known application data folder it lies under
// the current directory.
std::filesystem::path preferences_path() {
  auto base = platform::known_folder(platform::KnownFolder::roaming_app_data);
  std::filesystem::path folder = (base ? *base : std::filesystem::path(".")) / "pacefold";
  (void)support::file::create_private_folders(folder);
  return folder / "preferences.json";
}

namespace {

auto preferences_log() { return support::log::get("pacefold_lib::preferences"); }

// Why the file under `path` holds no settings, or nothing when it is missing or valid.
std::optional<std::string> unreadable_reason(const std::filesystem::path& path,
                                             std::optional<Preferences>* parsed = nullptr) {
  auto text = support::file::read_regular_file(path, kMaxPreferencesFileBytes);
  if (!text) {
    // A missing file is no fault: the caller gets no reason and an untouched *parsed, which
    // load_preferences_from turns into the defaults without a warning.
    if (text.error().kind == support::file::FileError::Kind::not_found) return std::nullopt;
    return text.error().text;
  }
  auto p = parse_preferences_file(*text);
  if (!p) return std::string("not a valid preferences file");
  if (parsed != nullptr) *parsed = std::move(p);
  return std::nullopt;
}

// One warning per file found unreadable (its path, size and time): settings are read often, and
// the same bad file would otherwise fill the log.
void warn_once(const std::filesystem::path& path, const std::string& why) {
  // Shared by all callers for the life of the process; the mutex guards the map, and the log call
  // is made after it is released.
  static std::mutex m;
  static std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> warned;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const auto time = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
  const std::pair<std::uintmax_t, std::int64_t> stamp{ec ? 0 : size,
                                                      static_cast<std::int64_t>(time)};
  {
    std::lock_guard lock(m);
    // A new path is inserted and logged. A known path returns early while its stamp is the same,
    // and warns again once the file's size or time has changed.
    auto [it, fresh] = warned.try_emplace(path.string(), stamp);
    if (!fresh && it->second == stamp) return;
    it->second = stamp;
  }
  preferences_log()->warn("Could not read the preferences file {} ({}): using the defaults",
                          support::text::debug_quoted(path.string()), why);
}

// An unreadable file still holds what the user set: it goes aside as "<name>.bad" rather than
// being replaced by the defaults at the next save.
void keep_aside_if_unreadable(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link, like a folder or a FIFO, is left
  // where it is; just a regular file can be moved aside.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return;
  const auto why = unreadable_reason(path);
  if (!why) return;
  std::filesystem::path aside = path;
  aside += ".bad";
  // An earlier ".bad" file is replaced by the rename, so the latest unreadable file is the one
  // kept.
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    preferences_log()->warn("Could not keep the unreadable preferences file {} aside: {}",
                            support::text::debug_quoted(path.string()), ec.message());
    return;
  }
  preferences_log()->warn("Kept the unreadable preferences file aside as {} ({})",
                          support::text::debug_quoted(aside.string()), *why);
}

}  // namespace

Preferences load_preferences_from(const std::filesystem::path& path) {
  // Never fails: whatever stands under the name (a folder, a FIFO, a link to a device, a huge
  // file, unreadable bytes) gives the defaults.
  try {
    std::optional<Preferences> parsed;
    if (auto why = unreadable_reason(path, &parsed)) {
      warn_once(path, *why);
      return {};
    }
    // No reason and no parsed value together mean the file does not exist.
    return parsed.value_or(Preferences{});
  } catch (const std::exception&) {
    return {};
  }
}

Preferences load_preferences() { return load_preferences_from(preferences_path()); }

// The order matters: the new text is built before the disk is touched, then an unreadable old file
// is moved aside, and only then is the file replaced. Moving it later would set aside the new
// file's name after the old content was gone.
std::expected<void, std::string> save_preferences_to(const std::filesystem::path& path,
                                                     const Preferences& p,
                                                     const BeforeRenameHook& before_rename) {
  const std::string text = format_preferences_file(p);
  keep_aside_if_unreadable(path);
  auto saved = support::file::replace_private_file(path, text, before_rename);
  if (!saved) {
    // A nonzero system code is reported with its number; otherwise the file layer's own text is
    // passed on.
    if (saved.error().os_code != 0) return std::unexpected(os_error_text(saved.error().os_code));
    return std::unexpected(saved.error().text);
  }
  return {};
}

std::expected<void, std::string> save_preferences(const Preferences& p) {
  return save_preferences_to(preferences_path(), p);
}

// These getters each load the file anew, so a saved change shows at the next call; code that needs
// several fields from one moment should call load_preferences once.
bool auto_upload_enabled() { return load_preferences().autoUpload; }
std::optional<std::string> ac_install_dir_preference() { return load_preferences().acInstallDir; }
std::uint16_t fh6_data_out_port_preference() { return load_preferences().fh6DataOutPort; }

// Changes one preference and returns the full set as saved. The callbacks in effects run while the
// writer lock is held, so they must not change a preference themselves, or they would wait on
// their own thread. A refused port or key returns before the save and leaves the file as it was.
std::expected<Preferences, std::string> update_preference_at(const std::filesystem::path& path,
                                                             std::string_view key,
                                                             const json::Value& value,
                                                             const PreferenceEffects& effects) {
  std::lock_guard lock(writer_mutex());
  Preferences p = load_preferences_from(path);
  if (key == "autostart") {
    p.autostart = bool_or(value, true);
    // Runs before the save, whereas start_local_api below waits until the save has succeeded.
    if (effects.apply_autostart) effects.apply_autostart(p.autostart);
  } else if (key == "autoUpload") {
    p.autoUpload = bool_or(value, true);
  } else if (key == "viewerPort") {
    // Refused like the other port instead of wrapping modulo 65536 into a surprise port.
    auto port = port_setting(value, kViewerPortNotNumber, kViewerPortRange);
    if (!port) return std::unexpected(port.error());
    p.viewerPort = *port;
  } else if (key == "acInstallDir") {
    // Cleared first, so null, another non-string value or a string of blanks all unset the folder;
    // "  D:/ac " is stored as "D:/ac".
    p.acInstallDir.reset();
    if (const auto* s = value.as_string()) {
      auto trimmed = support::text::trim(*s);
      if (!trimmed.empty()) p.acInstallDir = std::string(trimmed);
    }
  } else if (key == "closeBehavior") {
    const auto* s = value.as_string();
    // Any string is accepted as it stands, and a value of another type falls back to "tray".
    p.closeBehavior = s ? *s : std::string("tray");
  } else if (key == "recordReplays") {
    p.recordReplays = bool_or(value, false);
  } else if (key == "localApiEnabled") {
    p.localApiEnabled = bool_or(value, false);
  } else if (key == "hideEmptySessions") {
    p.hideEmptySessions = bool_or(value, true);
  } else if (key == "experimentalSimAutoDetect") {
    p.experimentalSimAutoDetect = bool_or(value, false);
  } else if (key == "fh6DataOutPort") {
    auto port = port_setting(value, kFh6PortNotNumber, kFh6PortRange);
    if (!port) return std::unexpected(port.error());
    p.fh6DataOutPort = *port;
  } else {
    return std::unexpected("Unknown preference key: " + std::string(key));
  }
  if (auto saved = save_preferences_to(path, p); !saved) return std::unexpected(saved.error());
  if (key == "localApiEnabled" && effects.start_local_api)
    effects.start_local_api(p.localApiEnabled);
  return p;
}

std::expected<Preferences, std::string> update_preference(std::string_view key,
                                                          const json::Value& value,
                                                          const PreferenceEffects& effects) {
  return update_preference_at(preferences_path(), key, value, effects);
}

// Takes the same lock as update_preference_at, and saves even when the setting was already off.
std::expected<void, std::string> disable_record_replays() {
  std::lock_guard lock(writer_mutex());
  auto path = preferences_path();
  Preferences p = load_preferences_from(path);
  p.recordReplays = false;
  return save_preferences_to(path, p);
}

}  // namespace pacefold
