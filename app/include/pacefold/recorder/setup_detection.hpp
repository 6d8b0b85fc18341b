// Which car setup the player drove with: the newest Assetto Corsa setup file of the car, or the
// file the simulator's extras name, read and parsed into sections of settings.
#pragma once

#include <filesystem>
#include <optional>
#include <sim_bridge/types/extras.hpp>
#include <sim_bridge/types/simulator.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <support/time.hpp>

#include "pacefold/recorder/recorder_services.hpp"

namespace pacefold {

inline constexpr std::uintmax_t kMaxSetupFileBytes = 32768;

struct DetectedSetup {
  std::string name;
  std::optional<std::string> fileContent;
  std::optional<support::json::Value> data;  // {section: {key: "value"}}

  bool operator==(const DetectedSetup&) const = default;
};

// Sections and settings of a setup text; nothing when no setting was found.
std::optional<support::json::Value> parse_setup_text(std::string_view text);

std::optional<DetectedSetup> read_setup_file(std::string_view name,
                                             const std::filesystem::path& path,
                                             support::time::SystemTime session_start);
std::optional<DetectedSetup> setup_from_extras(const sim_bridge::SimExtras& extras,
                                               support::time::SystemTime session_start);
std::optional<DetectedSetup> detect_setup_file(
    sim_bridge::Simulator sim, const AcSetupFinder& finder, std::string_view car_name,
    const std::optional<std::string>& car_id, const std::optional<std::string>& track_id,
    const std::optional<std::string>& track_config, support::time::SystemTime session_start);

}  // namespace pacefold
