/*
 * Turns the raw text that LMU supplies about a vehicle into names fit to show and into keys for a
 * lookup table. parse_vehicle_lookup builds that table from JSON, and lmu_vehicle_name reads it
 * under the table's lock. Both pass file names through vehicle_lookup_key, so entries match only
 * while the two sides normalise in the same way. clean_vehicle_name is the shared filter that
 * decides whether a text counts as a name at all.
 */
#include "sim_bridge/adapters/lmu/lmu_text.hpp"

#include <cstring>
#include <vector>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace sim_bridge::lmu {
namespace {

constexpr std::string_view kLmuTextLog = "sim_bridge::adapters::lmu";

// Looks for the UTF-8 byte sequences directly, without decoding. The i + 1 and i + 2 bounds let a
// sequence cut off at the end pass as ordinary bytes instead of being read past the view.
bool has_control_or_replacement(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F; U+FFFD is EF BF BD.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
    if (b == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        static_cast<unsigned char>(s[i + 2]) == 0xBD) {
      return true;
    }
  }
  return false;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The last component of a Windows path, or nothing (empty, or ending in a ".." component).
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // The end of the path counts as one more separator, so the last component is flushed too; the
    // size test comes first because path[size] must not be read.
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      std::string_view part = path.substr(start, i - start);
      if (parts.empty() && part.size() >= 2 && part[1] == ':' &&
          ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
        part.remove_prefix(2);  // drive prefix such as "C:"
      }
      // Doubled or trailing separators give empty parts, which are dropped, so "a\b\" still yields
      // "b".
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

}  // namespace

std::string fixed_cstr_to_string(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  // A field filled to its last byte has no terminator, so the whole width is then the text.
  const std::size_t n =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
  const std::string decoded = support::text::decode_utf8_lossy(std::string_view(field, n));
  return std::string(support::text::trim(decoded));
}

std::optional<std::string> clean_vehicle_name(std::string_view text) {
  const std::string_view t = support::text::trim(text);
  if (t.empty() || equals_ascii_nocase(t, "unknown") || has_control_or_replacement(t)) {
    return std::nullopt;
  }
  return std::string(t);
}

// Reduces a file name to a key: a quoted "C:\Cars\abc.veh" loses its quotes, then the folders,
// then the extension, and ends as ABC. Quotes go first because a closing one would hide the
// extension.
std::string vehicle_lookup_key(std::string_view text) {
  std::string_view t = support::text::trim(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  // Without a usable last component the text stays whole, and the key is made from all of it.
  if (auto last = last_path_component(t)) t = *last;
  if (t.ends_with(".veh") || t.ends_with(".VEH")) t.remove_suffix(4);
  std::string key(t);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// The first usable text wins, in the order file name, vehicle name, model. Apart from trimming, it
// is returned as written and not folded to a lookup key.
std::optional<std::string> lmu_car_id(std::string_view veh_filename, std::string_view vehicle_name,
                                      std::string_view model) {
  for (std::string_view candidate : {veh_filename, vehicle_name, model}) {
    if (auto cleaned = clean_vehicle_name(candidate)) return cleaned;
  }
  return std::nullopt;
}

std::string lmu_vehicle_name(VehicleLookup& lookup, const LmuTelemetryEntry* telemetry,
                             std::string_view veh_filename) {
  if (telemetry != nullptr) {
    if (auto model = clean_vehicle_name(fixed_cstr_to_string(telemetry->model))) return *model;
  }
  std::string candidate;
  if (!veh_filename.empty()) {
    const std::string key = vehicle_lookup_key(veh_filename);
    // A lock that cannot be had is treated like a missing entry: candidate stays empty,
    // clean_vehicle_name rejects it and the fallback name is returned.
    if (auto guard = lookup.lock()) {
      const VehicleLookupMap& map = **guard;
      if (!map.empty()) {
        if (auto it = map.find(key); it != map.end()) {
          candidate = it->second;
        } else {
          support::log::get(kLmuTextLog)
              ->debug("No vehicle lookup match for veh_filename '{}' ({} entries in table)",
                      veh_filename, map.size());
        }
      }
    }
  }
  if (auto name = clean_vehicle_name(candidate)) return *name;
  return std::string(kFallbackVehicleName);
}

// One member whose value is not a string rejects the whole table, while a name that
// clean_vehicle_name refuses drops just that member.
std::expected<VehicleLookupMap, std::string> parse_vehicle_lookup(std::string_view json) {
  auto value = support::json::parse(json);
  if (!value) return std::unexpected(value.error().text());
  const auto* object = value->as_object();
  if (object == nullptr) {
    return std::unexpected("invalid type: " + support::json::describe_unexpected(*value) +
                           ", expected a map");
  }
  VehicleLookupMap map;
  map.reserve(object->size());
  for (const auto& member : *object) {
    const std::string* name = member.value.as_string();
    if (name == nullptr) {
      return std::unexpected("invalid type: " + support::json::describe_unexpected(member.value) +
                             ", expected a string");
    }
    auto cleaned = clean_vehicle_name(*name);
    if (!cleaned) continue;
    // A later member with the same key replaces an earlier one.
    map.insert_or_assign(vehicle_lookup_key(member.key), std::move(*cleaned));
  }
  return map;
}

std::size_t vehicle_lookup_size(VehicleLookup& lookup) {
  auto guard = lookup.lock();
  return guard ? (*guard)->size() : 0;
}

}  // namespace sim_bridge::lmu
