// The JSON file written beside the lap file: what was captured, where and when.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_bridge/types/session.hpp"
#include "support/time.hpp"

namespace pacefold::pitgrab {

struct LapMetadata {
  std::string simulator = "lmu";
  std::string track_name;
  std::optional<std::string> track_id;
  std::optional<std::string> track_config;
  float track_length_m = 0.0f;
  std::string car_name;
  std::optional<std::string> car_id;
  std::optional<std::string> car_class;
  std::string driver_name;
  std::string session_type;
  std::optional<std::string> session_id;
  std::int32_t lap_number = 0;
  double lap_time_seconds = 0.0;
  std::uint64_t sample_count = 0;
  std::string file_name;
  std::string created_at;
  float start_track_pct = 0.0f;
  bool started_mid_lap = false;
  std::optional<double> fuel_at_start_liters;
  double fuel_at_end_liters = 0.0;
  std::optional<double> fuel_used_liters;
  std::int32_t incident_delta = 0;
  std::vector<std::string> notes;
};

inline constexpr std::string_view kNoteRawOnly =
    "Raw DMTM telemetry only; no DB/session-store rows written";
inline constexpr std::string_view kNoteDeferredScoring =
    "Captured with deferred LMU scoring sync so lap is start-to-finish only";

// "practice", "time_trial", "hotlap", ... (lonePractice is "practice").
std::string session_type_name(sim_bridge::SessionType type);

// RFC 3339 UTC with "+00:00" and 3, 6 or 9 fraction digits only when needed.
std::string created_at_text(support::time::SystemTime now);

// Pretty-printed with two-space indent, keys in record order, no line feed after "}".
std::string encode_lap_metadata(const LapMetadata& metadata);

// One whole-file write; the error is "Failed to write metadata: " + the system's text.
std::expected<void, std::string> write_lap_metadata(const std::filesystem::path& path,
                                                    const LapMetadata& metadata);

}  // namespace pacefold::pitgrab
