/*
 * Looks up display details for a car or a track in the JSON files of the content folder, and joins
 * the two parts of a driver's name. Each loader gets its text through read_ac_json_text, parses it
 * and demands an object with a non-empty name; the other members may be missing. Failure gives an
 * empty result rather than an error value. For a track, the layout's own file is tried before the
 * track's general one.
 */
#include <algorithm>

#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace sim_bridge::ac {
namespace fs = std::filesystem;
namespace json = support::json;
namespace {

// A missing member and one that is not a string both give an empty text, so `"length": 5000` reads
// as empty.
std::string member_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

// Bytes outside A to Z, including those of UTF-8 sequences, stay as they are, whatever the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<CarMeta> load_car_meta(const fs::path& install_dir, const std::string& car) {
  auto log = support::log::get(kAcLogTarget);
  const fs::path path = install_dir / "content" / "cars" / car / "ui" / "ui_car.json";
  auto text = read_ac_json_text(path);
  if (!text) {
    log->warn("AC: failed to read {}: {}", path.string(), text.error());
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value) {
    log->warn("AC: failed to parse JSON for car '{}': {} (file: {})", car, value.error().text(),
              path.string());
    return std::nullopt;
  }
  const json::Value* name = value->is_object() && value->size() > 0 ? value->find("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    log->warn("AC: car '{}' ui_car.json missing 'name' field", car);
    return std::nullopt;
  }
  if (name->as_string()->empty()) {
    log->warn("AC: car '{}' ui_car.json has empty name field", car);
    return std::nullopt;
  }
  return CarMeta{car, *name->as_string(), member_text(*value, "brand"),
                 member_text(*value, "class")};
}

std::optional<TrackMeta> load_ui_track_json(const std::string& track, const std::string& layout,
                                            const fs::path& path) {
  auto log = support::log::get(kAcLogTarget);
  auto text = read_ac_json_text(path);
  if (!text) {
    // A layout may have no file of its own, and load_track_meta then tries the general one, so
    // this is logged at debug level while bad JSON gets a warning.
    log->debug("AC: track '{}' (config='{}') could not read {}: {}", track, layout, path.string(),
               text.error());
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value) {
    log->warn("AC: failed to parse JSON for track '{}' (config='{}'): {} (file: {})", track, layout,
              value.error().text(), path.string());
    return std::nullopt;
  }
  if (!value->is_object() || value->size() == 0) return std::nullopt;
  std::string name = member_text(*value, "name");
  if (name.empty()) return std::nullopt;
  return TrackMeta{track, layout, std::move(name), member_text(*value, "country"),
                   member_text(*value, "length")};
}

std::optional<TrackMeta> load_track_meta(const fs::path& install_dir, const std::string& track,
                                         const std::string& layout) {
  const fs::path ui = install_dir / "content" / "tracks" / track / "ui";
  if (!layout.empty()) {
    if (auto meta = load_ui_track_json(track, layout, ui / layout / "ui_track.json")) return meta;
  }
  // The result carries the requested layout even when its text comes from the general file.
  return load_ui_track_json(track, layout, ui / "ui_track.json");
}

std::string compose_driver_name(std::string_view first_in, std::string_view second_in) {
  const std::string_view first = support::text::trim(first_in);
  const std::string_view second = support::text::trim(second_in);
  if (second.empty()) return std::string(first);
  if (first.empty()) return std::string(second);
  const std::string a = ascii_lower(first);
  const std::string b = ascii_lower(second);
  if (a == b) return std::string(first);
  // One part may already hold the full name: `Red` with `Red Fox` gives `Red Fox`, not `Red Red
  // Fox`. Case is ignored for the test, but the result keeps the original spelling.
  if (a.find(b) != std::string::npos) return std::string(first);
  if (b.find(a) != std::string::npos) return std::string(second);
  return std::string(first) + " " + std::string(second);
}

}  // namespace sim_bridge::ac
