// Texts from Le Mans Ultimate's shared memory: fixed fields, car names and the vehicle lookup
// (vehicle file -> readable car name) the application hands in through configure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sim_bridge/adapters/lmu/lmu_layout.hpp"
#include "support/sync.hpp"

namespace sim_bridge::lmu {

// Bytes up to the first NUL (all of them without one), lossy UTF-8, trimmed. Never fails.
std::string fixed_cstr_to_string(const char* field, std::size_t size);
template <std::size_t N>
std::string fixed_cstr_to_string(const char (&field)[N]) {
  return fixed_cstr_to_string(field, N);
}

// The trimmed text, or nothing when it is empty, "unknown" (any ASCII case), or holds U+FFFD or a
// control character.
std::optional<std::string> clean_vehicle_name(std::string_view text);

// Key form of a vehicle file: trimmed, outer quotes dropped, last path component, ".veh"/".VEH"
// dropped, ASCII upper case.
std::string vehicle_lookup_key(std::string_view text);

// The first of the three that clean_vehicle_name accepts.
std::optional<std::string> lmu_car_id(std::string_view veh_filename, std::string_view vehicle_name,
                                      std::string_view model);

using VehicleLookupMap = std::unordered_map<std::string, std::string>;
using VehicleLookup = support::Mutex<VehicleLookupMap>;

inline constexpr std::string_view kFallbackVehicleName = "Le Mans Ultimate Vehicle";

// The car's name: its usable model text, else the lookup's entry for the vehicle file, else
// "Le Mans Ultimate Vehicle". Never empty.
std::string lmu_vehicle_name(VehicleLookup& lookup, const LmuTelemetryEntry* telemetry,
                             std::string_view veh_filename);

// The text of one JSON object of string members -> the lookup in key form (members whose name
// cleans to nothing are dropped). The error is the JSON reader's description.
std::expected<VehicleLookupMap, std::string> parse_vehicle_lookup(std::string_view json);

// Entries in the lookup; 0 when its lock is poisoned.
std::size_t vehicle_lookup_size(VehicleLookup& lookup);

}  // namespace sim_bridge::lmu
